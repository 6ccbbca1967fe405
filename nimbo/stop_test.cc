// Tests of the database stop: the choice of the node that runs the database stop, the wait
// split, and the STOP program run through kcsim against the simulated installation.
#include "stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kcha.h"
#include "methods_test_support.h"
#include "site_model.h"
#include "start.h"

namespace {

// These tests fill the global site model by hand and call the functions directly, with no
// simulated cluster. The model is reset before and after each test so that no node or state
// carries over to the next one.
class PickStopNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_site_model();
    site_info.rs_disabled = 0;
  }
  void TearDown() override { reset_site_model(); }
  // Cluster node id with a name, in the node list or not, in the given states. The model owns
  // its names, as discovery leaves them.
  void node(int id, bool in_list, uint32_t rg, uint32_t rs = KCHA_RSSTATE_OFFLINE) {
    // The loops below set the same id repeatedly, so the name from the previous round is released
    // first.
    free(kc_node[id].nodename);
    kc_node[id].nodename = strdup(("node" + std::to_string(id)).c_str());
    kc_node[id].in_nodelist = in_list ? 1 : 0;
    kc_node[id].rg_state = rg;
    kc_node[id].rs_state = rs;
  }
};

// From 1 the search passes node 1 (online) and node 2 (pending, but not in the list) and stops at
// 3. Starting at 3 shows that first itself is included, 4 moves on to 5, and 65 lies just past the
// table.
TEST_F(PickStopNodeTest, LowestPendingOfflineMemberFromFirst) {
  node(1, true, KCHA_RGSTATE_ONLINE);
  node(2, false, KCHA_RGSTATE_PENDING_OFFLINE);  // not in the node list
  node(3, true, KCHA_RGSTATE_PENDING_OFFLINE);
  node(5, true, KCHA_RGSTATE_PENDING_OFFLINE);
  EXPECT_EQ(pick_stop_node(1), 3);
  EXPECT_EQ(pick_stop_node(3), 3);
  EXPECT_EQ(pick_stop_node(4), 5);
  EXPECT_EQ(pick_stop_node(6), -1);
  EXPECT_EQ(pick_stop_node(65), -1);
}

// The group state is Pending Offline in every case, so a choice that still looked at it would
// return 2 for all of them; only the resource state can make the difference.
TEST_F(PickStopNodeTest, DisabledResourceIsPickedByResourceState) {
  site_info.rs_disabled = 1;
  static const struct {
    uint32_t rs;
    bool stopping;
  } cases[] = {
      {KCHA_RSSTATE_ONLINE, true},         {KCHA_RSSTATE_OFFLINE, false},
      {KCHA_RSSTATE_START_FAILED, false},  {KCHA_RSSTATE_STOP_FAILED, false},
      {KCHA_RSSTATE_MONITOR_FAILED, true}, {KCHA_RSSTATE_ONLINE_NOT_MONITORED, true},
      {KCHA_RSSTATE_STARTING, false},      {KCHA_RSSTATE_STOPPING, true},
      {KCHA_RSSTATE_DETACHED, false},
  };
  for (const auto& c : cases) {
    // The group state plays no part once the resource is disabled.
    node(2, true, KCHA_RGSTATE_PENDING_OFFLINE, c.rs);
    EXPECT_EQ(pick_stop_node(1), c.stopping ? 2 : -1) << "rs_state " << c.rs;
  }
}

// The resource state is held at Stopping, which would count if the resource were disabled. Here it
// must be ignored, so node 4 is picked for one group state only.
TEST_F(PickStopNodeTest, EnabledResourceCountsOnlyPendingOffline) {
  for (uint32_t rg = 0; rg <= KCHA_RGSTATE_ONLINE_FAULTED; rg++) {
    node(4, true, rg, KCHA_RSSTATE_STOPPING);
    EXPECT_EQ(pick_stop_node(1), rg == KCHA_RGSTATE_PENDING_OFFLINE ? 4 : -1) << "rg_state " << rg;
  }
}

TEST_F(PickStopNodeTest, LocalNodeOutsideTheTableHasNoDatabaseNodes) {
  // The walks must not read past kc_node whatever id the framework gave for the local node.
  for (int id : {-1, 0, MAX_KC_NODES + 1}) {
    site_info.local_nodeid = id;
    // A null handle will do, because the range check returns before the handle is used.
    EXPECT_EQ(stop_local_nodes(nullptr), 0) << id;
    EXPECT_EQ(start_local_nodes(nullptr), 0) << id;
  }
}

