// Configuration discovery: fills the site model from properties, cluster, group and database.
#include "discovery.h"

#include <stdlib.h>
#include <strings.h>

#include "cluster_queries.h"
#include "ds_utils.h"
#include "frame.h"
#include "kcha.h"
#include "site_model.h"

namespace {

// Fills the global site_info and kc_node from the resource's properties, the cluster, the group
// and the nimbom tool, and later refreshes the parts that change. get_nimbo_config_info resets the
// model, runs discover and raises site_info_initialized only after a complete pass, which
// update_nimbo_config_info requires. The steps of discover build on each other: the properties
// give the tool's command line, the cluster names fill kc_node, and the Nodelist, the database
// nodes and the group states are then matched to those entries. A failure ends the pass at once
// and leaves the model partly filled with the flag at 0.
const char *text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Releases the node id list copy on every way out of discovery.
class node_ids {
 public:
  node_ids() = default;
  ~node_ids() { free_uint_array(ids_); }
  // A copy would hold the same pointer, and both destructors would then free one list.
  node_ids(const node_ids &) = delete;
  node_ids &operator=(const node_ids &) = delete;
  // Hands out the address for get_all_nodeids to fill. A list already held is not released here,
  // so use it once per object.
  kcha_uint_array_t **out() { return &ids_; }
  const kcha_uint_array_t *get() const { return ids_; }

