// Layout of simulated installations, knob files, the invocation log and process clean-up.
#include "testbed.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "knobs.h"
#include "ma_agent.h"
#include "nimbo_db.h"
#include "tb_util.h"

#ifndef TESTBED_BIN_DIR
// Lays out a simulated database installation in a directory, reopens it, runs its tools and ends
// its processes. create() checks a LayoutPlan, writes the tree with etc/testbed.layout and starts
// the supervisor; open() rebuilds the Layout from that file, so both must agree on its lines. Most
// paths are derived from the root by fill_paths and agent_paths, and only the database name,
// confdir and agents are stored. Tests set faults through the knob file and learn what was run
// from the invocation log. kill_all finds processes by their paths under the root, not by recorded
// pids.
#define TESTBED_BIN_DIR ""
#endif

extern char** environ;

namespace testbed {
namespace {

// This file marks a directory as an installation: is_layout looks for it, open reads it, and
// create clears old processes only when it is there.
std::string layout_file(const std::string& root) { return root + "/etc/testbed.layout"; }

// Accepted words become directory names, fields of blank-separated lines and text in generated
// scripts. Slashes, blanks and line breaks would break those uses, and "." or ".." would lead to
// another directory.
bool valid_word(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// The program is copied, not linked: a tool that finds its root from its own executable would
// follow a link back to the build directory. Replacing the target by rename also works while an
// old copy is running, when opening it for writing would fail.
bool copy_program(const std::string& name, const std::string& to, std::string* error) {
  std::string from = program(name);
  std::string bytes;
  if (!tb::read_file(from, &bytes)) {
    *error = "cannot read " + from + " (is it built?)";
    return false;
  }
  if (!tb::write_file_atomic(to, bytes, 0755)) {
    *error = "cannot write " + to;
    return false;
  }
  return true;
}

// The part shared by both scripts; the text put before it must set ROOT and CFG. The pid file and
// log sit beside CFG, under the names agent_paths uses. When a knob is given more than once the
// last line wins, and sleep is applied before exit. alive() expects a trailing blank because /proc
// ends each argument with a NUL, which tr turns into a blank. stop waits 50 times 0.1 s, about 5
// s, before it sends KILL.
const char kScriptBody[] = R"SH(RUN=${CFG%/*}
PIDFILE=$RUN/ma.pid
LOG=$RUN/ma.log
KNOBS=$ROOT/etc/knobs

# Knob lines "ma-initd:start|ma-initd:stop exit N|sleep S" of the installation.
knob() {
  [ -r "$KNOBS" ] || return 1
  k_found=1
  while read -r k_cmd k_name k_val; do
    if [ "$k_cmd" = "ma-initd:$1" ] && [ "$k_name" = "$2" ]; then k_v=$k_val; k_found=0; fi
  done <"$KNOBS"
  [ $k_found = 0 ] && echo "$k_v"
  return $k_found
}
apply_knobs() {
  if s=$(knob "$1" sleep); then sleep "$s"; fi
  if c=$(knob "$1" exit); then echo "Error: ma-initd $1 failed (simulated fault)." >&2; exit "$c"; fi
}
# Only the agent of this installation and configuration counts, so a reused pid is safe.
alive() {
  [ -n "$1" ] && [ -r "/proc/$1/cmdline" ] || return 1
  a_args=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  [ "$a_args" = "$ROOT/bin/ma $CFG " ]
}

case $1 in
start)
  apply_knobs start
  pid=$(cat "$PIDFILE" 2>/dev/null)
  if alive "$pid"; then echo "ma is already running (pid $pid)."; exit 0; fi
  "$ROOT/bin/ma" "$CFG" </dev/null >>"$LOG" 2>&1 &
  echo $! >"$PIDFILE"
  echo "ma started (pid $!)."
  exit 0
  ;;
stop)
  apply_knobs stop
  pid=$(cat "$PIDFILE" 2>/dev/null)
  if ! alive "$pid"; then rm -f "$PIDFILE"; echo "ma is not running."; exit 0; fi
  kill -TERM "$pid"
  i=0
  while alive "$pid" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  if alive "$pid"; then kill -KILL "$pid"; fi
  rm -f "$PIDFILE"
  echo "ma stopped."
  exit 0
  ;;
*)
  echo "Error: usage: $0 start|stop" >&2
  exit 2
  ;;
