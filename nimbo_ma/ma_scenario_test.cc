// Scenario tests: the management agent's programs run through kcsim, as the framework runs
// them, against simulated installations whose agent runs as the unprivileged user nobody.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentkit.h"
#include "ma_extensions.h"
#include "ma_probe.h"
#include "ma_validate.h"
#include "testbed.h"
#include "testkit/testkit.h"

namespace {

using kc::testkit::RunResult;

// Gives each test a scratch cluster and a simulated installation, runs methods against them and
// checks exit code, standard error, log, status and surviving processes. The fixture's steps build
// on each other: lay_out fills layout_ and agent_, from which create_resource takes its property
// values once type and group exist. run marks the log before it starts a method, so the logged
// helpers see only what came after. Faults make framework calls fail and knobs make the
// installation misbehave. MaProbe calls svc_probe inside the test process instead of starting a
// program.
constexpr char kType[] = "KVRL.nimbo_ma";
constexpr char kGroup[] = "ma-rg";
constexpr char kResource[] = "ma-rs";

std::string bin(const std::string &program) { return std::string(KC_BIN_DIR) + "/" + program; }

// A file that cannot be opened reads as empty text. uids_of, alive and agent_pid rely on that: for
// them a vanished process or a missing pid file is just an empty string.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

struct Line {
  std::string level;
  std::string message;
  // Both fields must match exactly. std::find in the log helpers and the whole-log comparison of
  // two vectors depend on this operator.
  bool operator==(const Line &o) const { return level == o.level && message == o.message; }
};

// Lets a failed comparison print readable log lines instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << l.level << ": " << l.message;
}

// "MON DD HH:MM:SS NODE PROGRAM[PID]: [TYPE,GROUP,RESOURCE] LEVEL: MESSAGE"
std::vector<Line> parse_log(const std::string &text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    // The text "]: [" ends the process id and opens the context, and the next "] " closes it. From
    // "ma[7]: [T,G,R] ERROR: a: b" come the level "ERROR" and the message "a: b", because only the
    // first ": " after the context separates the two. A line without one of these marks is
    // skipped.
    size_t ctx = raw.find("]: [");
    if (ctx == std::string::npos) continue;
    size_t ctx_end = raw.find("] ", ctx + 4);
    if (ctx_end == std::string::npos) continue;
    size_t level_end = raw.find(": ", ctx_end + 2);
    if (level_end == std::string::npos) continue;
    lines.push_back({raw.substr(ctx_end + 2, level_end - ctx_end - 2), raw.substr(level_end + 2)});
  }
  return lines;
}

struct User {
  uid_t uid;
  gid_t gid;
};

User nobody() {
  struct passwd *pw = getpwnam("nobody");
  // When the machine has no such entry, 65534 stands in for both ids, so the callers need no error
  // path.
  return pw != nullptr ? User{pw->pw_uid, pw->pw_gid} : User{65534, 65534};
}

// Runs argv as nobody (real, effective and saved ids), as an administrator starting the agent
// by hand would. The exit code, or -1.
int run_as_nobody(const std::vector<std::string> &argv) {
  // Looked up before the fork, so the child already holds both ids when it starts giving up its
  // own.
  User u = nobody();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    // Groups go first, then the group ids, then the user ids: once the user ids have left 0, the
    // process may no longer change its groups. If one step fails, the child exits with 126 rather
    // than run the program with rights the agent user does not have.
    if (setgroups(1, &u.gid) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 ||
        setresuid(u.uid, u.uid, u.uid) != 0) {
      _exit(126);
    }
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed; 127 is what a shell gives for a command it cannot find.
    _exit(127);
  }
  int status = 0;
  // A child ended by a signal has no exit code, so it counts as -1 just like a failed wait.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The real, effective, saved and file-system user ids of a process, empty when it is gone.
std::vector<uid_t> uids_of(pid_t pid) {
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test. The four characters of "Uid:" are cut off and the
    // numbers after them are read in order, so "Uid: 65534 65534 65534 65534" gives four equal
    // ids.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    std::vector<uid_t> out;
    for (uid_t id; ids >> id;) out.push_back(id);
    return out;
  }
  return {};
}

// A zombie counts as gone: it has ended and only waits for its parent to collect it. The command
// name in parentheses may hold a parenthesis itself, so the last one is searched. In "812 (ma) S
// 1" it stands at index 7 and the state letter at index 9.
bool alive(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
         stat[close_paren + 2] != 'Z';
}

