// Method program nimbo_ma_probe, the fault monitor of the management agent resource type.
#include "ma_methods.h"

int main(int argc, char *argv[]) { return ma_probe_main(argc, argv); }