// 19 gives 1 and 20 gives 2, which shows the rounding down; 9, 0 and -5 give the minimum of 1.
// INT_MAX would show a wrap if the tenth were computed by way of a larger intermediate value.
TEST(StopWaitSeconds, IsATenthRoundedDownAndAtLeastOneSecond) {
  static const struct {
    int timeout;
    unsigned want;
  } cases[] = {
      {300, 30}, {10, 1}, {19, 1}, {20, 2}, {9, 1}, {0, 1}, {-5, 1}, {INT_MAX, INT_MAX / 10},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_wait_seconds(c.timeout), c.want) << c.timeout;
}

using nimbo_test::Site;
using nimbo_test::two_per_node;

// Both texts are compared whole with the status message, so they must stay the same as those in
// nimbo_svc_stop_main.
const char kStopped[] = "Successfully stopped Kavrel ONE NIMBO.";
const char kStopFailed[] = "Failed to stop Kavrel ONE NIMBO.";

// A layout of the database "nimbodb" with its nodes already started, as a stop needs something to
// take down.
testbed::LayoutPlan running(int pairs, int spares = 0) {
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", pairs, spares);
  plan.running = true;
  return plan;
}

// One of three cluster nodes is leaving, so each case takes the local stop. The spare decides the
// command's form and what exit code 1 means: without a spare it ends in 0, with one in 3.
TEST(StopScenario, LocalStopFormsAndExitCodes) {
  static const struct {
    int spares;        // a running spare makes the database HAFaultTolerant
    const char* exit;  // exit code of nimbom stopnode, or null for its own
    int want;
    const char* command;
  } cases[] = {
      {0, nullptr, 0, "stopnode --no-repair --yes 0 nimbodb"},
      {0, "1", 0, "stopnode --no-repair --yes 0 nimbodb"},
      {0, "2", 3, "stopnode --no-repair --yes 0 nimbodb"},
      {1, nullptr, 0, "stopnode --yes 0 nimbodb"},
      {1, "1", 3, "stopnode --yes 0 nimbodb"},
  };
  for (const auto& c : cases) {
    Site site(3, running(1, c.spares), {"-p", "Stop_timeout=10"});
    ASSERT_TRUE(site.ok());
    site.rg_state("node1", "Pending Offline");
    // A null exit leaves nimbom to do the real stop and give its own code.
    if (c.exit != nullptr) site.knob("stopnode", "exit", c.exit, 1);
    EXPECT_EQ(site.run("STOP", "node1"), c.want) << c.command << " " << (c.exit ? c.exit : "");
    // Comparing the whole list also proves that the command was run once and not repeated after a
    // failure.
    EXPECT_EQ(site.commands("stopnode"), std::vector<std::string>{c.command});
    EXPECT_TRUE(site.logged_as("node1", "NOTICE",
                               "Only one Kavrel Cluster node will be offline, stopping node.\n"));
    EXPECT_TRUE(site.commands("stop").empty());
    if (c.want == 0) {
      // The number is the status that was set: 1 goes with KCHA_RSSTATUS_OFFLINE, 2 with
      // KCHA_RSSTATUS_FAULTED.
      EXPECT_EQ(site.status("node1"), std::make_pair(1, std::string(kStopped)));
      EXPECT_TRUE(
          site.logged_as("node1", "NOTICE", "Stop of NIMBO node 0 completed successfully.\n"));
      EXPECT_TRUE(
          site.logged_as("node1", "NOTICE", "Successfully stopped the local NIMBO nodes.\n"));
    } else {
      EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kStopFailed)));
      EXPECT_TRUE(site.logged_as(
          "node1", "ERROR",
          std::string("Stop of NIMBO node 0 failed with exit code ") + c.exit + ".\n"));
      EXPECT_TRUE(site.logged_as("node1", "ERROR", "Unable to stop NIMBO nodes on node1\n"));
    }
  }
}

