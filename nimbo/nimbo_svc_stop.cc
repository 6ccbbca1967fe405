// STOP method of the NIMBO database resource type.
#include "stop.h"

int main(int argc, char* argv[]) { return nimbo_svc_stop_main(argc, argv); }
