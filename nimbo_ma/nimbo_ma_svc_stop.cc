// Method program nimbo_ma_svc_stop of the management agent resource type.
#include "ma_methods.h"

int main(int argc, char *argv[]) { return ma_svc_stop_main(argc, argv); }