 private:
  kcha_uint_array_t *ids_ = nullptr;
};

// Ids index kc_node directly and start at 1, so entry 0 stays unused and the loops below run from
// 1 to MAX_KC_NODES inclusive.
bool valid_kc_nodeid(long id) { return id >= 1 && id <= MAX_KC_NODES; }

// Discovery cannot go on without a tool path and a database name to put into the
// nimbom command lines.
int require_property(const char *value, const char *name, int print_errors_flag) {
  // Null and the empty string are treated alike, because reading an unset property succeeds and
  // may leave a null pointer.
  if (value != nullptr && value[0] != '\0') return 0;
  kcds_syslog(KCDS_LOG_ERR, "Property %s is not set.", name);
  if (print_errors_flag) ds_print_error("Property %s is not set.\n", name);
  return KC_ENOMEM;
}

// This only adds to the counters, so they must be zero before a pass over the nodes. Nodes outside
// the Nodelist have their state stored but not counted: with node1 and node2 Online in the list
// and node4 Online outside it, nodes_online becomes 2.
void count_rg_state(const kc_node_t &node) {
  if (!node.in_nodelist) return;
  // A faulted node is still online and keeps its database nodes, as the fault monitor also
  // takes it; leaving it out would turn one node's stop into a stop of the whole database.
  if (node.rg_state == KCHA_RGSTATE_ONLINE || node.rg_state == KCHA_RGSTATE_ONLINE_FAULTED) {
    site_info.nodes_online++;
  }
  if (node.rg_state == KCHA_RGSTATE_PENDING_ONLINE) site_info.nodes_pending_online++;
}

int discover(kcds_hdl_t handle, int print_errors_flag) {
  int rc = get_string_ext_property(handle, "NIMBO_ROOT", &site_info.nimbo_root);
  // No message is added here, as the property query reports its own failures; require_property
  // covers the case where the read succeeds but gives nothing usable.
  if (rc != 0) return rc;
  if ((rc = require_property(site_info.nimbo_root, "NIMBO_ROOT", print_errors_flag)) != 0) {
    return rc;
  }
  site_info.nimbom_path = ds_string_format("%s/bin/nimbom", site_info.nimbo_root);
  if (site_info.nimbom_path == nullptr) {
    if (print_errors_flag) ds_print_error_text("Out of memory.\n");
    return KC_ENOMEM;
  }
  rc = get_string_ext_property(handle, "DB_Name", &site_info.db_name);
  if (rc != 0) return rc;
  if ((rc = require_property(site_info.db_name, "DB_Name", print_errors_flag)) != 0) return rc;

  kcha_str_array_t *confdirs = kcds_get_ext_confdir_list(handle);
  if (confdirs == nullptr || confdirs->array_cnt == 0 || confdirs->array[0] == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Property %s is not set.", "Confdir_list");
    if (print_errors_flag) ds_print_error("Property %s is not set.\n", "Confdir_list");
    return KC_ENOMEM;
  }
  // Only the first directory is used, so "/a,/b" gives "/a". The pointer refers into the
  // framework's list and is not a copy, so it is valid only as long as that list is.
  site_info.confdir = confdirs->array[0];

  rc = kcha_cluster_getnodename(&site_info.local_nodename);
  if (rc != 0) {
    ds_internal_error("%s.", kcds_error_string(rc));
    if (print_errors_flag) ds_print_error("INTERNAL ERROR: %s.\n", kcds_error_string(rc));
    return rc;
  }
  int local_id = -1;
  rc = get_local_nodeid(handle, &local_id);
  if (rc != 0) {
    ds_internal_error("%s.", kcds_error_string(rc));
    if (print_errors_flag) ds_print_error("INTERNAL ERROR: %s.\n", kcds_error_string(rc));
    return rc;
  }
  // The model has room for ids 1 to 64 only; another id would be written past it.
  if (!valid_kc_nodeid(local_id)) {
    ds_internal_error("Invalid local node id %d.", local_id);
    if (print_errors_flag) ds_print_error("INTERNAL ERROR: Invalid local node id %d.\n", local_id);
    return KC_EINTERNAL;
  }
  site_info.local_nodeid = local_id;

  // Declared before the first return that could follow a filled list, so every exit below releases
  // it.
  node_ids ids;
  rc = get_all_nodeids(handle, ids.out());
  if (rc != 0) return rc;
  if (ids.get() == nullptr || ids.get()->array_cnt == 0) {
    ds_internal_error("Node id list is empty.");
    if (print_errors_flag) ds_print_error_text("INTERNAL ERROR: Node id list is empty.\n");
    return KC_EINTERNAL;
  }
  for (uint32_t i = 0; i < ids.get()->array_cnt; i++) {
    uint32_t id = ids.get()->array[i];
    if (!valid_kc_nodeid(id)) {
      ds_internal_error("Invalid node id %u.", id);
      if (print_errors_flag) ds_print_error("INTERNAL ERROR: Invalid node id %u.\n", id);
      return KC_EINTERNAL;
    }
    // The entry is chosen by node id and not by position in the list. Ids 1 and 3 fill entries 1
    // and 3 and leave entry 2 with a null nodename, which the later loops take as "no such node".
    kc_node_t &node = kc_node[id];
    rc = get_nodename_from_id(handle, id, &node.nodename);
    if (rc != 0) return rc;
    // The private name is looked up by node name, so the name must have been read first.
    rc = get_privname_from_nodename(handle, node.nodename, &node.privname);
    if (rc != 0) return rc;
  }

  kcds_syslog_debug(9, "Getting Nodelist.");
  kcha_str_array_t *nodelist = kcds_get_rg_nodelist(handle);
  if (nodelist == nullptr || nodelist->array_cnt == 0) {
    ds_internal_error("Nodelist is empty.");
    if (print_errors_flag) ds_print_error_text("INTERNAL ERROR: Nodelist is empty.\n");
    return KC_EINTERNAL;
  }
  // Checked before any name is matched, so a list of 65 is refused without marking a single node.
  if (nodelist->array_cnt > MAX_KC_NODES) {
    ds_internal_error("Invalid number of nodes in nodelist.");
    if (print_errors_flag) {
      ds_print_error_text("INTERNAL ERROR: Invalid number of nodes in nodelist.\n");
    }
    return KC_EINTERNAL;
  }
  site_info.nodelist_count = static_cast<int>(nodelist->array_cnt);

  for (uint32_t i = 0; i < nodelist->array_cnt; i++) {
    // A null entry becomes an empty string, since strcasecmp must not be given a null pointer; if
    // no node has that name, it is reported below.
    const char *name = text_or_empty(nodelist->array[i]);
    bool found = false;
    // The scan covers the whole table because ids may have gaps. Letter case is ignored, so a
    // Nodelist entry "node2" finds the cluster node "NODE2".
    for (int id = 1; id <= MAX_KC_NODES && !found; id++) {
      if (kc_node[id].nodename != nullptr && strcasecmp(name, kc_node[id].nodename) == 0) {
        kc_node[id].in_nodelist = 1;
        found = true;
      }
    }
    if (!found) {
      ds_internal_error("Nodelist includes non-existent cluster node: %s.", name);
      if (print_errors_flag) {
        ds_print_error("Nodelist includes non-existent cluster node: %s.\n", name);
      }
      return KC_EINVAL;
    }
  }

  // Needs the names read above, because database nodes are stored under the cluster node that
  // hosts them. The node listing runs before the overall status.
  rc = get_nimbo_node_info(handle, print_errors_flag);
  if (rc != 0) return rc;
  rc = get_nimbo_status(handle, &site_info);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Unable to determine database status.");
    return rc;
  }

