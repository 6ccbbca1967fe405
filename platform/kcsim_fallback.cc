// Stand-ins for the kcsim verbs of the process monitor and the resource group manager, used until
// those modules' own definitions are linked; theirs replace these.
#include <cstdio>
#include <string>

#include "kcsim_cli.h"
#include "kcsim_verbs.h"

__attribute__((weak)) int kcsim_pmf_main(int, char **) {
  fprintf(stderr, "kcsim: pmf: the process monitor is not part of this build\n");
  return 2;
}

__attribute__((weak)) int kcsim_down_main(int, char **) {
  fprintf(stderr, "kcsim: down: the process monitor is not part of this build\n");
  return 2;
}

// Without a process monitor no process runs under it.
__attribute__((weak)) int kcsim::stop_cluster_processes(kc::Store &) { return 0; }

__attribute__((weak)) int kcsim_pmf_tags(kc::Store &, std::vector<KcsimPmfTag> *out) {
  out->clear();
  return 0;
}

__attribute__((weak)) int kcsim_rgm_main(int argc, char **argv) {
  const std::string verb = argc >= 1 ? argv[0] : "";
  std::string help;
  if (kcsim::wants_help(argc, argv, 1) && kcsim::help_text(verb, &help)) {
    fputs(help.c_str(), stdout);
    return kcsim::kExitOk;
  }
  if (verb == "rs") return kcsim::verb_rs(argc, argv);
  if (verb == "node") return kcsim::verb_node(argc, argv);
  fprintf(stderr, "kcsim: %s: the resource group manager is not part of this build\n",
          verb.c_str());
  return 2;
}
