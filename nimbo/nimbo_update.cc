// UPDATE of the database data service: has the process monitor restart nimbo_probe, which
// reads the resource's properties afresh.
#include "frame.h"

int main(int argc, char *argv[]) { return ds_update_main(argc, argv); }
