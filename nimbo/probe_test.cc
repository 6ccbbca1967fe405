// Tests of the fault monitor: the auto recovery conditions and clock on hand-built models, and
// the probe run through kcsim against the simulated installation.
#include "probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include <thread>
#include <chrono>

#include "kcha.h"
#include "methods_test_support.h"
#include "site_model.h"

namespace {

// The conditions that come before the start timeout is read need no framework, so they are
// checked here on a model built by hand.
class AutorecoveryConditionsTest : public ::testing::Test {
 protected:
  // Builds a model in which each condition holds: nodes 2 and 5 are in the node list and online,
  // and the local node 2 is the lower of them. With the clock at -1, ready_for_autorecovery
  // returns as soon as it has started the clock, before it uses the handle, so the tests can pass
  // nullptr.
  void SetUp() override {
    reset_site_model();
    site_info.db_state = NIMBO_DB_STOPPED;
    autorecovery_start_time = -1;
    node(2, true, KCHA_RGSTATE_ONLINE);
    node(3, false, KCHA_RGSTATE_OFFLINE);  // outside the node list: never looked at
    node(5, true, KCHA_RGSTATE_ONLINE);
    local(2);
  }
  // The model is global to the process, so names and states left here would leak into the next
  // test.
  void TearDown() override { reset_site_model(); }
  // The model owns its names, as discovery leaves them.
  void node(int id, bool in_list, uint32_t rg) {
    // A test may set the same node again, so the old name is released first; on a fresh model this
    // frees a null pointer, which does nothing.
    free(kc_node[id].nodename);
    kc_node[id].nodename = strdup(("Node" + std::to_string(id)).c_str());
    kc_node[id].in_nodelist = in_list ? 1 : 0;
    kc_node[id].rg_state = rg;
  }
  void local(int id) {
    // In other letter case than the cluster's name.
    free(site_info.local_nodename);
    // The list holds "Node2" and the local name is "node2", so the lowest-node check passes just
    // because it compares with strcasecmp. A case-sensitive comparison would make the first two
    // tests fail.
    site_info.local_nodename = strdup(("node" + std::to_string(id)).c_str());
    site_info.local_nodeid = id;
  }
};

// The clock's start time is bracketed by two readings of gettime(), so the test holds even when
// the second changes during the call.
TEST_F(AutorecoveryConditionsTest, FirstAskOnTheLowestNodeStartsTheClock) {
  int before = gettime();
  EXPECT_EQ(ready_for_autorecovery(nullptr), 2);
  EXPECT_GE(autorecovery_start_time, before);
  EXPECT_LE(autorecovery_start_time, gettime());
}

// The result 2 proves little here, since a node that is not online gives 2 as well. The clock
// tells the two apart: a failed condition would have left it at -1.
TEST_F(AutorecoveryConditionsTest, OnlineFaultedCountsAsOnline) {
  kc_node[5].rg_state = KCHA_RGSTATE_ONLINE_FAULTED;
  EXPECT_EQ(ready_for_autorecovery(nullptr), 2);
  EXPECT_NE(autorecovery_start_time, -1);
}

TEST_F(AutorecoveryConditionsTest, FailingConditionResetsARunningClockOnlyWhenItEndsTheWait) {
  static const struct {
    const char* what;
    int local;
    const char* db_state;
    uint32_t rg5;
    bool reset;
  } cases[] = {
      {"not the lowest node", 5, NIMBO_DB_STOPPED, KCHA_RGSTATE_ONLINE, true},
      {"database running", 2, NIMBO_DB_FAULTTOLERANT, KCHA_RGSTATE_ONLINE, true},
      {"database operational", 2, NIMBO_DB_OPERATIONAL, KCHA_RGSTATE_ONLINE, true},
      // A reading that is merely not "Stopped" does not end the stopped period.
      {"database non-operational", 2, NIMBO_DB_NONOPERATIONAL, KCHA_RGSTATE_ONLINE, false},
      {"database state unknown", 2, NIMBO_DB_UNKNOWN, KCHA_RGSTATE_ONLINE, false},
      {"state not recognised", 2, NIMBO_DB_KC_UNKNOWN, KCHA_RGSTATE_ONLINE, false},
      {"state not read", 2, NIMBO_DB_KC_ERROR, KCHA_RGSTATE_ONLINE, false},
      {"node list member offline", 2, NIMBO_DB_STOPPED, KCHA_RGSTATE_OFFLINE, true},
      {"node list member pending online", 2, NIMBO_DB_STOPPED, KCHA_RGSTATE_PENDING_ONLINE, true},
  };
  for (const auto& c : cases) {
    autorecovery_start_time = 1234;
    local(c.local);
    site_info.db_state = c.db_state;
    kc_node[5].rg_state = c.rg5;
    EXPECT_EQ(ready_for_autorecovery(nullptr), 2) << c.what;
    EXPECT_EQ(autorecovery_start_time, c.reset ? -1 : 1234) << c.what;
  }
}

using nimbo_test::eventually;
using nimbo_test::shell_word;
using nimbo_test::Site;

// Message that goes with status 0 when the database is up; kRecoveryFailed below goes with status
// 2.
const char kRunning[] = "Successfully started Kavrel ONE NIMBO Database.";
const char kRecoveryFailed[] = "Autorecovery of Kavrel ONE NIMBO Database failed.";

// The database is already up when the probe begins. Bringing it up leaves one "start" run in the
// nimbom record, which a test that counts starts has to allow for.
testbed::LayoutPlan running_pair() {
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  plan.running = true;
  return plan;
}

// Probe every second; the auto recovery wait is start_timeout seconds.
std::vector<std::string> fast_probe(int start_timeout, std::vector<std::string> more = {}) {
  // The start timeout doubles as the auto recovery wait: ready_for_autorecovery adds it to the
  // time at which the clock was started. Further options go last, after those that Site sets
  // itself.
  std::vector<std::string> args = {"-p", "Thorough_probe_interval=1", "-p",
                                   "Start_timeout=" + std::to_string(start_timeout)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Stops the database for good: no stopstate, so no cycle starts it again.
void stop_database_for_good(Site& site) {
  // The order matters: the stop leaves the stopstate file behind, and the unlink must find it
  // there. A failing ASSERT leaves just this helper, so the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0);
  ASSERT_EQ(unlink(site.layout().stopstate.c_str()), 0);
}

TEST(ProbeScenario, KilledDatabaseNodeIsStartedByTheNextCycle) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  long pid = testbed::node_pid(site.layout(), 0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

  EXPECT_TRUE(eventually([&] { return site.commands("startnode").size() == 1; }));
  EXPECT_EQ(site.commands("startnode"), std::vector<std::string>{"startnode 0 nimbodb"});
  EXPECT_TRUE(eventually([&] { return testbed::node_pid(site.layout(), 0) > 0; }));
  // The node runs before the fault monitor has written that it does.
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "NOTICE", "Start of NIMBO node 0 completed successfully.\n");
  }));
  EXPECT_EQ(site.status("node1"), std::make_pair(0, std::string(kRunning)));
  EXPECT_EQ(site.run("MONITOR_STOP", "node1"), 0);
}

