// Stand-ins for the process monitor's kcsim verbs, used until that module's own definitions are
// linked; theirs replace these.
#include <cstdio>

#include "kcsim_verbs.h"

__attribute__((weak)) int kcsim_pmf_main(int, char **) {
  fprintf(stderr, "kcsim: pmf: the process monitor is not part of this build\n");
  return 2;
}

__attribute__((weak)) int kcsim_down_main(int, char **) {
  fprintf(stderr, "kcsim: down: the process monitor is not part of this build\n");
  return 2;
}

__attribute__((weak)) int kcsim_pmf_tags(kc::Store &, std::vector<KcsimPmfTag> *out) {
  out->clear();
  return 0;
}
