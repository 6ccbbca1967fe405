// Fault monitor of the NIMBO database resource type, run under the process monitor.
#include "probe.h"

int main(int argc, char* argv[]) { return nimbo_probe_main(argc, argv); }
