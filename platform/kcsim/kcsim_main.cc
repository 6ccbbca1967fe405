// kcsim, the administration command of a simulated cluster.
#include "kcsim.h"

int main(int argc, char **argv) { return kcsim_main(argc, argv); }
