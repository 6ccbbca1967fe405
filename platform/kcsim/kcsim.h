// Verbs of kcsim that live in other platform modules, and the hook that lets `kcsim status` show
// process monitor tags.
#ifndef KC_PLATFORM_KCSIM_H
#define KC_PLATFORM_KCSIM_H

#include <string>
#include <utility>
#include <vector>

namespace kc {
class Store;
}

// The whole of kcsim: argv[1] is the verb. Exit code of kcsim.
int kcsim_main(int argc, char **argv);

// `kcsim pmf ...` and `kcsim down ...`; argv[0] is the verb. Exit code of kcsim.
int kcsim_pmf_main(int argc, char **argv);
int kcsim_down_main(int argc, char **argv);

// The resource group manager's verbs: `rg online|offline`, `rs enable|disable`, `node down|up`,
// `manager ...`; argv[0] is the verb. Without the manager, `rs enable|disable` only switches and
// `node down|up` only marks the node.
int kcsim_rgm_main(int argc, char **argv);

// One process monitor tag as `kcsim status` shows it: the tag's name and its fields in order
// (e.g. {"node","node1"}, {"pid","1234"}, {"state","running"}).
struct KcsimPmfTag {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> fields;
};
// Fills out with every tag; 0 or a framework error number. Called inside a read transaction.
int kcsim_pmf_tags(kc::Store &store, std::vector<KcsimPmfTag> *out);
// Has the process monitor record the tags whose supervisor is gone (see kcsim pmf --help); a
// store that takes no writes is no reason to fail a look at it.
void kcsim_notice_lost_supervisors(kc::Store &store);

#endif  // KC_PLATFORM_KCSIM_H
