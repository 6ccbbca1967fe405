// State rules and node processes of the simulated database.
#include "nimbo_db.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "tb_util.h"

namespace tb {

// Turns an installation's files and the process table into node and database states, and starts
// and stops node processes. A caller loads a Database, reads its state, changes nodes and writes
// the state back, holding the database's lock from the read to the write. start_node() sends a
// request over a local socket to the node supervisor, whose loop in nsup_main() loads its own
// Database and calls spawn_node(); the pid travels back and is recorded by the caller. Without an
// installation-wide supervisor the caller spawns the node itself.
std::string databases_file(const std::string& root) { return root + "/etc/databases"; }
std::string db_home(const std::string& root, const std::string& db) { return root + "/var/" + db; }
std::string invocation_log(const std::string& root) { return root + "/var/log/nimbom.log"; }
std::string knobs_path(const std::string& root) { return root + "/etc/knobs"; }
std::string node_program(const std::string& root) { return root + "/lib/server/dru_nsup_srv"; }

// Writes what parse_definition() reads back: node 1 on host h1, port 5000, mirrored by node 2
// becomes "node 1 h1 5000 2". A host containing a blank would add a word, and the parser would
// reject the line.
std::string format_definition(const std::string& db, const std::vector<NodeDef>& nodes) {
  std::string text =
      "# NIMBO database definition.\n"
      "# node ID HOST PORT MIRROR   (MIRROR is - for a spare node)\n"
      "database " +
      db + "\n";
  for (const NodeDef& n : nodes) {
    text += "node " + std::to_string(n.id) + " " + n.host + " " + std::to_string(n.port) + " " +
            (n.mirror < 0 ? std::string("-") : std::to_string(n.mirror)) + "\n";
  }
  return text;
}

// Both outputs are cleared first and filled while reading, so after a false return they may hold
// part of the definition and must not be used.
bool parse_definition(const std::string& text, std::string* db, std::vector<NodeDef>* nodes,
                      std::string* error) {
  nodes->clear();
  db->clear();
  int lineno = 0;
  for (const std::string& line : split_lines(text)) {
    ++lineno;
    std::vector<std::string> w = split_words(trim(line));
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "database" && w.size() == 2) {
      *db = w[1];
      continue;
    }
    // Declared inside the loop so that each line starts again at -1, the value a "-" leaves in
    // place for a spare.
    long id, port, mirror = -1;
    if (w[0] != "node" || w.size() != 5 || !parse_int(w[1], 0, 1000000, &id) ||
        !parse_int(w[3], 0, 65535, &port) ||
        (w[4] != "-" && !parse_int(w[4], 0, 1000000, &mirror))) {
      *error = "bad definition line " + std::to_string(lineno) + ": " + line;
      return false;
    }
    nodes->push_back(
        {static_cast<int>(id), w[2], static_cast<int>(port), static_cast<int>(mirror)});
  }
  // All ids are collected before any mirror is checked, because a node may name a mirror defined
  // further down.
  std::map<int, int> mirror_of;
  for (const NodeDef& n : *nodes) {
    if (!mirror_of.emplace(n.id, n.mirror).second) {
      *error = "node " + std::to_string(n.id) + " is defined twice";
      return false;
    }
  }
  for (const NodeDef& n : *nodes) {
    if (n.mirror < 0) continue;
    auto it = mirror_of.find(n.mirror);
    // Nodes 1 and 2 naming each other pass; if 2 is a spare, its entry is -1 and node 1 is
    // reported. A node naming itself needs its own test, since it would name itself back.
    if (n.mirror == n.id || it == mirror_of.end() || it->second != n.id) {
      *error = "node " + std::to_string(n.id) + " and node " + std::to_string(n.mirror) +
               " are no mirror pair";
      return false;
    }
  }
  if (db->empty()) {
    *error = "the definition names no database";
    return false;
  }
  return true;
}

