// Node crashes and returns: which processes run on a node, killing them, forgetting the node's
// process monitor tags and states, and bringing groups back when the node returns.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <set>

#include "kc_errors.h"
#include "kcha.h"
#include "pmf/pmf.h"
#include "rgm.h"
#include "rgm_internal.h"

namespace kc {

using namespace rgm;

namespace {

const char kCrashSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS rgm_crashed (
  node_id INTEGER NOT NULL,
  rg TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY (node_id, rg)
);
)sql";

// A process's environment and command line are read to their end, however long.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

std::vector<std::string> split_nul(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string canonical(const std::string &path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

// The process and its ancestors: whoever asked for the crash survives it.
std::set<pid_t> own_line() {
  std::set<pid_t> out;
  pid_t p = getpid();
  while (p > 1 && out.insert(p).second) {
    ProcEntry e;
    if (!read_proc(p, &e)) break;
    p = e.ppid;
  }
  return out;
}

// Directories that resources of the cluster name in their properties (installations they manage).
std::vector<std::string> managed_dirs(Store &store) {
  std::vector<std::string> out;
  store.read([&](Store &s) -> int {
    out.clear();
    Stmt st;
    int r = s.prepare("SELECT DISTINCT value FROM rs_props WHERE value LIKE '/%'", &st);
    if (r != 0) return r;
    while ((r = st.step()) == SQLITE_ROW) {
      struct stat info;
      const std::string v = st.column_text(0);
      if (v.size() > 1 && stat(v.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        out.push_back(canonical(v));
      }
    }
    return r == SQLITE_DONE ? 0 : Store::failure(r);
  });
  return out;
}

bool under_any(const std::string &path, const std::vector<std::string> &dirs) {
  for (const std::string &d : dirs) {
    if (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Live processes of this cluster that run on node `name`: those whose KC_STATE_DIR is this
// cluster's, and those without one whose program lies in an installation that a resource of the
// cluster names (a database's node processes are started with a bare environment).
std::vector<pid_t> node_processes(const std::string &name,
                                  const std::vector<std::pair<std::string, std::string>> &nodes,
                                  const std::vector<std::string> &dirs) {
  const std::string mine = canonical(state_dir());
  const bool default_dir = getenv("KC_STATE_DIR") == nullptr || *getenv("KC_STATE_DIR") == '\0';
  const std::set<pid_t> spared = own_line();
  std::vector<pid_t> out;
  for (const ProcEntry &e : scan_procs()) {
    if (e.state == 'Z' || e.state == 'X' || spared.count(e.pid) != 0) continue;
    std::string env_text, cmd_text;
    const std::string base = "/proc/" + std::to_string(e.pid);
    if (!read_file(base + "/environ", &env_text, kWhole) ||
        !read_file(base + "/cmdline", &cmd_text, kWhole)) {
      continue;
    }
    std::string dir, node;
    bool has_dir = false;
    for (const std::string &kv : split_nul(env_text)) {
      if (kv.rfind("KC_STATE_DIR=", 0) == 0) {
        dir = kv.substr(13);
        has_dir = !dir.empty();
      } else if (kv.rfind("KC_NODE=", 0) == 0) {
        node = kv.substr(8);
      }
    }
    // Processes of other clusters on this machine are not ours to kill.
    if (has_dir && canonical(dir) != mine) continue;
    if (!has_dir && !default_dir) {
      char exe[PATH_MAX];
      ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0) continue;
      exe[n] = '\0';
      if (!under_any(exe, dirs)) continue;
    }
    const std::string owner = rgm_process_node(split_nul(cmd_text), node, nodes);
    if (!owner.empty() && lower(owner) == lower(name)) out.push_back(e.pid);
  }
  return out;
}

// Finds the node by name (the last of the list that matches) and marks it up or down; nodes
// receives the whole list. KC_ENOOBJ when no node has the name.
int mark_node(Store &s, const std::string &node, bool up, std::vector<NodeRow> *nodes,
              NodeRow *target) {
  int r = load_nodes(s, nodes);
  if (r != 0) return r;
  bool found = false;
  for (const NodeRow &n : *nodes) {
    if (lower(n.name) == lower(node)) {
      *target = n;
      found = true;
    }
  }
  if (!found) return KC_ENOOBJ;
  Stmt st;
  r = s.prepare(up ? "UPDATE nodes SET up=1 WHERE id=?1" : "UPDATE nodes SET up=0 WHERE id=?1",
                &st);
  if (r != 0) return r;
  st.bind(1, static_cast<int64_t>(target->id));
  return st.run();
}

}  // namespace

std::string rgm_process_node(const std::vector<std::string> &argv, const std::string &kc_node,
                             const std::vector<std::pair<std::string, std::string>> &nodes) {
  for (size_t i = 1; i < argv.size(); ++i) {
    for (const auto &[name, priv] : nodes) {
      if (!priv.empty() && lower(argv[i]) == lower(priv)) return name;
    }
  }
  if (kc_node.empty()) return "";
  for (const auto &[name, priv] : nodes) {
    if (lower(name) == lower(kc_node)) return name;
  }
  return "";
}

int rgm_node_down(const std::string &node, std::string *error) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  if ((rc = ensure_schema(store, kCrashSchema)) != 0) return rc;
  std::vector<NodeRow> nodes;
  NodeRow target;
  std::vector<std::string> groups_here;
  rc = store.write([&](Store &s) -> int {
    groups_here.clear();
    // Down first: from here on no method sequence writes a state of this node.
    int r = mark_node(s, node, false, &nodes, &target);
    if (r != 0) return r;
    Stmt q;
    r = s.prepare("SELECT rg, state FROM rg_state WHERE node_id=?1", &q);
    if (r != 0) return r;
    q.bind(1, static_cast<int64_t>(target.id));
    while ((r = q.step()) == SQLITE_ROW) {
      const int st = static_cast<int>(q.column_int(1));
      if (st != KCHA_RGSTATE_OFFLINE && st != KCHA_RGSTATE_UNMANAGED) {
        groups_here.push_back(q.column_text(0));
      }
    }
    if (r != SQLITE_DONE) return Store::failure(r);
    Stmt remember;
    r = s.prepare("INSERT OR IGNORE INTO rgm_crashed(node_id, rg) VALUES (?1, ?2)", &remember);
    if (r != 0) return r;
    for (const std::string &g : groups_here) {
      remember.reset();
      remember.bind(1, static_cast<int64_t>(target.id)).bind(2, g);
      if ((r = remember.run()) != 0) return r;
    }
    return 0;
  });
  if (rc == KC_ENOOBJ) *error = "unknown node \"" + node + "\"";
  if (rc != 0) return rc;

  // The supervisors of the node's tags are held still first, so that none restarts what is being
  // killed; they die with the rest.
  std::vector<PmfTag> tags;
  pmf_list(store, &tags);
  for (const PmfTag &t : tags) {
    if (lower(t.node) == lower(target.name) && proc_alive(t.supervisor, t.supervisor_start)) {
      kill(t.supervisor, SIGSTOP);
    }
  }
  std::vector<std::pair<std::string, std::string>> names;
  for (const NodeRow &n : nodes) names.emplace_back(n.name, n.privname);
  const std::vector<std::string> dirs = managed_dirs(store);
  std::set<pid_t> killed;
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> victims = node_processes(target.name, names, dirs);
    for (const PmfTag &t : tags) {
      if (lower(t.node) == lower(target.name) && proc_alive(t.supervisor, t.supervisor_start)) {
        victims.push_back(t.supervisor);
      }
    }
    if (victims.empty()) break;
    for (pid_t p : victims) {
      kill(p, SIGKILL);
      killed.insert(p);
    }
    sleep_ms(50);
  }

  rc = store.write([&](Store &s) -> int {
    Stmt del;
    // The node's process monitor forgot everything with it. Tags of other nodes are untouched.
    int r = s.prepare("DELETE FROM pmf_tags WHERE node=?1", &del);
    if (r == 0) {
      del.bind(1, target.name);
      if ((r = del.run()) != 0) return r;
    } else if (r == kStoreBusy) {
      return r;
    }
    Stmt rg;
    r = s.prepare("UPDATE rg_state SET state=?2 WHERE node_id=?1 AND state<>?3", &rg);
    if (r != 0) return r;
    rg.bind(1, static_cast<int64_t>(target.id)).bind(2, static_cast<int64_t>(KCHA_RGSTATE_OFFLINE));
    rg.bind(3, static_cast<int64_t>(KCHA_RGSTATE_UNMANAGED));
    if ((r = rg.run()) != 0) return r;
    Stmt rs;
    r = s.prepare("UPDATE rs_state SET state=?2 WHERE node_id=?1", &rs);
    if (r != 0) return r;
    rs.bind(1, static_cast<int64_t>(target.id)).bind(2, static_cast<int64_t>(KCHA_RSSTATE_OFFLINE));
    return rs.run();
  });
  if (rc != 0) return rc;
  log_line(KCDS_LOG_NOTICE, "Node <%s> is down: %zu processes of it were killed.",
           target.name.c_str(), killed.size());

  // A group that now runs on fewer nodes than it should moves to the free ones.
  int result = 0;
  for (const std::string &g : groups_here) {
    std::string why;
    int r = rgm_group_online(g, {}, &why);
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

int rgm_node_up(const std::string &node, std::string *error) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  if ((rc = ensure_schema(store, kCrashSchema)) != 0) return rc;
  NodeRow target;
  std::vector<std::string> candidates;
  rc = store.write([&](Store &s) -> int {
    candidates.clear();
    std::vector<NodeRow> nodes;
    int r = mark_node(s, node, true, &nodes, &target);
    if (r != 0) return r;
    // Groups that ran here when the node went down, and groups of its node lists that run
    // elsewhere.
    Stmt q;
    r = s.prepare(
        "SELECT rg FROM rgm_crashed WHERE node_id=?1 UNION "
        "SELECT DISTINCT g.rg FROM rg_nodes g JOIN rg_state st ON st.rg = g.rg "
        "WHERE g.node_id=?1 AND st.node_id<>?1 AND st.state IN (?2, ?3, ?4)",
        &q);
    if (r != 0) return r;
    q.bind(1, static_cast<int64_t>(target.id));
    q.bind(2, static_cast<int64_t>(KCHA_RGSTATE_ONLINE));
    q.bind(3, static_cast<int64_t>(KCHA_RGSTATE_ONLINE_FAULTED));
    q.bind(4, static_cast<int64_t>(KCHA_RGSTATE_PENDING_ONLINE));
    while ((r = q.step()) == SQLITE_ROW) candidates.push_back(q.column_text(0));
    if (r != SQLITE_DONE) return Store::failure(r);
    Stmt forget;
    r = s.prepare("DELETE FROM rgm_crashed WHERE node_id=?1", &forget);
    if (r != 0) return r;
    forget.bind(1, static_cast<int64_t>(target.id));
    return forget.run();
  });
  if (rc == KC_ENOOBJ) *error = "unknown node \"" + node + "\"";
  if (rc != 0) return rc;
  log_line(KCDS_LOG_NOTICE, "Node <%s> is up.", target.name.c_str());

  int result = 0;
  for (const std::string &name : candidates) {
    GroupView g;
    if (store.read([&](Store &s) { return load_group(s, name, &g); }) != 0) continue;
    int running = 0;
    for (const NodeRow &n : g.nodes) running += is_running_state(g.states[n.id]) ? 1 : 0;
    if (running >= g.desired || is_running_state(g.states[target.id])) continue;
    std::string why;
    int r = rgm_group_online(g.name, {target.name}, &why);
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

}  // namespace kc