// The walk over the local nodes ends at once and returns 0, so the stop succeeds and sets the
// offline status although no command was run.
TEST(StopScenario, LocalStopWithoutLocalDatabaseNodesRunsNothing) {
  Site site(3, running(1));  // node3 hosts no database node
  ASSERT_TRUE(site.ok());
  site.rg_state("node3", "Pending Offline");
  EXPECT_EQ(site.run("STOP", "node3"), 0);
  EXPECT_TRUE(site.commands("stopnode").empty());
  EXPECT_TRUE(site.commands("stop").empty());
  EXPECT_TRUE(site.logged("node3", "Successfully stopped the local NIMBO nodes.\n"));
  EXPECT_EQ(site.status("node3"), std::make_pair(1, std::string(kStopped)));
}

// node1 hosts database nodes 0 and 2. The stop of 0 fails, yet 2 must still be stopped, and the
// later success must not wipe out the failure.
TEST(StopScenario, EveryLocalNodeIsStoppedAlsoAfterAFailure) {
  Site site(2, two_per_node());
  ASSERT_TRUE(site.ok());
  site.rg_state("node1", "Pending Offline");
  site.knob("stopnode:0", "exit", "3", 1);
  // This 3 is KC_EINVAL, not the exit code set above: an exit code of 2 ends in 3 as well.
  EXPECT_EQ(site.run("STOP", "node1"), 3);
  EXPECT_EQ(site.commands("stopnode"),
            (std::vector<std::string>{"stopnode --no-repair --yes 0 nimbodb",
                                      "stopnode --no-repair --yes 2 nimbodb"}));
  EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kStopFailed)));
}

// With one half of a pair down the database is "Operational". Node 0 is then refused before any
// command is built, and node 2 is skipped because it is already stopped.
TEST(StopScenario, OperationalDatabaseRefusesSingleNodeStops) {
  Site site(2, two_per_node());
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.nimbom({"stopnode", "--yes", "2", "nimbodb"}), 0);  // pair 2/3 half down
  site.rg_state("node1", "Pending Offline");
  // The refusal itself returns KC_EINTERNAL, which stop_local_nodes turns into 3.
  EXPECT_EQ(site.run("STOP", "node1"), 3);
  EXPECT_TRUE(site.commands("stopnode").size() == 1);  // only the test's own
  EXPECT_TRUE(site.logged("node1",
                          "INTERNAL ERROR: Database is in the operational state.  Cannot stop "
                          "individual NIMBO nodes..\n"));
  EXPECT_TRUE(
      site.logged_as("node1", "ERROR", "Not stopping NIMBO node 2 which is in state Stopped\n"));
  EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kStopFailed)));
}

// STOP on node1 and node2 at once, the whole database to go; node1 leaves Pending Offline when
// its STOP ends, as the framework would move it.
struct TwoStops {
  int first = -1;
  int second = -1;
};
// node2 can only leave its wait once node1 is no longer Pending Offline, so the first thread has
// to change the state after its run. Each thread writes its own field, and both are joined before
// the result is read, so no lock is needed.
TwoStops stop_two_at_once(Site& site) {
  TwoStops rc;
  std::thread one([&] {
    rc.first = site.run("STOP", "node1");
    site.rg_state("node1", "Offline");
  });
  std::thread two([&] { rc.second = site.run("STOP", "node2"); });
  one.join();
  two.join();
  return rc;
}

// Two of four nodes leave, which calls for the database stop. Both programs must report success,
// although only node1 issues the command.
TEST(StopScenario, LowestStoppingNodeStopsTheDatabaseWhileTheOtherWaits) {
  // A root that needs quoting: the tool is one shell word of the stop command.
  Site site(4, running(2), {"-p", "Stop_timeout=10"}, "nimbo's root");
  ASSERT_TRUE(site.ok());
  site.rg_state("node1", "Pending Offline");
  site.rg_state("node2", "Pending Offline");
  TwoStops rc = stop_two_at_once(site);
  EXPECT_EQ(rc.first, 0);
  EXPECT_EQ(rc.second, 0);
  // A single entry shows that node2 found the database stopped after its wait and did not run the
  // command again.
  EXPECT_EQ(site.commands("stop"), std::vector<std::string>{"stop --yes nimbodb"});
  EXPECT_TRUE(site.commands("stopnode").empty());
  EXPECT_TRUE(site.logged_as("node1", "NOTICE",
                             "More than one node will be offline, stopping database.\n"));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", "Running nimbom stop.\n"));
  EXPECT_TRUE(site.logged_as("node1", "DEBUG(9)",
                             "Running stop command " +
                                 nimbo_test::shell_word(site.layout().nimbom) +
                                 " stop --yes nimbodb 2>/dev/null.\n"));
  EXPECT_TRUE(
      site.logged_as("node1", "NOTICE", "Stop of NIMBO database completed successfully.\n"));
  EXPECT_TRUE(site.logged_as("node2", "NOTICE", "Waiting for node1 to run stop command.\n"));
  EXPECT_FALSE(site.logged("node2", "Running nimbom stop.\n"));
  EXPECT_TRUE(site.logged_as("node2", "NOTICE", "Successfully stopped the database.\n"));
  EXPECT_EQ(site.status("node1"), std::make_pair(1, std::string(kStopped)));
  EXPECT_EQ(site.status("node2"), std::make_pair(1, std::string(kStopped)));
}

