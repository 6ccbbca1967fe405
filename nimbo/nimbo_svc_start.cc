// START method of the NIMBO database resource type.
#include "start.h"

int main(int argc, char* argv[]) { return nimbo_svc_start_main(argc, argv); }
