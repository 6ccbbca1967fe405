// Method program nimbo_ma_validate of the management agent resource type.
#include "ma_methods.h"

int main(int argc, char *argv[]) { return ma_validate_main(argc, argv); }
