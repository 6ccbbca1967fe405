// Fixtures of the reliability tests; see reliability_support.h.
#include "reliability_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "methods_test_support.h"
#include "pmf/pmf.h"

// Runs programs under a time limit, builds simulated clusters on top of that, and reads back what
// they did. A Cluster is filled by database() or agent(), which lay out an installation and then
// issue kcsim commands; later calls reach the same cluster because each passes its state directory
// in the environment. Results come back through captured output, log patterns, status JSON or
// direct reads of the store file. Shutting down asks kcsim first, then looks for leftover
// processes by environment and executable path, and kills what remains.
extern char **environ;

namespace rel {
namespace {

// Child side of a spawn: its own process group, stdin from /dev/null, the extra settings over
// the inherited environment.
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env, int out_fd, int err_fd) {
  // The parent makes the same call after the fork, so the group exists whichever side runs first
  // and a later kill of the negative pid reaches it.
  setpgid(0, 0);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) dup2(null_fd, 0);
  // A negative descriptor means the output is not wanted and goes to /dev/null.
  dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  dup2(err_fd >= 0 ? err_fd : null_fd, 2);
  // putenv keeps the pointer and does not copy, so the strings must stay alive until execv; env
  // does, as this function never returns.
  for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited from
  // the parent, which would otherwise run or be written twice.
  _exit(127);
}

// Follows the shell's convention: a child ended by SIGTERM (15) gives 143, one ended by SIGKILL
// (9) gives 137.
int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal that interrupts the read is no end of data, so the read is repeated; any other
      // error ends the text with what has been read so far.
      continue;
    } else {
      break;
    }
  }
  return text;
}

// Owns a temporary file that captures a child's output.
class CaptureFile {
 public:
  CaptureFile() {
    const char *tmp = getenv("TMPDIR");
    std::string name =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rel-capture-XXXXXX";
    fd_ = mkstemp(name.data());
    // The name goes at once while the descriptor keeps the data alive, so no file is left behind
    // even if the test process dies.
    if (fd_ >= 0) unlink(name.c_str());
  }
  ~CaptureFile() {
    if (fd_ >= 0) close(fd_);
  }
  CaptureFile(const CaptureFile &) = delete;
  CaptureFile &operator=(const CaptureFile &) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    // The child writes through the same open file and shares its offset, which then stands at the
    // end of the output; without the rewind nothing would be read.
    if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) != 0) return "";
    return read_all(fd_);
  }

 private:
  int fd_ = -1;
};

std::string kcsim_path() { return std::string(KC_BIN_DIR) + "/kcsim"; }

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist.
std::string resolved(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

}  // namespace

Outcome run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    int bound_seconds) {
  Outcome o;
  // Files take output of any size without a reader, so the child cannot block on a full pipe while
  // the parent only polls for its end. Both must exist before the fork for the child to inherit
  // them.
  CaptureFile out, err;
  pid_t pid = fork();
  // A failed fork is reported as the default Outcome: code -1, not timed out, no output.
  if (pid < 0) return o;
  if (pid == 0) exec_child(argv, env, out.fd(), err.fd());
  setpgid(pid, pid);
  int status = 0;
  bool done = false;
  // Fifty looks a second, 20 ms apart: a bound of 60 gives 3000 looks. Time spent outside the
  // sleeps is not counted, so the real limit is slightly longer.
  for (int tick = 0; tick < bound_seconds * 50; tick++) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      done = true;
      break;
    }
    usleep(20000);
  }
  if (!done) {
    o.timed_out = true;
    // Only the program itself gets SIGTERM, which leaves it the chance to end its own children;
    // the whole group is hit only by the SIGKILL after 250 looks of 20 ms, about 5 seconds.
    kill(pid, SIGTERM);
    for (int tick = 0; tick < 250 && !done; tick++) {
      if (waitpid(pid, &status, WNOHANG) == pid) done = true;
      if (!done) usleep(20000);
    }
    if (!done) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // Blocks until the child is reaped, so status is set before it is decoded below.
      waitpid(pid, &status, 0);
    }
  }
  o.code = code_of(status);
  o.out = out.text();
  o.err = err.text();
  return o;
}