esac
)SH";

// The paths are quoted because a root may contain blanks or quotes. The node name lands unquoted
// in a shell comment, so it must have passed valid_word; a line break in it would start a command.
std::string node_script(const std::string& root, const std::string& node, const std::string& cfg) {
  return "#!/bin/sh\n# Starts and stops the NIMBO management agent of cluster node " + node +
         ": ma-initd start|stop\nROOT=" + tb::shell_quote(root) + "\nCFG=" + tb::shell_quote(cfg) +
         "\n" + kScriptBody;
}

// Chooses the configuration when run, from KC_NODE. An empty name, a slash or a leading dot exits
// with 2, which keeps CFG inside a node directory under ROOT/ma.
std::string generic_script(const std::string& root) {
  return "#!/bin/sh\n# Starts and stops the NIMBO management agent of the cluster node named by "
         "KC_NODE: ma-initd start|stop\nROOT=" +
         tb::shell_quote(root) +
         "\ncase $KC_NODE in\n'' | */* | .*) echo \"Error: KC_NODE names no cluster node.\" >&2; "
         "exit 2 ;;\nesac\nCFG=$ROOT/ma/$KC_NODE/mgt.cfg\n" +
         kScriptBody;
}

std::string random_password() {
  unsigned char raw[12];
  tb::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.ok() || read(fd.get(), raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) {
    for (unsigned char& c : raw) c = static_cast<unsigned char>(rand());
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 12 bytes make 24
  // characters.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool user_ids(const std::string& user, uid_t* uid, gid_t* gid) {
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown user gives return value 0 with found left null, so both must be tested.
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

// Processes whose program or script lies inside the tree.
std::vector<std::pair<pid_t, unsigned long long>> processes_under(const std::string& tree) {
  std::vector<std::pair<pid_t, unsigned long long>> found;
  // The programs name themselves by the resolved path, the scripts by the given one.
  std::vector<std::string> prefixes = {tree + "/"};
  char resolved[PATH_MAX];
  // realpath fails for a tree that does not exist; then only the given path is compared. The slash
  // that ends each prefix keeps /tmp/a from matching /tmp/ab.
  if (realpath(tree.c_str(), resolved) && tree != resolved)
    prefixes.push_back(std::string(resolved) + "/");
  pid_t self = getpid();
  for (pid_t pid : tb::all_pids()) {
    // The caller may itself run from the tree or name it in an argument, and kill_all must not end
    // it.
    if (pid == self) continue;
    std::vector<std::string> argv;
    if (!tb::proc_cmdline(pid, &argv)) continue;
    bool inside = false;
    // A program shows its path as argument 0. A script shows its interpreter there and its own
    // path as argument 1.
    for (size_t i = 0; i < argv.size() && i < 2; ++i)
      for (const std::string& prefix : prefixes) inside = inside || argv[i].rfind(prefix, 0) == 0;
    if (inside) found.emplace_back(pid, tb::proc_start_time(pid));
  }
  return found;
}

// A non-zero result would stop nftw, so a failed removal is passed over and the rest of the tree
// is still visited.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

// The pointer refers into agents, so it is valid only until that vector changes. An unknown node
// gives null.
const AgentPaths* Layout::agent(const std::string& node) const {
  for (const AgentPaths& a : agents)
    if (a.node == node) return &a;
  return nullptr;
}

LayoutPlan pairs(const std::string& db, int npairs, int nspares) {
  LayoutPlan plan;
  plan.db = db;
  for (int i = 0; i < 2 * npairs + nspares; ++i) {
    DbNode n;
    n.id = i;
    n.host = "node" + std::to_string(i + 1) + "-priv";
    // Flipping the lowest bit pairs neighbours: with two pairs and one spare, 0 and 1 mirror each
    // other, as do 2 and 3, and 4 gets -1. Ids count from 0 but hosts from 1, so id 4 is on
    // node5-priv.
    n.mirror = i < 2 * npairs ? (i ^ 1) : -1;
    plan.nodes.push_back(n);
  }
  return plan;
}

void add_agents(LayoutPlan* plan, int ncluster_nodes) {
  std::set<int> taken;
  // Ports already in the plan are entered first, so a new agent cannot be given one of them.
  for (const AgentPlan& a : plan->agents) taken.insert(a.port);
  for (int i = 1; i <= ncluster_nodes; ++i) {
    AgentPlan a;
    a.node = "node" + std::to_string(i);
    // Draws again while the port is taken. When free_port fails the loop ends with -1, which
    // create later refuses as an invalid agent.
    do {
      a.port = free_port();
    } while (a.port > 0 && !taken.insert(a.port).second);
    plan->agents.push_back(a);
  }
}

// Clears the agents, so callers must add theirs afterwards, as create and open do.
static void fill_paths(const std::string& root, const std::string& db, const std::string& confdir,
                       Layout* out) {
  out->root = root;
  out->db = db;
  out->confdir = confdir;
  out->nimbom = root + "/bin/nimbom";
  out->password_file = root + "/etc/nimbo.pw";
  out->knobs_file = tb::knobs_path(root);
  out->log_file = tb::invocation_log(root);
  out->stopstate = confdir + "/stopstate";
  out->agent_script = root + "/bin/ma-initd";
  out->agents.clear();
}

// The file names must match those in kScriptBody, which derives the pid file and log from the
// directory of cfg.
static AgentPaths agent_paths(const std::string& root, const std::string& node, int port) {
  AgentPaths a;
  a.node = node;
  a.port = port;
  std::string dir = root + "/ma/" + node;
  a.cfg = dir + "/mgt.cfg";
  a.script = dir + "/ma-initd";
  a.pid_file = dir + "/ma.pid";
  a.log = dir + "/ma.log";
  return a;
}

bool is_layout(const std::string& dir) { return tb::exists(layout_file(tb::absolute(dir))); }

// Returns 2 when the plan is refused and 3 when making the installation fails. The plan checks
// come before kill_all and the first write, so a refused plan leaves an existing installation as
// it was; a 3 may leave a partly written tree.
int create(const std::string& dir, const LayoutPlan& plan, Layout* out, std::string* error) {
  std::string root = tb::absolute(dir);
  if (!valid_word(plan.db)) {
    *error = "invalid database name '" + plan.db + "'";
    return 2;
  }
  if (plan.nodes.empty()) {
    *error = "a database needs at least one node";
    return 2;
  }
  if (plan.host_supervisors && plan.running) {
    *error = "with host supervisors the database starts once its hosts run their supervisors";
    return 2;
  }
  // Mirror relations are completed from either side and must then agree.
  std::map<int, tb::NodeDef> nodes;
  // The map finds duplicate ids and sorts the nodes, so the definition lists them by id whatever
  // order the plan used.
  for (const DbNode& n : plan.nodes) {
    if (n.id < 0 || !valid_word(n.host) || n.port < 0 || n.port > 65535) {
      *error = "invalid database node " + std::to_string(n.id);
      return 2;
    }
    if (nodes.count(n.id)) {
      *error = "database node " + std::to_string(n.id) + " given twice";
      return 2;
    }
    // Port 0 asks for the default, 15000 plus the id: node 3 gets 15003.
    nodes[n.id] = {n.id, n.host, n.port ? n.port : 15000 + n.id, n.mirror};
  }
  for (auto& [id, n] : nodes) {
    if (n.mirror < 0) continue;
    auto m = nodes.find(n.mirror);
    // If node 0 names 1 and node 1 names none, node 1 is given 0 below. If node 2 then names 1 as
    // well, it is refused because 1 already belongs to 0. A node naming itself or an unknown id is
    // refused too.
    if (n.mirror == id || m == nodes.end() || (m->second.mirror >= 0 && m->second.mirror != id)) {
      *error = "node " + std::to_string(id) + " cannot mirror node " + std::to_string(n.mirror);
      return 2;
    }
    m->second.mirror = id;
  }
  std::vector<tb::NodeDef> defs;
  for (auto& [id, n] : nodes) defs.push_back(n);
  uid_t agent_uid = 0;
  gid_t agent_gid = 0;
  bool chown_agent = !plan.agent_user.empty();
  if (chown_agent && !user_ids(plan.agent_user, &agent_uid, &agent_gid)) {
    *error = "unknown user " + plan.agent_user;
    return 2;
  }
  std::set<std::string> agent_nodes;
  for (const AgentPlan& a : plan.agents) {
    // Port 0 is allowed only when no port line is to be written. The insert fails for a repeated
    // node, whose files would otherwise overwrite the first one's.
    if (!valid_word(a.node) || !agent_nodes.insert(a.node).second || a.port < 0 || a.port > 65535 ||
        (a.port_line && a.port == 0)) {
      *error = "invalid agent for cluster node '" + a.node + "'";
      return 2;
    }
  }
  // Laying out again over a layout must not orphan the processes of the old one.
  if (tb::exists(layout_file(root))) kill_all(root);
  std::string confdir =
      plan.confdir.empty() ? root + "/conf/" + plan.db : tb::absolute(plan.confdir);
  std::string home = tb::db_home(root, plan.db);
  for (const std::string& d : {root, root + "/bin", root + "/lib/server", root + "/etc",
                               root + "/var/log", home, confdir}) {
    if (!tb::make_dirs(d, 0755)) {
      *error = "cannot create " + d + ": " + strerror(errno);
      return 3;
    }
  }
  // make_dirs leaves an existing directory's mode alone, so a root that was there before may still
  // be closed to the agent's user.
  if (chmod(root.c_str(), 0755) != 0) {
    *error = "cannot set the mode of " + root;
    return 3;
  }
  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"nimbom", root + "/bin/nimbom"},
           {"ma", root + "/bin/ma"},
           {"ma_status", root + "/bin/ma_status"},
           {"dru_nsup_srv", root + "/lib/server/dru_nsup_srv"}}) {
    if (!copy_program(name, path, error)) return 3;
  }
  // One value goes to both etc/nimbo.pw and the passwd file in the database home, so that the two
  // agree.
  std::string password = plan.password.empty() ? random_password() : plan.password;
  // Must come before the file list, which takes several of its paths from *out.
  fill_paths(root, plan.db, confdir, out);
  std::string layout = "db=" + plan.db + "\nconfdir=" + confdir + "\n";
  struct File {
    std::string path, text;
    mode_t mode;
  };
  std::vector<File> files = {
      {confdir + "/cfg",
       "# NIMBO database configuration.\ndatabase=" + plan.db + "\nroot=" + root +
           "\nhome=" + home + "\n",
       0644},
      {confdir + "/def", tb::format_definition(plan.db, defs), 0644},
      {tb::databases_file(root), plan.db + " " + confdir + "\n", 0644},
      {out->knobs_file, "# Fault knobs: see testbed/README.md.\n", 0644},
      {out->password_file, password + "\n", 0600},
      {home + "/passwd", password + "\n", 0600},
      {home + "/state", "stopped 1\ngeneration 0\n", 0644},
      {out->agent_script, generic_script(root), 0755},
  };
  for (const AgentPlan& a : plan.agents) {
    // Without a port line the default port is recorded, so the Layout and the layout file hold the
    // same number.
    AgentPaths p = agent_paths(root, a.node, a.port_line ? a.port : tb::kDefaultAgentPort);
    std::string adir = tb::parent(p.cfg);
    if (!tb::make_dirs(adir, 0755)) {
      *error = "cannot create " + adir;
      return 3;
    }
    std::string cfg = "# NIMBO management agent configuration of cluster node " + a.node +
                      ".\nma.node=" + a.node + "\n";
    if (a.port_line) cfg += "ma.server.jmxmp.port=" + std::to_string(a.port) + "\n";
    if (plan.agent_password) cfg += "ma.admin.passwordfile=" + out->password_file + "\n";
    files.push_back({p.cfg, cfg, 0644});
    files.push_back({p.script, node_script(root, a.node, p.cfg), 0755});
    layout += "agent=" + a.node + " " + std::to_string(p.port) + "\n";
    out->agents.push_back(p);
  }
  // Added only after the loop, because each agent appends its line to the layout text there.
  files.push_back({layout_file(root), layout, 0644});
  if (plan.stopstate) {
    std::string text;
    // One line per node: node 0 on node1-priv with the default port gives
    // "0:15000:node1-priv:running".
    for (const tb::NodeDef& n : defs)
      text += std::to_string(n.id) + ":" + std::to_string(n.port) + ":" + n.host + ":running\n";
    files.push_back({out->stopstate, text, 0644});
  }
  for (const File& f : files) {
    if (!tb::write_file_atomic(f.path, f.text, f.mode)) {
      *error = "cannot write " + f.path + ": " + strerror(errno);
      return 3;
    }
  }
  // Ownership is set after the files are written: write_file_atomic puts a new file in place,
  // which would belong to the caller again.
  if (chown_agent) {
    // The agent runs as its user: it writes its pid and log, and reads the password.
    for (const AgentPaths& a : out->agents) {
      if (chown(tb::parent(a.cfg).c_str(), agent_uid, agent_gid) != 0) {
        *error = "cannot hand " + tb::parent(a.cfg) + " to " + plan.agent_user;
        return 3;
      }
    }
    if (chown(out->password_file.c_str(), agent_uid, agent_gid) != 0) {
      *error = "cannot hand " + out->password_file + " to " + plan.agent_user;
      return 3;
    }
  }
  // With host supervisors only their directory is made here, and start_node_supervisor starts one
  // for a given host later. Otherwise one supervisor is started now with an empty host, ahead of
  // the database start below.
  if (plan.host_supervisors) {
    if (!tb::make_dirs(tb::nsup_dir(root), 0755)) {
      *error = "cannot create " + tb::nsup_dir(root) + ": " + strerror(errno);
      return 3;
    }
  } else if (!tb::start_nsup(root, "", error)) {
    *error = "cannot start the node supervisor: " + *error;
    return 3;
  }
  if (plan.running) {
    std::string o, e;
    int rc = run_nimbom(*out, {"start", plan.db}, &o, &e);
    if (rc != 0) {
      *error = "nimbom start failed: " + e;
      return 3;
    }
  }
  return 0;
}