// With the store held by another program (sqlite3 in an exclusive transaction), a killed database
// node is still started by the next cycle: the monitor's log lines do not hold it; they are in
// the log once the store is free.
TEST(ProbeScenario, KilledDatabaseNodeIsStartedWhileAnotherProgramHoldsTheStore) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const std::string db = site.store_file();
  pid_t holder = fork();
  if (holder == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp("sqlite3", "sqlite3", db.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const char cmd[] = "BEGIN EXCLUSIVE;\nINSERT INTO faults VALUES('held', 1, 0);\n.print locked\n";
  ASSERT_EQ(write(in[1], cmd, sizeof cmd - 1), static_cast<ssize_t>(sizeof cmd - 1));
  char buf[8] = {0};
  ASSERT_EQ(read(out[0], buf, 7), 7);
  close(out[0]);
  ASSERT_EQ(std::string(buf), "locked\n");

  const size_t before = site.commands("startnode").size();
  ASSERT_EQ(kill(static_cast<pid_t>(testbed::node_pid(site.layout(), 0)), SIGKILL), 0);
  const bool started = eventually([&] { return site.commands("startnode").size() > before; }, 20);
  close(in[1]);  // sqlite3 ends, its transaction undone
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(started) << "no start of the killed node while the store was held";
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "NOTICE", "Start of NIMBO node 0 completed successfully.\n");
  }));
  EXPECT_EQ(site.run("MONITOR_STOP", "node1"), 0);
}

// While startnode fails, each cycle finds the local node down, tries again and sets start_error,
// which shows as status 3. The first successful svc_start sets it back to 0, and the status
// follows in the same cycle.
TEST(ProbeScenario, StartErrorIsSetAndClearedAgain) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  site.knob("startnode:0", "exit", "2", 3);
  ASSERT_EQ(kill(static_cast<pid_t>(testbed::node_pid(site.layout(), 0)), SIGKILL), 0);

  EXPECT_TRUE(eventually([&] {
    return site.status("node1") ==
           std::make_pair(3, std::string("Error starting one or more Kavrel ONE NIMBO nodes."));
  }));
  EXPECT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  EXPECT_EQ(site.status("node1"), std::make_pair(0, std::string(kRunning)));
  // Three runs made to fail by the knob and the one that succeeds: 3 + 1 = 4.
  EXPECT_EQ(site.commands("startnode").size(), 4u);
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Start of NIMBO node 0 failed with exit code 2.\n"));
  EXPECT_GT(testbed::node_pid(site.layout(), 0), 0);
}

