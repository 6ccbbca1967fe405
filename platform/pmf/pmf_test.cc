// Process monitor against a scratch cluster: restarts and the give-up, stops of whole trees, stop
// of monitoring, fault monitor restart, identity, kcds_svc_wait, kcsim pmf list and kcsim down.
#include "pmf.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "kcha.h"
#include "pmf_fd.h"
#include "pmf_identity.h"
#include "pmf_proc.h"
#include "pmf_supervisor.h"
#include "pmf_testutil.h"

namespace kc {
namespace {

using test::eventually;
using test::read_text;
using test::write_text;

// Pids written one per line by a command.
std::vector<pid_t> read_pids(const std::string &path) {
  // Reading stops at the first token that is not a number, and empty text gives an empty vector.
  // Callers therefore wait with count_lines until the expected number of lines is there before
  // they index into the result.
  std::vector<pid_t> out;
  std::istringstream in(read_text(path));
  long p;
  while (in >> p) out.push_back(static_cast<pid_t>(p));
  return out;
}

// Counts newlines rather than pids, so a last line still without its newline does not count. A
// test that waits for n lines can then read n complete pids.
int count_lines(const std::string &path) {
  std::string t = read_text(path);
  return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
}

// The tests know these pids only from files or lists, without a start time, and pass 0 in its
// place. An empty list also answers true, so the result means something only for a list known to
// be filled.
bool none_alive(const std::vector<pid_t> &pids) {
  for (pid_t p : pids) {
    if (proc_alive(p, 0)) return false;
  }
  return true;
}

// Adds nothing to the base: handle_, dir(), tag(), members(), logged() and marked_processes() come
// from there. The log texts expected below show the retry rule these tests run under: 2 restarts
// within 10 seconds.
class PmfTest : public test::ScratchCluster {};

// RestartWindow takes the time as an argument, so the cases need no clock and no sleeping.
TEST(RestartWindowTest, AllowsRetryCountRestartsPerInterval) {
  static const struct {
    int count, interval_s;
    // With count 2 and 10 seconds, the ends at 0 and 100 are each recorded as a restart, and the
    // one at 200 finds two entries and is refused. With count 1, the end at 10001 first drops the
    // entry 0, as 0 <= 10001 - 10000, and is allowed; the end at 5000 still finds it and is
    // refused.
    std::vector<int64_t> ends_ms;  // times the command ended
    std::string want;              // per end: r restarted, g given up
  } cases[] = {
      {2, 10, {0, 100, 200}, "rrg"},     {0, 10, {0}, "g"},
      {1, 10, {0, 10001, 20002}, "rrr"},  // each restart leaves the window before the next end
      {1, 10, {0, 5000}, "rg"},          {-1, 10, {0, 1, 2, 3, 4}, "rrrrr"},
  };
  for (const auto &c : cases) {
    // allow() records the restarts it grants, so each case needs a window of its own and its ends
    // must be passed in rising order.
    RestartWindow w(c.count, c.interval_s);
    std::string got;
    for (int64_t t : c.ends_ms) got += w.allow(t) ? 'r' : 'g';
    EXPECT_EQ(got, c.want) << "count " << c.count << " interval " << c.interval_s;
  }
}

TEST(PmfResolveTest, BareNamesResolveInTheBaseDirectory) {
  // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/kcpmf_resolve.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  // The two files differ in their mode: probe is executable and resolves to its full path, while
  // plain is not and stays as it was given, just like a name that does not exist.
  write_text(base + "/probe", "#!/bin/sh\n", 0755);
  write_text(base + "/plain", "not a program\n", 0644);
  // A bare name found in the base directory becomes its path, and for a fault monitor also gets
  // -R, -T and -G. Values that need it are quoted for the shell: it's becomes 'it'\''s', which
  // closes the quote, adds an escaped quote and opens it again. A command with a space, a
  // semicolon or a leading slash passes through unchanged.
  static const struct {
    const char *command;
    int type;
    const char *resource;
    std::string want;  // "@" stands for the base directory
  } cases[] = {
      {"probe", KCDS_PMF_TYPE_FM, "R", "@/probe -R R -T T -G G"},
      {"probe", KCDS_PMF_TYPE_SVC, "R", "@/probe"},
      {"probe", KCDS_PMF_TYPE_FM, "my rs", "@/probe -R 'my rs' -T T -G G"},
      {"probe", KCDS_PMF_TYPE_FM, "it's", "@/probe -R 'it'\\''s' -T T -G G"},
      {"plain", KCDS_PMF_TYPE_FM, "R", "plain"},
      {"missing", KCDS_PMF_TYPE_FM, "R", "missing"},
      {"probe -x", KCDS_PMF_TYPE_FM, "R", "probe -x"},
      {"/bin/sleep", KCDS_PMF_TYPE_FM, "R", "/bin/sleep"},
      {"probe;id", KCDS_PMF_TYPE_FM, "R", "probe;id"},
  };
  for (const auto &c : cases) {
    std::string want = c.want;
    // The directory name is known only at run time, so the table holds a placeholder that is
    // replaced here.
    if (want[0] == '@') want = base + want.substr(1);
    EXPECT_EQ(pmf_resolve_command(c.command, base, c.type, c.resource, "T", "G"), want)
        << c.command << " " << c.resource;
  }
  test::run({"/bin/rm", "-rf", base});
}

TEST_F(PmfTest, RestartsUpToRetryCountThenGivesUp) {
  const std::string runs = dir() + "/runs";
  // Each run leaves one line and ends at once with 3, so the number of lines is the number of runs
  // and the ends fall close together, inside one retry interval.
  const std::string cmd = "echo run >> " + runs + "; exit 3";
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, cmd.c_str(), -1), 0);
  PmfTag t;
  // On giving up, the supervisor logs first and writes the state afterwards. Once this state is
  // visible in the store, the log lines checked below have been issued.
  ASSERT_TRUE(eventually([&] { return tag(KCDS_PMF_TYPE_SVC, &t) && t.state == kPmfGivenUp; }));
  // One first start plus two restarts make three runs. At the third end the window already holds
  // two entries, so allow() refuses, and in_window() supplies the 2 in the last log message.
  EXPECT_EQ(count_lines(runs), 3);
  EXPECT_EQ(t.restarts, 2);
  EXPECT_EQ(t.last_exit, 3);
  EXPECT_TRUE(
      logged("Tag <R/node1/svc/0> ended with exit code 3; restarted it (1 of 2 within 10 "
             "seconds)."));
  EXPECT_TRUE(
      logged("Tag <R/node1/svc/0> ended with exit code 3; restarted it (2 of 2 within 10 "
             "seconds)."));
  EXPECT_TRUE(
      logged("Tag <R/node1/svc/0> ended with exit code 3 after 2 restarts within 10 "
             "seconds; the process monitor gives up on it."));
  EXPECT_NE(kcds_svc_wait(handle_, 5), 0);
  // A tag that gave up can be started afresh.
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), 0);
  EXPECT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  EXPECT_EQ(t.state, kPmfRunning);
  EXPECT_EQ(t.restarts, 0);
}

