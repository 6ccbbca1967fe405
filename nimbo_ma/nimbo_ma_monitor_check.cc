// Method program nimbo_ma_monitor_check of the management agent resource type.
#include "ma_methods.h"

int main(int argc, char *argv[]) { return ma_monitor_check_main(argc, argv); }