// The two missing state lines are used up in order. The first makes the refresh after the sleep
// fail, so probe_cycle returns early; the second hits get_nimbo_status after the start attempt of
// the next cycle. Later reads succeed, and the status returns to 0 without a restart of the
// monitor.
TEST(ProbeScenario, FailedRefreshIsLoggedAndTheMonitorGoesOn) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  site.knob("status", "silent", "", 2);  // the state line goes missing twice
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "ERROR", "Error retrieving configuration information.\n");
  }));
  // The next cycle takes the unknown state for a database that is down, and goes on.
  EXPECT_TRUE(eventually(
      [&] { return site.logged("node1", "stopstate file does not exist on this node.\n"); }));
  // The first state read after the failed refresh is the one after the start attempt.
  EXPECT_TRUE(eventually(
      [&] { return site.logged_as("node1", "ERROR", "Unable to determine database status.\n"); }));
  EXPECT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  EXPECT_EQ(site.status("node1"), std::make_pair(0, std::string(kRunning)));
}

// The probe is run directly, not under the process monitor, so its exit code can be read. This
// works because nimbo_probe_main returns when the first model cannot be built; past that point it
// loops without end and the call would not come back.
TEST(ProbeScenario, ModelThatCannotBeBuiltEndsTheMonitor) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  site.knob("status", "silent", "", 0);
  std::string err;
  EXPECT_EQ(site.run("PROBE", "node1", &err), 1);
  // The failure goes to the log alone. No cycle was reached, so no status was sent and its message
  // is still empty.
  EXPECT_EQ(err, "");
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Error retrieving configuration information.\n"));
  EXPECT_EQ(site.status("node1").second, "");
}

// The fault counter serves as a count of sends: 100 armed, 99 left, so one send over several
// cycles. The faulted call returns 3, so the test also shows that an unchanged status is not sent
// again after a failed send.
TEST(ProbeScenario, UnchangedStatusIsSentOnce) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  // Every status the probe sends uses up one of these faults.
  ASSERT_EQ(site.kcsim({"fault", "kcha_resource_setstatus", "3", "--count", "100"}), 0);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  // Ten status runs take several cycles, enough for a repeated send to show in the counter.
  ASSERT_TRUE(eventually([&] { return site.commands("status").size() >= 10; }));
  std::string json;
  site.kcsim({"status", "--json"}, &json);
  EXPECT_NE(json.find("\"call\":\"kcha_resource_setstatus\",\"result\":3,\"remaining\":99}"),
            std::string::npos)
      << json;
}

TEST(ProbeScenario, ChangedMessageWithTheSameStatusNumberIsSentAgain) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  // The stop records both nodes as running, so with the group offline on node2 the probe on node1
  // keeps waiting for it and does not start the database.
  ASSERT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0);  // names both nodes running
  site.rg_state("node2", "Offline");
  ASSERT_EQ(site.kcsim({"fault", "kcha_resource_setstatus", "3", "--count", "100"}), 0);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  // Status 3 "Waiting for nodes to start resource." for as long as the stopstate is there, then
  // status 3 "Waiting for Kavrel ONE NIMBO database to start.".
  ASSERT_TRUE(eventually(
      [&] { return site.count_logged("node1", "Waiting for more nodes to join.\n") >= 2; }));
  ASSERT_EQ(unlink(site.layout().stopstate.c_str()), 0);
  ASSERT_TRUE(eventually([&] {
    return site.count_logged("node1", "stopstate file does not exist on this node.\n") >= 3;
  }));
  std::string json;
  site.kcsim({"status", "--json"}, &json);
  // One send for each of the two messages, 100 - 2 = 98, although the status number is 3 both
  // times: the message takes part in the comparison.
  EXPECT_NE(json.find("\"call\":\"kcha_resource_setstatus\",\"result\":3,\"remaining\":98}"),
            std::string::npos)
      << json;
  EXPECT_TRUE(site.commands("start").size() == 1);  // only the layout's own
}

// A FIFO in place of the stopstate file is refused at once, cycle after cycle; once the real
// file is back, the next cycle starts the database.
TEST(ProbeScenario, StopstateThatIsNoRegularFileIsRefusedAndTheMonitorGoesOn) {
  Site site(2, running_pair(), fast_probe(2));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0);  // names both nodes running
  const std::string path = site.layout().stopstate;
  std::string content;
  {
    std::ifstream in(path);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  const size_t starts = site.commands("start").size();
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  const std::string refused = "Unable to open " + path + ": not a regular file.\n";
  ASSERT_TRUE(eventually([&] { return site.count_logged("node1", refused) >= 2; }));
  EXPECT_TRUE(site.logged_as("node1", "ERROR", refused));
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Error reading stopstate file.\n"));
  EXPECT_EQ(site.commands("start").size(), starts);
  ASSERT_EQ(unlink(path.c_str()), 0);
  {
    std::ofstream out(path);
    out << content;
  }
  EXPECT_TRUE(eventually([&] { return site.commands("start").size() == starts + 1; }));
  EXPECT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  EXPECT_EQ(site.run("MONITOR_STOP", "node1"), 0);
}

