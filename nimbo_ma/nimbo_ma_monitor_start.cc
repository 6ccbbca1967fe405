// MONITOR_START of the management agent data service: has the process monitor start nimbo_ma_probe.
#include "frame.h"

int main(int argc, char *argv[]) { return ds_monitor_start_main(argc, argv, "nimbo_ma_probe"); }
