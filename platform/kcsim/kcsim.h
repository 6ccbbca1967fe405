// Verbs of kcsim that live in other platform modules, and the hook that lets `kcsim status` show
// process monitor tags.
#ifndef KC_PLATFORM_KCSIM_H
#define KC_PLATFORM_KCSIM_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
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

// One process monitor tag as `kcsim status` and `kcsim pmf list` show it.
struct KcsimPmfTag {
  std::string tag;  // "resource/node/fm/0"
  std::string resource, node;
  std::string program_type;  // "svc" or "fm"
  int instance = 0;
  std::string state;
  int restarts = 0;
  long uid = 0, gid = 0;
  std::string groups_text;  // as stored: "0,4,24"
  std::vector<long> groups;
  long supervisor = 0;     // 0: the supervisor is gone
  std::vector<long> pids;  // the tag's live processes, ascending
  std::string command;     // what /bin/sh -c runs
};
// Fills out with every tag; 0 or a framework error number. Called inside a read transaction.
int kcsim_pmf_tags(kc::Store &store, std::vector<KcsimPmfTag> *out);
// Has the process monitor record the tags whose supervisor is gone (see kcsim pmf --help); a
// store that takes no writes is no reason to fail a look at it.
void kcsim_notice_lost_supervisors(kc::Store &store);
// The tag as a JSON object (README.md, "JSON output").
nlohmann::ordered_json kcsim_pmf_tag_json(const KcsimPmfTag &tag);
// A process monitor tag that failed for good: nothing restarts its command any more (given up,
// or its supervisor is gone).
bool kcsim_pmf_tag_failed(const KcsimPmfTag &tag);
// Its live pids ("1,2") and supervisor as text; "-" for none.
std::string kcsim_pmf_pids_text(const KcsimPmfTag &tag);
std::string kcsim_pmf_supervisor_text(const KcsimPmfTag &tag);

// A group left Pending on a node that nothing brings to an end: the process that set it Pending
// (an rg online or offline, the manager, a node up) is gone, or it has been Pending for longer
// than the time-outs of the methods it has to run there allow, plus kcsim_pending_grace_s. Only
// states the resource group manager set are judged (not those set with kcsim state).
struct KcsimStuckGroup {
  std::string group, node;
  // "Pending Online for 12 s, but the process that was bringing it there (pid 7) is gone; it
  // ended during START of resource r"
  std::string reason;
};
inline constexpr int64_t kcsim_pending_grace_s = 10;
// Fills out, inside a read transaction, with the stuck groups at now_us (kc::now_us()); 0 or a
// framework error number.
int kcsim_stuck_groups(kc::Store &store, int64_t now_us, std::vector<KcsimStuckGroup> *out);

#endif  // KC_PLATFORM_KCSIM_H