// node1's command fails and the database keeps running. When node1 has gone Offline, node2 sees
// that the database is not "Stopped", searches on from id 2, finds itself and runs the second
// command.
TEST(StopScenario, WaitingNodeTakesOverAFailedDatabaseStop) {
  Site site(4, running(2), {"-p", "Stop_timeout=10"});
  ASSERT_TRUE(site.ok());
  site.rg_state("node1", "Pending Offline");
  site.rg_state("node2", "Pending Offline");
  site.knob("stop", "exit", "1", 1);
  TwoStops rc = stop_two_at_once(site);
  // The takeover does not mend node1's own result: its STOP stays failed, with the faulted status,
  // while node2 succeeds.
  EXPECT_EQ(rc.first, 3);
  EXPECT_EQ(rc.second, 0);
  EXPECT_EQ(site.commands("stop"),
            (std::vector<std::string>{"stop --yes nimbodb", "stop --yes nimbodb"}));
  EXPECT_TRUE(
      site.logged_as("node1", "ERROR", "Stop of NIMBO database failed with exit code 1.\n"));
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Unable to stop database.\n"));
  // One wait is a tenth of the 10 second stop timeout.
  EXPECT_TRUE(site.logged_as("node2", "ERROR",
                             "Database is still running after 1 seconds.  Selecting new Kavrel "
                             "Cluster node to run the stop command.\n"));
  EXPECT_TRUE(site.logged("node2", "Running nimbom stop.\n"));
  EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kStopFailed)));
  EXPECT_EQ(site.status("node2"), std::make_pair(1, std::string(kStopped)));
}

// A waiting node whose refresh fails after the other node's stop (a state the model does not
// know) polls again until its stop time-out; only a refresh that never succeeds fails it.
TEST(StopScenario, WaitingNodeWhoseRefreshFailsPollsUntilItsStopTimeout) {
  static const struct {
    const char* what;
    int bogus_reads;  // 0: every read after the stop
    int want;
  } cases[] = {{"two unreadable states", 2, 0}, {"no readable state", 0, 9}};
  for (const auto& c : cases) {
    Site site(2, running(1), {"-p", "Stop_timeout=8"});
    ASSERT_TRUE(site.ok());
    site.rg_state("node1", "Pending Offline");
    site.rg_state("node2", "Pending Offline");
    int rc = -1;
    std::thread two([&] { rc = site.run("STOP", "node2"); });
    const std::string waiting = "Waiting for node1 to run stop command.\n";
    bool began = nimbo_test::eventually([&] { return site.logged("node2", waiting); });
    // node1 stops the whole database and leaves; the state reads that follow are unreadable.
    EXPECT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0);
    site.knob("status", "state", "Bogus", c.bogus_reads);
    site.rg_state("node1", "Offline");
    two.join();
    ASSERT_TRUE(began) << c.what;
    EXPECT_EQ(rc, c.want) << c.what;
    const std::string again = "Unable to determine database status.  Trying again in 1 seconds.\n";
    if (c.want == 0) {
      EXPECT_EQ(site.count_logged("node2", again), 2u) << c.what;
      EXPECT_EQ(site.status("node2"), std::make_pair(1, std::string(kStopped))) << c.what;
    } else {
      EXPECT_GE(site.count_logged("node2", again), 2u) << c.what;
      EXPECT_TRUE(site.logged_as(
          "node2", "ERROR",
          "Unable to determine database status before the stop timeout elapses.\n"))
          << c.what;
      EXPECT_EQ(site.status("node2"), std::make_pair(2, std::string(kStopFailed))) << c.what;
    }
    EXPECT_EQ(site.commands("stop"), std::vector<std::string>{"stop --yes nimbodb"}) << c.what;
  }
}

