// Database stop: stops this cluster node's database nodes, or has the whole database stopped
// by the lowest-numbered stopping cluster node while the other stopping nodes wait for it.
#ifndef NIMBO_STOP_H
#define NIMBO_STOP_H

#include "agentkit.h"

// 0 or the failing step's result.
int svc_stop(kcds_hdl_t handle);
// Stops every local database node not in "Stopped", also after a failure. 0, or 3 when any
// stop failed.
int stop_local_nodes(kcds_hdl_t handle);
// "nimbom stopnode" for one database node, in the form the database state calls for.
// 0, 1, 3, or 18 while the database is "Operational".
int run_nimbo_stopnode_command(kcds_hdl_t handle, int nodeid);
// Whole-database stop, searching for the node to run it from cluster node id first on.
// 0, 1, 3 or the refresh's result.
int stop_database(kcds_hdl_t handle, int first);
// Lowest cluster node id from first to 64 that is in the node list and stopping, judged on the
// model's values; -1 when none is.
int pick_stop_node(int first);
// Reads the node's current state into the model: 1 while it still counts as stopping (also
// when the state cannot be read), else 0.
int node_still_stopping(kcds_hdl_t handle, int nodeid);
// "nimbom stop": 0, 1 or 3.
int run_nimbo_stop_command(kcds_hdl_t handle);

// One wait for another node's stop: a tenth of the stop timeout, rounded down, and at least
// 1 second (also for a timeout below 10 seconds or a negative one).
unsigned stop_wait_seconds(int stop_timeout);

// The STOP program's whole run; the result is its exit code.
int nimbo_svc_stop_main(int argc, char* argv[]);

#endif  // NIMBO_STOP_H
