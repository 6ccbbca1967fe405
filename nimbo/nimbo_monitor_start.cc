// MONITOR_START of the database data service: has the process monitor start nimbo_probe.
#include "frame.h"

int main(int argc, char *argv[]) { return ds_monitor_start_main(argc, argv, "nimbo_probe"); }