// Follows the clock through a reset: it starts, node2 going offline stops it, and node2 coming
// back starts it anew. Only then does the whole wait of 4 seconds run out and the recovery take
// place. The monitor on node2 runs alongside to show that it stays out of it.
TEST(ProbeScenario, AutoRecoveryOnTheLowestNodeAfterTheWait) {
  testbed::ScopedDir scratch;
  std::string marker = scratch.sub("recovered");
  std::string script = scratch.sub("recover.sh");
  {
    // The inner block closes the stream, so the script is complete on disk and no longer open for
    // writing when it is run.
    std::ofstream out(script);
    out << "#!/bin/sh\ntouch " << marker << "\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  Site site(2, running_pair(),
            fast_probe(4, {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command=" + script}));
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_EQ(site.run("MONITOR_START", "node2"), 0);

  const std::string clock =
      "Starting the auto recovery clock.  Will not attempt auto recovery yet.\n";
  ASSERT_TRUE(eventually([&] { return site.logged_as("node1", "DEBUG(1)", clock); }));
  // This has to be seen by a cycle before the 4 seconds are over; with a probe every second there
  // is room for that.
  site.rg_state("node2", "Offline");
  ASSERT_TRUE(eventually([&] {
    return site.logged_as("node1", "DEBUG(1)",
                          "node2 is not online.  Will not attempt auto recovery.\n");
  }));
  site.rg_state("node2", "Online");
  ASSERT_TRUE(eventually([&] { return site.count_logged("node1", clock) == 2; }));
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "NOTICE", "Successful auto recovery of NIMBO database.\n");
  }));

  // Both monitors work on the same installation and its one record of runs, so a single entry
  // shows that node2 did not clear as well.
  EXPECT_EQ(site.commands("clear"),
            std::vector<std::string>{
                "clear --fast --yes --dbpasswordfile=" + site.layout().password_file + " nimbodb"});
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", "Starting auto recovery of NIMBO database.\n"));
  EXPECT_TRUE(site.logged_as(
      "node1", "DEBUG(1)",
      "node1 is the lowest numbered node.  Continuing with auto recovery checks.\n"));
  EXPECT_TRUE(site.logged(
      "node1", " seconds until start timeout elapses.  Will not attempt auto recovery yet.\n"));
  EXPECT_TRUE(site.logged_as("node1", "DEBUG(1)", "All conditions met for auto recovery.\n"));
  EXPECT_TRUE(
      site.logged_as("node2", "DEBUG(1)",
                     "node2 is not the lowest numbered node.  Will not attempt auto recovery.\n"));
  // The lowest-node check comes before the clock, so node2 turns back without starting one.
  EXPECT_FALSE(site.logged("node2", clock));
  EXPECT_TRUE(
      eventually([&] { return site.status("node1") == std::make_pair(0, std::string(kRunning)); }));
}

TEST(ProbeScenario, AutoRecoveryFalseOnlyNotices) {
  Site site(2, running_pair(), fast_probe(1, {"-x", "Auto_recovery=FALSE"}));
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  // The blank before the newline belongs to the message that probe_cycle logs.
  const std::string notice =
      "Database is ready for auto recovery but the Auto_recovery property is false. \n";
  // ready_for_autorecovery returns 1 without touching the clock, so the deadline stays in the past
  // and the notice comes back with each cycle.
  EXPECT_TRUE(eventually([&] { return site.count_logged("node1", notice) >= 2; }));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", notice));
  EXPECT_TRUE(
      site.logged_as("node1", "DEBUG(1)",
                     "User has not requested auto recovery.  Will not attempt auto recovery\n"));
  EXPECT_TRUE(site.commands("clear").empty());
  EXPECT_EQ(site.status("node1"),
            std::make_pair(3, std::string("Waiting for Kavrel ONE NIMBO database to start.")));
}