int open(const std::string& dir, Layout* out, std::string* error) {
  std::string root = tb::absolute(dir);
  std::string text;
  if (!tb::read_file(layout_file(root), &text)) {
    *error = root + " holds no simulated installation";
    return 2;
  }
  std::string db, confdir;
  std::vector<AgentPaths> agents;
  // Lines with other keys are ignored. The value of confdir runs to the end of the line, so it may
  // contain blanks.
  for (const std::string& line : tb::split_lines(text)) {
    if (line.rfind("db=", 0) == 0) db = line.substr(3);
    if (line.rfind("confdir=", 0) == 0) confdir = line.substr(8);
    if (line.rfind("agent=", 0) == 0) {
      std::vector<std::string> w = tb::split_words(line.substr(6));
      long port;
      // An agent line needs exactly a node and a port from 0 to 65535; one that does not fit is
      // skipped and open still succeeds.
      if (w.size() == 2 && tb::parse_int(w[1], 0, 65535, &port))
        agents.push_back(agent_paths(root, w[0], static_cast<int>(port)));
    }
  }
  fill_paths(root, db, confdir, out);
  out->agents = agents;
  return 0;
}

int start_node_supervisor(const std::string& root, const std::string& host) {
  std::string err;
  return tb::start_nsup(tb::absolute(root), host, &err) ? 0 : 3;
}