// Expects an object not loaded before: a name_ still empty after the scan is the sign that no line
// matched.
bool Database::load(const std::string& root, const std::string& name, std::string* error) {
  // Node processes are named by the resolved path of their program (as the running programs
  // see themselves), whichever path of the root the caller used.
  char resolved[PATH_MAX];
  root_ = realpath(root.c_str(), resolved) ? resolved : root;
  std::string list;
  if (!read_file(databases_file(root), &list)) {
    *error = "Cannot read " + databases_file(root);
    return false;
  }
  // "DB CONFDIR": the directory is the rest of the line as written, blanks and all.
  for (const std::string& line : split_lines(list)) {
    size_t sep = line.find_first_of(" \t");
    // Compares the whole first word, so "nim" does not find "nimdb". The scan goes on after a
    // match, and the last matching line wins.
    if (sep == std::string::npos || line.compare(0, sep, name) != 0 || name.empty()) continue;
    size_t dir = line.find_first_not_of(" \t", sep);
    if (dir == std::string::npos) continue;
    name_ = name;
    confdir_ = line.substr(dir);
  }
  if (name_.empty()) {
    *error = "Database " + name + " does not exist.";
    return false;
  }
  home_ = db_home(root, name_);
  std::string text, defined;
  if (!read_file(confdir_ + "/def", &text)) {
    *error = "Cannot read the definition of database " + name_ + " (" + confdir_ + "/def).";
    return false;
  }
  if (!parse_definition(text, &defined, &nodes_, error)) {
    *error = "Database " + name_ + ": " + *error + ".";
    return false;
  }
  return true;
}

// Resets everything first, so a missing state file leaves a stopped database with no recorded
// processes and generation 0. Lines that do not fit a known form are skipped.
bool Database::read_state() {
  runs_.clear();
  stopped_ = true;
  generation_ = 0;
  std::string text;
  if (!read_file(home_ + "/state", &text)) return false;
  for (const std::string& line : split_lines(text)) {
    std::vector<std::string> w = split_words(line);
    long v, pid;
    if (w.size() == 2 && w[0] == "stopped" && parse_int(w[1], 0, 1, &v)) stopped_ = v == 1;
    if (w.size() == 2 && w[0] == "generation" && parse_int(w[1], 0, 1L << 40, &v)) generation_ = v;
    if (w.size() == 4 && w[0] == "run" && parse_int(w[1], 0, 1000000, &v) &&
        parse_int(w[2], 1, 1L << 30, &pid)) {
      // A start time that is no number becomes 0, which running() treats as not running.
      runs_[static_cast<int>(v)] = {static_cast<pid_t>(pid), strtoull(w[3].c_str(), nullptr, 10)};
    }
  }
  return true;
}

// Replaces the whole file from memory. Without a read_state() before it, the recorded processes
// would be lost and their nodes would count as stopped.
bool Database::write_state() const {
  std::string text = "stopped " + std::to_string(stopped_ ? 1 : 0) + "\n" + "generation " +
                     std::to_string(generation_) + "\n";
  for (const auto& [id, run] : runs_) {
    text += "run " + std::to_string(id) + " " + std::to_string(run.pid) + " " +
            std::to_string(run.start) + "\n";
  }
  return write_file_atomic(home_ + "/state", text, 0644);
}

const NodeDef* Database::node(int id) const {
  for (const NodeDef& n : nodes_)
    if (n.id == id) return &n;
  return nullptr;
}

// A pid alone proves nothing, as the system reuses it after a process ends. The recorded start
// time must match as well, and then the command line must be that of this very node.
bool Database::running(int id) const {
  auto it = runs_.find(id);
  if (it == runs_.end() || it->second.start == 0) return false;
  if (proc_start_time(it->second.pid) != it->second.start) return false;
  std::vector<std::string> argv;
  if (!proc_cmdline(it->second.pid, &argv)) return false;
  // These are the first five words that spawn_node() passes, in the same order; a change there has
  // to be made here too, or live nodes will count as stopped. The program path is compared through
  // the resolved root.
  return argv.size() >= 5 && argv[0] == node_program(root_) && argv[1] == "-d" &&
         argv[2] == name_ && argv[3] == "-n" && argv[4] == std::to_string(id);
}

pid_t Database::pid(int id) const {
  auto it = runs_.find(id);
  return it != runs_.end() && running(id) ? it->second.pid : -1;
}

std::string Database::node_state(int id) const { return running(id) ? "running" : "stopped"; }

// Comes from the definition alone, whether the node runs or not; an unknown id counts as a spare.
std::string Database::role(int id) const {
  const NodeDef* n = node(id);
  return n && n->mirror >= 0 ? "active" : "spare";
}

