// MONITOR_STOP of the database data service: has the process monitor kill nimbo_probe.
#include "frame.h"

int main(int argc, char *argv[]) { return ds_monitor_stop_main(argc, argv); }