int add_knob(const std::string& root, const Knob& knob) {
  tb::KnobLine k{knob.count, knob.command, knob.name, knob.value};
  tb::KnobLine check;
  // Formats the knob and parses the result back, so a name or value that would not survive as a
  // line is refused with 2 before the file is touched.
  if (!tb::parse_knob_line(tb::format_knob_line(k), &check)) return 2;
  // The agent and its script only read knobs; a count would never run out.
  bool agent_side =
      k.command == "ma" || k.command.rfind("ma:", 0) == 0 || k.command.rfind("ma-initd:", 0) == 0;
  if (agent_side && k.count > 0) return 2;
  // The knob file is its own lock file. clear_knobs locks the same file, so an append and a
  // truncation cannot overlap.
  tb::FileLock lock(tb::knobs_path(root), true);
  if (!lock.ok()) return 3;
  return tb::append_file(tb::knobs_path(root), tb::format_knob_line(k) + "\n", 0644) ? 0 : 3;
}

int clear_knobs(const std::string& root) {
  std::string path = tb::knobs_path(root);
  tb::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // Truncates in place, and only once the lock is held. Replacing the file by rename would leave
  // other holders locking the old file while new ones lock another.
  if (!fd.ok() || flock(fd.get(), LOCK_EX) != 0 || ftruncate(fd.get(), 0) != 0) return 3;
  return 0;
}

