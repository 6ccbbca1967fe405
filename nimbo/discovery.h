/* Configuration discovery of the database data service: builds the site model from the
 * resource's properties, the cluster, the resource group and "nimbom status", refreshes it,
 * and dumps it to the debug log. */
#ifndef NIMBO_DISCOVERY_H
#define NIMBO_DISCOVERY_H

#include "agentkit.h"

/* Full discovery; sets site_info_initialized on success. 0 or the failure's result. */
int get_nimbo_config_info(kcds_hdl_t handle, int print_errors_flag);
/* Re-reads the database side, and the group states unless the database runs. Before a
 * successful discovery it logs an internal error and answers 0. */
int update_nimbo_config_info(kcds_hdl_t handle, int print_errors_flag);
/* Group state on every known cluster node, with nodes_online / nodes_pending_online. */
int update_rg_state_info(kcds_hdl_t handle);
/* Resource state on every known cluster node into kc_node[].rs_state. */
int update_rs_state_info(kcds_hdl_t handle);
/* Debug-level dump of the model. */
void print_nimbo_config_info(void);

#endif /* NIMBO_DISCOVERY_H */
