// kcpmfd: the process monitor's supervisor of one tag, launched by kcds_pmf_start.
#include <cstdio>
#include <cstdlib>

#include "pmf_supervisor.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: kcpmfd STORE TAG-ID READY-FD\n");
    return 2;
  }
  char *end = nullptr;
  long long id = strtoll(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || id <= 0) return 2;
  long fd = strtol(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0' || fd < 0) return 2;
  return kc::supervisor_main(argv[1], id, static_cast<int>(fd));
}