// Take pairs 1-2 and 3-4 and spare 5. With 1 and 2 both down the answer is "NonOperational",
// whatever else runs; with only 3 down it is "Operational". With all four up, a running spare
// makes the difference between "HAFaultTolerant" and "FaultTolerant".
std::string Database::db_state() const {
  if (stopped_) return "Stopped";
  bool all_pairs_full = true;
  bool any_pair = false;
  bool spare_running = false;
  for (const NodeDef& n : nodes_) {
    if (n.mirror < 0) {
      spare_running = spare_running || running(n.id);
      continue;
    }
    if (n.id > n.mirror) continue;  // each pair once, from its lower id
    any_pair = true;
    int up = (running(n.id) ? 1 : 0) + (running(n.mirror) ? 1 : 0);
    if (up == 0) return "NonOperational";
    if (up == 1) all_pairs_full = false;
  }
  // With spares only there is no pair to judge, so a single running spare is enough for
  // "Operational".
  if (!any_pair) return spare_running ? "Operational" : "NonOperational";
  if (!all_pairs_full) return "Operational";
  return spare_running ? "HAFaultTolerant" : "FaultTolerant";
}

// Leaves runs_ alone: in the supervisor this object is dropped after the request, and the process
// that asked does the recording.
bool Database::spawn_node(int id, pid_t* pid, std::string* error) const {
  const NodeDef* n = node(id);
  if (!n) {
    *error = "Node " + std::to_string(id) + " does not exist.";
    return false;
  }
  std::vector<std::string> argv = {
      node_program(root_),     "-d", name_,  "-n", std::to_string(id), "-p",
      std::to_string(n->port), "-h", n->host};
  if (!spawn_detached(argv, home_ + "/node-" + std::to_string(id) + ".log", pid, error)) {
    *error = "Cannot start node " + std::to_string(id) + ": " + *error + ".";
    return false;
  }
  return true;
}

// Succeeds without doing anything when the node already runs. The new process is recorded in
// memory only, so the caller still has to write the state file.
bool Database::start_node(int id, std::string* error) {
  const NodeDef* n = node(id);
  if (!n) {
    *error = "Node " + std::to_string(id) + " does not exist.";
    return false;
  }
  if (running(id)) return true;
  pid_t pid = 0;
  if (host_supervised(root_)) {
    // Only the node's own host may run it: there is no starting it anywhere else.
    int via = nsup_start_node(root_, n->host, name_, id, &pid, error);
    if (via < 0)
      *error = "Cannot start node " + std::to_string(id) + ": no node supervisor serves host " +
               n->host + ".";
    if (via != 0) return false;
  } else {
    int via = nsup_start_node(root_, "", name_, id, &pid, error);
    // A refusal is final, and its reason is already in *error. Only -1, no supervisor, leads to
    // starting the process directly.
    if (via == 1) return false;
    if (via < 0 && !spawn_node(id, &pid, error)) return false;
  }
  runs_[id] = {pid, proc_start_time(pid)};
  // Checks the fresh record against the process table, which catches a program that ended at once;
  // its record is removed again so that no dead pid reaches the state file.
  if (!running(id)) {
    runs_.erase(id);
    *error = "Node " + std::to_string(id) + " ended right after its start.";
    return false;
  }
  return true;
}

// A node without a record, or whose process is no longer its own, counts as stopped and nothing is
// signalled. If the process does not end, its record stays, so the node is still reported as
// running.
bool Database::stop_node(int id) {
  auto it = runs_.find(id);
  if (it == runs_.end()) return true;
  bool gone = !running(id) || end_process(it->second.pid, it->second.start, SIGTERM, 5000);
  if (gone) runs_.erase(it);
  return gone;
}

// States are looked up at the moment of the call, for example "1:5000:h1:running"; nodes stopped
// later do not change the file.
bool Database::write_stopstate(std::string* error) const {
  std::string text;
  for (const NodeDef& n : nodes_) {
    text += std::to_string(n.id) + ":" + std::to_string(n.port) + ":" + n.host + ":" +
            node_state(n.id) + "\n";
  }
  if (!write_file_atomic(confdir_ + "/stopstate", text, 0644)) {
    *error = "Cannot write " + confdir_ + "/stopstate.";
    return false;
  }
  return true;
}

// A file that was never there counts as removed; false means it still exists.
bool Database::remove_stopstate() const {
  return unlink((confdir_ + "/stopstate").c_str()) == 0 || !exists(confdir_ + "/stopstate");
}

std::string nsup_dir(const std::string& root) { return root + "/var/nsup"; }
// The directory's existence alone selects the mode, so creating or removing it changes how
// start_node() looks for supervisors.
bool host_supervised(const std::string& root) { return is_dir(nsup_dir(root)); }