int kill_all(const std::string& root) {
  auto procs = processes_under(tb::absolute(root));
  // The start time is compared again because the pid may have passed to an unrelated process since
  // the scan.
  for (const auto& [pid, start] : procs)
    if (tb::proc_start_time(pid) == start) kill(pid, SIGKILL);
  // Waiting starts after the whole list has been signalled, so the processes end side by side.
  // Each gets up to 5000 ms; callers go on to rewrite or delete the tree, which must not have
  // running writers.
  for (const auto& [pid, start] : procs) {
    for (int waited = 0; waited < 5000 && tb::proc_start_time(pid) == start; waited += 10)
      tb::sleep_ms(10);
  }
  return static_cast<int>(procs.size());
}

// Returns -1 when the database cannot be loaded; otherwise the pid comes from the state read under
// the shared lock.
long node_pid(const Layout& layout, int id) {
  tb::Database db;
  std::string err;
  if (!db.load(layout.root, layout.db, &err)) return -1;
  tb::FileLock lock(db.lock_path(), false);
  db.read_state();
  return db.pid(id);
}

// TIME, PID, HOST, "begin" or "exit N", and the arguments (the rest of the line).
static std::vector<std::string> log_fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  // Only the first four tabs separate fields, so tabs in the arguments survive. A line with fewer
  // gives an empty list, which callers reject by its size.
  for (int i = 0; i < 4; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) return {};
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  f.push_back(line.substr(start));
  return f;
}

