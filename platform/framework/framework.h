// The framework room's face: the implementation of libkcha and libagentkit over a backend, and
// the parts of libagentkit that the manager and kcsim also use: the fault monitors' decisions and
// timed runs.
#ifndef KC_PLATFORM_FRAMEWORK_FRAMEWORK_H
#define KC_PLATFORM_FRAMEWORK_FRAMEWORK_H

#include "backend.h"  // where the answers come from
#include "fm.h"       // restart and fail-over decisions of the fault monitors
#include "timerun.h"  // commands run under a time-out

#endif  // KC_PLATFORM_FRAMEWORK_FRAMEWORK_H
