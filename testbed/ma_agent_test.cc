// The simulated management agent, its start/stop script and ma_status, run for real.
#include "ma_agent.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tb_util.h"
#include "testbed.h"

namespace {

// Tests the configuration reader in process, and the agent, its start/stop script and the status
// program as separate processes on a throwaway installation. An AgentTest case first calls make(),
// which lays out one node pair with an agent on a free port, then starts the agent through its
// script and polls until it answers. From there the cases look at exit codes, messages, the pid
// file, the log and /proc. Knobs set on the layout's root simulate faults while the agent runs.
TEST(AgentConfigTest, ReadsPortPasswordFileAndNode) {
  testbed::ScopedDir dir;
  // The second case shows that a commented key is ignored and that blanks around "=" are accepted;
  // the third falls back to port 1862. The last must be rejected, so its port and password columns
  // are never compared.
  static const struct {
    const char* text;
    bool ok;
    int port;
    const char* password_file;
  } cases[] = {
      {"ma.node=node1\nma.server.jmxmp.port=20001\nma.admin.passwordfile=/p\n", true, 20001, "/p"},
      {"# ma.server.jmxmp.port=1\nma.server.jmxmp.port = 20002\n", true, 20002, ""},
      {"ma.node=node1\n", true, 1862, ""},
      {"ma.server.jmxmp.port=http\n", false, 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tb::write_file_atomic(dir.sub("mgt.cfg"), c.text, 0644));
    tb::AgentConfig cfg;
    std::string err;
    ASSERT_EQ(tb::read_agent_config(dir.sub("mgt.cfg"), &cfg, &err), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(cfg.port, c.port) << c.text;
    EXPECT_EQ(cfg.password_file, c.password_file) << c.text;
  }
}

class AgentTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros leave the enclosing function with a plain return. The
  // port is picked before create(), since the plan carries it into the layout.
  void make(bool with_password, const std::string& user = "") {
    testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
    port_ = testbed::free_port();
    ASSERT_GT(port_, 0);
    plan.agents = {{"node1", port_, true}};
    plan.agent_password = with_password;
    plan.agent_user = user;
    std::string err;
    ASSERT_EQ(testbed::create(dir_.sub("root"), plan, &l_, &err), 0) << err;
    agent_ = l_.agent("node1");
    ASSERT_NE(agent_, nullptr);
  }
  int script(const std::string& verb, std::string* out = nullptr) {
    return testbed::run({agent_->script, verb}, out, nullptr);
  }
  int ma_status(std::vector<std::string> extra, std::string* err = nullptr) {
    std::vector<std::string> argv = {testbed::program("ma_status"), l_.root, std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testbed::run(argv, nullptr, err);
  }
  // The agent answers a moment after its script returns.
  bool wait_answering() {
    // Sleeps up to 300 times 20 ms, 6 seconds in all, on top of the time the status runs take
    // themselves.
    for (int i = 0; i < 300; ++i) {
      if (ma_status({l_.password_file}) == 0) return true;
      tb::sleep_ms(20);
    }
    return false;
  }
  // Answers -1 when the pid file is missing or holds no number from 1 to 2^30.
  long agent_pid() {
    std::string text;
    long pid;
    if (!tb::read_file(agent_->pid_file, &text) ||
        !tb::parse_int(tb::trim(text), 1, 1L << 30, &pid))
      return -1;
    return pid;
  }

  testbed::ScopedDir dir_;
  testbed::Layout l_;
  // Null until make() has run; script() and agent_pid() use it unchecked.
  const testbed::AgentPaths* agent_ = nullptr;
  int port_ = 0;
};

TEST_F(AgentTest, AnswersOnlyWithTheAdministratorPassword) {
  make(true);
  std::string out;
  ASSERT_EQ(script("start", &out), 0);
  // The pid differs from run to run, so only the beginning of the line is compared.
  EXPECT_EQ(out.rfind("ma started (pid ", 0), 0u) << out;
  ASSERT_TRUE(wait_answering());
  std::string err;
  EXPECT_EQ(ma_status({}, &err), 1);
  EXPECT_EQ(err, "Error: ma at port " + std::to_string(port_) + " answered: DENIED.\n");
  std::string wrong = dir_.sub("wrong.pw");
  ASSERT_TRUE(tb::write_file_atomic(wrong, "nope\n", 0600));
  EXPECT_EQ(ma_status({wrong}), 1);
  EXPECT_EQ(ma_status({dir_.sub("missing.pw")}), 1);
  // The argument line is what the data service looks for in the process table.
  std::vector<std::string> argv;
  ASSERT_TRUE(tb::proc_cmdline(static_cast<pid_t>(agent_pid()), &argv));
  EXPECT_EQ(argv, (std::vector<std::string>{l_.root + "/bin/ma", agent_->cfg}));
  // A second start succeeds without starting anything: the message must name the pid still in the
  // pid file.
  ASSERT_EQ(script("start", &out), 0);
  EXPECT_EQ(out, "ma is already running (pid " + std::to_string(agent_pid()) + ").\n");
  ASSERT_EQ(script("stop", &out), 0);
  EXPECT_EQ(out, "ma stopped.\n");
  // After the stop the port must refuse connections, which shows that the listening socket is gone
  // and not just the pid file.
  EXPECT_EQ(ma_status({l_.password_file}, &err), 1);
  EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
  std::string log, password;
  ASSERT_TRUE(tb::read_file(agent_->log, &log));
  ASSERT_TRUE(tb::read_file(l_.password_file, &password));
  // The password is trimmed before the search: with the file's newline still attached, a password
  // in the middle of a log line would go unnoticed.
  EXPECT_EQ(log.find(tb::trim(password)), std::string::npos);
  EXPECT_NE(log.find("status request denied: wrong administrator password"), std::string::npos);
  ASSERT_EQ(script("stop", &out), 0);
  EXPECT_EQ(out, "ma is not running.\n");
}

TEST_F(AgentTest, WithoutPasswordFileAnyRequestIsAnswered) {
  make(false);
  ASSERT_EQ(script("start"), 0);
  ASSERT_TRUE(wait_answering());
  EXPECT_EQ(ma_status({}), 0);
}

TEST_F(AgentTest, MuteKnobStopsAnswersButNotTheAgent) {
  make(true);
  ASSERT_EQ(script("start"), 0);
  ASSERT_TRUE(wait_answering());
  // This target names one agent by its port, where the plain "ma" used in other cases carries
  // none. The knob works on the running agent, and clearing it brings the answers back without a
  // restart.
  ASSERT_EQ(testbed::add_knob(l_.root, {"ma:" + std::to_string(port_), "mute", "", 0}), 0);
  std::string err;
  EXPECT_EQ(ma_status({l_.password_file}, &err), 1);
  EXPECT_NE(err.find("no answer in time"), std::string::npos) << err;
  std::vector<std::string> argv;
  EXPECT_TRUE(tb::proc_cmdline(static_cast<pid_t>(agent_pid()), &argv));
  ASSERT_EQ(testbed::clear_knobs(l_.root), 0);
  EXPECT_EQ(ma_status({l_.password_file}), 0);
}

// Four seconds exceed the status program's limit of about 2 seconds, while 0.2 seconds stay within
// it.
TEST_F(AgentTest, SlowAnswersMissTheStatusDeadline) {
  make(true);
  ASSERT_EQ(script("start"), 0);
  ASSERT_TRUE(wait_answering());
  ASSERT_EQ(testbed::add_knob(l_.root, {"ma", "sleep", "4", 0}), 0);
  std::string err;
  EXPECT_EQ(ma_status({l_.password_file}, &err), 1);
  EXPECT_NE(err.find("no answer in time"), std::string::npos) << err;
  ASSERT_EQ(testbed::clear_knobs(l_.root), 0);
  ASSERT_EQ(testbed::add_knob(l_.root, {"ma", "sleep", "0.2", 0}), 0);
  EXPECT_EQ(ma_status({l_.password_file}), 0);
}

TEST_F(AgentTest, ScriptKnobs) {
  make(true);
  // Both knobs are refused with 2 for their nonzero last field; the same stop knob with 0 there is
  // accepted further down.
  EXPECT_EQ(testbed::add_knob(l_.root, {"ma-initd:stop", "exit", "1", 2}), 2);
  EXPECT_EQ(testbed::add_knob(l_.root, {"ma", "mute", "", 1}), 2);
  ASSERT_EQ(testbed::add_knob(l_.root, {"ma-initd:start", "exit", "3", 0}), 0);
  std::string err;
  EXPECT_EQ(testbed::run({agent_->script, "start"}, nullptr, &err), 3);
  EXPECT_EQ(err, "Error: ma-initd start failed (simulated fault).\n");
  EXPECT_FALSE(tb::exists(agent_->pid_file));
  ASSERT_EQ(testbed::clear_knobs(l_.root), 0);
  ASSERT_EQ(testbed::add_knob(l_.root, {"ma-initd:stop", "exit", "1", 0}), 0);
  ASSERT_EQ(script("start"), 0);
  ASSERT_TRUE(wait_answering());
  // The simulated failure must leave the agent serving, so a failed stop is not a stop in
  // disguise.
  EXPECT_EQ(script("stop"), 1);
  EXPECT_EQ(ma_status({l_.password_file}), 0);
  EXPECT_EQ(script("restart"), 2);
}

TEST_F(AgentTest, RunsAsTheCallingUser) {
  make(true, "nobody");
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  // The ids are copied out at once because getpwnam() returns storage that a later lookup may
  // overwrite.
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  // The framework runs the script with the agent user's ids.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit codes 120 and 121 tell a failed id change from a failed exec, and _exit() keeps
    // the child from running the test program's exit handlers.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
    execl(agent_->script.c_str(), agent_->script.c_str(), "start", static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(wait_answering());
  std::string proc;
  ASSERT_TRUE(tb::read_file("/proc/" + std::to_string(agent_pid()) + "/status", &proc));
  std::string u = std::to_string(uid);
  // The four numbers are the real, effective, saved and file system user ids; all must match, so
  // no privilege is left to return to.
  EXPECT_NE(proc.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos);
}

TEST(MaStatusTest, ArgumentErrors) {
  testbed::ScopedDir dir;
  static const struct {
    std::vector<std::string> args;
    int rc;
  } cases[] = {
      {{}, 2},
      {{"relative", "1862"}, 2},
      {{"/nonexistent-root", "1862"}, 2},
      {{"/tmp", "port"}, 2},
      {{"/tmp", "70000"}, 2},
      {{"/tmp", "1862", "a", "b"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testbed::program("ma_status")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(testbed::run(argv, nullptr, &err), c.rc) << tb::join(c.args, " ");
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  }
  // With sound arguments and nobody listening the code is 1, which keeps an unreachable agent
  // apart from wrong usage, 2.
  int port = testbed::free_port();
  EXPECT_EQ(testbed::run({testbed::program("ma_status"), dir.path(), std::to_string(port)}, nullptr,
                         nullptr),
            1);
}

}  // namespace