// Processes whose argument line contains text.
std::vector<pid_t> processes_with(const std::string &text) {
  std::vector<pid_t> pids;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (struct dirent *de = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(de->d_name, &end, 10);
    // Keeps only the directories whose whole name is a number. "self" converts to 0 and is
    // dropped, and a name with digits followed by other characters fails the test on end.
    if (pid <= 0 || *end != '\0') continue;
    std::string cmdline = read_text(std::string("/proc/") + de->d_name + "/cmdline");
    // The kernel separates the arguments with null bytes. Turning them into blanks lets a search
    // text such as the script path followed by " start" match across two arguments.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

template <typename Pred>
bool eventually(Pred pred, int tenths = 100) {
  for (int i = 0; i < tenths; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Runs METHOD of the resource through kcsim in a child and, while it runs, catches the
// processes whose argument line holds script_words (the agent's script at work): the ids of
// each are read before the method ends. The method's exit code, or -1 when it did not exit.
int run_catching_script(const char *method, const char *resource, const std::string &script_words,
                        std::vector<std::vector<uid_t>> *script_ids) {
  // The method has to run in a child of its own, because the parent must look at the process table
  // while the method is still at work. A call that waited for the method would find the script
  // already gone.
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(bin("kcsim").c_str(), "kcsim", "run", method, resource, "--node", "node1",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  std::vector<pid_t> scripts;
  // If no script turns up within the 10 seconds of eventually, scripts stays empty and so does the
  // result. Callers therefore assert that script_ids is not empty before they look at the ids.
  eventually([&] {
    scripts = processes_with(script_words);
    return !scripts.empty();
  });
  script_ids->clear();
  // A script may end between being found and being read. Its entry is then an empty vector, which
  // callers skip instead of taking it for wrong ids.
  for (pid_t p : scripts) script_ids->push_back(uids_of(p));
  int wstatus = 0;
  if (waitpid(child, &wstatus, 0) != child || !WIFEXITED(wstatus)) return -1;
  return WEXITSTATUS(wstatus);
}

// A process named ma with the argument line of an agent started by hand, outside the
// framework; killed when the test ends.
class HandStartedAgent {
 public:
  HandStartedAgent(const std::string &link_dir, const std::string &root, const std::string &cfg) {
    std::string program = link_dir + "/ma";
    // On Linux the command name of a process comes from the last part of the path given to execv.
    // Running the sleeper through a link called ma therefore makes it show up as ma in the process
    // table.
    symlink(bin("ma_test_sleeper").c_str(), program.c_str());
    std::string argv0 = root + "/bin/ma";
    pid_ = fork();
    if (pid_ == 0) {
      // The argument line names the installation's program and configuration file although the
      // file executed is the link, which is what START has to recognize.
      char *argv[] = {const_cast<char *>(argv0.c_str()), const_cast<char *>(cfg.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
  }
  ~HandStartedAgent() {
    // The guard matters beyond a failed fork: kill with -1 would signal every process the caller
    // may signal, and with 0 its own process group. Waiting after the kill collects the child, so
    // no zombie stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  HandStartedAgent(const HandStartedAgent &) = delete;
  HandStartedAgent &operator=(const HandStartedAgent &) = delete;
  pid_t pid() const { return pid_; }
  bool started() const {
    return eventually([&] {
      // Between fork and execv the child is still a copy of the test program under that program's
      // name. Only "(ma)" in its stat line shows that the sleeper has taken over; a START run
      // earlier could miss it.
      return read_text("/proc/" + std::to_string(pid_) + "/stat").find("(ma)") != std::string::npos;
    });
  }

 private:
  pid_t pid_ = -1;
};

class MaScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *p :
         {"kcsim", "nimbo_ma_validate", "nimbo_ma_monitor_check", "nimbo_ma_svc_start",
          "nimbo_ma_svc_stop", "nimbo_ma_probe", "ma_status", "ma_test_sleeper"}) {
      // Checked before any cluster is made, so a program that was not built is named here instead
      // of showing up later as an odd exit code.
      ASSERT_EQ(access(bin(p).c_str(), X_OK), 0) << p << " is not built";
    }
    cluster_.must({"init", "--nodes", "2"});
  }

  // A database of one mirror pair and the agent of node1; every file of the agent is the
  // agent user's, as an installation would have it.
  void lay_out(bool agent_password = true, bool port_line = true,
               const std::string &dir_name = "inst") {
    testbed::LayoutPlan layout_plan = testbed::pairs("madb", 1);
    testbed::AgentPlan agent;
    agent.node = "node1";
    // Each layout asks for a port of its own rather than a fixed number, and the tests read it
    // back from agent_ when they build the expected lines.
    agent.port = testbed::free_port();
    agent.port_line = port_line;
    layout_plan.agents = {agent};
    layout_plan.agent_user = "nobody";
    layout_plan.agent_password = agent_password;
    std::string error;
    ASSERT_EQ(testbed::create(dir_.sub(dir_name), layout_plan, &layout_, &error), 0) << error;
    agent_ = layout_.agent("node1");
    ASSERT_NE(agent_, nullptr);
  }

  // The defaults give the type as built. Tests override them to leave a property out of the type
  // file or to point the base directory at a place without ma_status.
  void register_type(const std::string &rtfile = bin("nimbo_ma.rt"),
                     const std::string &basedir = KC_BIN_DIR, const std::string &type = kType) {
    cluster_.must({"rt", "register", type, "--basedir", basedir, "--file", rtfile});
  }

  // Validation demands that desired and maximum primaries are equal, so the defaults of 1 and 1
  // give a valid group.
  void create_group(int desired = 1, int maximum = 1) {
    cluster_.must({"rg", "create", kGroup, "--nodelist", "node1,node2", "--desired",
                   std::to_string(desired), "--maximum", std::to_string(maximum)});
  }

  // The resource with the installation's values; extra -p/-x settings come last and win.
  void create_resource(const std::vector<std::string> &extra = {},
                       const std::string &type = kType) {
    // With --no-validate the cluster stores even values that VALIDATE would refuse, which lets a
    // test run the method on a bad resource and look at its own output.
    std::vector<std::string> args = {"rs",      "create",
                                     kResource, "--no-validate",
                                     "--group", kGroup,
                                     "--type",  type,
                                     "-p",      "Debug_level=9",
                                     "-p",      "Start_timeout=100",
                                     "-p",      "Stop_timeout=30",
                                     "-x",      "NIMBO_ROOT=" + layout_.root,
                                     "-x",      "NIMBO_MA_START=" + agent_->script,
                                     "-x",      "NIMBO_MA_USER=nobody",
                                     "-x",      "NIMBO_MA_CFG=" + agent_->cfg,
                                     "-x",      "NIMBOM_PASSWORDFILE=" + layout_.password_file};
    args.insert(args.end(), extra.begin(), extra.end());
    // An extra setting replaces the default of the same name: with Start_timeout=49 in extra, the
    // 100 from the list above is dropped.
    cluster_.must(kc::testkit::last_setting_wins(args));
  }

  void set(const std::vector<std::string> &settings) {
    std::vector<std::string> args = {"rs", "set", kResource, "--no-validate"};
    args.insert(args.end(), settings.begin(), settings.end());
    cluster_.must(args);
  }

  // The order is fixed. create_resource reads layout_ and follows agent_, which lay_out sets, and
  // the resource names a type and a group that must already be there.
  void standard_setup(const std::vector<std::string> &extra = {}) {
    lay_out();
    register_type();
    create_group();
    create_resource(extra);
  }

  // Marks the log and then runs the method on node1, so a second run in the same test is judged by
  // its own lines only.
  RunResult run(const std::string &method) {
    mark();
    return cluster_.kcsim({"run", method, kResource, "--node", "node1"});
  }

  std::vector<Line> all_lines() const {
    // Asks for the lines of this resource alone, so messages of other parts of the cluster do not
    // count towards the mark.
    return parse_log(cluster_.kcsim({"log", "--resource", kResource}).out);
  }
  void mark() { mark_ = all_lines().size(); }
  std::vector<Line> logged() const {
    std::vector<Line> all = all_lines();
    // The log can be shorter than the mark after the cluster has been set up anew. An empty result
    // then takes the place of an iterator past the end.
    if (all.size() < mark_) return {};
    return {all.begin() + static_cast<long>(mark_), all.end()};
  }
  // Matches level and whole message, not a part of the message.
  bool logged_line(const std::string &level, const std::string &message) const {
    std::vector<Line> lines = logged();
    return std::find(lines.begin(), lines.end(), Line{level, message}) != lines.end();
  }
  // Ignores the level. It is used mostly to show that a message is absent, where finding it at any
  // level would be a failure.
  bool logged_text(const std::string &message) const {
    for (const Line &l : logged()) {
      if (l.message == message) return true;
    }
    return false;
  }
  // The lines wanted, in this order, among the lines logged since the mark.
  ::testing::AssertionResult logged_in_order(const std::vector<Line> &want) const {
    std::vector<Line> lines = logged();
    auto at = lines.begin();
    for (const Line &w : want) {
      // Other lines may lie between the wanted ones, since the search goes on from the last match.
      // Stepping past each match below means that a line wanted twice must be logged twice, as the
      // NIMBO_MA_START line is, once for the start and once for the stop copy.
      at = std::find(at, lines.end(), w);
      if (at == lines.end()) {
        std::ostringstream s;
        s << "missing (in order): " << w << "\nlogged:\n";
        // The whole log since the mark goes into the failure text, so a missing or misplaced line
        // can be seen without running the test again.
        for (const Line &l : lines) s << "  " << l << "\n";
        return ::testing::AssertionFailure() << s.str();
      }
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  // Status number and message of the resource on node1.
  std::pair<int, std::string> status() const {
    // In these tests a successful START shows as 0, a successful STOP as 1 and a failure of either
    // as 2. A resource without a state on node1 gives -1, which matches none of them.
    const nlohmann::json doc = cluster_.json({"status", "--json"});
    for (const nlohmann::json &r : doc.value("resources", nlohmann::json::array())) {
      if (r["name"] != kResource) continue;
      for (const nlohmann::json &s : r["states"]) {
        if (s["node"] == "node1") return {s["status"].get<int>(), s["message"].get<std::string>()};
      }
    }
    return {-1, ""};
  }

  // The process monitor's tags of the resource as `kcsim pmf list` shows them.
  std::string pmf_list() const { return cluster_.kcsim({"pmf", "list"}).out; }
  bool has_service_tag() const {
    // The tag sought is "ma-rs/node1/svc/0". Its absence shows that the process monitor no longer
    // looks after an agent of this resource.
    return pmf_list().find(std::string(kResource) + "/node1/svc/0") != std::string::npos;
  }

  pid_t agent_pid() const {
    std::string text = read_text(agent_->pid_file);
    // Gives 0 when the pid file is missing or empty. Tests assert a value above 0 before they use
    // it, and a pid alone does not prove a running agent, because the file outlives an agent that
    // was killed.
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }

  bool agent_answers() const {
    // Runs the status program directly and so learns about the agent itself, whatever the
    // cluster's status or log may say.
    RunResult r = kc::testkit::run(
        {bin("ma_status"), layout_.root, std::to_string(agent_->port), layout_.password_file});
    return r.code == 0;
  }

  // Starts the installation's agent by hand as its user, outside the framework.
  void start_agent_by_hand() {
    ASSERT_EQ(run_as_nobody({agent_->script, "start"}), 0);
    // The script's exit code says only that the start was launched, so the agent is polled until
    // it answers before the test goes on.
    ASSERT_TRUE(eventually([&] { return agent_answers(); }));
  }

  // Holds for paths the shell takes as they are. The test with blanks and quotes in its paths
  // builds the quoted form itself.
  std::string start_command() const { return agent_->script + " start >/dev/null 2>&1"; }
  std::string stop_command() const { return agent_->script + " stop >/dev/null 2>&1"; }
  std::string probe_command(bool with_password = true) const {
    std::string c = bin("ma_status") + " " + layout_.root + " " + std::to_string(agent_->port);
    return with_password ? c + " " + layout_.password_file : c;
  }

  // Rows of one of the store's tables, for what no kcsim verb shows.
  std::vector<std::vector<std::string>> query(const std::string &sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3 *db = nullptr;
    std::string path = cluster_.state_dir() + "/cluster.db";
    // Opened for reading only, so a query cannot disturb the cluster. SQLite may hand out a
    // connection even when opening fails, which is why the failing branch closes it too.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    // Waits up to 5000 milliseconds for a lock held by a running program instead of failing at
    // once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    // A statement that cannot be prepared gives no rows and no error, so callers check the number
    // of rows before they read one.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char *t = sqlite3_column_text(st, i);
          // A null column becomes an empty string, because a std::string must not be built from a
          // null pointer.
          row.push_back(t != nullptr ? reinterpret_cast<const char *>(t) : "");
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }

  // Declared first so that it goes last: the cluster stops what its process monitor runs,
  // then the directory ends what is left of the installation's processes.
  testbed::ScopedDir dir_;
  kc::testkit::ScratchCluster cluster_;
  testbed::Layout layout_;
  const testbed::AgentPaths *agent_ = nullptr;
  size_t mark_ = 0;
};

// ---- VALIDATE and MONITOR_CHECK ---------------------------------------------------------------

TEST_F(MaScenario, ValidateCompletesAndFindsThePort) {
  standard_setup();
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The modes are octal and carry the file type. 40005 is a directory (40000) with read and
  // execute for others (5), and 100400 is a regular file (100000) with read for the owner (400).
  // The two ERROR lines about ownership only record which class applies; the run still ends with
  // 0.
  EXPECT_TRUE(logged_in_order({
      {"INFO", "Extension property <NIMBO_ROOT> has a value of <" + layout_.root + ">"},
      {"INFO", "Extension property <NIMBO_MA_START> has a value of <" + agent_->script + ">"},
      {"INFO", "Extension property <NIMBO_MA_START> has a value of <" + agent_->script + ">"},
      {"INFO", "Extension property <NIMBO_MA_USER> has a value of <nobody>"},
      {"INFO", "Extension property <NIMBO_MA_CFG> has a value of <" + agent_->cfg + ">"},
      {"INFO",
       "Extension property <NIMBOM_PASSWORDFILE> has a value of <" + layout_.password_file + ">"},
      {"DEBUG(9)", "nimbo root <" + layout_.root + "> ma initd <" + agent_->script +
                       "> ma uid <nobody> ma cfg <" + agent_->cfg +
                       "> nimbom admin password file <" + layout_.password_file + ">"},
      {"DEBUG(9)", "In svc_validate()...."},
      // The root belongs to root, not to the agent: it is checked in the others class.
      {"ERROR",
       "File " + layout_.root + " is not owned by user (UID) " + std::to_string(nobody().uid)},
      {"ERROR",
       "File " + layout_.root + " is not owned by group (GID) " + std::to_string(nobody().gid)},
      {"DEBUG(9)", "Validating file " + layout_.root + " with mode 40005"},
      {"DEBUG(9)", "Validating file " + layout_.password_file + " with mode 100400"},
      {"DEBUG(9)", "port number from mgt.cfg is <" + std::to_string(agent_->port) + ">"},
      {"DEBUG(9)", "Got Port no " + std::to_string(agent_->port) + " from " + agent_->cfg},
      {"DEBUG(9)", "validation status is <0>"},
      {"INFO", "Completed successfully."},
  }));
}

TEST_F(MaScenario, ValidateWithoutPasswordFileOrPortLine) {
  lay_out(/*agent_password=*/false, /*port_line=*/false);
  register_type();
  create_group();
  // The property is given as an empty string here, whereas PropertyWithoutValueIsNotSet leaves it
  // out altogether. Both must count as not set.
  create_resource({"-x", "NIMBOM_PASSWORDFILE="});
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The missing port line is logged as an error, yet validation passes: the agent is then probed
  // on port 1862.
  EXPECT_TRUE(logged_in_order({
      {"NOTICE", "The NIMBOM_PASSWORDFILE extension property is not set."},
      {"DEBUG(9)", "Port retrival status <1>"},
      {"ERROR", "default port:<1862> will be used to probe ma"},
      {"DEBUG(9)", "validation status is <0>"},
      {"INFO", "Completed successfully."},
  }));
  EXPECT_FALSE(logged_text("Validating file " + layout_.password_file));
}

TEST_F(MaScenario, ValidateRejectsBadProperties) {
  standard_setup();
  static const struct {
    const char *setting;
    const char *want_stderr;
  } cases[] = {
      {"NIMBO_MA_USER=ma_no_such_user",
       "Failed to retrieve user information for <ma_no_such_user>.\n"},
      {"NIMBO_ROOT=", "Property NIMBO_ROOT is not set.\n"},
      {"NIMBO_ROOT=opt/nimbo", "NIMBO_ROOT is not an absolute path.\n"},
  };
  // Each case spoils one property of the same resource, and the end of the loop puts both back, so
  // one case cannot fail because of the one before.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.setting);
    set({"-x", c.setting});
    RunResult r = run("VALIDATE");
    EXPECT_EQ(r.code, 1);
    // Two messages reach standard error in this order: the precise one from the validation and the
    // general one from the method's main sequence.
    EXPECT_EQ(r.err, std::string(c.want_stderr) + "Failed to validate configuration.\n");
    EXPECT_TRUE(logged_in_order({{"DEBUG(9)", "validation status is <1>"},
                                 {"ERROR", "Failed to validate configuration."}}));
    set({"-x", "NIMBO_MA_USER=nobody", "-x", "NIMBO_ROOT=" + layout_.root});
  }
  std::string missing = layout_.root + "/ma/node1/none.cfg";
  set({"-x", "NIMBO_MA_CFG=" + missing});
  // Only the configuration path is wrong now, since the loop has restored the other properties.
  // The system's own error text is part of the expected message.
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Cannot access file: " + missing +
                       " (No such file or directory)\nFailed to validate configuration.\n");
  // A configuration that cannot be checked is never searched for its port.
  EXPECT_FALSE(logged_text("in get_ma_server_port()..."));
}

// A user whose entry needs more than the lookup's 1024 bytes. VALIDATE runs in a private
// mount namespace whose passwd file has such an entry; the machine's own is not touched.
TEST_F(MaScenario, ValidateReportsAUserEntryTooLargeForTheBuffer) {
  standard_setup();
  set({"-x", "NIMBO_MA_USER=ma_big_entry"});
  std::string passwd = read_text("/etc/passwd");
  // The 1100 characters of the comment field alone exceed 1024, so the entry cannot fit whatever
  // the length of the other fields.
  passwd += "ma_big_entry:x:4711:4711:" + std::string(1100, 'g') + ":/nonexistent:/bin/false\n";
  ASSERT_TRUE(write_text(dir_.sub("passwd"), passwd));
  std::string err_file = dir_.sub("validate.err");
  // Needed here because kcsim is started directly and not through run, which would set the mark
  // itself.
  mark();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each step of the set-up has an exit code of its own, 90 to 93. A failure there cannot pass
    // for the expected 1 and tells which step it was, for example when the test runs without the
    // right to mount.
    if (unshare(CLONE_NEWNS) != 0) _exit(90);
    // Mounts are often shared between namespaces. Without making them private first, the bind
    // mount on /etc/passwd could spread back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
    if (mount(dir_.sub("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      _exit(92);
    }
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(93);
    // Only standard error is redirected to the file, because its exact text is what the test
    // compares.
    dup2(fd, 2);
    execl(bin("kcsim").c_str(), "kcsim", "run", "VALIDATE", kResource, "--node", "node1",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(read_text(err_file),
            "Data buffer for user ma_big_entry is not big enough.\nFailed to validate "
            "configuration.\n");
  EXPECT_TRUE(logged_in_order({
      {"ERROR", "INTERNAL ERROR: Data buffer for user ma_big_entry is not big enough."},
      {"DEBUG(9)", "validation status is <1>"},
      {"ERROR", "Failed to validate configuration."},
  }));
  // An entry that is too large must be reported as such and not also as a failed lookup.
  EXPECT_FALSE(logged_text("Failed to retrieve information for user ma_big_entry."));
}

TEST_F(MaScenario, ValidateDemandsEqualPrimaries) {
  lay_out();
  // An unknown user in the failing case shows that the primaries are checked before the user
  // is looked up.
  static const struct {
    int desired;
    int maximum;
    const char *user;
    int want_code;
    const char *want_stderr;
  } cases[] = {
      {2, 2, "nobody", 0, ""},
      {1, 2, "ma_no_such_user", 1,
       "Desired_primaries must equal Maximum_primaries.\nFailed to validate configuration.\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.desired) + "/" + std::to_string(c.maximum));
    // The group is created with other primaries in each case, so the cluster is made anew. That
    // removes the type, group and resource, which are then registered again; the installation on
    // disk is kept.
    cluster_.must({"init", "--nodes", "2", "--force"});
    register_type();
    create_group(c.desired, c.maximum);
    create_resource({"-x", std::string("NIMBO_MA_USER=") + c.user});
    RunResult r = run("VALIDATE");
    EXPECT_EQ(r.code, c.want_code);
    EXPECT_EQ(r.err, c.want_stderr);
    // One comparison serves both cases: 2 of 2 must pass without the message, and 1 of 2 must fail
    // with it.
    EXPECT_EQ(logged_line("ERROR", "Desired_primaries must equal Maximum_primaries."),
              c.want_code != 0);
    // In the failing case the user does not exist. The lookup would have logged this line, so its
    // absence shows that validation ended before it.
    EXPECT_FALSE(
        logged_text(std::string("Failed to retrieve information for user ") + c.user + "."));
  }
}

// Each file is checked in the class its owner puts it in: the agent user's bits, the agent
// group's bits, or those of others.
TEST_F(MaScenario, ValidateChecksEachFileInItsPermissionClass) {
  standard_setup();
  const User agent = nobody();
  struct Case {
    std::string path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string want_error;  // empty: valid
  };
  const std::string root = layout_.root;
  const std::string ma = root + "/bin/ma";
  const std::string nimbom = root + "/bin/nimbom";
  const std::string script = agent_->script;
  const std::string cfg = agent_->cfg;
  const std::string pw = layout_.password_file;
  // Exactly one class decides, even when another would allow more. The configuration file with the
  // agent's group and mode 0604 is refused because the group has no bits, although others may read
  // it. Mode 0700 on bin/ma with root as owner fails as well, since the owner's bits do not count
  // for a member of the group. With neither id matching, 0754 gives others read but not execute,
  // and 100001 is asked for.
  const std::vector<Case> cases = {
      {root, agent.uid, 0, 0700, ""},
      {root, 0, agent.gid, 0750, ""},
      {root, 0, 0, 0755, ""},
      {root, 0, 0, 0750, "Mode for file " + root + " needs to be 40005"},
      {root, agent.uid, agent.gid, 0600, "No permission for owner to execute " + root + "."},
      {root, 0, agent.gid, 0740, "No permission for group to execute " + root + "."},
      {ma, agent.uid, 0, 0600, "No permission for owner to execute " + ma + "."},
      {ma, 0, agent.gid, 0700, "No permission for group to execute " + ma + "."},
      {ma, 0, 0, 0754, "Mode for file " + ma + " needs to be 100001"},
      {nimbom, agent.uid, agent.gid, 0500, ""},
      {nimbom, 0, 0, 0700, "Mode for file " + nimbom + " needs to be 100001"},
      {script, 0, agent.gid, 0710, ""},
      {script, 0, 0, 0700, "Mode for file " + script + " needs to be 100001"},
      {cfg, agent.uid, 0, 0200, "No permission for owner to read " + cfg + "."},
      {cfg, 0, agent.gid, 0604, "No permission for group to read " + cfg + "."},
      {cfg, 0, 0, 0640, "Mode for file " + cfg + " needs to be 100004"},
      {pw, 0, 0, 0600, "Mode for file " + pw + " needs to be 100004"},
      {pw, agent.uid, agent.gid, 0200, "No permission for owner to read " + pw + "."},
      {pw, 0, agent.gid, 0040, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.uid) + ":" + std::to_string(c.gid) + " mode " +
                 std::to_string(c.mode));
    struct stat before;
    ASSERT_EQ(stat(c.path.c_str(), &before), 0);
    // The owner is changed before the mode, because changing the owner can clear mode bits. The
    // restore below keeps the same order.
    ASSERT_EQ(chown(c.path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    RunResult r = run("VALIDATE");
    // The checks in both branches use EXPECT, so a mismatch does not leave the test here and the
    // file still gets its owner and mode back for the next case.
    if (c.want_error.empty()) {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.want_error + "\nFailed to validate configuration.\n");
      EXPECT_TRUE(logged_line("ERROR", c.want_error));
    }
    ASSERT_EQ(chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    // st_mode also holds the file type; the mask 07777 keeps just the bits that chmod takes.
    ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
  }
}

TEST_F(MaScenario, ValidateChecksFileTypes) {
  standard_setup();
  // An existing directory passes the check that the path can be reached, so what fails is the test
  // for an ordinary file.
  const std::string dir_as_cfg = layout_.root + "/etc";
  set({"-x", "NIMBO_MA_CFG=" + dir_as_cfg});
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, dir_as_cfg + " is not an ordinary file.\nFailed to validate configuration.\n");
}

TEST_F(MaScenario, ValidateReportsUnreadableProperties) {
  standard_setup();
  // The fault makes one call fail with 8 and is then used up. NIMBO_ROOT is the first property
  // read, so it is the one named in the message.
  cluster_.must({"fault", "kcds_get_ext_property", "8", "--count", "1"});
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 1);
  std::string why = kcds_error_string(8);
  // The message of the property read ends with a full stop and no newline, so the next message
  // follows on the same line.
  EXPECT_EQ(r.err, "Failed to retrieve the property NIMBO_ROOT: " + why +
                       ".Failed to retrieve extension properties.\n");
  EXPECT_TRUE(
      logged_in_order({{"ERROR", "Failed to retrieve the property NIMBO_ROOT: " + why + "."},
                       {"ERROR", "Failed to retrieve extension properties."}}));

  cluster_.must({"fault", "kcds_initialize", "5", "--count", "1"});
  r = run("VALIDATE");
  EXPECT_EQ(r.code, 1);
  // Without a handle no property can be read and no validation is tried, so this is the one
  // message on standard error.
  EXPECT_EQ(r.err,
            std::string("Failed to retrieve the resource handle: ") + kcds_error_string(5) + "\n");
}

// A property the type does not declare cannot be read: the reads stop there, and the ones
// already made keep their values.
TEST_F(MaScenario, ExtensionReadsStopAtTheFirstFailure) {
  lay_out();
  std::string rt;
  std::istringstream in(read_text(bin("nimbo_ma.rt")));
  for (std::string line; std::getline(in, line);) {
    // Drops the lines that mention the property and keeps the rest of the type file, so the type
    // is as usual except for this one declaration.
    if (line.find("NIMBO_MA_USER") == std::string::npos) rt += line + "\n";
  }
  ASSERT_TRUE(write_text(dir_.sub("no_user.rt"), rt));
  register_type(dir_.sub("no_user.rt"));
  create_group();
  // Created by hand because create_resource would also set NIMBO_MA_USER, which this type does not
  // know.
  cluster_.must({"rs", "create", kResource, "--no-validate", "--group", kGroup, "--type", kType,
                 "-p", "Debug_level=9", "-x", "NIMBO_ROOT=" + layout_.root, "-x",
                 "NIMBO_MA_START=" + agent_->script});
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 1);
  std::string why = kcds_error_string(KC_ENOPROP);
  EXPECT_EQ(r.err, "Failed to retrieve the property NIMBO_MA_USER: " + why +
                       ".Failed to retrieve extension properties.\n");
  // The complete log is compared, not just a sequence within it. That proves that nothing was read
  // after the failing property and that validation did not begin.
  EXPECT_EQ(
      logged(),
      (std::vector<Line>{
          {"INFO", "Extension property <NIMBO_ROOT> has a value of <" + layout_.root + ">"},
          {"INFO", "Extension property <NIMBO_MA_START> has a value of <" + agent_->script + ">"},
          {"INFO", "Extension property <NIMBO_MA_START> has a value of <" + agent_->script + ">"},
          {"ERROR", "Failed to retrieve the property NIMBO_MA_USER: " + why + "."},
          {"ERROR", "Failed to retrieve extension properties."},
      }));
}

// A declared property without a value reads as no string and counts as not set.
TEST_F(MaScenario, PropertyWithoutValueIsNotSet) {
  lay_out(/*agent_password=*/false);
  register_type();
  create_group();
  // NIMBOM_PASSWORDFILE is left out on purpose. The other extension properties get valid values,
  // so the run depends on this one alone.
  cluster_.must({"rs", "create", kResource, "--no-validate", "--group", kGroup, "--type", kType,
                 "-p", "Debug_level=9", "-x", "NIMBO_ROOT=" + layout_.root, "-x",
                 "NIMBO_MA_START=" + agent_->script, "-x", "NIMBO_MA_USER=nobody", "-x",
                 "NIMBO_MA_CFG=" + agent_->cfg});
  RunResult r = run("VALIDATE");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged_in_order({
      {"INFO", "Extension property <NIMBOM_PASSWORDFILE> has a value of <NULL>"},
      {"NOTICE", "The NIMBOM_PASSWORDFILE extension property is not set."},
      {"INFO", "Completed successfully."},
  }));
}

TEST_F(MaScenario, MonitorCheckValidatesSilently) {
  standard_setup();
  RunResult r = run("MONITOR_CHECK");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logged_line("DEBUG(9)", "monitor_check method was called and returned <0>."));

  // Mode 0600 leaves nothing for others, the class that applies to the file here. The refusal must
  // show in the log and the exit code, with standard error still empty.
  ASSERT_EQ(chmod(agent_->cfg.c_str(), 0600), 0);
  r = run("MONITOR_CHECK");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logged_line("ERROR", "Mode for file " + agent_->cfg + " needs to be 100004"));
  EXPECT_TRUE(logged_line("DEBUG(9)", "monitor_check method was called and returned <1>."));

  cluster_.must({"fault", "kcds_get_ext_property", "8", "--count", "1"});
  r = run("MONITOR_CHECK");
  EXPECT_EQ(r.code, 1);
  // A failed property read does print, because MONITOR_CHECK asks for messages there and only
  // keeps the validation quiet. The general message goes to the log alone.
  EXPECT_EQ(r.err, std::string("Failed to retrieve the property NIMBO_ROOT: ") +
                       kcds_error_string(8) + ".");
  EXPECT_TRUE(logged_line("ERROR", "Failed to retrieve extension properties."));
  // Shows that MONITOR_CHECK returned before the validation instead of checking a half-filled
  // record.
  EXPECT_FALSE(logged_text("In svc_validate()...."));
}

// ---- START ---------------------------------------------------------------------------------

TEST_F(MaScenario, StartRunsTheAgentAsItsUserAndWaitsForIt) {
  standard_setup();
  RunResult r = run("START");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(status(), std::make_pair(0, std::string("Successfully started nimbo ma")));
  // The order shows the course of a start: validate, look for an agent already running, switch
  // group and then user, launch the script under the process monitor, switch back to root, wait,
  // probe. The group is switched before the user, as a process without root's rights could no
  // longer do it.
  EXPECT_TRUE(logged_in_order({
      {"DEBUG(9)", "validation status is <0>"},
      {"DEBUG(9)", "in is_process_running()..."},
      {"DEBUG(9)", "MA is not running "},
      {"DEBUG(9)", "The command used to start MA is " + start_command()},
      {"INFO", "Extension property <Child_mon_level> has a value of <-1>"},
      {"DEBUG(9)", "child mon level = <-1>"},
      {"DEBUG(9)", "after setegid"},
      {"DEBUG(9)", " after seteuid"},
      {"INFO", "Start of " + start_command() + " completed successfully."},
      {"DEBUG(9)", "after reset uid=0 euid=0"},
      {"DEBUG(9)", "Done with svc_start, calling svc_wait."},
      {"DEBUG(9)", "in svc_wait()... "},
      {"DEBUG(9)", "initial wait ... before probe"},
      {"DEBUG(9)", "after inital wait, probe now"},
      {"DEBUG(9)", "in svc_probe()... "},
      {"DEBUG(9)", "svc_probe() calling " + probe_command() + " with timeout 30"},
      {"DEBUG(9)", "ma status returned 0"},
      {"DEBUG(9)", "Service is online."},
      {"DEBUG(9)", "Done with svc_wait which returned <0>."},
  }));
  EXPECT_TRUE(has_service_tag()) << pmf_list();
  EXPECT_TRUE(agent_answers());
  // Start_timeout 100: the first probe comes after a wait of 2 seconds. The log's times are the
  // wall clock, which the system may slew by some parts per million while the wait runs.
  auto before = query("SELECT time_us FROM log WHERE message = 'initial wait ... before probe'");
  auto after = query("SELECT time_us FROM log WHERE message = 'after inital wait, probe now'");
  // Exactly one line of each kind is required; with more, the difference taken below could span
  // two different waits.
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  // The times are in microseconds, so the limit is 1.99 seconds: the expected 2 seconds less 10
  // milliseconds for a slewed clock.
  EXPECT_GE(std::stoll(after[0][0]) - std::stoll(before[0][0]), 1990000);

  // Neither the agent nor anything else of the agent's runs with a real uid of 0.
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  const uid_t u = nobody().uid;
  EXPECT_EQ(uids_of(pid), (std::vector<uid_t>{u, u, u, u}));
  for (pid_t p : processes_with(layout_.root + "/ma/node1/")) {
    std::vector<uid_t> ids = uids_of(p);
    // A process can end between the listing and the reading of its ids. It then has none, and
    // there is nothing to compare.
    if (!ids.empty()) {
      EXPECT_NE(ids[0], 0u) << "process " << p << " runs as root: "
                            << read_text("/proc/" + std::to_string(p) + "/cmdline");
    }
  }
}

// The script runs as the agent user too: while it sleeps (a knob of the installation), its
// ids are read; its first probe fails and the loop probes again until the agent answers.
TEST_F(MaScenario, StartProbesUntilTheAgentAnswers) {
  standard_setup({"-p", "Start_timeout=49"});
  // The script sleeps for 2 seconds before it starts the agent. That keeps it in the process table
  // long enough to be caught and makes the first probe find no agent.
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma-initd:start", "sleep", "2", 0}), 0);
  mark();
  std::vector<std::vector<uid_t>> script_ids;
  EXPECT_EQ(run_catching_script("START", kResource, agent_->script + " start", &script_ids), 0);
  ASSERT_FALSE(script_ids.empty());
  const uid_t u = nobody().uid;
  for (const auto &ids : script_ids) {
    // Empty entries are scripts that ended before they could be read. The assertion above makes
    // sure that at least one process was found.
    if (!ids.empty()) {
      EXPECT_EQ(ids, (std::vector<uid_t>{u, u, u, u}));
    }
  }
  // A status of 1 must be followed by another probe and not by a failed start; only the later 0
  // brings the service online.
  EXPECT_TRUE(logged_in_order({
      {"DEBUG(9)", "after inital wait, probe now"},
      {"DEBUG(9)", "ma status returned 1"},
      {"DEBUG(9)", "Probe for ma returned 1"},
      {"DEBUG(9)", "Waiting for NIMBO MA to come up."},
      {"DEBUG(9)", "ma status returned 0"},
      {"DEBUG(9)", "Service is online."},
      {"DEBUG(9)", "Done with svc_wait which returned <0>."},
  }));
  EXPECT_EQ(status(), std::make_pair(0, std::string("Successfully started nimbo ma")));
}

TEST_F(MaScenario, StartRefusesAnAgentStartedOutsideTheFramework) {
  standard_setup();
  HandStartedAgent hand(dir_.path(), layout_.root, agent_->cfg);
  ASSERT_TRUE(hand.started());

  RunResult r = run("START");
  EXPECT_EQ(r.code, 1);
  // The pid must be that of the process started above, which shows that the check found this very
  // process and not some other one called ma.
  EXPECT_EQ(r.err, "<ma> is running pid = <" + std::to_string(hand.pid()) + "> args = <" +
                       agent_->cfg + ">.\n");
  EXPECT_TRUE(logged_in_order({
      {"DEBUG(9)",
       "<ma> is running pid = <" + std::to_string(hand.pid()) + "> args = <" + agent_->cfg + "> "},
      {"NOTICE",
       "NIMBO MA is already running on this node outside of Kavrel Cluster. The start "
       "of NIMBO MA from Kavrel Cluster will be aborted."},
  }));
  EXPECT_FALSE(logged_text("The command used to start MA is " + start_command()));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
  // Besides failing, START leaves a request with the framework under this tag, and the table shows
  // that it was stored for the right group, resource and node.
  EXPECT_EQ(
      query("SELECT tag, rg, rs, node FROM controls"),
      (std::vector<std::vector<std::string>>{{"IGNORE_FAILED_START", kGroup, kResource, "node1"}}));
  EXPECT_FALSE(has_service_tag()) << pmf_list();
  // An empty pid file shows that START did not launch the installation's own agent after the
  // refusal.
  EXPECT_EQ(read_text(agent_->pid_file), "");

  // A framework that does not know the request says so; the start fails all the same.
  cluster_.must({"fault", "kcha_control", "4", "--count", "1"});
  r = run("START");
  EXPECT_EQ(r.code, 1);
  // The request is refused by the injected fault. That costs a debug line only and must not change
  // the exit code or leave a service tag behind.
  EXPECT_TRUE(logged_line("DEBUG(9)",
                          "Invalid kcha_control tag KCHA_IGNORE_FAILED_START. api-version running "
                          "is older than 5."));
  EXPECT_FALSE(has_service_tag());
}

// The installation's own agent, started by hand with its script: found by its command name,
// root and configuration file, and left running.
TEST_F(MaScenario, StartRefusesTheInstallationsAgentStartedByHand) {
  standard_setup();
  start_agent_by_hand();
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  RunResult r = run("START");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "<ma> is running pid = <" + std::to_string(pid) + "> args = <" + agent_->cfg + ">.\n");
  EXPECT_TRUE(logged_line("NOTICE",
                          "NIMBO MA is already running on this node outside of Kavrel Cluster. "
                          "The start of NIMBO MA from Kavrel Cluster will be aborted."));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
  EXPECT_FALSE(has_service_tag()) << pmf_list();
  // START also calls its clean-up after this failure. The clean-up must reach only an agent that
  // START itself launched, so the one started by hand has to be alive and answering afterwards.
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(agent_answers());
}

TEST_F(MaScenario, StartWithoutChildMonLevelUsesMinusOne) {
  lay_out();
  std::string rt;
  std::istringstream in(read_text(bin("nimbo_ma.rt")));
  for (std::string line; std::getline(in, line);) {
    // Removes the declaration of Child_mon_level, so reading it fails although the rest of the
    // type is unchanged. START must go on with -1 and not give up.
    if (line.find("Child_mon_level") == std::string::npos) rt += line + "\n";
  }
  ASSERT_TRUE(write_text(dir_.sub("no_child_mon_level.rt"), rt));
  register_type(dir_.sub("no_child_mon_level.rt"));
  create_group();
  create_resource();
  RunResult r = run("START");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged_in_order({
      {"INFO",
       "Either extension property <Child_mon_level> is not defined, or an error occurred while "
       "retrieving this property. The default value of -1 is being used."},
      {"DEBUG(9)", "child mon level = <-1>"},
      {"INFO", "Start of " + start_command() + " completed successfully."},
  }));
}

TEST_F(MaScenario, StartOfAnInvalidResourceFails) {
  standard_setup();
  // With mode 0700 the agent user cannot run the script, so START is refused before anything is
  // launched.
  ASSERT_EQ(chmod(agent_->script.c_str(), 0700), 0);
  RunResult r = run("START");
  EXPECT_EQ(r.code, 1);
  // START validates without printing, so the reason is found in the log and not on standard error.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(logged_line("ERROR", "Failed to validate configuration."));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
  EXPECT_FALSE(has_service_tag());

  // The mode is put back first, so the second failure can only come from the injected fault.
  ASSERT_EQ(chmod(agent_->script.c_str(), 0755), 0);
  cluster_.must({"fault", "kcds_get_ext_property", "8", "--count", "1"});
  r = run("START");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("Failed to retrieve the property NIMBO_ROOT: ") +
                       kcds_error_string(8) + ".");
  EXPECT_TRUE(logged_line("ERROR", "Failed to retrieve extension properties."));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
}

TEST_F(MaScenario, StartFailsWhenTheServiceDiesWhileWaiting) {
  // With no retries allowed, a script that exits with 1 ends the service while START is still in
  // its initial wait.
  standard_setup({"-p", "Retry_count=0"});
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma-initd:start", "exit", "1", 0}), 0);
  RunResult r = run("START");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(logged_in_order({{"DEBUG(9)", "initial wait ... before probe"},
                               {"ERROR", "Failed to start service."},
                               {"DEBUG(9)", "Done with svc_wait which returned <1>."}}));
  // The wait is broken off when the service dies, so the first probe is not reached.
  EXPECT_FALSE(logged_text("after inital wait, probe now"));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
}

TEST_F(MaScenario, StartReportsAProcessMonitorFailure) {
  standard_setup();
  cluster_.must({"fault", "kcds_pmf_start", "3", "--count", "1"});
  RunResult r = run("START");
  // The 3 comes from the failed framework call and passes unchanged through svc_start to the exit
  // code.
  EXPECT_EQ(r.code, 3);
  // The reset line shows that the program returns to root's ids after a failed launch as well; the
  // steps that follow need them.
  EXPECT_TRUE(logged_in_order({{"ERROR", "Failed to start " + start_command() + "."},
                               {"DEBUG(9)", "after reset uid=0 euid=0"}}));
  EXPECT_FALSE(logged_text("Done with svc_start, calling svc_wait."));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
}

// Installation paths that the shell would split or cut: each value still reaches the script
// and ma_status as one argument, so the agent starts, answers and stops.
TEST_F(MaScenario, PathsWithBlanksAndQuotesStayOneArgument) {
  // The directory name holds blanks and an apostrophe. Unquoted, the blanks would split each path
  // into several arguments and the apostrophe would open a quotation.
  lay_out(true, true, "it's an inst");
  register_type();
  create_group();
  create_resource();
  // Builds the expected quoting independently of the program's own code. The value goes between
  // single quotes, and an apostrophe closes them, adds an escaped one and opens them again: it's
  // becomes 'it'\''s'.
  auto quoted = [](const std::string &v) {
    std::string q = "'";
    for (char ch : v) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
  };
  RunResult r = run("START");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged_in_order({
      {"DEBUG(9)",
       "The command used to start MA is " + quoted(agent_->script) + " start >/dev/null 2>&1"},
      {"DEBUG(9)", "svc_probe() calling " + bin("ma_status") + " " + quoted(layout_.root) + " " +
                       std::to_string(agent_->port) + " " + quoted(layout_.password_file) +
                       " with timeout 30"},
      {"DEBUG(9)", "Service is online."},
  }));
  EXPECT_EQ(status(), std::make_pair(0, std::string("Successfully started nimbo ma")));
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(agent_answers());

  r = run("STOP");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged_line("DEBUG(9)", quoted(agent_->script) +
                                          " stop >/dev/null 2>&1 command will be used to stop ma"));
  // If the script had not received its path as one argument, STOP would have fallen back on
  // SIGKILL and logged this line.
  EXPECT_FALSE(logged_text("The stop command <" + quoted(agent_->script) +
                           " stop >/dev/null 2>&1> failed to stop the application. Will now use "
                           "SIGKILL to stop the application."));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// ---- STOP ----------------------------------------------------------------------------------

TEST_F(MaScenario, StopRunsTheScriptThenKillsWhatIsLeft) {
  standard_setup();
  ASSERT_EQ(run("START").code, 0);
  // Read before STOP, so that the end of this very process can be checked afterwards.
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);

  RunResult r = run("STOP");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(status(), std::make_pair(1, std::string("Successfully stopped the nimbo ma.")));
  EXPECT_TRUE(logged_in_order({
      {"NOTICE", "Stopping NIMBO MA."},
      {"DEBUG(9)", stop_command() + " command will be used to stop ma"},
      {"DEBUG(9)", "after setegid"},
      {"DEBUG(9)", " after seteuid"},
      {"DEBUG(9)", "after reset uid=0 euid=0"},
      {"DEBUG(9)", "after kcds_pmf_stop, rc = <0>"},
      {"INFO", "Successfully stopped the application"},
  }));
  // Absence of this message shows that the script did its work; the SIGKILL stop that follows is
  // then only for what is left.
  EXPECT_FALSE(logged_text("The stop command <" + stop_command() +
                           "> failed to stop the application. Will now use SIGKILL to stop "
                           "the application."));
  // Polled because a killed process may stay in the table for a moment after STOP has returned.
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(has_service_tag()) << pmf_list();
}