// A stop that comes while the supervisor is being started, round after round a little later: the
// supervisor whose tag was stopped starts nothing (or ends what it started) and the start says
// so; nothing of the process monitor is left running.
TEST_F(PmfTest, StopWhileTheSupervisorStartsLeavesNothingRunning) {
  // Counts the rounds in which the stop won. Which rounds these are depends on timing, so the
  // number is recorded at the end and not checked.
  int refused = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Stays -1 unless the thread gets as far as pmf_stop_tag, so a store that cannot be opened or
    // a tag that never shows up also fails the check for 0 after the join.
    std::atomic<int> stop_rc{-1};
    std::thread stopper([&] {
      Store store;
      if (store.open() != 0) return;
      PmfTag t;
      // Polls for the tag's row, which can appear while kcds_pmf_start is still at work in the
      // main thread. 5000 tries with 200 microseconds between them give it at least a second.
      for (int i = 0; i < 5000; ++i) {
        if (pmf_load(store, "R", "node1", KCDS_PMF_TYPE_FM, 0, &t) == 0) {
          // Later in each round: before the supervisor runs, while it starts the command, after.
          std::this_thread::sleep_for(std::chrono::microseconds((round % 6) * 700));
          stop_rc = pmf_stop_tag(store, t, SIGKILL, 10);
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Both outcomes are valid: 0 when the command was reported running before the stop took
    // effect, or KC_EINTERNAL when the supervisor reported that its tag had been stopped.
    const int rc = kcds_pmf_start(handle_, KCDS_PMF_TYPE_FM, 0, "exec sleep 300", 0);
    stopper.join();
    EXPECT_EQ(stop_rc.load(), 0);
    if (rc != 0) {
      EXPECT_EQ(rc, KC_EINTERNAL);
      ++refused;
    }
    PmfTag t;
    EXPECT_FALSE(tag(KCDS_PMF_TYPE_FM, &t)) << "state " << t.state;
    std::vector<pid_t> left;
    // Processes may take a moment to disappear after the stop has returned, hence the polling. The
    // list is kept outside the lambda so that the failure message can name a survivor of the last
    // look.
    EXPECT_TRUE(eventually([&] {
      left = marked_processes();
      return left.empty();
    })) << "process " << (left.empty() ? 0 : left[0]) << " outlived the stop of its tag";
    // A survivor of this round would also show up in the next ones and blur which delay caused it.
    if (HasFailure()) break;
  }
  RecordProperty("refused_starts", refused);
  // The message exists only if at least one start was refused, so a run in which the stop always
  // came too late has nothing to look for.
  if (refused > 0) {
    std::string all;
    for (const std::string &m : log_messages()) all += m + "\n";
    EXPECT_NE(all.find("Cannot start <exec sleep 300> under the process monitor as tag "
                       "<R/node1/fm/0>: the tag was stopped while its command was being started."),
              std::string::npos)
        << all;
  }
}

TEST_F(PmfTest, KilledCommandIsRestartedAndSecondStartRefused) {
  // The shell replaces itself with sleep through exec, so the pid in the tag is the sleep itself
  // and the kill below hits the command directly.
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), 0);
  EXPECT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), KC_EINVAL);
  PmfTag first;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &first));
  // The pid goes straight into kill(), where 0 would mean the test's own process group and -1
  // every process it may signal.
  ASSERT_GT(first.pid, 0);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  PmfTag now;
  // The restart count and the new pid are written by one UPDATE in record_run, so a row with the
  // new count also holds the pid of the new instance.
  ASSERT_TRUE(eventually(
      [&] { return tag(KCDS_PMF_TYPE_SVC, &now) && now.restarts == 1 && now.pid != first.pid; }));
  EXPECT_EQ(now.state, kPmfRunning);
  // exit_code_of maps a death by signal to 128 plus its number, here 128 + 9 = 137. The unchanged
  // supervisor checked next shows that the restart came from the same process and not from a fresh
  // start.
  EXPECT_EQ(now.last_exit, 128 + SIGKILL);
  EXPECT_EQ(now.supervisor, first.supervisor);
  EXPECT_TRUE(proc_alive(now.pid, now.pid_start));
}