// A failed recovery leaves the clock alone, unlike a successful one. The deadline stays passed, so
// the next cycle tries the clear again at once.
TEST(ProbeScenario, FailingClearIsRetriedWithoutANewWait) {
  // A root that needs quoting: the tool and the password file are each one shell word.
  Site site(2, running_pair(),
            fast_probe(1, {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command="}),
            "nimbo's root");
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  site.knob("clear", "exit", "1", 2);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);

  EXPECT_TRUE(eventually(
      [&] { return site.status("node1") == std::make_pair(2, std::string(kRecoveryFailed)); }));
  EXPECT_TRUE(eventually(
      [&] { return site.logged("node1", "Successful auto recovery of NIMBO database.\n"); }));
  // Two failures from the knob and one success make three runs. The recorded arguments have the
  // path without quotes, since the shell has already taken them off.
  EXPECT_EQ(site.commands("clear"),
            std::vector<std::string>(3, "clear --fast --yes --dbpasswordfile=" +
                                            site.layout().password_file + " nimbodb"));
  // The log shows the command line before the shell reads it, so the expected text is quoted: a
  // path a/nimbo's root/b appears as 'a/nimbo'\''s root/b', while nimbodb needs no quotes.
  std::string clear = shell_word(site.layout().nimbom) + " clear --fast --yes --dbpasswordfile=" +
                      shell_word(site.layout().password_file) + " nimbodb 2>/dev/null";
  EXPECT_EQ(site.count_logged("node1", clear + " failed with exit code 1.\n"), 2u);
  EXPECT_TRUE(site.logged_as("node1", "ERROR", clear + " failed with exit code 1.\n"));
  // The clear is not logged before it runs: its text shows only in the failures.
  EXPECT_EQ(site.count_logged("node1", clear), 2u);
  EXPECT_EQ(site.count_logged("node1", "Auto recovery of NIMBO database failed.\n"), 2u);
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Auto recovery of NIMBO database failed.\n"));
  // One clock start for three clears: the retries did not begin a new wait.
  EXPECT_EQ(
      site.count_logged("node1",
                        "Starting the auto recovery clock.  Will not attempt auto recovery yet.\n"),
      1u);
  EXPECT_TRUE(site.logged_as("node1", "INFO", "Auto_recovery_command is not set.\n"));
  EXPECT_TRUE(
      eventually([&] { return site.status("node1") == std::make_pair(0, std::string(kRunning)); }));
}

// An empty command ends autorecover with 0 after the clear, whereas a null value would be reported
// as an error and count as a failed recovery.
TEST(ProbeScenario, UnsetRecoveryCommandIsASuccessfulRecovery) {
  // The type gives Auto_recovery_command an empty default: unset is the same as empty.
  Site site(2, running_pair(), fast_probe(1, {"-x", "Auto_recovery=TRUE"}));
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "NOTICE", "Successful auto recovery of NIMBO database.\n");
  }));
  EXPECT_TRUE(site.logged_as("node1", "INFO", "Auto_recovery_command is not set.\n"));
  EXPECT_TRUE(site.logged_as("node1", "INFO",
                             "Extension property <Auto_recovery_command> has a value of <>\n"));
  EXPECT_FALSE(site.logged("node1", "NULL value returned for the extension property"));
  EXPECT_FALSE(site.logged("node1", "Auto recovery of NIMBO database failed.\n"));
  EXPECT_EQ(site.commands("clear").size(), 1u);
  EXPECT_TRUE(
      eventually([&] { return site.status("node1") == std::make_pair(0, std::string(kRunning)); }));
}

const char kClockStarted[] =
    "Starting the auto recovery clock.  Will not attempt auto recovery yet.\n";
// Begins with the blank that follows the number of seconds, which differs from cycle to cycle.
const char kStillWaiting[] =
    " seconds until start timeout elapses.  Will not attempt auto recovery yet.\n";
const char kConditionsMet[] = "All conditions met for auto recovery.\n";
const char kRecovered[] = "Successful auto recovery of NIMBO database.\n";

// Where each text shows in the log from `from` on, in this order; npos for those that do not.
std::vector<size_t> positions_in_order(const std::string& log, size_t from,
                                       const std::vector<std::string>& texts) {
  std::vector<size_t> at;
  for (const std::string& t : texts) {
    // Each search begins where the previous text was found, so the texts must differ from one
    // another. Once one is missing, npos is carried on to all that follow it.
    from = from == std::string::npos ? from : log.find(t, from);
    at.push_back(from);
  }
  return at;
}

// The refresh fails at a moment when the old model still says "Stopped" and the deadline has
// passed: it takes 4 seconds against a wait of 3. If the cycle went on with that model, it would
// clear a database that has been started in the meantime.
TEST(ProbeScenario, RefreshThatFailsDecidesNoRecovery) {
  Site site(2, running_pair(),
            fast_probe(3, {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command="}));
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.logged("node1", kClockStarted); }));
  // The next listing fails after 4 seconds; the database is started while it waits, after that
  // cycle read the state "Stopped" and past the end of the 3 second wait.
  site.knob("status-nodes", "sleep", "4", 1);
  site.knob("status-nodes", "error_first", "", 1);
  // commands() lists runs that have ended, so the listing still held up by the sleep is looked for
  // among the invocations instead. Starting the database before that point could let an earlier
  // listing see it.
  ASSERT_TRUE(eventually([&] {
    for (const testbed::Invocation& i : testbed::invocations(site.layout().root)) {
      if (!i.finished && i.args == "status --quiet --nodes nimbodb") return true;
    }
    return false;
  }));
  ASSERT_EQ(site.nimbom({"start", "nimbodb"}), 0);
  long pid = testbed::node_pid(site.layout(), 0);
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "ERROR", "Error retrieving configuration information.\n");
  }));
  EXPECT_TRUE(
      eventually([&] { return site.status("node1") == std::make_pair(0, std::string(kRunning)); }));
  // A clear decided by a later cycle would show up in this time.
  sleep(2);  // two more cycles
  EXPECT_TRUE(site.commands("clear").empty());
  EXPECT_FALSE(site.logged("node1", kConditionsMet));
  EXPECT_EQ(testbed::node_pid(site.layout(), 0), pid);  // the running database was left alone
  // The second part of the check: the period ended with the start by hand, and no new one began.
  EXPECT_EQ(site.count_logged("node1", kClockStarted), 1u);
}