TEST_F(MaScenario, StopSucceedsThroughSigkillWhenTheScriptFails) {
  standard_setup();
  ASSERT_EQ(run("START").code, 0);
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  // Set after START, so that only the stop script is made to fail.
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma-initd:stop", "exit", "1", 0}), 0);

  RunResult r = run("STOP");
  // The failed script does not fail the method: what counts is that the process monitor then
  // stopped the agent, which is the 0 in the log.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged_in_order({
      {"ERROR", "The stop command <" + stop_command() +
                    "> failed to stop the application. Will now use SIGKILL to stop the "
                    "application."},
      {"DEBUG(9)", "after kcds_pmf_stop, rc = <0>"},
      {"INFO", "Successfully stopped the application"},
  }));
  EXPECT_EQ(status(), std::make_pair(1, std::string("Successfully stopped the nimbo ma.")));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// Stop_timeout 15: the script may run 12 seconds, so the method ends before the framework's
// own time-out would end it. While it sleeps (a knob of the installation), its ids are read:
// the stop script runs as the agent user as well.
TEST_F(MaScenario, StopScriptRunsAsTheAgentUserWithinItsLimit) {
  standard_setup({"-p", "Stop_timeout=15"});
  ASSERT_EQ(run("START").code, 0);
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  // 60 seconds is past both the script's 12 seconds and the method's 15, so the script cannot
  // finish by itself and must be cut off.
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma-initd:stop", "sleep", "60", 0}), 0);
  // run_catching_script does not set a mark. Without this one, lines of the START above would be
  // searched too.
  mark();
  std::vector<std::vector<uid_t>> script_ids;
  EXPECT_EQ(run_catching_script("STOP", kResource, agent_->script + " stop", &script_ids), 0);
  ASSERT_FALSE(script_ids.empty());
  const uid_t u = nobody().uid;
  for (const auto &ids : script_ids) {
    if (!ids.empty()) {
      EXPECT_EQ(ids, (std::vector<uid_t>{u, u, u, u}));
    }
  }
  EXPECT_TRUE(logged_in_order({
      {"ERROR", "The stop command <" + stop_command() +
                    "> failed to stop the application. Will now use SIGKILL to stop the "
                    "application."},
      {"INFO", "Successfully stopped the application"},
  }));
  EXPECT_EQ(status(), std::make_pair(1, std::string("Successfully stopped the nimbo ma.")));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // The script that overran has to be gone as well, and not only the agent it was meant to stop.
  EXPECT_TRUE(processes_with(agent_->script + " stop").empty());
}