TEST_F(PmfTest, StopReachesTheWholeTree) {
  // A tree with a background child, a child without the tag's environment and a double-forked
  // process in a session of its own.
  const std::string pids = dir() + "/pids";
  // Four pids are written: the two background children, the process behind setsid, and the shell
  // itself. Within the single quotes $$ is expanded by the inner sh, and its exec keeps that pid.
  // The final wait keeps the outer shell alive so that the tree stays whole until the stop.
  const std::string cmd = "sleep 300 & echo $! >> " + pids +
                          "; env -i /bin/sleep 300 & echo $! >> " + pids +
                          "; (setsid sh -c 'echo $$ >> " + pids +
                          "; exec sleep 300' &); "
                          "echo $$ >> " +
                          pids + "; wait";
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, cmd.c_str(), -1), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(pids) == 4; }));
  std::vector<pid_t> started = read_pids(pids);
  // Compared before the stop, because the members can be asked for only while the tag exists. The
  // child started with env -i has no marker in its environment and must be found all the same.
  std::vector<pid_t> seen = members(KCDS_PMF_TYPE_SVC);
  for (pid_t p : started) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end()) << "pid " << p;
  }
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  ASSERT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_SVC, 0, SIGTERM, 10), 0);
  EXPECT_TRUE(none_alive(started));
  EXPECT_FALSE(proc_alive(t.supervisor, t.supervisor_start));
  EXPECT_FALSE(tag(KCDS_PMF_TYPE_SVC, &t));
  // Gone is gone: a second stop succeeds.
  EXPECT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_SVC, 0, SIGKILL, -1), 0);
}

TEST_F(PmfTest, StopTimesOutOnASignalThatIsIgnoredAndRestartsNothing) {
  const std::string pidfile = dir() + "/pid";
  // A signal ignored through an empty trap stays ignored across fork and exec, so the sleeps the
  // loop starts survive SIGTERM as well as the shell does.
  const std::string cmd = "trap '' TERM; echo $$ > " + pidfile + "; while :; do sleep 1; done";
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, cmd.c_str(), -1), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(pidfile) == 1; }));
  const pid_t shell = read_pids(pidfile)[0];
  EXPECT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_SVC, 0, SIGTERM, 1), KC_ETIMEDOUT);
  EXPECT_TRUE(
      logged("Processes of tag <R/node1/svc/0> are still running 1 seconds after signal "
             "15."));
  // The stop that timed out leaves the tag in the stopping state. When the command does end later,
  // on_end sees that state and returns without a restart, and record_end does not overwrite it.
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  EXPECT_EQ(t.state, kPmfStopping);
  EXPECT_TRUE(proc_alive(shell, 0));
  // The largest int as the time limit must work as a very long wait, without overflowing into one
  // that has already expired.
  ASSERT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_SVC, 0, SIGKILL, 2147483647), 0);
  EXPECT_FALSE(proc_alive(shell, 0));
  EXPECT_EQ(t.restarts, 0);
}

TEST_F(PmfTest, StopAtLevelZeroLeavesWhatTheProgramStartedBehind) {
  // Like a fault monitor that started a database server: the server is not the monitor.
  const std::string pids = dir() + "/pids";
  write_text(
      dir() + "/probe",
      "#!/bin/sh\nsleep 300 & echo $! >> " + pids + "\necho $$ >> " + pids + "\nexec sleep 300\n",
      0755);
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_FM, 0, "probe", 0), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(pids) == 2; }));
  // One shell writes both lines in turn, so their order is fixed: p[0] is the background sleep,
  // p[1] the probe itself, which keeps its pid through exec.
  const std::vector<pid_t> p = read_pids(pids);
  std::vector<pid_t> seen = members(KCDS_PMF_TYPE_FM);
  // Level 0 is what separates the two: the probe counts as a member of the tag, while the process
  // it started does not and so survives the stop.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), p[0]), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), p[1]), seen.end());
  ASSERT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_FM, 0, SIGKILL, 2147483647), 0);
  EXPECT_FALSE(proc_alive(p[1], 0));
  EXPECT_TRUE(proc_alive(p[0], 0));
  // With its tag gone, what was left behind still belongs to the cluster: down ends it.
  EXPECT_EQ(marked_processes(), std::vector<pid_t>{p[0]});
  ASSERT_EQ(test::kcsim({"down"}), 0);
  EXPECT_FALSE(proc_alive(p[0], 0));
  EXPECT_TRUE(marked_processes().empty());
}