// A stopped period that ends, by a recovery or because the database was started by hand, is
// over: a later one waits the whole start timeout again, with the same messages.
TEST(ProbeScenario, LaterStoppedPeriodWaitsTheWholeStartTimeoutAgain) {
  static const struct {
    const char* what;
    bool recover_first;
  } cases[] = {{"after a recovery", true}, {"after a start by hand", false}};
  for (const auto& c : cases) {
    Site site(2, running_pair(),
              fast_probe(3, {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command="}));
    ASSERT_TRUE(site.ok());
    stop_database_for_good(site);
    ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
    if (c.recover_first) {
      ASSERT_TRUE(eventually([&] { return site.logged("node1", kRecovered); })) << c.what;
    } else {
      ASSERT_TRUE(eventually([&] { return site.logged("node1", kClockStarted); })) << c.what;
      ASSERT_EQ(site.nimbom({"start", "nimbodb"}), 0);
    }
    ASSERT_TRUE(eventually([&] {
      return site.status("node1") == std::make_pair(0, std::string(kRunning));
    })) << c.what;
    size_t from = site.log("node1").size();
    stop_database_for_good(site);

    // The recovery's last line follows its clear command.
    EXPECT_TRUE(eventually([&] {
      return site.commands("clear").size() == (c.recover_first ? 2u : 1u) &&
             site.count_logged("node1", kRecovered) == (c.recover_first ? 2u : 1u);
    })) << c.what;
    std::vector<size_t> at = positions_in_order(
        site.log("node1"), from, {kClockStarted, kStillWaiting, kConditionsMet, kRecovered});
    for (size_t i = 0; i < at.size(); i++) {
      EXPECT_NE(at[i], std::string::npos) << c.what << ": message " << i << " of the second wait";
    }
    EXPECT_EQ(site.count_logged("node1", kClockStarted), 2u) << c.what;
  }
}

TEST(ProbeScenario, PasswordFileWithoutAnyValueRunsNoClear) {
  static const struct {
    bool unset;
    const char* message;
  } cases[] = {
      {true, "NULL value returned for the extension property DB_password_file.\n"},
      {false, "DB_password_file must be set when Auto_recovery is set to true.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> more = {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command="};
    if (!c.unset) more.insert(more.end(), {"-x", "DB_password_file="});
    // The site sets no password file: each case sets its own (a property is given once).
    Site site(2, running_pair(), fast_probe(1, more), "root", true);
    ASSERT_TRUE(site.ok());
    stop_database_for_good(site);
    ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
    EXPECT_TRUE(eventually([&] {
      return site.count_logged("node1", "Auto recovery of NIMBO database failed.\n") >= 2;
    })) << c.message;
    EXPECT_TRUE(site.logged_as("node1", "ERROR", c.message)) << c.message;
    EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kRecoveryFailed))) << c.message;
    EXPECT_TRUE(site.commands("clear").empty()) << c.message;
  }
}

}  // namespace

namespace {

// The NIMBO type file with one line replaced, in dir.
std::string type_file_with(const std::string& dir, const std::string& from, const std::string& to) {
  std::ifstream in(NIMBO_RT_FILE);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  std::string path = dir + "/nimbo.rt";
  std::ofstream(path) << text;
  return path;
}

TEST(ProbeScenario, RecoveryCommandWithoutAnyValueIsNotSet) {
  testbed::ScopedDir dir;
  std::string rt = type_file_with(dir.path(), "property Auto_recovery_command string \"\"",
                                  "property Auto_recovery_command string");
  Site site(2, running_pair(), fast_probe(1, {"-x", "Auto_recovery=TRUE"}), "root", false, rt);
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "NOTICE", "Successful auto recovery of NIMBO database.\n");
  }));
  EXPECT_TRUE(site.logged_as("node1", "INFO",
                             "Extension property <Auto_recovery_command> has a value of <NULL>\n"));
  EXPECT_TRUE(site.logged_as("node1", "INFO", "Auto_recovery_command is not set.\n"));
  EXPECT_FALSE(site.logged("node1", "NULL value returned for the extension property"));
  EXPECT_FALSE(site.logged("node1", "Auto recovery of NIMBO database failed.\n"));
  EXPECT_EQ(site.commands("clear").size(), 1u);
  EXPECT_TRUE(
      eventually([&] { return site.status("node1") == std::make_pair(0, std::string(kRunning)); }));
}