TEST_F(MaScenario, StopWithoutMonitoringStopSkipsTheScript) {
  standard_setup();
  ASSERT_EQ(run("START").code, 0);
  pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  // The fault hits the first step of the stop, which takes the agent out of the process monitor's
  // care. STOP must then kill at once and leave the script aside.
  cluster_.must({"fault", "kcds_pmf_stop_monitoring", "11", "--count", "1"});

  RunResult r = run("STOP");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(logged_in_order({
      {"ERROR", "Failed to take the resource out of PMF control. Sending SIGKILL now."},
      {"DEBUG(9)", "after kcds_pmf_stop, rc = <0>"},
      {"INFO", "Successfully stopped the application"},
  }));
  // This line is logged when the script is about to run, so its absence shows that the script was
  // skipped.
  EXPECT_FALSE(logged_text(stop_command() + " command will be used to stop ma"));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_EQ(status(), std::make_pair(1, std::string("Successfully stopped the nimbo ma.")));
}

TEST_F(MaScenario, StopOfAnInvalidResourceStillEndsTheAgent) {
  standard_setup();
  // A configuration that no longer validates (a script that is not the agent user's to run),
  // then one whose properties cannot be read: either way STOP ends the agent through the
  // process monitor and says so, without the stop script.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Undoes the 0700 of the round before; without it the START of the second round would fail its
    // validation.
    ASSERT_EQ(chmod(agent_->script.c_str(), 0755), 0);
    ASSERT_EQ(run("START").code, 0);
    pid_t pid = agent_pid();
    ASSERT_GT(pid, 0);
    if (round == 0) {
      ASSERT_EQ(chmod(agent_->script.c_str(), 0700), 0);
    } else {
      // The fault is set after START, so that the single failing read is the one STOP makes.
      cluster_.must({"fault", "kcds_get_ext_property", "8", "--count", "1"});
    }
    RunResult r = run("STOP");
    EXPECT_EQ(r.code, 0);
    // The message tells the two rounds apart: the first stops at the validation, the second
    // already at reading the properties.
    EXPECT_TRUE(logged_line("ERROR", round == 0 ? "Failed to validate configuration."
                                                : "Failed to retrieve extension properties."));
    EXPECT_TRUE(logged_line("NOTICE",
                            "The configuration could not be validated; stopping NIMBO MA through "
                            "the process monitor with SIGKILL."));
    EXPECT_EQ(status(), std::make_pair(1, std::string("Successfully stopped the nimbo ma.")));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_FALSE(has_service_tag());
    EXPECT_FALSE(agent_answers());
  }
}