Background::Background(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  pid_ = fork();
  // If the fork fails, pid_ stays negative, and running() and stop() then do nothing.
  if (pid_ == 0) exec_child(argv, env, -1, -1);
  if (pid_ > 0) setpgid(pid_, pid_);
}

Background::~Background() { stop(); }

bool Background::running(int *code) {
  if (pid_ <= 0) return false;
  // The child can be reaped just once, so its code is kept for later calls. After that the pid may
  // belong to another process and must not be waited for or signalled again.
  if (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      code_ = code_of(status);
    }
  }
  if (code != nullptr) *code = code_;
  return !reaped_;
}

void Background::stop() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGTERM);
  // running() does the reaping here, so a program that obeys SIGTERM ends the loop early with its
  // code stored.
  for (int tick = 0; tick < 250 && running(); tick++) usleep(20000);
  if (running()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    code_ = code_of(status);
  }
}

// Matches greedily and backtracks to the latest star only. With "a*bc" and "abbc", the star first
// takes nothing and b matches, but c meets the second b; the star then takes one character and
// "bc" matches the rest. The whole text must match, so finding a substring needs a star at both
// ends.
bool glob(const std::string &pattern, const std::string &text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string::npos) {
      // Lets the latest star swallow one more character and retries the pattern just after it.
      // Earlier stars need no second try, since a longer run there could not help.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

// A final newline adds no empty line, and an empty text gives no lines; empty lines in the middle
// are kept.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> cluster_processes(const std::string &state_dir, const std::string &root) {
  std::vector<pid_t> out;
  const std::string marker = "KC_STATE_DIR=" + state_dir;
  // The kernel reports executables with symbolic links resolved, so root is resolved too. The
  // closing slash keeps /x/root from also matching /x/root2.
  const std::string prefix = root.empty() ? "" : resolved(root) + "/";
  for (const kc::ProcEntry &e : kc::scan_procs()) {
    if (e.pid == getpid() || e.state == 'Z' || e.state == 'X') continue;
    bool ours = kc::proc_has_env(e.pid, marker);
    if (!ours && !prefix.empty()) {
      char exe[PATH_MAX];
      ssize_t n =
          readlink(("/proc/" + std::to_string(e.pid) + "/exe").c_str(), exe, sizeof exe - 1);
      // readlink adds no terminator, which is why one byte of the buffer was held back. It fails
      // for a process that has just ended or may not be inspected, and that process then does not
      // count by its path.
      if (n > 0) {
        exe[n] = '\0';
        ours = std::string(exe).rfind(prefix, 0) == 0;
      }
    }
    if (ours) out.push_back(e.pid);
  }
  return out;
}

std::string describe(const std::vector<pid_t> &pids) {
  std::string text;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments with NUL bytes, which would be hard to read in a failure
    // message.
    for (char &c : cmd) c = c == '\0' ? ' ' : c;
    text += " " + std::to_string(p) + " (" + cmd + ")";
  }
  return text;
}

void record_case(const std::string &suite, const std::string &name, bool passed,
                 const std::string &detail) {
  std::string dir = std::string(KC_RELIABILITY_FIGURES) + "/" + suite;
  // The result is ignored because the directory usually exists already from another case. Its
  // parent must exist, as only one level is made.
  mkdir(dir.c_str(), 0755);
  std::ofstream out(dir + "/" + name + ".txt", std::ios::trunc);
  out << (passed ? "pass" : "fail") << " " << detail << "\n";
}

void write_figures(const std::string &name, const std::string &text) {
  std::ofstream out(std::string(KC_RELIABILITY_FIGURES) + "/" + name + ".txt", std::ios::trunc);
  out << text;
  printf("FIGURES %s\n%s", name.c_str(), text.c_str());
  fflush(stdout);
}

StoreFile::StoreFile(const std::string &file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed. The
    // null db_ then makes column() answer "error: no store".
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // Waits up to 30 seconds for a lock held by a running kcsim instead of failing at once.
  if (db_ != nullptr) sqlite3_busy_timeout(db_, 30000);
}

StoreFile::~StoreFile() { sqlite3_close(db_); }