// The recovery command is the file VALIDATE checked, one shell word even with a blank in its
// path; a file or folder others may change is refused by VALIDATE and by the fault monitor,
// which then clears nothing.
TEST(ProbeScenario, RecoveryCommandIsTheCheckedFileAndNobodyElsesToChange) {
  static const struct {
    const char* what;
    mode_t file_mode;
    mode_t dir_mode;
    bool accepted;
  } cases[] = {
      {"owner's file", 0755, 0755, true},
      {"group may write the file", 0775, 0755, false},
      {"anyone may write the folder", 0755, 0777, false},
      {"sticky folder anyone may write", 0755, 01777, true},
  };
  for (const auto& c : cases) {
    testbed::ScopedDir dir;
    const std::string folder = dir.path() + "/rec dir";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // With the value split at its blank, the shell would run "<dir>/rec" instead.
    const std::string decoy = dir.path() + "/rec";
    const std::string script = folder + "/recover.sh";
    const std::string ran = dir.path() + "/ran";
    std::ofstream(decoy) << "#!/bin/sh\necho decoy >> " << shell_word(ran) << "\n";
    std::ofstream(script) << "#!/bin/sh\necho script >> " << shell_word(ran) << "\n";
    ASSERT_EQ(chmod(decoy.c_str(), 0755), 0);
    ASSERT_EQ(chmod(script.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.dir_mode), 0);

    Site site(2, running_pair(),
              fast_probe(1, {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command=" + script}));
    ASSERT_TRUE(site.ok());
    std::string err;
    EXPECT_EQ(site.run("VALIDATE", "node1", &err), c.accepted ? 0 : 1) << c.what << "\n" << err;
    const std::string refused = "Auto_recovery_command " + script + " is refused: ";
    EXPECT_EQ(err.find(refused) != std::string::npos, !c.accepted) << c.what << "\n" << err;

    stop_database_for_good(site);
    ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
    const char* outcome = c.accepted ? "Successful auto recovery of NIMBO database.\n"
                                     : "Auto recovery of NIMBO database failed.\n";
    EXPECT_TRUE(eventually([&] { return site.logged("node1", outcome); })) << c.what;
    ASSERT_EQ(site.run("MONITOR_STOP", "node1"), 0);
    std::ifstream in(ran);
    std::string what_ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.accepted) {
      EXPECT_EQ(what_ran, "script\n") << c.what;
      EXPECT_EQ(site.commands("clear").size(), 1u) << c.what;
    } else {
      EXPECT_EQ(what_ran, "") << c.what;
      EXPECT_TRUE(site.logged_as("node1", "ERROR", refused)) << c.what;
      EXPECT_TRUE(site.commands("clear").empty()) << c.what;
    }
  }
}

// Readings that are not "Stopped" but do not show the database running either (one "Unknown"
// now and then) leave the clock running: the stopped database is recovered after the wait.
TEST(ProbeScenario, UnknownReadingsDoNotKeepTheClockFromRunningOut) {
  Site site(2, running_pair(),
            fast_probe(3, {"-x", "Auto_recovery=TRUE", "-x", "Auto_recovery_command="}));
  ASSERT_TRUE(site.ok());
  stop_database_for_good(site);
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.logged("node1", kClockStarted); }));
  // One "Unknown" reading every 2.5 seconds: never 3 seconds of "Stopped" in a row.
  bool recovered = false;
  for (int i = 0; i < 8 && !recovered; i++) {
    site.knob("status", "state", "Unknown", 1);
    recovered = eventually([&] { return site.logged("node1", kRecovered); }, 2);
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(site.logged("node1", "NIMBOM Status [Unknown]."));
  EXPECT_EQ(site.count_logged("node1", kClockStarted), 1u);
  // No reset before the recovery.
  const std::string log = site.log("node1");
  EXPECT_GT(log.find("Resetting the auto recovery clock"), log.find(kRecovered));
  // Once the database runs again the clock is reset, and the reset says so.
  EXPECT_TRUE(eventually([&] {
    return site.logged_as("node1", "DEBUG(1)",
                          "Resetting the auto recovery clock: the database was recovered.\n");
  }));
}

}  // namespace