// An agent that never answers: START gives up before its time-out, stops the agent it started
// and fails; the next START is not taken for an agent started outside the cluster.
TEST_F(MaScenario, FailedStartStopsTheAgentItStarted) {
  standard_setup({"-p", "Start_timeout=10"});
  // A mute agent runs but gives no answer, so the process monitor sees a live service while the
  // probes do not succeed.
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma", "mute", "", 0}), 0);
  RunResult r = run("START");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(logged_in_order({
      {"ERROR", "NIMBO MA did not come up within the start timeout of 10 seconds."},
      {"ERROR", "Failed to start service."},
      {"NOTICE", "Stopping NIMBO MA, which this start left running."},
  }));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to start nimbo ma")));
  // Neither the tag nor the process may be left. An agent that stayed would make the next START
  // believe in one running outside the framework.
  EXPECT_FALSE(has_service_tag());
  pid_t pid = agent_pid();  // the pid file stays behind a killed agent
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));

  // With the knobs cleared the agent answers again, so the second START fails only if something
  // was left over from the first.
  ASSERT_EQ(testbed::clear_knobs(layout_.root), 0);
  r = run("START");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(logged_text(
      "NIMBO MA is already running on this node outside of Kavrel Cluster. The start of NIMBO "
      "MA from Kavrel Cluster will be aborted."));
  EXPECT_EQ(status(), std::make_pair(0, std::string("Successfully started nimbo ma")));
  EXPECT_TRUE(agent_answers());
  EXPECT_EQ(run("STOP").code, 0);
}