TEST_F(PmfTest, StopAtLevelZeroEndsWhatLeftTheGroupWithinTheSession) {
  // Like a fault monitor whose command hangs in a process group of its own (and the command's
  // own child): both are ended with the monitor, though they left the tag's group and lie
  // beyond its level. A server in a session of its own is left alone.
  // The monitor's own pid goes to a file of its own: the four writers race.
  const std::string pids = dir() + "/pids", monitor_pid = dir() + "/monitor";
  // The script builds three cases. setpgrp gives the first sh a new group in the same session, and
  // its sleep inherits that group; setsid gives the second sh a session of its own; the script
  // itself stays where it was and becomes a sleep.
  write_text(dir() + "/probe",
             "#!/bin/sh\n"
             "perl -e 'setpgrp(0, 0); exec @ARGV' sh -c 'sleep 300 & echo $! >> " + pids +
                 "; echo $$ >> " + pids + "; wait' &\n"
                 "setsid sh -c 'echo $$ >> " + pids + "; exec sleep 300' &\n"
                 "echo $$ >> " + monitor_pid + "\nexec sleep 300\n",
             0755);
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_FM, 0, "probe", 0), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(pids) == 3 && count_lines(monitor_pid) == 1; }));
  const pid_t monitor = read_pids(monitor_pid)[0];
  std::vector<pid_t> own_group, own_session;
  // The three pids can arrive in any order, so they are told apart by their session: a session
  // leader has its own pid as session id. Only the process behind setsid meets this, and the other
  // two go to own_group.
  for (pid_t q : read_pids(pids)) {
    ProcEntry e;
    ASSERT_TRUE(read_proc(q, &e)) << q;
    (e.sid == q ? own_session : own_group).push_back(q);
  }
  ASSERT_EQ(own_group.size(), 2u);
  ASSERT_EQ(own_session.size(), 1u);
  ASSERT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_FM, 0, SIGKILL, 2147483647), 0);
  EXPECT_FALSE(proc_alive(monitor, 0));
  EXPECT_TRUE(none_alive(own_group));
  EXPECT_TRUE(proc_alive(own_session[0], 0));
  ASSERT_EQ(test::kcsim({"down"}), 0);
  EXPECT_FALSE(proc_alive(own_session[0], 0));
}

TEST_F(PmfTest, KilledWrapperShellIsRestartedWithoutAnOldCopyBeside) {
  // Run by its bare name with arguments, the fault monitor is not exec'd by the shell that is the
  // tag's started process; killing that shell must not leave the monitor running twice.
  const std::string pids = dir() + "/pids";
  // The pid is written before the exec, so a line in the file proves that a copy was started,
  // though it may not be running sleep yet.
  write_text(dir() + "/probe", "#!/bin/sh\necho $$ >> " + pids + "\nexec sleep 300\n", 0755);
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_FM, 0, "probe", 0), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(pids) == 1; }));
  PmfTag first;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_FM, &first));
  const pid_t old_copy = read_pids(pids)[0];
  // Checks the premise: the shell must have forked for the probe. Had it replaced itself, the kill
  // below would hit the monitor directly and there would be no leftover copy to test.
  ASSERT_NE(old_copy, first.pid);
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);

  PmfTag now;
  ASSERT_TRUE(eventually(
      [&] { return tag(KCDS_PMF_TYPE_FM, &now) && now.restarts == 1 && count_lines(pids) == 2; }));
  EXPECT_EQ(now.state, kPmfRunning);
  EXPECT_EQ(now.last_exit, 128 + SIGKILL);
  const std::vector<pid_t> copies = read_pids(pids);
  // The supervisor sees the dead shell through waitid with WNOWAIT, kills the shell's process
  // group while the zombie still holds the group's id, and only then reaps it and spawns again.
  // The old copy is therefore ended before the new one starts.
  EXPECT_FALSE(proc_alive(old_copy, 0));
  const std::string comm = "/proc/" + std::to_string(copies[1]) + "/comm";
  // The new copy has written its pid but may still be the script, and counting sleeps before its
  // exec would miss it.
  ASSERT_TRUE(eventually([&] { return read_text(comm) == "sleep\n"; }));
  int running = 0;
  // Filtering by name leaves out the wrapper shell and the supervisor, so what is counted is the
  // running copies of the monitor.
  for (pid_t p : marked_processes()) {
    running += read_text("/proc/" + std::to_string(p) + "/comm") == "sleep\n" ? 1 : 0;
  }
  EXPECT_EQ(running, 1);
  std::vector<pid_t> seen = members(KCDS_PMF_TYPE_FM);
  EXPECT_NE(std::find(seen.begin(), seen.end(), copies[1]), seen.end());

  ASSERT_EQ(test::kcsim({"down"}), 0);
  EXPECT_TRUE(marked_processes().empty());
  EXPECT_FALSE(proc_alive(copies[1], 0));
  EXPECT_FALSE(proc_alive(now.supervisor, now.supervisor_start));
}