namespace {

const char kUnrefreshed[] =
    "Unable to determine the state of the Kavrel ONE NIMBO database for longer than "
    "Start_timeout.";

// Live processes whose argument line (arguments joined by blanks) contains text.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : line) c = c == '\0' ? ' ' : c;
    std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    if (line.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

bool listing_runs(Site& site) {
  for (const testbed::Invocation& i : testbed::invocations(site.layout().root)) {
    if (!i.finished && i.args == "status --quiet --nodes nimbodb") return true;
  }
  return false;
}

// A listing that hangs is killed at Probe_timeout and the cycle goes on; once no refresh worked
// for longer than Start_timeout the status says so; a listing that works again heals it, and a
// MONITOR_STOP leaves no hanging command behind.
TEST(ProbeScenario, HangingStatusRunIsKilledAndAnOldModelShowsAsDegraded) {
  Site site(2, running_pair(), fast_probe(3, {"-x", "Probe_timeout=1"}));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  site.knob("status-nodes", "sleep", "600", 0);
  long pid = testbed::node_pid(site.layout(), 0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);

  EXPECT_TRUE(eventually(
      [&] { return site.status("node1") == std::make_pair(3, std::string(kUnrefreshed)); }, 20));
  EXPECT_TRUE(site.logged_as("node1", "ERROR",
                             "Command " + shell_word(site.layout().nimbom) +
                                 " status --quiet --nodes nimbodb did not complete within 1 "
                                 "seconds and was killed.\n"));
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Error retrieving configuration information.\n"));
  std::string out;
  site.kcsim({"status", "db"}, &out);
  EXPECT_NE(out.find("status 3 (degraded) \"" + std::string(kUnrefreshed) + "\""),
            std::string::npos)
      << out;
  // Each killed listing went with its shell: at most the one running now is left.
  EXPECT_LE(processes_with(site.layout().root + "/bin/nimbom status").size(), 2u);

  ASSERT_EQ(testbed::clear_knobs(site.layout().root), 0);
  EXPECT_TRUE(eventually([&] { return testbed::node_pid(site.layout(), 0) > 0; }, 20));
  EXPECT_TRUE(
      eventually([&] { return site.status("node1") == std::make_pair(0, std::string(kRunning)); }));

  site.knob("status-nodes", "sleep", "600", 0);
  ASSERT_TRUE(eventually([&] { return listing_runs(site); }));
  EXPECT_EQ(site.run("MONITOR_STOP", "node1"), 0);
  EXPECT_TRUE(processes_with(site.layout().root + "/bin/nimbom").empty());
}

// A fault monitor that is alive but makes no progress (stopped with SIGSTOP) fails kcsim status
// once its last mark is older than two intervals plus Start_timeout and Probe_timeout; it heals
// when the monitor goes on.
TEST(ProbeScenario, FrozenFaultMonitorFailsTheHealthCheck) {
  Site site(2, running_pair(), fast_probe(2, {"-x", "Probe_timeout=1"}));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.run("MONITOR_START", "node1"), 0);
  ASSERT_TRUE(eventually([&] { return site.status("node1").first == 0; }));
  std::string out;
  EXPECT_EQ(site.kcsim({"status", "db"}, &out), 0) << out;
  // The tag's processes, from "pids": [...] of pmf list --json.
  std::string json;
  ASSERT_EQ(site.kcsim({"pmf", "list", "--json", "--node", "node1"}, &json), 0);
  size_t at = json.find("\"pids\":[");
  ASSERT_NE(at, std::string::npos) << json;
  std::vector<pid_t> tag_pids;
  for (const char* p = json.c_str() + at + 8; *p != ']' && *p != '\0';) {
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    if (end == p) {
      p++;
      continue;
    }
    tag_pids.push_back(static_cast<pid_t>(v));
    p = end;
  }
  std::vector<pid_t> monitors;
  for (pid_t p : tag_pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == "nimbo_probe") monitors.push_back(p);
  }
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_EQ(kill(monitors[0], SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return site.kcsim({"status", "db"}, &out) == 1; }, 20));
  EXPECT_NE(out.find("fault monitor made no progress for "), std::string::npos) << out;
  // The Pacemaker agent's monitor asks the node's store the same (before it reads the CIB).
  const std::string kcpcmk = std::string(KC_BIN_DIR) + "/kcpcmk";
  if (access(kcpcmk.c_str(), X_OK) == 0) {
    std::string said, err;
    EXPECT_EQ(testbed::run({kcpcmk, "monitor", "db"}, &said, &err,
                           {"KC_STATE_DIR=" + site.state_dir(), "KC_NODE=node1"}),
              1)
        << said << err;
    EXPECT_EQ(said.rfind("the fault monitor made no progress for ", 0), 0u) << said << err;
  }
  ASSERT_EQ(kill(monitors[0], SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return site.kcsim({"status", "db"}, &out) == 0; }, 20)) << out;
  EXPECT_EQ(site.run("MONITOR_STOP", "node1"), 0);
}

}  // namespace
