// kcsim's process monitor verbs: `kcsim pmf list` and `kcsim down`, and the tags `kcsim status`
// shows.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kcsim.h"
#include "kcsim_cli.h"
#include "framework/framework.h"
#include "pmf/pmf.h"
#include "rgm/rgm.h"
#include "store/store.h"

namespace {

// Both `kcsim pmf --help` and `kcsim pmf list --help` print this text, so a change to the columns,
// the --node filter or the shown states has to be carried over here by hand.
const char kPmfHelp[] = R"(usage: kcsim pmf list [--json] [--node NODE]

Lists every process monitor tag (resource/node/svc|fm/instance) with its state, restarts, the
user, group and groups its command runs as, the supervisor's pid, the pids of the tag's live
processes and the command; --node only the tags of that node; --json one JSON object instead
(its schema is in README.md).
States: starting, running, unmonitored (no more restarts), exited, given_up (more restarts than
Retry_count within Retry_interval), stopping, unsupervised (the supervisor is gone: nothing
restarts the command, which may still run).
)";

const char kDownHelp[] = R"(usage: kcsim down

Stops every process the process monitor runs in this cluster (SIGKILL to every process of every
tag, supervisors included) and waits until none is left.
)";

// Turns a stored tag into the flat form that the table, the JSON and the failure test work on.
// Part of it comes from the record (names, restarts, ids, command) and part from the processes as
// they are now (supervisor, pids), so two calls for the same record can differ.
KcsimPmfTag view_of(const kc::PmfTag &t) {
  KcsimPmfTag k;
  k.tag = kc::pmf_tag_name(t);
  k.resource = t.resource;
  k.node = t.node;
  k.program_type = t.program_type == KCDS_PMF_TYPE_FM ? "fm" : "svc";
  k.instance = t.instance;
  k.state = kc::pmf_shown_state(t);
  k.restarts = t.restarts;
  k.uid = static_cast<long>(t.uid);
  k.gid = static_cast<long>(t.gid);
  k.groups_text = t.groups;
  // The groups are kept twice: as the stored text for the table, and as parsed numbers for the
  // JSON array.
  for (gid_t g : kc::parse_groups(t.groups)) k.groups.push_back(static_cast<long>(g));
  // The recorded start goes with the pid because the system reuses pids: a number alone could
  // belong to an unrelated process. When the check fails the field is left unset, and the output
  // helpers read 0 as no supervisor.
  if (kc::proc_alive(t.supervisor, t.supervisor_start)) k.supervisor = t.supervisor;
  for (pid_t p : kc::tag_members(kc::pmf_tag_procs(t))) k.pids.push_back(p);
  // Sorted so that the same set of processes gives the same text, whatever order they were found
  // in.
  std::sort(k.pids.begin(), k.pids.end());
  k.command = t.resolved;
  return k;
}

// Looks only at whether something is at the store's path, without opening it, which lets `kcsim
// down` end quietly when there is no cluster. Any failure of stat counts as absent.
bool store_exists() {
  struct stat st;
  return stat(kc::store_path().c_str(), &st) == 0;
}

// Works in two passes, because a column's width is known only after every row has been measured.
// The header is row 0, so there is a row to take the column count from even when no tag matches,
// and no column is narrower than its title.
void print_table(const std::vector<KcsimPmfTag> &tags) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back(
      {"TAG", "STATE", "RESTARTS", "UID", "GID", "GROUPS", "SUPERVISOR", "PIDS", "COMMAND"});
  for (const KcsimPmfTag &t : tags) {
    rows.push_back({t.tag, t.state, std::to_string(t.restarts), std::to_string(t.uid),
                    std::to_string(t.gid), t.groups_text, kcsim_pmf_supervisor_text(t),
                    kcsim_pmf_pids_text(t), t.command});
  }
  std::vector<size_t> width(rows[0].size(), 0);
  for (const auto &r : rows) {
    for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      line += r[i];
      // Pads to the column width plus two blanks: in a column 10 wide, "TAG" is followed by 10 - 3
      // + 2 = 9. The last column gets none, so lines do not end in padding.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    printf("%s\n", line.c_str());
  }
}

int pmf_list_verb(int argc, char **argv) {
  kcsim::Parsed opts;
  std::string err;
  if (!kcsim::parse_opts(argc, argv, 2, {{"--node", true}, {"--json", false}}, &opts, &err)) {
    return kcsim::usage_error("pmf", "%s", err.c_str());
  }
  if (!opts.positional.empty()) {
    return kcsim::usage_error("pmf", "unexpected argument \"%s\"", opts.positional[0].c_str());
  }
  kc::Store store;
  if (int rc = kcsim::open_store("pmf", &store, kcsim::StoreUse::kRead)) return rc;
  // Comes before the tags are read, so that this listing can already reflect what it finds.
  kcsim_notice_lost_supervisors(store);
  const std::string node = opts.get("--node");
  // The name is looked up first so that a mistyped node is reported as bad input; filtering alone
  // would print an empty list and exit 0.
  if (!node.empty()) {
    int rc =
        store.read([&](kc::Store &s) -> int { return kc::find_node(s, node, nullptr, nullptr); });
    if (rc == KC_ENOOBJ) return kcsim::usage_error("pmf", "unknown node \"%s\"", node.c_str());
    if (rc != 0) return kcsim::runtime_error("pmf", "%s", kcsim::error_text(rc).c_str());
  }
  std::vector<KcsimPmfTag> all, tags;
  if (store.read([&](kc::Store &s) { return kcsim_pmf_tags(s, &all); }) != 0) {
    return kcsim::runtime_error("pmf", "cannot read the process monitor records");
  }
  for (KcsimPmfTag &t : all) {
    // Both sides are lowered, so "N1" selects the tags of "n1". The tag is moved out, which leaves
    // `all` unusable after this loop.
    if (node.empty() || kc::lower(t.node) == kc::lower(node)) tags.push_back(std::move(t));
  }
  if (!opts.has("--json")) {
    print_table(tags);
    return kcsim::kExitOk;
  }
  nlohmann::ordered_json doc = {{"schema_version", kcsim::kJsonSchemaVersion},
                                {"tags", nlohmann::ordered_json::array()}};
  for (const KcsimPmfTag &t : tags) doc["tags"].push_back(kcsim_pmf_tag_json(t));
  kcsim::print_json(doc);
  return kcsim::kExitOk;
}

}  // namespace