// A "begin" line opens an entry and an "exit N" line completes it. The list is therefore in
// starting order, and a run without an exit line is still in it.
std::vector<Invocation> invocations(const std::string& root) {
  std::vector<Invocation> list;
  std::string text;
  if (!tb::read_file(tb::invocation_log(tb::absolute(root)), &text)) return list;
  for (const std::string& line : tb::split_lines(text)) {
    std::vector<std::string> f = log_fields(line);
    if (f.size() != 5) continue;
    long pid;
    if (!tb::parse_int(f[1], 1, 1L << 30, &pid)) continue;
    if (f[3] == "begin") {
      Invocation inv;
      inv.pid = pid;
      inv.host = f[2];
      inv.args = f[4];
      list.push_back(inv);
    } else if (f[3].rfind("exit ", 0) == 0) {
      // Searches from the newest entry because pids are reused: after begin, exit 0, begin for pid
      // 70, a following "exit 3" belongs to the second run.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->pid == pid && !it->finished) {
          it->finished = true;
          // Skips the five characters of "exit " to reach the number.
          it->exit_code = atoi(f[3].c_str() + 5);
          break;
        }
      }
    }
  }
  return list;
}

// Takes only exit lines, so the order is that of finishing and a run still going is left out;
// invocations() has both.
std::vector<std::string> commands(const std::string& root) {
  std::vector<std::string> list;
  std::string text;
  if (!tb::read_file(tb::invocation_log(tb::absolute(root)), &text)) return list;
  for (const std::string& line : tb::split_lines(text)) {
    std::vector<std::string> f = log_fields(line);
    if (f.size() == 5 && f[3].rfind("exit ", 0) == 0) list.push_back(f[4]);
  }
  return list;
}