// "NonOperational" must not pass for stopped. Nodes 0 and 1 still run in that state, so node2 has
// to issue a stop of its own after node1's has failed.
TEST(StopScenario, DatabaseLeftNonOperationalIsStoppedByTheNextStoppingNode) {
  Site site(4, running(2), {"-p", "Stop_timeout=10"});
  ASSERT_TRUE(site.ok());
  // Pair 2/3 (on node3 and node4) is down: the database is NonOperational, nodes 0 and 1 run.
  for (int id : {2, 3}) {
    long pid = testbed::node_pid(site.layout(), id);
    // node_pid gives -1 for a node that is not running, and kill with a pid of -1 would signal
    // every process the test is allowed to signal, so the test must end here first.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  }
  // The loss of the killed nodes takes a moment to show in the database state. Starting the stops
  // earlier could let them see a state other than the one under test.
  ASSERT_TRUE(nimbo_test::eventually([&] {
    std::string out, err;
    testbed::run_nimbom(site.layout(), {"status", "--quiet", "nimbodb"}, &out, &err);
    return out == "nimbodb NonOperational\n";
  }));
  site.rg_state("node1", "Pending Offline");
  site.rg_state("node2", "Pending Offline");
  site.knob("stop", "exit", "1", 1);  // node1's stop leaves the database as it is
  TwoStops rc = stop_two_at_once(site);
  EXPECT_EQ(rc.first, 3);
  EXPECT_EQ(rc.second, 0);
  EXPECT_EQ(site.commands("stop"),
            (std::vector<std::string>{"stop --yes nimbodb", "stop --yes nimbodb"}));
  EXPECT_TRUE(site.logged_as("node2", "ERROR",
                             "Database is still running after 1 seconds.  Selecting new Kavrel "
                             "Cluster node to run the stop command.\n"));
  EXPECT_TRUE(site.logged_as("node2", "NOTICE", "Running nimbom stop.\n"));
  // The process ids prove the outcome itself: the surviving pair 0/1 is really gone, not just
  // reported as stopped.
  EXPECT_EQ(testbed::node_pid(site.layout(), 0), -1);
  EXPECT_EQ(testbed::node_pid(site.layout(), 1), -1);
  EXPECT_EQ(site.status("node2"), std::make_pair(1, std::string(kStopped)));
}

// node3 is in "Online: Faulted": still online, so node1 leaving alone stops only its own nodes.
TEST(StopScenario, FaultedNodeCountsAsOnline) {
  // Four nodes are listed and three count as online, node3 included, so 4 - 3 = 1 leads to the
  // local stop. Were the faulted node left out, the difference would be 2 and the whole database
  // would be stopped.
  Site site(4, running(2));
  ASSERT_TRUE(site.ok());
  site.rg_state("node3", "Online: Faulted");
  site.rg_state("node1", "Pending Offline");
  EXPECT_EQ(site.run("STOP", "node1"), 0);
  EXPECT_TRUE(site.logged_as("node1", "NOTICE",
                             "Only one Kavrel Cluster node will be offline, stopping node.\n"));
  EXPECT_TRUE(site.logged_as("node1", "DEBUG(9)", "Total KC systems in RG online: 3.\n"));
  EXPECT_EQ(site.commands("stopnode"),
            std::vector<std::string>{"stopnode --no-repair --yes 0 nimbodb"});
  EXPECT_TRUE(site.commands("stop").empty());
  EXPECT_GT(testbed::node_pid(site.layout(), 1), 0);  // the database runs on
  EXPECT_EQ(site.status("node1"), std::make_pair(1, std::string(kStopped)));
}

// A stop timeout under 10 seconds: the waits are still a second long, not a busy loop.
TEST(StopScenario, ShortStopTimeoutWaitsASecondBetweenPolls) {
  // 9 / 10 is 0 in whole numbers, so this timeout depends on the one-second minimum.
  Site site(2, running(1), {"-p", "Stop_timeout=9"});
  ASSERT_TRUE(site.ok());
  site.rg_state("node1", "Pending Offline");
  site.rg_state("node2", "Pending Offline");
  int rc = -1;
  std::thread two([&] { rc = site.run("STOP", "node2"); });
  // node1 keeps node2 waiting for 2 seconds and then leaves without stopping anything.
  const std::string waiting = "Waiting for node1 to run stop command.\n";
  // The result is only kept here and asserted after the join: a failed ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the whole program.
  bool began = nimbo_test::eventually([&] { return site.logged("node2", waiting); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  site.rg_state("node1", "Offline");
  two.join();
  ASSERT_TRUE(began);
  EXPECT_EQ(rc, 0);
  size_t waits = site.count_logged("node2", waiting);
  // Two seconds of one-second waits log the line at least twice. The upper bound leaves room for a
  // slow machine, while polling without a pause would log far more than five.
  EXPECT_GE(waits, 2u);
  EXPECT_LE(waits, 5u);
  EXPECT_TRUE(site.logged_as("node2", "ERROR",
                             "Database is still running after 1 seconds.  Selecting new Kavrel "
                             "Cluster node to run the stop command.\n"));
  // node1 never ran a STOP, so the one command comes from node2, which picked itself after the
  // wait.
  EXPECT_EQ(site.commands("stop"), std::vector<std::string>{"stop --yes nimbodb"});
}

// Once the resource is disabled its own state decides: node1 has the lower id but is Offline, so
// node2, in Stopping, is the one picked.
TEST(StopScenario, DisabledResourceIsStoppedByTheNodeWhoseResourceIsStopping) {
  Site site(2, running(1));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.kcsim({"rs", "disable", "db"}), 0);
  site.rs_state("node1", "Offline");
  site.rs_state("node2", "Stopping");
  EXPECT_EQ(site.run("STOP", "node2"), 0);
  EXPECT_TRUE(site.logged_as("node2", "NOTICE", "Resource is disabled, stopping database.\n"));
  EXPECT_TRUE(site.logged("node2", "Running nimbom stop.\n"));
  EXPECT_EQ(site.commands("stop"), std::vector<std::string>{"stop --yes nimbodb"});

  // Once stopped there is nothing left to do.
  EXPECT_EQ(site.run("STOP", "node1"), 0);
  EXPECT_TRUE(site.logged_as("node1", "INFO", "Database is already stopped.\n"));
  // Still the single command of node2's run. The check for "Stopped" comes before the pick, which
  // would have found no stopping node and failed.
  EXPECT_EQ(site.commands("stop").size(), 1u);
}

// The program gives up with 1 before svc_stop is reached, so neither a stop command nor a resource
// status may appear.
TEST(StopScenario, ModelThatCannotBeBuiltEndsTheStopWithoutAStatus) {
  Site site(2, running(1));
  ASSERT_TRUE(site.ok());
  site.knob("status", "silent", "", 0);  // nimbom status answers nothing
  std::string err;
  EXPECT_EQ(site.run("STOP", "node1", &err), 1);
  // STOP builds the model with a print flag of 0, so the failure shows in the system log and not
  // on standard error.
  EXPECT_EQ(err, "");
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Error retrieving configuration information.\n"));
  EXPECT_EQ(site.status("node1").second, "");
  EXPECT_TRUE(site.commands("stop").empty());
}

// node1 and node2 are both not online, so 4 - 2 = 2 leads to the database stop. Neither of them is
// Pending Offline, so the search returns -1, and the stop fails with 3 without running a command.
TEST(StopScenario, NoStoppingNodeToRunTheStop) {
  Site site(4, running(2));
  ASSERT_TRUE(site.ok());
  site.rg_state("node1", "Error: Stop Failed");
  site.rg_state("node2", "Offline");
  EXPECT_EQ(site.run("STOP", "node1"), 3);
  EXPECT_TRUE(site.logged(
      "node1", "INTERNAL ERROR: Unable to find a node pending offline to run nimbom stop..\n"));
  EXPECT_TRUE(site.logged("node1", "Unable to stop database.\n"));
  EXPECT_TRUE(site.commands("stop").empty());
  EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kStopFailed)));
}

}  // namespace
