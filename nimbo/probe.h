// Fault monitor of the database data service: the probe cycle that repairs local database
// nodes and the database, keeps the resource status current, and recovers a database that
// stays stopped on the lowest cluster node of the node list.
#ifndef NIMBO_PROBE_H
#define NIMBO_PROBE_H

#include "agentkit.h"

// Seconds of gettime() when the conditions for auto recovery were first seen to hold, or -1
// while the clock is not started.
extern int autorecovery_start_time;

// 0 recover now, 1 ready but "Auto_recovery" is false, 2 not ready (or the property cannot be
// read). Starts and resets the auto recovery clock.
int ready_for_autorecovery(kcds_hdl_t handle);

// Clears the database with "nimbom clear" and then runs "Auto_recovery_command". 0 success,
// 1 a command line cannot be formatted, 3 a command failed or a needed property has no value,
// otherwise the failing property read's result.
int autorecover(kcds_hdl_t handle);

// One probe cycle over a built site model, sleeping probe_interval seconds in its middle.
void probe_cycle(kcds_hdl_t handle, int probe_interval);

// The fault monitor's whole run: returns (with 1) only when it cannot start.
int nimbo_probe_main(int argc, char* argv[]);

#endif  // NIMBO_PROBE_H