TEST_F(MaScenario, StopReportsAFailedSigkillStop) {
  standard_setup();
  ASSERT_EQ(run("START").code, 0);
  // The agent runs normally, and the call that should kill it is made to fail. As there is nothing
  // further to try, its 31 becomes the exit code of STOP and the resource shows as faulted.
  cluster_.must({"fault", "kcds_pmf_stop", "31", "--count", "1"});
  RunResult r = run("STOP");
  EXPECT_EQ(r.code, 31);
  EXPECT_TRUE(logged_in_order({
      {"ERROR",
       "Failed to stop the application with SIGKILL. Returning with failure from stop method."},
      {"DEBUG(9)", "after kcds_pmf_stop, rc = <31>"},
  }));
  EXPECT_FALSE(logged_text("Successfully stopped the application"));
  EXPECT_EQ(status(), std::make_pair(2, std::string("Failed to stop the nimbo ma.")));
}

// ---- the probe -----------------------------------------------------------------------------

// svc_probe in this process, on a handle of the resource as the probe program has it.
class MaProbe : public MaScenario {
 protected:
  void open_handle() {
    // Belongs to the environment of the whole test process, so TearDown removes it again before
    // another test runs.
    setenv("KC_NODE", "node1", 1);
    std::vector<std::string> args = {"nimbo_ma_probe", "-R", kResource, "-T", type_, "-G", kGroup};
    // kcds_initialize takes an argument array as main does, closed by a null pointer. The pointers
    // lead into args, which therefore has to live until the call returns.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(kcds_initialize(&handle_, static_cast<int>(args.size()), argv.data()), 0);
    ASSERT_EQ(nimbo_ma_get_extensions(handle_, &ext_, 0), 0);
    // Must follow the property read and precede the first probe: ma_port is defined only after
    // svc_validate, and the probe command contains it.
    ASSERT_EQ(svc_validate(handle_, &ext_, 0), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) kcds_close(&handle_);
    // A method program leaves these copies to its exit, but many tests share one process, so they
    // are freed here. ext_ starts zeroed and free accepts null, so this also holds when
    // open_handle was not reached.
    for (char *s : {ext_.nimbo_root, ext_.ma_initd_start, ext_.ma_initd_stop, ext_.ma_user,
                    ext_.ma_cfg, ext_.nimbom_passwordfile}) {
      free(s);
    }
    unsetenv("KC_NODE");
  }
  int probe(int timeout = 10) {
    // svc_probe is called directly here, so the mark that run would set has to be set by hand.
    mark();
    return svc_probe(handle_, &ext_, timeout);
  }