namespace {

// The host becomes a file name inside the supervisor directory, so it must not lead out of it. The
// length limit keeps the socket path short: 14 characters of "/proc/self/fd/", up to 10 digits, a
// slash, 63 characters and the final zero make 89, within the 108 bytes Linux allows.
bool plain_name(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.size() < 64;
}

// Where a node supervisor serves. The installation-wide one on an abstract socket named after
// the root (no file to clean up, no limit from the length of the root's path); a host's one on
// ROOT/var/nsup/HOST, reached through a descriptor of that directory for the same reason.
class NsupAddress {
 public:
  // Leaves len_ at 0 whenever no address can be formed, which is what ok() reports.
  NsupAddress(const std::string& root, const std::string& host) : host_(host) {
    addr_.sun_family = AF_UNIX;
    if (host.empty()) {
      char resolved[PATH_MAX];
      // The root is resolved first so that a supervisor and its clients meet at the same name even
      // when one of them reaches the root through a symbolic link.
      std::string key = realpath(root.c_str(), resolved) ? resolved : root;
      char name[64];
      snprintf(name, sizeof name, "nimbo_tb_nsup.%016zx", std::hash<std::string>()(key));
      size_t len = strlen(name);
      // The first byte of sun_path stays zero, which marks an abstract name on Linux. Every byte
      // counted in the length belongs to such a name, so len_ covers that zero and the 30
      // characters but no terminator.
      memcpy(addr_.sun_path + 1, name, len);
      len_ = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
      return;
    }
    if (!plain_name(host)) return;
    dir_.reset(::open(nsup_dir(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.ok()) return;
    // The path goes through the number of dir_, so that descriptor has to stay open as long as the
    // address is used.
    std::string path = "/proc/self/fd/" + std::to_string(dir_.get()) + "/" + host;
    memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    len_ = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
  }
  bool ok() const { return len_ > 0; }
  const struct sockaddr* get() const { return reinterpret_cast<const struct sockaddr*>(&addr_); }
  socklen_t size() const { return len_; }
  // A host's supervisor holds a lock beside its socket while it serves; its socket file, left
  // behind by a supervisor that was killed, is removed by the next one.
  bool claim(Fd* lock) const {
    // The abstract socket needs no lock, because bind() itself fails when the name is taken.
    if (host_.empty()) return true;
    lock->reset(openat(dir_.get(), (host_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // The lock must come before the removal. The system drops it when its holder dies, so getting
    // it shows that the socket file is a leftover; removing the file first could cut off a
    // supervisor that still serves.
    if (!lock->ok() || flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return false;
    unlinkat(dir_.get(), host_.c_str(), 0);
    return true;
  }

 private:
  std::string host_;
  Fd dir_;
  struct sockaddr_un addr_ = {};
  socklen_t len_ = 0;
};

// Uses the monotonic clock so that setting the system time neither stretches nor cuts a deadline.
long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A line from a stream socket within timeout_ms, without its newline.
bool read_line(int fd, int timeout_ms, std::string* line) {
  long deadline = mono_ms() + timeout_ms;
  std::string in;
  for (;;) {
    size_t nl = in.find('\n');
    if (nl != std::string::npos) {
      *line = in.substr(0, nl);
      return true;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int left = static_cast<int>(deadline - mono_ms());
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed before finishing its line. The size is tested before
    // appending, so the buffer ends at 4096 + 256 = 4352 bytes at most.
    if (n <= 0 || in.size() > 4096) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

// A partly sent line counts as failure and the rest is not sent. MSG_NOSIGNAL turns a closed peer
// into an error instead of a signal that would end the process.
bool send_line(int fd, const std::string& line) {
  std::string text = line + "\n";
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Loads the database anew for each request, so the running supervisor follows changed definitions.
// It does not look at the state file; whether the node runs already is for the asking side to
// decide.
std::string serve_request(const std::string& root, const std::string& host,
                          const std::string& request) {
  std::vector<std::string> w = split_words(request);
  long id;
  if (w.size() != 3 || w[0] != "START" || !parse_int(w[2], 0, 1000000, &id))
    return "ERR malformed request";
  Database db;
  std::string err;
  pid_t pid = 0;
  if (!db.load(root, w[1], &err)) return "ERR " + err;
  const NodeDef* n = db.node(static_cast<int>(id));
  // An unknown node passes this test, and spawn_node() then reports it as missing.
  if (n && !host.empty() && n->host != host)
    return "ERR Node " + w[2] + " lives on host " + n->host + ", not on " + host + ".";
  if (!db.spawn_node(static_cast<int>(id), &pid, &err)) return "ERR " + err;
  return "OK " + std::to_string(pid);
}

}  // namespace

// Returns 2 when the host cannot be turned into an address, and 0 when another supervisor holds
// the place or ROOT/var has gone.
int nsup_main(const std::string& root, const std::string& host) {
  NsupAddress addr(root, host);
  if (!addr.ok()) {
    fprintf(stderr, "Error: no node supervisor can serve host '%s' of %s.\n", host.c_str(),
            root.c_str());
    return 2;
  }
  // Has to live as long as the loop, since closing it would release the host's lock.
  Fd lock;
  // Another node supervisor already serves this installation (this host).
  if (!addr.claim(&lock)) return 0;
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok() || bind(listener.get(), addr.get(), addr.size()) != 0 ||
      listen(listener.get(), 16) != 0) {
    return errno == EADDRINUSE ? 0 : 1;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("%s node supervisor of %s%s serving, pid %ld\n", now_iso().c_str(), root.c_str(),
         host.empty() ? "" : (" for host " + host).c_str(), static_cast<long>(getpid()));
  fflush(stdout);
  for (;;) {
    struct pollfd p = {listener.get(), POLLIN, 0};
    // Wakes at least once a second, so the check for ROOT/var below also happens when no requests
    // arrive.
    int n = poll(&p, 1, 1000);
    if (!is_dir(root + "/var")) return 0;
    if (n <= 0) continue;
    Fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.ok()) continue;
    struct ucred cred;
    socklen_t clen = sizeof cred;
    // The kernel supplies the peer's user id, so the client cannot choose it.
    if (getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 ||
        (cred.uid != 0 && cred.uid != getuid())) {
      send_line(conn.get(), "ERR permission denied");
      continue;
    }
    std::string request;
    // Connections are served one after another; a client that stays silent holds up the others for
    // 2 seconds at most.
    if (!read_line(conn.get(), 2000, &request)) continue;
    std::string reply = serve_request(root, host, request);
    send_line(conn.get(), reply);
  }
}

bool start_nsup(const std::string& root, const std::string& host, std::string* error) {
  pid_t pid;
  // Any reply, even the expected refusal, proves that a supervisor is there; only -1 means that
  // none answers.
  std::string ignored;
  // A probe request for a database that cannot exist tells whether one serves already.
  if (nsup_start_node(root, host, "/", 0, &pid, &ignored) >= 0) return true;
  std::vector<std::string> argv = {node_program(root), "-L"};
  if (!host.empty()) argv.push_back(host);
  std::string log = root + "/var/log/nsup" + (host.empty() ? "" : "-" + host) + ".log";
  if (!spawn_detached(argv, log, &pid, error)) return false;
  // Waits through up to 250 pauses of 20 ms, 5 seconds of sleep in all. If two callers start
  // supervisors at once, the probe succeeds whichever of them serves.
  for (int i = 0; i < 250; ++i) {
    if (nsup_start_node(root, host, "/", 0, &pid, &ignored) >= 0) return true;
    sleep_ms(20);
  }
  *error = "the node supervisor does not answer";
  return false;
}

// Sets *pid only with 0 and *error only with 1. With -1 both stay untouched, so the caller has to
// supply its own message.
int nsup_start_node(const std::string& root, const std::string& host, const std::string& db, int id,
                    pid_t* pid, std::string* error) {
  NsupAddress addr(root, host);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!addr.ok() || !fd.ok() || connect(fd.get(), addr.get(), addr.size()) != 0) return -1;
  std::string reply;
  if (!send_line(fd.get(), "START " + db + " " + std::to_string(id)) ||
      !read_line(fd.get(), 10000, &reply))
    return -1;
  long v;
  // "OK 4711" gives pid 4711. A reply starting with neither "OK " and a valid number nor "ERR " is
  // passed on whole as the reason.
  if (reply.rfind("OK ", 0) == 0 && parse_int(reply.substr(3), 1, 1L << 30, &v)) {
    *pid = static_cast<pid_t>(v);
    return 0;
  }
  *error = reply.rfind("ERR ", 0) == 0 ? reply.substr(4) : "node supervisor: " + reply;
  return 1;
}

// Takes the first line as it stands. An empty file gives an empty password and still true; false
// means that the file could not be read.
bool Database::password(std::string* out) const {
  std::string text;
  if (!read_file(home_ + "/passwd", &text)) return false;
  std::vector<std::string> lines = split_lines(text);
  *out = lines.empty() ? "" : lines[0];
  return true;
}

}  // namespace tb
