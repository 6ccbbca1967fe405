// Status program of the simulated management agent: exit 0 when the agent answers.
#include "ma_agent.h"

int main(int argc, char** argv) { return tb::ma_status_main(argc, argv); }