  std::string type_ = kType;
  kcds_hdl_t handle_ = nullptr;
  ma_extensions_t ext_{};
};

TEST_F(MaProbe, ResultsByWhatTheStatusProgramAndTheRunGive) {
  standard_setup();
  start_agent_by_hand();
  open_handle();
  const std::string cmd = probe_command();

  EXPECT_EQ(probe(), MA_PROBE_OK);
  EXPECT_TRUE(logged_in_order({{"DEBUG(9)", "in svc_probe()... "},
                               {"DEBUG(9)", "svc_probe() calling " + cmd + " with timeout 10"},
                               {"DEBUG(9)", "ma status returned 0"}}));
  EXPECT_FALSE(logged_text("Probe for ma returned 0"));

  // Each injected result stands for a check that gave no answer about the agent. They must be
  // weighed as degraded (50) and not as failed (100), which is kept for a status program that ran
  // and found the agent not answering.
  static const struct {
    const char *result;
    int want;
    const char *want_line;  // %s: the command
  } faults[] = {
      {"18", MA_PROBE_DEGRADED,
       "INTERNAL ERROR: error occurred while launching the probe command <%s>"},
      {"31", MA_PROBE_DEGRADED, "The probe command <%s> timed out"},
      // Nothing is known of the agent: weighed as a check that could not be made.
      {"6", MA_PROBE_DEGRADED, "Unhandled error from probe command %s: 6"},
  };
  for (const auto &f : faults) {
    SCOPED_TRACE(f.result);
    cluster_.must({"fault", "kcds_timerun", f.result, "--count", "1"});
    EXPECT_EQ(probe(), f.want);
    std::string line = f.want_line;
    // Puts the command in place of the two characters of the marker, which gives the exact line to
    // look for.
    line.replace(line.find("%s"), 2, cmd);
    EXPECT_TRUE(logged_line("ERROR", line));
  }

  // An agent that takes longer than the time-out to answer.
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma", "mute", "", 0}), 0);
  // This time-out is a real one: the agent is mute and the limit is 1 second, so the same result
  // is reached without an injected fault.
  EXPECT_EQ(probe(1), MA_PROBE_DEGRADED);
  EXPECT_TRUE(logged_line("ERROR", "The probe command <" + cmd + "> timed out"));
  ASSERT_EQ(testbed::clear_knobs(layout_.root), 0);

  // An agent that is gone.
  testbed::kill_all(layout_.root);
  // With its processes killed the agent cannot answer. The status program runs to its end and
  // gives 1, so the result is failed and not degraded.
  EXPECT_EQ(probe(), MA_PROBE_FAILED);
  EXPECT_TRUE(logged_in_order(
      {{"DEBUG(9)", "ma status returned 1"}, {"DEBUG(9)", "Probe for ma returned 1"}}));
}

