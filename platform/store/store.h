// The store room's face: the state store every process of a simulated cluster shares (one SQLite
// database under KC_STATE_DIR), and what is kept in it: the cluster model (names, states,
// properties, type files), the method handle's property snapshot, injected faults and the log.
// Other rooms include this header only.
#ifndef KC_PLATFORM_STORE_STORE_H
#define KC_PLATFORM_STORE_STORE_H

#include "cluster_model.h"  // configuration rules, type files, lookups inside a transaction
#include "db.h"             // Store, Stmt: connections, transactions, remembered answers
#include "fault.h"          // the fault injection seam of every public operation
#include "handle.h"         // the method handle and its property snapshot
#include "log.h"            // the simulated system log

#endif  // KC_PLATFORM_STORE_STORE_H