TEST_F(PmfTest, KilledSupervisorLeavesNothingUnreachable) {
  const std::string pids = dir() + "/pids";
  // One process moves to a session of its own, the other stays as the started command. With the
  // supervisor killed nothing restarts or collects them, and the stop has to reach both without
  // its help.
  const std::string cmd = "(setsid sh -c 'echo $$ >> " + pids +
                          "; exec sleep 300' &); "
                          "echo $$ >> " +
                          pids + "; exec sleep 300";
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, cmd.c_str(), -1), 0);
  ASSERT_TRUE(eventually([&] { return count_lines(pids) == 2; }));
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  ASSERT_EQ(kill(t.supervisor, SIGKILL), 0);
  // Given with its start time, the pid stands for this one supervisor and not for a later process
  // that happens to get the same number.
  ASSERT_TRUE(eventually([&] { return !proc_alive(t.supervisor, t.supervisor_start); }));
  // The service outlives its supervisor and still counts as up.
  EXPECT_EQ(kcds_svc_wait(handle_, 0), 0);
  ASSERT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_SVC, 0, SIGKILL, -1), 0);
  EXPECT_TRUE(none_alive(read_pids(pids)));
}

TEST_F(PmfTest, StopMonitoringThenKillDoesNotBringItBack) {
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), 0);
  ASSERT_EQ(kcds_pmf_stop_monitoring(handle_, KCDS_PMF_TYPE_SVC, 0), 0);
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  EXPECT_EQ(t.state, kPmfUnmonitored);
  // Still running after monitoring ended.
  EXPECT_EQ(kcds_svc_wait(handle_, 0), 0);
  std::vector<pid_t> before = members(KCDS_PMF_TYPE_SVC);
  ASSERT_FALSE(before.empty());
  // Only the members are signalled, not the supervisor. It has to live on to notice the end, find
  // the tag unmonitored and write the exited state that the next line waits for.
  signal_all(before, SIGKILL);
  ASSERT_TRUE(eventually([&] { return tag(KCDS_PMF_TYPE_SVC, &t) && t.state == kPmfExited; }));
  EXPECT_TRUE(members(KCDS_PMF_TYPE_SVC).empty());
  EXPECT_EQ(t.restarts, 0);
  EXPECT_NE(kcds_svc_wait(handle_, 5), 0);
  EXPECT_TRUE(logged("Tag <R/node1/svc/0> ended with exit code 137; it is not monitored."));
  // No tag at all is no failure either.
  EXPECT_EQ(kcds_pmf_stop_monitoring(handle_, KCDS_PMF_TYPE_FM, 0), 0);
}

TEST_F(PmfTest, RestartFmStartsAFreshFaultMonitorWithItsArguments) {
  write_text(dir() + "/probe", "#!/bin/sh\necho \"$@\" >> " + dir() + "/args\nexec sleep 300\n",
             0755);
  // Without a tag there is no fault monitor to restart, which is an error here, whereas stopping a
  // tag that does not exist succeeds.
  EXPECT_EQ(kcds_pmf_restart_fm(handle_, 0), KC_ENOTAG);
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_FM, 0, "probe", 0), 0);
  PmfTag first;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_FM, &first));
  EXPECT_EQ(first.resolved, dir() + "/probe -R R -T T -G G");
  const std::string args = dir() + "/args";
  ASSERT_TRUE(eventually([&] { return count_lines(args) == 1; }));
  EXPECT_EQ(read_text(args), "-R R -T T -G G\n");

  ASSERT_EQ(kcds_pmf_restart_fm(handle_, 0), 0);
  PmfTag second;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_FM, &second));
  // Unlike a restart after a death, this replaces the supervisor along with the command. The tag
  // keeps the command as it was given, here the bare name, next to its resolved form.
  EXPECT_NE(second.pid, first.pid);
  EXPECT_NE(second.supervisor, first.supervisor);
  EXPECT_EQ(second.command, "probe");
  EXPECT_EQ(second.state, kPmfRunning);
  EXPECT_FALSE(proc_alive(first.pid, first.pid_start));
  EXPECT_FALSE(proc_alive(first.supervisor, first.supervisor_start));
  ASSERT_TRUE(eventually([&] { return count_lines(args) == 2; }));
  EXPECT_EQ(read_text(args), "-R R -T T -G G\n-R R -T T -G G\n");
}

