// The end-to-end fixture: cluster, installation, types, groups, and what the stories read back.
#include "story.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "kcha.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace story {

namespace {

std::string bin(const std::string &program) { return std::string(KC_BIN_DIR) + "/" + program; }

// Only priority 7 with a debug level above zero gets the number, so level 3 reads DEBUG(3);
// priority 7 at level 0 takes the plain priority name like the others.
std::string level_of(const kc::LogLine &l) {
  if (l.priority == 7 && l.debug_level > 0) return "DEBUG(" + std::to_string(l.debug_level) + ")";
  return kc::priority_name(l.priority);
}

// When realpath fails, for instance because the directory is already gone, the path comes back
// unchanged, so the caller still has something to compare with.
std::string resolved(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

// The names must agree with the node count that SetUp passes to init and with the node lists
// spelled out in create_db and create_ma; a change to one needs the others.
const std::vector<std::string> &cluster_nodes() {
  static const std::vector<std::string> nodes = {"node1", "node2", "node3", "node4"};
  return nodes;
}

// A missing program ends the setup at its assertion, before a cluster is created, and the message
// names the program that was not built.
void Story::SetUp() {
  for (const char *p : {"kcsim", "kcpmfd", "nimbo_svc_start", "nimbo_probe", "nimbo_ma_svc_start",
                        "nimbo_ma_probe", "ma_status", "nimbom", "dru_nsup_srv", "ma"}) {
    ASSERT_EQ(access(bin(p).c_str(), X_OK), 0) << p << " is not built";
  }
  must({"init", "--nodes", "4"});
}

// The manager stops before the cluster goes down, and only then are the installation's processes
// killed. Exit codes are ignored here, because the check that counts is the last one: no process
// of this story may remain.
void Story::TearDown() {
  kcsim({"manager", "stop"});
  kcsim({"down"});
  // The root stays empty in a story that never laid out an installation, and then there is nothing
  // under it to kill.
  if (!layout_.root.empty()) testbed::kill_all(layout_.root);
  std::vector<pid_t> left = leftovers();
  std::string pids;
  for (pid_t p : left) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments in cmdline with NUL bytes; as blanks they make a readable
    // command line in the failure text.
    for (char &c : cmd) c = c == '\0' ? ' ' : c;
    pids += " " + std::to_string(p) + " (" + cmd + ")";
  }
  EXPECT_TRUE(left.empty()) << "processes left behind:" << pids;
}

// Must run before create_db and create_ma, which take their paths from layout_ and need both
// resource types registered. Each cluster node gets one agent with its own port.
void Story::lay_out(bool running) {
  testbed::LayoutPlan plan = testbed::pairs(kDbName, 2);
  for (const std::string &n : cluster_nodes()) {
    testbed::AgentPlan a;
    a.node = n;
    a.port = testbed::free_port();
    plan.agents.push_back(a);
  }
  plan.agent_user = "nobody";
  plan.running = running;
  std::string error;
  ASSERT_EQ(testbed::create(dir_.sub("inst"), plan, &layout_, &error), 0) << error;
  must({"rt", "register", kDbType, "--basedir", KC_BIN_DIR, "--file", NIMBO_RT_FILE});
  must({"rt", "register", kMaType, "--basedir", KC_BIN_DIR, "--file", bin("nimbo_ma.rt")});
}

// The caller's extra arguments are appended after the defaults, so a story can pass its own value
// for a property set here, such as Retry_interval.
void Story::create_db(const std::vector<std::string> &extra) {
  must({"rg", "create", kDbGroup, "--nodelist", "node1,node2,node3,node4", "--desired", "4",
        "--maximum", "4"});
  std::vector<std::string> args = {"rs",
                                   "create",
                                   kDbResource,
                                   "--group",
                                   kDbGroup,
                                   "--type",
                                   kDbType,
                                   "-p",
                                   "Thorough_probe_interval=1",
                                   "-p",
                                   "Start_timeout=30",
                                   "-p",
                                   "Stop_timeout=20",
                                   "-p",
                                   "Retry_interval=60",
                                   "-x",
                                   "NIMBO_ROOT=" + layout_.root,
                                   "-x",
                                   std::string("DB_Name=") + kDbName,
                                   "-x",
                                   "Confdir_list=" + layout_.confdir,
                                   "-x",
                                   "DB_password_file=" + layout_.password_file};
  args.insert(args.end(), extra.begin(), extra.end());
  must(kc::testkit::last_setting_wins(args));
}

void Story::create_ma(const std::vector<std::string> &extra) {
  must({"rg", "create", kMaGroup, "--nodelist", "node1,node2,node3,node4", "--desired", "4",
        "--maximum", "4"});
  std::vector<std::string> args = {"rs",
                                   "create",
                                   kMaResource,
                                   "--group",
                                   kMaGroup,
                                   "--type",
                                   kMaType,
                                   "-p",
                                   "Thorough_probe_interval=1",
                                   "-p",
                                   "Start_timeout=50",
                                   "-p",
                                   "Stop_timeout=20",
                                   "-p",
                                   "Retry_interval=60",
                                   "-x",
                                   "NIMBO_ROOT=" + layout_.root,
                                   "-x",
                                   "NIMBO_MA_START=" + layout_.agent_script,
                                   "-x",
                                   "NIMBO_MA_USER=nobody",
                                   "-x",
                                   "NIMBOM_PASSWORDFILE=" + layout_.password_file};
  // The configuration path differs by node, so each agent adds a setting of its own, in the form
  // NIMBO_MA_CFG{node1}=path.
  for (const testbed::AgentPaths &a : layout_.agents) {
    args.push_back("-x");
    args.push_back("NIMBO_MA_CFG{" + a.node + "}=" + a.cfg);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  must(kc::testkit::last_setting_wins(args));
}

// Returns -1 when the group cannot be opened or the query fails, so a caller can tell that from
// state 0. The handle is closed on both outcomes of the query.
int Story::rg_state(const std::string &group, const std::string &node) const {
  kcha_resourcegroup_t *h = nullptr;
  if (kcha_resourcegroup_open(group.c_str(), &h) != 0) return -1;
  uint32_t st = 0;
  int rc = kcha_resourcegroup_get(h, "RG_state_Node", node.c_str(), &st);
  kcha_resourcegroup_close(h);
  return rc == 0 ? static_cast<int>(st) : -1;
}

// Any resource other than kDbResource is looked up in kMaGroup, so a third resource would need its
// group added here.
int Story::rs_state(const std::string &resource, const std::string &node) const {
  const std::string group = resource == kDbResource ? kDbGroup : kMaGroup;
  kcha_resource_t *h = nullptr;
  if (kcha_resource_open(resource.c_str(), group.c_str(), &h) != 0) return -1;
  uint32_t st = 0;
  int rc = kcha_resource_get(h, "Resource_state_Node", node.c_str(), &st);
  kcha_resource_close(h);
  return rc == 0 ? static_cast<int>(st) : -1;
}

// Reads the row straight from the store. The pair stays -1 with an empty message when the store
// does not open, the query cannot be prepared or no row matches.
std::pair<int, std::string> Story::status(const std::string &resource,
                                          const std::string &node) const {
  std::pair<int, std::string> out = {-1, ""};
  kc::Store store;
  if (store.open() != 0) return out;
  store.read([&](kc::Store &s) {
    kc::Stmt st;
    int r = s.prepare(
        "SELECT r.status, r.message FROM rs_state r JOIN nodes n ON n.id = r.node_id "
        "WHERE r.rs=?1 AND n.name=?2",
        &st);
    if (r != 0) return r;
    st.bind(1, resource).bind(2, node);
    if (st.step() == SQLITE_ROW) out = {static_cast<int>(st.column_int(0)), st.column_text(1)};
    return 0;
  });
  return out;
}

// Reads the whole log afresh on each call. An unreadable store gives an empty list, which looks
// the same as a log without lines.
std::vector<LogLine> Story::log() const {
  std::vector<LogLine> out;
  kc::Store store;
  if (store.open() != 0) return out;
  std::vector<kc::LogLine> lines;
  kc::LogFilter filter;
  if (kc::log_read(store, filter, &lines) != 0) return out;
  for (const kc::LogLine &l : lines) out.push_back({l.node, l.program, level_of(l), l.message});
  return out;
}

// The message must match in full, not in part; an empty node or program matches any.
int Story::logged(const std::string &message, const std::string &node,
                  const std::string &program) const {
  int n = 0;
  for (const LogLine &l : log()) {
    if (l.message == message && (node.empty() || l.node == node) &&
        (program.empty() || l.program == program)) {
      ++n;
    }
  }
  return n;
}

std::vector<std::string> Story::nimbom_runs(const std::string &sub) const {
  std::vector<std::string> out;
  for (const std::string &c : testbed::commands(layout_.root)) {
    // The added blank makes the match end at a whole word: start finds "start X" but not "startall
    // X", nor a bare "start" without arguments.
    if (sub.empty() || c.rfind(sub + " ", 0) == 0) out.push_back(c);
  }
  return out;
}

std::string Story::db_state() const {
  std::string out, err;
  testbed::run_nimbom(layout_, {"status", "--quiet", kDbName}, &out, &err);
  // Keeps what follows the first blank, without trailing blanks and newlines: "X running" and a
  // newline give "running". Output without a blank is kept whole.
  size_t blank = out.find(' ');
  std::string state = blank == std::string::npos ? out : out.substr(blank + 1);
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  return state;
}

// A process belongs to the story if its environment carries this cluster's state directory, or if
// its executable lies under the installation root. The second test finds those started without
// that variable.
std::vector<pid_t> Story::leftovers() const {
  std::vector<pid_t> out;
  const std::string marker = "KC_STATE_DIR=" + cluster_.state_dir();
  // The closing slash keeps /tmp/inst from matching /tmp/inst2. The path is resolved because the
  // exe links in /proc hold resolved paths, and an empty root stays empty since a lone slash would
  // match every program.
  const std::string root = layout_.root.empty() ? "" : resolved(layout_.root) + "/";
  for (const kc::ProcEntry &e : kc::scan_procs()) {
    // The test process itself is skipped, as are zombies and dead entries, which no longer run
    // anything.
    if (e.pid == getpid() || e.state == 'Z' || e.state == 'X') continue;
    bool ours = kc::proc_has_env(e.pid, marker);
    if (!ours && !root.empty()) {
      char exe[PATH_MAX];
      // readlink writes no terminating NUL, so one byte is held back for it. It fails for a
      // process that has just ended, which then does not count.
      ssize_t n =
          readlink(("/proc/" + std::to_string(e.pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n > 0) {
        exe[n] = '\0';
        ours = std::string(exe).rfind(root, 0) == 0;
      }
    }
    if (ours) out.push_back(e.pid);
  }
  return out;
}

}  // namespace story