// Returns the program's exit status, 128 plus the signal number if a signal ended it, or -1 if it
// could not be run or awaited. A failed exec shows as 127. argv[0] must be a path, as PATH is not
// searched.
int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        const std::vector<std::string>& extra_env) {
  if (argv.empty()) return -1;
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    bool overridden = false;
    // An entry in extra_env replaces the inherited one of the same name: "A=2" drops "A=1".
    // Comparing with the "=" included keeps A from matching AB.
    for (const std::string& x : extra_env) overridden = overridden || x.rfind(key + "=", 0) == 0;
    if (!overridden) env_text.push_back(entry);
  }
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pointers refer into env_text, which must not grow from here on, as a reallocation would
  // leave them dangling.
  for (const std::string& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  int op[2], ep[2];
  // Close-on-exec removes the pipe's own descriptors from the program, while the copies dup2 puts
  // on 1 and 2 stay open.
  if (pipe2(op, O_CLOEXEC) != 0) return -1;
  tb::Fd out_r(op[0]), out_w(op[1]);
  if (pipe2(ep, O_CLOEXEC) != 0) return -1;
  tb::Fd err_r(ep[0]), err_w(ep[1]);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out_w.get(), 1) < 0 || dup2(err_w.get(), 2) < 0)
      _exit(127);
    // The program gets /dev/null as its standard input only, not as one more open descriptor.
    if (devnull > 2) close(devnull);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never see end of file.
  out_w.reset();
  err_w.reset();
  std::string o, e;
  struct pollfd p[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open_streams = 2;
  // Both pipes are served together, because a program that fills one while the parent waits on the
  // other would block for good. The loop ends only when the last holder of each write end has
  // closed it, so a background process that keeps the output also delays the return.
  while (open_streams > 0) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error are read as well, since the read is what delivers leftover data and then
      // the end.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o : e).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        p[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (out) *out = o;
  if (err) *err = e;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by SIGKILL, signal 9, gives 137, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int run_nimbom(const Layout& layout, const std::vector<std::string>& args, std::string* out,
               std::string* err) {
  std::vector<std::string> argv = {layout.nimbom};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, out, err);
}

// An explicit NIMBO_TESTBED_BIN wins, then the caller's own directory, then the one set at build
// time.
std::string program_dir() {
  if (const char* env = getenv("NIMBO_TESTBED_BIN"); env && *env) return env;
  std::string mine = tb::parent(tb::self_path());
  // Both programs must be present: the bin directory of an installation has nimbom but keeps
  // dru_nsup_srv in lib/server, so it is not taken for the build directory.
  if (tb::exists(mine + "/nimbom") && tb::exists(mine + "/dru_nsup_srv")) return mine;
  return TESTBED_BIN_DIR;
}

std::string program(const std::string& name) { return program_dir() + "/" + name; }

int free_port() {
  // A port the kernel hands out is free only until the socket closes: another test running at
  // the same time may be handed it again before this one's agent listens on it. Each port is
  // therefore claimed machine-wide by an abstract socket of its number, held until this process
  // ends, and a port claimed elsewhere is passed over.
  static std::mutex claims_mutex;
  static std::vector<tb::Fd> claims;
  for (int attempt = 0; attempt < 256; ++attempt) {
    tb::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return -1;
    // The zeroed address leaves the port at 0, which asks the kernel to choose one; getsockname
    // then tells which.
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
      return -1;
    int port = ntohs(addr.sin_port);
    tb::Fd claim(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!claim.ok()) return -1;
    // The zero byte left at the start of sun_path makes the name abstract: it has no file and
    // disappears with its socket.
    struct sockaddr_un name = {};
    name.sun_family = AF_UNIX;
    int n = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "nimbo_tb_port.%d", port);
    // The length is part of an abstract name, so it covers just the leading zero and the text. For
    // port 40001 the text has 19 characters, and the name with its zero takes 20 bytes after the
    // family field.
    socklen_t name_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    // A name already bound means the port is claimed elsewhere, so another is tried, up to 256
    // times before -1 is returned.
    if (bind(claim.get(), reinterpret_cast<struct sockaddr*>(&name), name_len) != 0) continue;
    std::lock_guard<std::mutex> hold(claims_mutex);
    // Moving the claim into the static vector keeps it open after return, while the TCP socket
    // closes and leaves the port for the agent to bind.
    claims.push_back(std::move(claim));
    return port;
  }
  return -1;
}

// mkdtemp makes the directory with mode 0700, so it is opened for programs that run as another
// user. If it fails, path_ stays empty and the destructor does nothing.
ScopedDir::ScopedDir() {
  char tmpl[] = "/tmp/nimbo_tb.XXXXXX";
  if (mkdtemp(tmpl)) {
    path_ = tmpl;
    chmod(path_.c_str(), 0755);
  }
}

ScopedDir::~ScopedDir() {
  if (path_.empty()) return;
  // Processes go first, or they could create files while the tree is being removed.
  kill_all(path_);
  // FTW_DEPTH visits contents before their directory, which remove can delete only when empty.
  // FTW_PHYS does not follow links, so what they point to outside the tree is kept.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace testbed