TEST_F(PmfTest, CommandRunsAsTheCallersEffectiveUserWithItsGroups) {
  // Switching to another user and back needs root; the real uid stays 0 throughout, which is what
  // allows the return.
  ASSERT_EQ(geteuid(), 0u) << "the identity test needs root";
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const std::string want_groups = test::sorted_groups("nobody", pw->pw_gid);
  const std::string out = dir() + "/id";
  // The output goes to a temporary file that is then renamed, so the test never sees a
  // half-written one. The lines are effective uid, real uid, gid and the sorted groups, the last
  // ended by the extra echo: four in all.
  const std::string cmd = std::string("{ id -u; id -ru; id -g; ") + test::kSortedGroupsCommand +
                          "; echo; } > " + out + ".tmp; mv " + out + ".tmp " + out +
                          "; exec sleep 300";
  // The group has to change first, as the right to do so is lost once the effective user is no
  // longer root. On the way back the order is reversed for the same reason.
  ASSERT_EQ(setegid(pw->pw_gid), 0);
  ASSERT_EQ(seteuid(pw->pw_uid), 0);
  // The result is checked only after root is restored, because a failing assertion here would
  // return and leave the later tests running as nobody.
  int rc = kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, cmd.c_str(), 0);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(eventually([&] { return count_lines(out) == 4; }));
  const std::string u = std::to_string(pw->pw_uid), g = std::to_string(pw->pw_gid);
  EXPECT_EQ(read_text(out), u + "\n" + u + "\n" + g + "\n" + want_groups + "\n");
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  EXPECT_EQ(t.uid, pw->pw_uid);
  // Real, effective, saved and file-system ids of the running command, straight from the kernel.
  std::string status = read_text("/proc/" + std::to_string(t.pid) + "/status");
  EXPECT_NE(status.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos)
      << status;
  EXPECT_NE(status.find("\nGid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"), std::string::npos)
      << status;
  // The supervisor itself keeps the framework's identity.
  std::string sup = read_text("/proc/" + std::to_string(t.supervisor) + "/status");
  EXPECT_NE(sup.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << sup;
}

TEST_F(PmfTest, CommandKeepsNoDescriptorOfItsCallerAndTheClusterEnvironment) {
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), 0);
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  // kcds_pmf_start may return while the shell is still on its way to sleep, and its descriptors
  // matter only after that exec.
  ASSERT_TRUE(eventually(
      [&] { return read_text("/proc/" + std::to_string(t.pid) + "/comm") == "sleep\n"; }));
  // The name changes early in exec, before descriptors marked close-on-exec are closed, so only
  // a set that stays is a leak.
  const std::string fd_dir = "/proc/" + std::to_string(t.pid) + "/fd";
  std::string targets;
  EXPECT_TRUE(eventually([&] {
    // The set is new and the text is cleared on each look, so a failure shows the descriptors of
    // the last look and not a mix of several. A directory that cannot be opened counts as not yet
    // and is tried again.
    std::set<std::string> fds;
    targets.clear();
    Dir d(fd_dir.c_str());
    if (d.get() == nullptr) return false;
    while (struct dirent *e = readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      fds.insert(e->d_name);
      // readlink adds no terminating null, so the buffer starts zeroed and its last byte is never
      // offered for writing.
      char link[512] = {0};
      ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      targets += std::string(e->d_name) + "->" + (n > 0 ? link : "?") + " ";
    }
    return fds == std::set<std::string>{"0", "1", "2"};
  })) << targets;
  // The cluster's environment passes through to the command.
  std::string env = read_text("/proc/" + std::to_string(t.pid) + "/environ");
  // Entries in environ end with a null byte. Including it in the search matches the whole value,
  // so that node1 is not found in node10; it is appended as a char because a literal would be cut
  // off at it.
  EXPECT_NE(env.find(std::string("KC_NODE=node1") + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("KC_STATE_DIR=") + dir() + "/state" + '\0'), std::string::npos);
}

TEST_F(PmfTest, SvcWaitNoticesTheDeathOfTheService) {
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), 0);
  EXPECT_EQ(kcds_svc_wait(handle_, 1), 0);
  PmfTag t;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  // Retry_count 2: the first two deaths are restarted and the service stays up.
  for (int i = 0; i < 2; i++) {
    PmfTag now;
    ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &now));
    // The pid is read anew in each pass, since every restart gives the service another one.
    kill(now.pid, SIGKILL);
    ASSERT_TRUE(eventually([&] {
      PmfTag x;
      return tag(KCDS_PMF_TYPE_SVC, &x) && x.restarts == i + 1;
    }));
    EXPECT_EQ(kcds_svc_wait(handle_, 0), 0);
  }
  // The third death within the interval meets a full window, so the supervisor gives up. The wait
  // must then answer KC_ESTATE; its 60 seconds are only an upper limit.
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &t));
  kill(t.pid, SIGKILL);
  EXPECT_EQ(kcds_svc_wait(handle_, 60), KC_ESTATE);
}

TEST_F(PmfTest, SvcWaitWithoutServiceAnswersNoTag) {
  EXPECT_EQ(kcds_svc_wait(handle_, 0), KC_ENOTAG);
}

TEST_F(PmfTest, InjectedFaultAnswersWithoutStarting) {
  // The injected answer 3 must come back unchanged, and the missing tag shows that the call ended
  // before it created anything.
  ASSERT_EQ(test::kcsim({"fault", "kcds_pmf_start", "3"}), 0);
  EXPECT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "exec sleep 300", 0), 3);
  PmfTag t;
  EXPECT_FALSE(tag(KCDS_PMF_TYPE_SVC, &t));
}