  // States are read for every known cluster node, including those outside the Nodelist;
  // count_rg_state leaves the latter out of the totals.
  for (int id = 1; id <= MAX_KC_NODES; id++) {
    kc_node_t &node = kc_node[id];
    if (node.nodename == nullptr) continue;
    rc = get_rg_state_node(handle, node.nodename, &node.rg_state);
    if (rc != 0) return rc;
    count_rg_state(node);
  }

  // The sense is inverted: a switch of 0 is stored as rs_disabled 1, and any other value as 0.
  site_info.rs_disabled = kcds_get_rs_on_off_switch(handle) == 0 ? 1 : 0;
  return 0;
}

}  // namespace

int get_nimbo_config_info(kcds_hdl_t handle, int print_errors_flag) {
  // The cluster queries take no print flag of their own, so the caller's choice is passed to them
  // through this switch.
  set_print_errors(print_errors_flag);
  // Cleared before the model is emptied, so that a failed rediscovery also withdraws the result of
  // an earlier successful one.
  site_info_initialized = 0;
  reset_site_model();
  int rc = discover(handle, print_errors_flag);
  if (rc != 0) return rc;
  site_info_initialized = 1;
  print_nimbo_config_info();
  return 0;
}

int update_nimbo_config_info(kcds_hdl_t handle, int print_errors_flag) {
  if (!site_info_initialized) {
    ds_internal_error("Site info has not been initialized.");
    return 0;
  }
  // The flag reaches only this call. The group state queries further down follow whatever
  // set_print_errors was last given.
  int rc = get_nimbo_node_info(handle, print_errors_flag);
  if (rc != 0) return rc;
  rc = get_nimbo_status(handle, &site_info);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Unable to determine database status.");
    return rc;
  }
  // While the database runs, the stored group states and counters stay as they were, so a node
  // that went Offline meanwhile still counts as online in the model.
  if (database_running()) {
    kcds_syslog_debug(9, "Skipping update of the RG state.");
    return 0;
  }
  rc = update_rg_state_info(handle);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Unable to determine resource group status.");
    return rc;
  }
  return 0;
}

int update_rg_state_info(kcds_hdl_t handle) {
  // Both counters restart at zero because count_rg_state only adds; without this, each refresh
  // would pile its totals on the previous ones. If a read fails midway, the counters cover only
  // the nodes visited so far.
  site_info.nodes_pending_online = 0;
  site_info.nodes_online = 0;
  for (int id = 1; id <= MAX_KC_NODES; id++) {
    kc_node_t &node = kc_node[id];
    if (node.nodename == nullptr) continue;
    int rc = get_rg_state_node(handle, node.nodename, &node.rg_state);
    if (rc != 0) return rc;
    count_rg_state(node);
  }
  return 0;
}

// Discovery and refresh above do not call this, so rs_state follows the cluster only when a caller
// asks for it.
int update_rs_state_info(kcds_hdl_t handle) {
  for (int id = 1; id <= MAX_KC_NODES; id++) {
    kc_node_t &node = kc_node[id];
    if (node.nodename == nullptr) continue;
    int rc = get_rs_state_node(handle, node.nodename, &node.rs_state);
    if (rc != 0) return rc;
  }
  return 0;
}

void print_nimbo_config_info(void) {
  kcds_syslog_debug(9, "Database status: %s", text_or_empty(site_info.db_state));
  kcds_syslog_debug(9, "Local system: %s (node %d).", text_or_empty(site_info.local_nodename),
                    site_info.local_nodeid);
  kcds_syslog_debug(9, "Total KC systems in RG: %d.", site_info.nodelist_count);
  kcds_syslog_debug(9, "Total KC systems in RG online: %d.", site_info.nodes_online);
  for (int id = 1; id <= MAX_KC_NODES; id++) {
    const kc_node_t &node = kc_node[id];
    if (node.nodename == nullptr) continue;
    kcds_syslog_debug(9, "%s", node.nodename);
    kcds_syslog_debug(9, "%s", text_or_empty(node.privname));
    kcds_syslog_debug(9, "  KC NIMBO node: %s", node.in_nodelist == 1 ? "TRUE" : "FALSE");
    // The conversion has a side effect: a number outside the state table also logs an internal
    // error line.
    kcds_syslog_debug(9, "  %s", rgstate_to_string(static_cast<int>(node.rg_state)));
    for (const nimbo_node_t &n : node.nimbo_nodes) {
      // An id of -1 ends the list of database nodes; a completely filled array has no such mark
      // and ends with the loop itself.
      if (n.nodeid == -1) break;
      kcds_syslog_debug(9, "  NIMBO node %d (mirror %d) is %s.", n.nodeid, n.mirror,
                        text_or_empty(n.state));
    }
  }
}
