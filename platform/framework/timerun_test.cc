// kcds_timerun: results 0, 3, 18 and 31, the kill of the whole process group at the time-out, and
// the identity of the command.
#include "timerun.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "agentkit.h"
#include "pmf/pmf.h"
#include "pmf/pmf_testutil.h"

namespace kc {
namespace {

using test::read_text;
using test::write_text;

// Runs real shell commands through kcds_timerun and checks both the returned result and the exit
// status it stores. Each test works in a scratch directory that SetUp creates and TearDown
// removes; commands leave pids or user ids there for the test to read back. Commands that would
// outlast the test get a limit of one second, so a time-out is reached quickly.
class TimerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No cluster: a timed run needs none.
    dir_ = test::scratch_dir("kctimerun_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { test::run({"/bin/rm", "-rf", dir_}); }
  std::string dir_;
};

TEST_F(TimerunTest, ResultsAndExitStatus) {
  // Mode 0644 has no execute bit, so the shell finds the file but cannot run it and exits 126; a
  // missing path gives 127. Both must come back as result 3.
  write_text(dir_ + "/not_executable", "echo hi\n", 0644);
  const struct {
    std::string command;
    int timeout;
    int want_rc;
    int want_status;  // -1: not looked at
  } cases[] = {
      {"exit 0", 10, 0, 0},
      {"exit 5", 10, 0, 5},
      {"kill -TERM $$", 10, 0, 128 + SIGTERM},
      {dir_ + "/not_executable 2>/dev/null", 10, 3, 126},
      {"/nonexistent/program_of_nobody 2>/dev/null", 10, 3, 127},
      {"exec sleep 30", 1, 31, -1},
      {"exit 7", -1, 0, 7},
  };
  for (const auto &c : cases) {
    // No row expects -99, so a status that was not stored fails the comparison.
    int status = -99;
    EXPECT_EQ(kcds_timerun(nullptr, c.command.c_str(), c.timeout, SIGKILL, &status), c.want_rc)
        << c.command;
    if (c.want_status != -1) {
      EXPECT_EQ(status, c.want_status) << c.command;
    }
  }
}

TEST_F(TimerunTest, LaunchErrors) {
  int status = 0;
  EXPECT_EQ(kcds_timerun(nullptr, "true", 10, 0, &status), 18);
  EXPECT_EQ(kcds_timerun(nullptr, "true", 10, 4096, &status), 18);
  EXPECT_EQ(kcds_timerun(nullptr, nullptr, 10, SIGKILL, &status), 18);
  EXPECT_EQ(kcds_timerun(nullptr, "true", 10, SIGKILL, nullptr), 18);
}

TEST_F(TimerunTest, TimeOutKillsTheWholeProcessGroup) {
  const std::string pids = dir_ + "/pids";
  // The final wait keeps the shell itself alive past the limit while both sleeps run in the
  // background.
  const std::string cmd =
      "sleep 300 & echo $! >> " + pids + "; sleep 301 & echo $! >> " + pids + "; wait";
  int status = -1;
  EXPECT_EQ(kcds_timerun(nullptr, cmd.c_str(), 1, SIGKILL, &status), 31);
  std::istringstream in(read_text(pids));
  long p;
  int n = 0;
  while (in >> p) {
    n++;
    // Killed children are reparented and reaped elsewhere; a zombie counts as gone.
    EXPECT_TRUE(test::eventually([&] { return !proc_alive(static_cast<pid_t>(p), 0); })) << p;
  }
  // An empty pid file would pass the loop without a single check.
  EXPECT_EQ(n, 2);
}

TEST_F(TimerunTest, SignalThatIsIgnoredStillEndsTheRun) {
  int status = -1;
  // The sleeps inherit the ignored TERM, so it takes the later SIGKILL to end the group.
  EXPECT_EQ(kcds_timerun(nullptr, "trap '' TERM; while :; do sleep 1; done", 1, SIGTERM, &status),
            31);
}

TEST_F(TimerunTest, RunsAsTheCallersEffectiveUser) {
  ASSERT_EQ(geteuid(), 0u) << "the identity test needs root";
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string out = dir_ + "/id";
  const std::string cmd =
      std::string("{ id -u; id -ru; ") + test::kSortedGroupsCommand + "; echo; } > " + out;
  // The group changes first: without effective uid 0 the process could no longer set it.
  ASSERT_EQ(setegid(pw->pw_gid), 0);
  ASSERT_EQ(seteuid(pw->pw_uid), 0);
  int status = -1;
  int rc = kcds_timerun(nullptr, cmd.c_str(), 10, SIGKILL, &status);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
  // Checked only after root is restored, so that a failure does not leave TearDown running as
  // nobody.
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(status, 0);
  const std::string u = std::to_string(pw->pw_uid);
  EXPECT_EQ(read_text(out), u + "\n" + u + "\n" + test::sorted_groups("nobody", pw->pw_gid) + "\n");
}

}  // namespace
}  // namespace kc