TEST_F(PmfTest, InvalidRequestsAreRefused) {
  // One bad argument at a time: a type that is neither service nor fault monitor, an empty
  // command, a level below -1, which is the lowest one allowed, and signal 0 for a stop.
  EXPECT_EQ(kcds_pmf_start(handle_, 2, 0, "true", 0), KC_EINVAL);
  EXPECT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "", 0), KC_EINVAL);
  EXPECT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "true", -2), KC_EINVAL);
  EXPECT_EQ(kcds_pmf_stop(handle_, KCDS_PMF_TYPE_SVC, 0, 0, 1), KC_EINVAL);
}

TEST_F(PmfTest, KcsimListsTagsAndDownEndsThemAll) {
  // Two processes under one tag: the background sleep, and the shell that turns into the second
  // one. The list must show both pids in one field, joined by a single comma.
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_SVC, 0, "sleep 300 & exec sleep 300", -1), 0);
  ASSERT_EQ(kcds_pmf_start(handle_, KCDS_PMF_TYPE_FM, 0, "exec sleep 301", 0), 0);
  PmfTag svc, fm;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &svc));
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_FM, &fm));
  std::string out;
  ASSERT_EQ(test::kcsim({"pmf", "list"}, &out), 0);
  std::istringstream lines(out);
  std::string header, l1, l2;
  std::getline(lines, header);
  std::getline(lines, l1);
  std::getline(lines, l2);
  EXPECT_EQ(header.rfind("TAG", 0), 0u) << out;
  // Splitting at white space also breaks up the command, the last column, so it is put together
  // again from the fields 8 to 10 for the comparison.
  auto fields = [](const std::string &line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    std::string w;
    while (in >> w) f.push_back(w);
    return f;
  };
  std::vector<std::string> f1 = fields(l1), f2 = fields(l2);
  ASSERT_GE(f1.size(), 9u) << out;
  EXPECT_EQ(f1[0], "R/node1/svc/0");
  EXPECT_EQ(f1[1], "running");
  EXPECT_EQ(f1[2], "0");
  EXPECT_EQ(f1[3], "0");
  EXPECT_EQ(f1[6], std::to_string(svc.supervisor));
  EXPECT_EQ(std::count(f1[7].begin(), f1[7].end(), ','), 1) << f1[7];  // two processes
  ASSERT_GE(f2.size(), 9u) << out;
  EXPECT_EQ(f2[0], "R/node1/fm/0");
  EXPECT_EQ(f2[7], std::to_string(fm.pid));
  EXPECT_EQ(f2[8] + " " + f2[9] + " " + f2[10], "exec sleep 301");

  // Collected before the down, because the tags that lead to these pids are gone afterwards.
  std::vector<pid_t> all = members(KCDS_PMF_TYPE_SVC);
  std::vector<pid_t> fmp = members(KCDS_PMF_TYPE_FM);
  all.insert(all.end(), fmp.begin(), fmp.end());
  all.push_back(svc.supervisor);
  all.push_back(fm.supervisor);
  ASSERT_EQ(test::kcsim({"down"}), 0);
  EXPECT_TRUE(none_alive(all));
  ASSERT_EQ(test::kcsim({"pmf", "list"}, &out), 0);
  // Only the header line is left.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// The methods of a resource as separate processes run by kcsim: a tag started by one program is
// found and stopped by another.
class PmfMethodsTest : public test::ScratchCluster {
 protected:
  // Each method is bound to a program name, and prepare_basedir creates a link of that name in the
  // base directory. Level keeps its default of -1 here, while Command and User get their values
  // from extension_props.
  std::string type_file() override {
    return "method START pmf_start\nmethod STOP pmf_stop\nmethod MONITOR_START pmf_monstart\n"
           "method MONITOR_STOP pmf_monstop\nmethod UPDATE pmf_update\n"
           "property Command string\nproperty Level int -1\nproperty User string\n";
  }
  std::vector<std::string> extension_props() override {
    return {"Command=sleep 300 & exec sleep 301", "User=nobody"};
  }
  void prepare_basedir() override {
    // The five method programs are one helper binary reached through five links, and the probe is
    // the fault monitor that it starts by its bare name.
    const std::string helper = std::string(KC_TEST_BIN_DIR) + "/kcpmf_test_method";
    for (const char *m : {"pmf_start", "pmf_stop", "pmf_monstart", "pmf_monstop", "pmf_update"}) {
      ASSERT_EQ(symlink(helper.c_str(), (dir() + "/" + m).c_str()), 0) << m;
    }
    write_text(dir() + "/probe", "#!/bin/sh\nexec sleep 302\n", 0755);
  }
  int method(const char *name) { return test::kcsim({"run", name, "R", "--node", "node1"}); }
};

