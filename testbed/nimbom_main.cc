// The simulated database's administration tool.
#include "nimbom.h"

int main(int argc, char** argv) { return tb::nimbom_main(argc, argv); }