std::vector<std::string> StoreFile::column(const std::string &sql,
                                           const std::vector<std::string> &params) const {
  std::vector<std::string> out;
  sqlite3_stmt *st = nullptr;
  if (db_ == nullptr || sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("error: ") + (db_ != nullptr ? sqlite3_errmsg(db_) : "no store"));
    return out;
  }
  // SQLite numbers parameters from 1, so params[0] is bound to the first placeholder.
  for (size_t i = 0; i < params.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    out.emplace_back(t != nullptr ? reinterpret_cast<const char *>(t) : "");
  }
  sqlite3_finalize(st);
  return out;
}

std::string StoreFile::integrity() const {
  std::vector<std::string> rows = column("PRAGMA integrity_check");
  // A sound file gives the single row "ok". One row is passed on as it is, including the error row
  // of column(), while several problems are reduced to their number.
  return rows.size() == 1 ? rows[0] : "rows: " + std::to_string(rows.size());
}

Cluster::Cluster() = default;

Cluster::~Cluster() {
  // The members are destroyed only after this body, so the state directory is still there for the
  // shutdown. If the test has already called shut_down(), the list is empty and judging the
  // leftovers was up to that test.
  std::vector<pid_t> left = shut_down();
  EXPECT_TRUE(left.empty()) << "processes of the cluster left behind:" << describe(left);
}

std::vector<pid_t> Cluster::shut_down() {
  if (down_) return {};
  // Set before the work starts, so the shutdown happens once and a later call answers an empty
  // list.
  down_ = true;
  kcsim({"down"});
  if (!layout_.root.empty()) testbed::kill_all(layout_.root);
  std::vector<pid_t> left;
  // The process monitor's supervisor and the agent end on their own once told to; give them a
  // moment before anything still there counts as left behind.
  eventually(
      [&] {
        // Each look replaces the list, so after the wait it holds just the processes seen last.
        // They are killed below but still returned, which makes them count as left behind.
        left = cluster_processes(state_dir(), layout_.root);
        return left.empty();
      },
      10);
  for (pid_t p : left) kill(p, SIGKILL);
  return left;
}

void Cluster::database(Cluster *c, int nodes, const testbed::LayoutPlan &plan,
                       const std::vector<std::string> &rs_args) {
  c->kind_ = Kind::kDatabase;
  c->resource_ = "db";
  std::string err;
  // An early return leaves ok_ false. ADD_FAILURE does not stop the calling test, so the caller
  // has to look at ok() before going on.
  if (testbed::create(c->dir_.sub("root"), plan, &c->layout_, &err) != 0) {
    ADD_FAILURE() << "layout: " << err;
    return;
  }
  std::string n = std::to_string(nodes);
  std::string nodelist;
  // Three nodes give "node1,node2,node3".
  for (int k = 1; k <= nodes; k++) nodelist += (k > 1 ? ",node" : "node") + std::to_string(k);
  // The set-up stores the resource as it is; tests run VALIDATE themselves where it matters.
  std::vector<std::string> rs = {"rs",    "create",
                                 "db",    "--group",
                                 "rg",    "--type",
                                 "NIMBO", "--no-validate",
                                 "-p",    "Debug_level=9",
                                 "-p",    "Thorough_probe_interval=1",
                                 "-p",    "Start_timeout=60",
                                 "-p",    "Stop_timeout=20",
                                 "-x",    "NIMBO_ROOT=" + c->layout_.root,
                                 "-x",    "DB_Name=" + c->layout_.db,
                                 "-x",    "Confdir_list=" + c->layout_.confdir,
                                 "-x",    "DB_password_file=" + c->layout_.password_file};
  // Appended last, so that the caller's options come after the defaults they replace.
  rs.insert(rs.end(), rs_args.begin(), rs_args.end());
  // The order matters: the resource needs its group and type, and these need the initialised
  // cluster. The chain stops at the first command that fails.
  c->ok_ =
      c->kcsim({"init", "--nodes", n}) == 0 &&
      c->kcsim({"rt", "register", "NIMBO", "--basedir", KC_BIN_DIR, "--file", NIMBO_RT_FILE}) ==
          0 &&
      c->kcsim({"rg", "create", "rg", "--nodelist", nodelist, "--desired", n, "--maximum", n}) ==
          0 &&
      c->kcsim(rs) == 0;
  // Each node is put Online explicitly; a failure stops the loop and leaves ok_ false.
  for (int k = 1; c->ok_ && k <= nodes; k++)
    c->ok_ = c->kcsim({"state", "rg", "rg", "node" + std::to_string(k), "Online"}) == 0;
  EXPECT_TRUE(c->ok_) << "database cluster set-up";
}