TEST_F(PmfMethodsTest, TagsStartedByOneMethodAreStoppedByAnother) {
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(method("START"), 0);
  PmfTag svc;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_SVC, &svc));
  EXPECT_EQ(svc.state, kPmfRunning);
  EXPECT_EQ(svc.uid, pw->pw_uid);
  std::vector<pid_t> service = members(KCDS_PMF_TYPE_SVC);
  // The shell that became sleep 301 and its background sleep 300. Both must run as the user given
  // in the property, while the fault monitor further down runs as root.
  EXPECT_EQ(service.size(), 2u);
  for (pid_t p : service) {
    std::string status = read_text("/proc/" + std::to_string(p) + "/status");
    const std::string u = std::to_string(pw->pw_uid);
    EXPECT_NE(status.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"),
              std::string::npos)
        << status;
  }

  ASSERT_EQ(method("MONITOR_START"), 0);
  PmfTag fm;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_FM, &fm));
  EXPECT_EQ(fm.resolved, dir() + "/probe -R R -T T -G G");
  EXPECT_EQ(fm.uid, 0u);
  // The update replaces the running monitor, so a different pid is expected and the old process
  // must be gone. After MONITOR_STOP the same method has no tag to work on and exits with 1.
  ASSERT_EQ(method("UPDATE"), 0);
  PmfTag fm2;
  ASSERT_TRUE(tag(KCDS_PMF_TYPE_FM, &fm2));
  EXPECT_NE(fm2.pid, fm.pid);
  EXPECT_FALSE(proc_alive(fm.pid, fm.pid_start));
  ASSERT_EQ(method("MONITOR_STOP"), 0);
  EXPECT_FALSE(tag(KCDS_PMF_TYPE_FM, &fm2));
  EXPECT_FALSE(proc_alive(fm2.pid, fm2.pid_start));
  EXPECT_EQ(method("UPDATE"), 1);

  ASSERT_EQ(method("STOP"), 0);
  EXPECT_FALSE(tag(KCDS_PMF_TYPE_SVC, &svc));
  EXPECT_TRUE(none_alive(service));
  EXPECT_FALSE(proc_alive(svc.supervisor, svc.supervisor_start));
}

// The group's state on node1, as the framework reports it; -1 when it cannot be read.
int group_state_node1() {
  kcha_resourcegroup_t *h = nullptr;
  if (kcha_resourcegroup_open("G", &h) != 0) return -1;
  uint32_t st = 99;
  int rc = kcha_resourcegroup_get(h, "RG_state_Node", "node1", &st);
  kcha_resourcegroup_close(h);
  return rc == 0 ? static_cast<int>(st) : -1;
}

// An online and an offline of the group at once, round after round with the offline a little
// later each time: they run one after the other, whatever their order no process of the process
// monitor runs without a tag, and the group ends as the later one left it.
TEST_F(PmfMethodsTest, OnlineAndOfflineAtOnceLeaveNoProcessWithoutATag) {
  // Looked up before the fork, so that the child has little left to do but redirect its output and
  // exec.
  const std::string kcsim = test::kcsim_path();
  int ended_offline = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t online = fork();
    if (online == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(kcsim.c_str(), "kcsim", "rg", "online", "G", static_cast<char *>(nullptr));
      // Reached only if the exec failed; the status 127 then fails the check for exit code 0
      // below.
      _exit(127);
    }
    ASSERT_GT(online, 0);
    // The offline starts 0 to 105 milliseconds after the online in steps of 15, and the 16 rounds
    // go through the eight delays twice.
    struct timespec pause = {0, (round % 8) * 15 * 1000000L};
    nanosleep(&pause, nullptr);
    std::string out;
    EXPECT_EQ(test::kcsim({"rg", "offline", "G"}, &out), 0) << out;
    int st = 0;
    ASSERT_EQ(waitpid(online, &st, 0), online);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    Store store;
    ASSERT_EQ(store.open(), 0);
    std::vector<PmfTag> tags;
    ASSERT_EQ(pmf_list(store, &tags), 0);
    // A process is accounted for if it is the supervisor of a listed tag or carries that tag's
    // token in its environment. One that matches no tag could no longer be stopped through a tag.
    for (pid_t p : marked_processes()) {
      bool tagged = false;
      for (const PmfTag &t : tags) {
        tagged = tagged || p == t.supervisor ||
                 proc_has_env(p, std::string(kPmfMarkerVar) + "=" + t.token);
      }
      EXPECT_TRUE(tagged) << "process " << p << " belongs to no tag";
    }
    const int state = group_state_node1();
    ended_offline += state == KCHA_RGSTATE_OFFLINE ? 1 : 0;
    // Either order may win, but state and tags must agree: an offline group has no tags, and an
    // online one has exactly two, the service and its fault monitor.
    if (state == KCHA_RGSTATE_OFFLINE) {
      EXPECT_TRUE(tags.empty()) << tags.size() << " tags of an Offline group";
    } else {
      EXPECT_EQ(state, KCHA_RGSTATE_ONLINE);
      EXPECT_EQ(tags.size(), 2u);
    }
    // Brings the group back to offline whichever command came last, so the next round starts from
    // the same state.
    ASSERT_EQ(test::kcsim({"rg", "offline", "G"}, &out), 0) << out;
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] {
      left = marked_processes();
      return left.empty();
    })) << "process " << (left.empty() ? 0 : left[0]) << " outlived the offline";
    if (HasFailure()) break;
  }
  RecordProperty("rounds_ended_offline", ended_offline);
}

}  // namespace
}  // namespace kc
