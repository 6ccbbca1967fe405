// The simulated management agent.
#include "ma_agent.h"

int main(int argc, char** argv) { return tb::ma_main(argc, argv); }