void Cluster::agent(Cluster *c, const std::vector<std::string> &rs_args,
                    const std::string &basedir) {
  c->kind_ = Kind::kAgent;
  // run() and status() use this name, so it must match the resource created below.
  c->resource_ = "ma";
  testbed::LayoutPlan plan = testbed::pairs("madb", 1);
  testbed::AgentPlan a;
  a.node = "node1";
  a.port = testbed::free_port();
  plan.agents = {a};
  plan.agent_user = "nobody";
  std::string err;
  if (testbed::create(c->dir_.sub("inst"), plan, &c->layout_, &err) != 0) {
    ADD_FAILURE() << "layout: " << err;
    return;
  }
  const testbed::AgentPaths *ap = c->layout_.agent("node1");
  if (ap == nullptr) {
    ADD_FAILURE() << "layout has no agent for node1";
    return;
  }
  std::vector<std::string> rs = {"rs",
                                 "create",
                                 "ma",
                                 "--group",
                                 "ma-rg",
                                 "--type",
                                 "KVRL.nimbo_ma",
                                 "--no-validate",
                                 "-p",
                                 "Debug_level=9",
                                 "-p",
                                 "Thorough_probe_interval=1",
                                 "-p",
                                 "Start_timeout=100",
                                 "-p",
                                 "Stop_timeout=20",
                                 "-x",
                                 "NIMBO_ROOT=" + c->layout_.root,
                                 "-x",
                                 "NIMBO_MA_START=" + ap->script,
                                 "-x",
                                 "NIMBO_MA_USER=nobody",
                                 "-x",
                                 "NIMBO_MA_CFG=" + ap->cfg,
                                 "-x",
                                 "NIMBOM_PASSWORDFILE=" + c->layout_.password_file};
  rs.insert(rs.end(), rs_args.begin(), rs_args.end());
  c->ok_ = c->kcsim({"init", "--nodes", "2"}) == 0 &&
           c->kcsim({"rt", "register", "KVRL.nimbo_ma", "--basedir", basedir, "--file",
                     std::string(KC_BIN_DIR) + "/nimbo_ma.rt"}) == 0 &&
           c->kcsim({"rg", "create", "ma-rg", "--nodelist", "node1,node2", "--desired", "1",
                     "--maximum", "1"}) == 0 &&
           c->kcsim(rs) == 0;
  EXPECT_TRUE(c->ok_) << "agent cluster set-up";
}

std::vector<std::string> Cluster::kcsim_argv(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {kcsim_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int Cluster::kcsim(const std::vector<std::string> &args, std::string *out, std::string *err) const {
  // Only the code and the texts are passed on; a run cut off by the bound shows just as the code
  // of its ending. Use run() where timed_out matters.
  Outcome o = run_bounded(kcsim_argv(args), env(), 60);
  if (out != nullptr) *out = o.out;
  if (err != nullptr) *err = o.err;
  return o.code;
}

Outcome Cluster::run(const std::string &method, const std::string &node, int bound_seconds) const {
  return run_bounded(kcsim_argv({"run", method, resource_, "--node", node}), env(), bound_seconds);
}

std::vector<std::string> Cluster::log() const {
  std::string out;
  kcsim({"log", "--raw"}, &out);
  return lines_of(out);
}

bool Cluster::logged(const std::string &pattern) const { return count_logged(pattern) > 0; }

size_t Cluster::count_logged(const std::string &pattern) const {
  size_t n = 0;
  // Each call starts kcsim and reads the whole log again, so repeated calls see new messages. The
  // pattern has to cover the full line.
  for (const std::string &l : log()) n += glob(pattern, l) ? 1 : 0;
  return n;
}

std::pair<int, std::string> Cluster::status(const std::string &node) const {
  std::string json;
  kcsim({"status", "--json"}, &json);
  return nimbo_test::status_from_json(json, resource_, node);
}

void Cluster::knob(const std::string &command, const std::string &name, const std::string &value,
                   int count) const {
  // A knob that cannot be added is recorded as a failure, but the test goes on.
  EXPECT_EQ(testbed::add_knob(layout_.root, {command, name, value, count}), 0)
      << command << " " << name << " " << value;
}

}  // namespace rel
