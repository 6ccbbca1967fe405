// A process that only waits to be killed, started under the argument lines the detection of
// a running agent is tested with.
#include <unistd.h>

int main() {
  for (;;) pause();
}