TEST_F(MaProbe, CommandWithoutPasswordFile) {
  lay_out(/*agent_password=*/false);
  register_type();
  create_group();
  create_resource({"-x", "NIMBOM_PASSWORDFILE="});
  start_agent_by_hand();
  open_handle();
  // The command ends with the port when no password file is set, and the agent, laid out without a
  // password, must accept that.
  EXPECT_EQ(probe(), MA_PROBE_OK);
  EXPECT_TRUE(
      logged_line("DEBUG(9)", "svc_probe() calling " + probe_command(false) + " with timeout 10"));
}

TEST_F(MaProbe, StatusProgramThatCannotBeExecuted) {
  lay_out();
  // A base directory with the type's programs but without ma_status.
  std::string base = dir_.sub("base");
  // The directory stays empty, so the path built for ma_status leads to nothing.
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  type_ = "KVRL.nimbo_ma_nostatus";
  register_type(bin("nimbo_ma.rt"), base, type_);
  create_group();
  create_resource({}, type_);
  open_handle();
  std::string cmd = base + "/ma_status " + layout_.root + " " + std::to_string(agent_->port) + " " +
                    layout_.password_file;
  // A program that cannot be executed is logged as an error and then judged by its exit status
  // like one that ran: 127 is not 0, so the result is failed.
  EXPECT_EQ(probe(), MA_PROBE_FAILED);
  EXPECT_TRUE(logged_in_order({{"ERROR", "The probe command <" + cmd + "> could not be executed."},
                               {"DEBUG(9)", "ma status returned 127"},
                               {"DEBUG(9)", "Probe for ma returned 127"}}));
}

// The probe program itself: each check's result and duration go to the framework.
TEST_F(MaScenario, ProbeProgramHandsResultAndMillisecondsToTheFramework) {
  // One second between checks lets several fit into the short run below.
  standard_setup({"-p", "Thorough_probe_interval=1"});
  // A fault monitor runs where its group is online: while Unmanaged it would only wait.
  cluster_.must({"state", "rg", kGroup, "node1", "Online"});
  start_agent_by_hand();
  // The agent takes 0.3 seconds to answer, so a check lasts at least 300 milliseconds.
  ASSERT_EQ(testbed::add_knob(layout_.root, {"ma", "sleep", "0.3", 0}), 0);
  // The monitor loops forever on a valid resource, so the run is limited to 4 seconds. The 31
  // expected below is the result of that time-out and no fault of the probe.
  RunResult r = cluster_.kcsim({"run", "PROBE", kResource, "--node", "node1", "--timeout", "4"});
  EXPECT_EQ(r.code, 31);
  auto rows = query("SELECT result, elapsed_ms FROM fm_probes WHERE resource = 'ma-rs'");
  ASSERT_FALSE(rows.empty());
  for (const auto &row : rows) {
    EXPECT_EQ(row[0], "0");
    long ms = std::stol(row[1]);
    // The limits catch a wrong unit. A check of 0.3 seconds is about 300 in milliseconds; in
    // seconds it would be 0, below the lower limit, and in microseconds about 300000, above the
    // upper one.
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 30000);
  }
  std::vector<Line> lines = all_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), Line{"DEBUG(9)", "Probe is sleeping for 1 seconds."}),
      lines.end());
}

TEST_F(MaScenario, ProbeProgramEndsOnAnInvalidResource) {
  standard_setup();
  ASSERT_EQ(chmod(agent_->cfg.c_str(), 0600), 0);
  RunResult r = cluster_.kcsim({"run", "PROBE", kResource, "--node", "node1", "--timeout", "20"});
  // The exit code 1 shows that the program ended by itself on the refused configuration; a loop
  // that had started would have run into the 20-second limit.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  std::vector<Line> lines = all_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), Line{"ERROR", "Failed to validate configuration."}),
      lines.end());
}

}  // namespace
