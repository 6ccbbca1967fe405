// kcsim, the administration command of a simulated cluster.
#include "cli/cli.h"
#include "kcsim.h"

int main(int argc, char **argv) { return kc::cli::finish_output("kcsim", kcsim_main(argc, argv)); }