// argv[0] is the verb word itself and argv[1] the request. Help is recognised both in place of the
// request and after `list`, in each case before the store is opened.
int kcsim_pmf_main(int argc, char **argv) {
  if (argc < 2) return kcsim::usage_error("pmf", "usage: kcsim pmf list [--node NODE]");
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    fputs(kPmfHelp, stdout);
    return kcsim::kExitOk;
  }
  if (strcmp(argv[1], "list") == 0) {
    if (kcsim::wants_help(argc, argv, 2)) {
      fputs(kPmfHelp, stdout);
      return kcsim::kExitOk;
    }
    return pmf_list_verb(argc, argv);
  }
  return kcsim::usage_error("pmf", "unknown request \"%s\" (kcsim pmf --help)", argv[1]);
}

// The order matters: leftovers of init are removed even when no store exists, then the manager is
// stopped, and only then are the tags' processes killed.
int kcsim_down_main(int argc, char **argv) {
  if (kcsim::wants_help(argc, argv, 1)) {
    fputs(kDownHelp, stdout);
    return kcsim::kExitOk;
  }
  if (argc > 1) return kcsim::usage_error("down", "unexpected argument \"%s\"", argv[1]);
  kcsim::remove_init_leftovers();
  // Cleaning up after a cluster that was never set up (or already removed) has nothing to do.
  if (!store_exists()) return kcsim::kExitOk;
  // The manager goes first: left running, it would restart what is being stopped.
  kc::rgm_manager_stop(60);
  kc::Store store;
  if (int rc = kcsim::open_store("down", &store)) return rc;
  int rc = kcsim::stop_cluster_processes(store);
  if (rc != 0) {
    return kcsim::runtime_error("down", "%s", kcsim::error_text(rc).c_str());
  }
  return kcsim::kExitOk;
}

// Lets code outside this file stop the cluster's processes the same way `kcsim down` does. It does
// not stop the manager, so a caller has to do that first, as kcsim_down_main does.
int kcsim::stop_cluster_processes(kc::Store &store) { return kc::pmf_stop_all(store); }

void kcsim_notice_lost_supervisors(kc::Store &store) { kc::pmf_notice_lost_supervisors(store); }

// Fills `out` with one view per tag and returns 0 or the first error. It is meant to run inside a
// read the caller has begun, as pmf_list_verb does. The vector is emptied first, so a repeated
// call does not double the tags; after an error it may hold only some of them.
int kcsim_pmf_tags(kc::Store &store, std::vector<KcsimPmfTag> *out) {
  out->clear();
  std::vector<kc::PmfTag> tags;
  int rc = kc::pmf_list_in_tx(store, &tags);
  if (rc != 0) return rc;
  // Taken once, so that all marks are measured against the same moment.
  const int64_t now = kc::now_us();
  for (const kc::PmfTag &t : tags) {
    KcsimPmfTag v = view_of(t);
    // Only a fault monitor whose stored state is running can be stalled; this tests the record's
    // state, not the shown one in `v`.
    if (t.program_type == KCDS_PMF_TYPE_FM && t.state == kc::kPmfRunning) {
      kc::FmMark mark;
      bool found = false;
      rc = kc::fm_last_mark_in_tx(store, t.resource, t.node, &mark, &found);
      if (rc != 0) return rc;
      int64_t age = 0;
      // stalled_s is written only for an overdue mark, and kcsim_pmf_tag_failed takes any value
      // from 0 up as stalled. A monitor without a mark is left as it is.
      if (found && kc::fm_mark_overdue(mark, t.started_us, now, &age)) v.stalled_s = age;
    }
    out->push_back(std::move(v));
  }
  return 0;
}

nlohmann::ordered_json kcsim_pmf_tag_json(const KcsimPmfTag &t) {
  return {{"tag", t.tag},
          {"resource", t.resource},
          {"node", t.node},
          {"program_type", t.program_type},
          {"instance", t.instance},
          {"state", t.state},
          {"restarts", t.restarts},
          {"uid", t.uid},
          {"gid", t.gid},
          {"groups", t.groups},
          {"supervisor", t.supervisor != 0 ? nlohmann::ordered_json(t.supervisor) : nullptr},
          {"pids", t.pids},
          {"command", t.command}};
}

// Nothing restarts either: the process monitor gave up, or its supervisor is gone.
bool kcsim_pmf_tag_failed(const KcsimPmfTag &t) {
  // An overdue fault monitor counts as failed too, although its state still says running.
  return t.state == kc::kPmfGivenUp || t.state == kc::kPmfUnsupervised || t.stalled_s >= 0;
}

// Gives "12,40" for the pids 12 and 40: the comma is put before each pid but the first. With no
// pids the result is "-", so the table cell is not blank.
std::string kcsim_pmf_pids_text(const KcsimPmfTag &t) {
  std::string out;
  for (long p : t.pids) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out.empty() ? "-" : out;
}

std::string kcsim_pmf_supervisor_text(const KcsimPmfTag &t) {
  return t.supervisor != 0 ? std::to_string(t.supervisor) : "-";
}
