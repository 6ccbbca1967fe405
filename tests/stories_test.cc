// End-to-end stories: the sixteen programs run by the simulated cluster's resource group manager
// against a simulated NIMBO installation, as a cluster runs them.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "framework/framework.h"
#include "kcha.h"
#include "pmf/pmf.h"
#include "store/store.h"
#include "story.h"

namespace story {
namespace {

// Takes the simulated four-node cluster through whole scenarios and checks what they leave in the
// store, the log, the record of nimbom commands and the process table. Each test first builds its
// setup, with both_online() or with lay_out() and the create calls, then causes an event with a
// kcsim command or a SIGKILL. Effects that come from a background program are polled with
// eventually(), while the direct results of a command are read as soon as it returns. Database
// node ids run from 0 to 3 and cluster nodes from node1 to node4, so database node N lives on node
// N+1.
const char kDbOnline[] = "Successfully started Kavrel ONE NIMBO Database.";

// A file that cannot be opened reads as an empty string, so a missing pid file or marker shows up
// as a failed comparison, not as an error here.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// False on every stat() failure, not just for a missing path; stat() follows links, so a dangling
// one counts as absent.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Adds to Story the common starting point of most tests here and two readers that return plain
// values, so they can be called again and again inside eventually().
class Stories : public Story {
 protected:
  // Both groups online on all four nodes of a running database.
  void both_online(const std::vector<std::string> &db_extra = {},
                   const std::vector<std::string> &ma_extra = {}) {
    // The installation has to come first: the create calls pass paths out of layout_ and name the
    // resource types that lay_out() registers. The argument true has the database running before
    // either group goes online.
    lay_out(true);
    create_ma(ma_extra);
    create_db(db_extra);
    auto r = kcsim({"rg", "online", kMaGroup});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    r = kcsim({"rg", "online", kDbGroup});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // Compares the message alone, not the status number beside it, and gives up at the first node
  // that differs. Every call reads the store again, so it can serve as a polling condition.
  bool db_status_everywhere(const std::string &message) const {
    for (const std::string &n : cluster_nodes()) {
      if (status(kDbResource, n).second != message) return false;
    }
    return true;
  }

  // The fault monitor program of a resource on a node, as its process monitor tag runs it: its
  // pid, or 0.
  pid_t fm_pid(const std::string &resource, const std::string &node) const {
    // The store is opened on each call so that a restart made by the process monitor since the
    // last call is seen. A store or tag that cannot be read gives 0, the same answer as no fault
    // monitor.
    kc::Store store;
    kc::PmfTag tag;
    if (store.open() != 0 || kc::pmf_load(store, resource, node, 1, 0, &tag) != 0) return 0;
    // A tag in another state counts as no fault monitor, even if some process of it is still
    // there.
    if (tag.state != kc::kPmfRunning) return 0;
    // Any resource other than kDbResource is taken to be the management agent's.
    const std::string program = resource == kDbResource ? "nimbo_probe" : "nimbo_ma_probe";
    // A tag can hold more processes than the probe itself, for instance children it has started,
    // so the probe is picked out by its executable and not by its place in the list.
    for (pid_t p : kc::tag_members(kc::pmf_tag_procs(tag))) {
      char exe[PATH_MAX];
      // readlink() writes no terminating zero, so one byte of the buffer is kept back for it.
      ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
      // The process may have ended since the members were listed; it is then passed over and the
      // search goes on.
      if (n <= 0) continue;
      exe[n] = '\0';
      const std::string path(exe);
      // Matches the whole last path component, slash included. For "/b/nimbo_probe" (14
      // characters) and "nimbo_probe" (11) the comparison starts at 14 - 11 - 1 = 2, which is
      // "/nimbo_probe"; a program named "xnimbo_probe" does not match. The size check keeps that
      // unsigned subtraction from wrapping.
      if (path.size() > program.size() &&
          path.compare(path.size() - program.size() - 1, std::string::npos, "/" + program) == 0) {
        return p;
      }
    }
    return 0;
  }
};

TEST_F(Stories, BothGroupsComeOnlineOnEveryNode) {
  both_online();
  for (const std::string &n : cluster_nodes()) {
    EXPECT_EQ(rg_state(kMaGroup, n), KCHA_RGSTATE_ONLINE) << n;
    EXPECT_EQ(rg_state(kDbGroup, n), KCHA_RGSTATE_ONLINE) << n;
    EXPECT_EQ(rs_state(kMaResource, n), KCHA_RSSTATE_ONLINE) << n;
    EXPECT_EQ(rs_state(kDbResource, n), KCHA_RSSTATE_ONLINE) << n;
    EXPECT_EQ(status(kMaResource, n),
              std::make_pair(0, std::string("Successfully started nimbo ma")))
        << n;
    EXPECT_EQ(status(kDbResource, n), std::make_pair(0, std::string(kDbOnline))) << n;
    // Both resources log the same message, so the program name is what keeps the two counts apart.
    EXPECT_EQ(logged("Started the fault monitor.", n, "nimbo_monitor_start"), 1) << n;
    EXPECT_EQ(logged("Started the fault monitor.", n, "nimbo_ma_monitor_start"), 1) << n;
    EXPECT_GT(fm_pid(kDbResource, n), 0) << n;
    EXPECT_GT(fm_pid(kMaResource, n), 0) << n;
  }
  EXPECT_EQ(db_state(), "FaultTolerant");
  EXPECT_EQ(nimbom_runs("start").size(), 1u) << "only the layout started the database";
}

TEST_F(Stories, KilledDatabaseNodeIsRestartedByTheFaultMonitorOfItsHost) {
  both_online();
  const long before = db_node_pid(3);
  ASSERT_GT(before, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(before), SIGKILL), 0);
  // The pid must differ from the old one as well as be positive, so that a reading that still
  // shows the killed process does not pass as a restart.
  ASSERT_TRUE(eventually([&] {
    long now = db_node_pid(3);
    return now > 0 && now != before;
  })) << "database node 3 was not started again";
  // Node 3 lives on node4-priv: node4's fault monitor repairs it, nobody else.
  EXPECT_TRUE(eventually([&] {
    return logged("Start of NIMBO node 3 completed successfully.", "node4", "nimbo_probe") == 1;
  }));
  // The whole list is compared, so this also fails if a second host tried to start the node or if
  // one host tried twice.
  EXPECT_EQ(nimbom_runs("startnode"), std::vector<std::string>{"startnode 3 nimbodb"});
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
  EXPECT_EQ(rg_state(kDbGroup, "node4"), KCHA_RGSTATE_ONLINE);
}

TEST_F(Stories, OneNodeLeavesWithOnlyItsDatabaseNodesAndComesBack) {
  both_online();
  auto r = kcsim({"rg", "offline", kDbGroup, "--node", "node2"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(rg_state(kDbGroup, "node2"), KCHA_RGSTATE_OFFLINE);
  EXPECT_EQ(logged("Only one Kavrel Cluster node will be offline, stopping node.", "node2"), 1);
  // The database runs FaultTolerant: the form that leaves the mirror unrepaired.
  EXPECT_EQ(nimbom_runs("stopnode"),
            std::vector<std::string>{"stopnode --no-repair --yes 1 nimbodb"});
  // Only database node 1 lives on node2, so it alone must be gone while the other three keep
  // running.
  EXPECT_LE(db_node_pid(1), 0);
  for (int id : {0, 2, 3}) EXPECT_GT(db_node_pid(id), 0) << id;
  EXPECT_EQ(status(kDbResource, "node2"),
            std::make_pair(1, std::string("Successfully stopped Kavrel ONE NIMBO.")));
  for (const char *n : {"node1", "node3", "node4"}) {
    EXPECT_EQ(rg_state(kDbGroup, n), KCHA_RGSTATE_ONLINE) << n;
  }
  r = kcsim({"rg", "online", kDbGroup, "--node", "node2"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GT(db_node_pid(1), 0);
  // The program filter shows that the START method brought the database node back, and not a fault
  // monitor that found it dead later.
  EXPECT_EQ(logged("Start of NIMBO node 1 completed successfully.", "node2", "nimbo_svc_start"), 1);
  EXPECT_EQ(status(kDbResource, "node2"), std::make_pair(0, std::string(kDbOnline)));
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
}

TEST_F(Stories, CrashedNodeTakesOnlyItsOwnProcessesAndIsBroughtBack) {
  both_online();
  // Pids taken before the crash let the test tell processes that were left alone from ones that
  // died and were started again.
  const long other = db_node_pid(0);
  const pid_t fm_node1 = fm_pid(kDbResource, "node1");
  auto r = kcsim({"node", "down", "node3"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_LE(db_node_pid(2), 0) << "database node 2 lives on node3-priv";
  EXPECT_EQ(db_node_pid(0), other);
  EXPECT_EQ(fm_pid(kDbResource, "node1"), fm_node1);
  EXPECT_EQ(fm_pid(kDbResource, "node3"), 0);
  EXPECT_EQ(fm_pid(kMaResource, "node3"), 0);
  for (const char *g : {kDbGroup, kMaGroup}) {
    EXPECT_EQ(rg_state(g, "node3"), KCHA_RGSTATE_OFFLINE) << g;
    EXPECT_EQ(rg_state(g, "node1"), KCHA_RGSTATE_ONLINE) << g;
  }
  EXPECT_TRUE(nimbom_runs("stopnode").empty()) << "a crash runs no STOP";
  // The others see the node gone; the database goes on without node 2.
  EXPECT_TRUE(eventually([&] { return db_state() == "Operational"; }));

  // No "rg online" follows: the return of the node must by itself bring both groups back online
  // there.
  r = kcsim({"node", "up", "node3"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char *g : {kDbGroup, kMaGroup}) {
    EXPECT_EQ(rg_state(g, "node3"), KCHA_RGSTATE_ONLINE) << g;
  }
  EXPECT_GT(db_node_pid(2), 0);
  EXPECT_GT(fm_pid(kDbResource, "node3"), 0);
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
}

TEST_F(Stories, WholeDatabaseStopsByTheLowestNodeAndStartsUnderTheStopstateRule) {
  both_online();
  auto r = kcsim({"rg", "offline", kDbGroup});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Each node makes the decision to stop the database and logs it, but the checks after this loop
  // let just node1 run the command while the others log that they wait for it.
  for (const std::string &n : cluster_nodes()) {
    EXPECT_EQ(rg_state(kDbGroup, n), KCHA_RGSTATE_OFFLINE) << n;
    EXPECT_EQ(logged("More than one node will be offline, stopping database.", n), 1) << n;
  }
  EXPECT_EQ(logged("Running nimbom stop.", "node1", "nimbo_svc_stop"), 1);
  for (const char *n : {"node2", "node3", "node4"}) {
    EXPECT_EQ(logged("Running nimbom stop.", n), 0) << n;
    EXPECT_GE(logged("Waiting for node1 to run stop command.", n), 1) << n;
  }
  EXPECT_EQ(nimbom_runs("stop"), std::vector<std::string>{"stop --yes nimbodb"});
  EXPECT_EQ(db_state(), "Stopped");
  ASSERT_TRUE(exists(layout_.stopstate));
  std::string stopstate = read_text(layout_.stopstate);
  // Looks for an entry for each database node, from "0:" to "3:". As all four were running at the
  // stop, none may be marked stopped, which is what the check after the loop asks.
  for (int id = 0; id < 4; ++id) {
    EXPECT_NE(stopstate.find(std::to_string(id) + ":"), std::string::npos) << stopstate;
  }
  EXPECT_EQ(stopstate.find("stopped"), std::string::npos) << stopstate;

  // Every node the stopstate names comes back Pending Online at once: the database starts.
  r = kcsim({"rg", "online", kDbGroup});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GE(logged("Needed Kavrel Cluster nodes are online, continuing with database start."), 1);
  EXPECT_GE(nimbom_runs("start").size(), 1u);
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
  EXPECT_TRUE(eventually([&] { return db_status_everywhere(kDbOnline); }));
  for (int id = 0; id < 4; ++id) EXPECT_GT(db_node_pid(id), 0) << id;
}

TEST_F(Stories, DisabledResourceStopsTheWholeDatabaseByResourceState) {
  both_online();
  auto r = kcsim({"rs", "disable", kDbResource});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const std::string &n : cluster_nodes()) {
    // The resource goes offline while its group stays online, so a STOP method that looked at
    // group states alone would not see that all nodes are leaving. The message expected here is
    // therefore another one than in the group offline story.
    EXPECT_EQ(rs_state(kDbResource, n), KCHA_RSSTATE_OFFLINE) << n;
    EXPECT_EQ(rg_state(kDbGroup, n), KCHA_RGSTATE_ONLINE) << n;
    EXPECT_EQ(logged("Resource is disabled, stopping database.", n, "nimbo_svc_stop"), 1) << n;
  }
  // Every node was Stopping at once: node1, the lowest of them, ran the stop.
  EXPECT_EQ(logged("Running nimbom stop.", "node1"), 1);
  EXPECT_EQ(nimbom_runs("stop"), std::vector<std::string>{"stop --yes nimbodb"});
  EXPECT_EQ(db_state(), "Stopped");
  // Enabling is enough to start the resource again, since its group never left the online state.
  r = kcsim({"rs", "enable", kDbResource});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const std::string &n : cluster_nodes()) {
    EXPECT_EQ(rs_state(kDbResource, n), KCHA_RSSTATE_ONLINE) << n;
  }
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
  EXPECT_TRUE(eventually([&] { return db_status_everywhere(kDbOnline); }));
}

TEST_F(Stories, StopstateWaitsForTheNodeItNamesUntilThatNodeReturns) {
  both_online();
  must({"rg", "offline", kDbGroup});
  ASSERT_EQ(db_state(), "Stopped");
  must({"node", "down", "node4"});
  // Counted after the stop, so that the start made by the layout does not enter into the
  // comparison below.
  const size_t starts = nimbom_runs("start").size();
  auto r = kcsim({"rg", "online", kDbGroup});
  // The command succeeds though the database stays down: a node that waits for others reports
  // status 3 and has not failed its START.
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // This counts lines from the whole cluster: one from each of the three nodes that are up makes
  // 3, and repeats are allowed.
  EXPECT_GE(logged("Will not start database.  Waiting for node4 (NIMBO node 3) to start resource."),
            3);
  EXPECT_EQ(nimbom_runs("start").size(), starts);
  EXPECT_EQ(db_state(), "Stopped");
  for (const char *n : {"node1", "node2", "node3"}) {
    EXPECT_EQ(status(kDbResource, n),
              std::make_pair(3, std::string("Waiting for nodes to start resource.")))
        << n;
  }
  // The return of node4 completes the set of nodes that the stopstate asks for; no further online
  // command is given.
  r = kcsim({"node", "up", "node4"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
  EXPECT_TRUE(eventually([&] { return db_status_everywhere(kDbOnline); }));
}

TEST_F(Stories, GroupTakenOfflineWhileOneNodeIsDown) {
  both_online();
  must({"node", "down", "node2"});
  auto r = kcsim({"rg", "offline", kDbGroup});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Three nodes leave and one is gone: the whole database stops, run by node1.
  EXPECT_EQ(logged("Running nimbom stop.", "node1"), 1);
  EXPECT_EQ(nimbom_runs("stop"), std::vector<std::string>{"stop --yes nimbodb"});
  EXPECT_EQ(db_state(), "Stopped");
  std::string stopstate = read_text(layout_.stopstate);
  EXPECT_NE(stopstate.find("1:"), std::string::npos);
  EXPECT_NE(stopstate.find("stopped"), std::string::npos)
      << "node 1 died with node2: " << stopstate;
  for (const std::string &n : cluster_nodes()) {
    EXPECT_EQ(rg_state(kDbGroup, n), KCHA_RGSTATE_OFFLINE) << n;
  }
  // The nodes that ran at the stop are all back: the database starts without node2 (whose
  // database node the stopstate names stopped).
  const size_t starts = nimbom_runs("start").size();
  r = kcsim({"rg", "online", kDbGroup});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_GE(logged("Needed Kavrel Cluster nodes are online, continuing with database start."), 1);
  EXPECT_GT(nimbom_runs("start").size(), starts);
  // One database node is still missing along with node2, so the test asks only that the database
  // has left Stopped, not that it reaches FaultTolerant.
  EXPECT_TRUE(eventually([&] { return db_state() != "Stopped"; }));
  EXPECT_EQ(rg_state(kDbGroup, "node2"), KCHA_RGSTATE_OFFLINE);
}

TEST_F(Stories, StoppedDatabaseIsRecoveredByTheLowestNodeAfterStartTimeout) {
  // The database is laid out but not started, so the resources come online with nothing to connect
  // to and the recovery clock has a reason to run.
  lay_out(false);
  const std::string marker = dir_.sub("recovered");
  const std::string command = dir_.sub("recover.sh");
  {
    // The inner block closes the stream, so the script is complete on disk before anything can run
    // it.
    std::ofstream out(command);
    // Each run appends its node name, so the marker equals "node1\n" only if the command ran
    // exactly once and on node1.
    out << "#!/bin/sh\necho \"$KC_NODE\" >> " << marker << "\n";
  }
  ASSERT_EQ(chmod(command.c_str(), 0755), 0);
  create_ma();
  create_db({"-p", "Start_timeout=4", "-p", "Debug_level=1", "-x", "Auto_recovery=TRUE", "-x",
             "Auto_recovery_command=" + command});
  auto r = kcsim({"rg", "online", kDbGroup});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The group is online on all nodes although no database runs; the status message is what tells
  // the two apart.
  EXPECT_TRUE(db_status_everywhere("Waiting for Kavrel ONE NIMBO database to start."));
  ASSERT_TRUE(eventually([&] {
    return logged("Successful auto recovery of NIMBO database.") == 1;
  })) << "no auto recovery";
  EXPECT_EQ(logged("Starting auto recovery of NIMBO database.", "node1", "nimbo_probe"), 1);
  EXPECT_EQ(logged("Starting auto recovery of NIMBO database."), 1);
  EXPECT_GE(
      logged("Starting the auto recovery clock.  Will not attempt auto recovery yet.", "node1"), 1);
  for (const char *n : {"node2", "node3", "node4"}) {
    EXPECT_GE(logged(std::string(n) + " is not the lowest numbered node.  Will not attempt auto "
                                      "recovery.",
                     n),
              1)
        << n;
  }
  // The clock ran for a whole Start_timeout before the clear.
  bool clock = false, early = false;
  // Walks the lines in the order log() returns them. If the recovery line turns up before any
  // clock line, clock is still false and early becomes true.
  for (const LogLine &l : log()) {
    if (l.message == "Starting the auto recovery clock.  Will not attempt auto recovery yet.")
      clock = true;
    if (l.message == "Starting auto recovery of NIMBO database.") early = !clock;
  }
  EXPECT_TRUE(clock);
  EXPECT_FALSE(early);
  EXPECT_EQ(nimbom_runs("clear"), std::vector<std::string>{"clear --fast --yes --dbpasswordfile=" +
                                                           layout_.password_file + " nimbodb"});
  EXPECT_EQ(read_text(marker), "node1\n");
  EXPECT_TRUE(eventually([&] { return db_state() == "FaultTolerant"; }));
  EXPECT_TRUE(eventually([&] { return db_status_everywhere(kDbOnline); }));
}

TEST_F(Stories, StartKilledAtItsTimeoutLeavesTheResourceStartFailed) {
  lay_out(true);
  // This comes after the Start_timeout=30 of create_db() and takes its place, as the "3 seconds"
  // in the expected error shows.
  create_db({"-p", "Start_timeout=3"});
  std::string out, err;
  // With database node 1 down, the START on node2 has something to start and must run startnode,
  // the command that is slowed next.
  ASSERT_EQ(testbed::run_nimbom(layout_, {"stopnode", "--yes", "1", kDbName}, &out, &err), 0)
      << err;
  // A sleep of 60 seconds outlasts the Start_timeout of 3, so START is still inside startnode when
  // its time is up.
  testbed::add_knob(layout_.root, {"startnode", "sleep", "60", 0});
  auto r = kcsim({"rg", "online", kDbGroup, "--node", "node2"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("START method of resource db-rs on node node2 timed out after 3 seconds"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(rs_state(kDbResource, "node2"), KCHA_RSSTATE_START_FAILED);
  EXPECT_EQ(rg_state(kDbGroup, "node2"), KCHA_RGSTATE_ONLINE_FAULTED);
  EXPECT_EQ(fm_pid(kDbResource, "node2"), 0) << "no fault monitor after a failed START";
  // The killed START took its nimbom with it.
  bool begun = false;
  for (const testbed::Invocation &inv : testbed::invocations(layout_.root)) {
    // Other nimbom commands are in the record too, such as the stopnode above; only the one that
    // START was running matters.
    if (inv.args != "startnode 1 nimbodb") continue;
    begun = true;
    EXPECT_FALSE(inv.finished);
    // Signal 0 delivers nothing and only asks whether the process exists, so a nonzero result
    // means that it is gone.
    EXPECT_NE(kill(static_cast<pid_t>(inv.pid), 0), 0) << "nimbom " << inv.pid << " still runs";
  }
  // Without this flag the loop would pass with no startnode in the record, and the test would
  // prove nothing about the killed command.
  EXPECT_TRUE(begun);
  testbed::clear_knobs(layout_.root);
}

TEST_F(Stories, FaultMonitorKilledIsRestartedByTheProcessMonitor) {
  both_online();
  const pid_t before = fm_pid(kDbResource, "node2");
  ASSERT_GT(before, 0);
  ASSERT_EQ(kill(before, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    pid_t now = fm_pid(kDbResource, "node2");
    return now > 0 && now != before;
  }));
  kc::Store store;
  ASSERT_EQ(store.open(), 0);
  kc::PmfTag tag;
  ASSERT_EQ(kc::pmf_load(store, kDbResource, "node2", 1, 0, &tag), 0);
  // Exactly one restart: the SIGKILL above was the only death, so a higher count would mean that
  // the new fault monitor had failed too.
  EXPECT_EQ(tag.restarts, 1);
  EXPECT_EQ(rg_state(kDbGroup, "node2"), KCHA_RGSTATE_ONLINE);
  // The new fault monitor goes on repairing.
  const long node1 = db_node_pid(1);
  ASSERT_EQ(kill(static_cast<pid_t>(node1), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return db_node_pid(1) > 0 && db_node_pid(1) != node1; }));
}

TEST_F(Stories, AgentKilledIsRestartedAfterTheProbesDecision) {
  // One restart by the process monitor is allowed; the second death is left to the probe.
  both_online({}, {"-p", "Retry_count=1"});
  // This is the one story here that runs the manager in the background; it is what carries out the
  // restart the probe asks for. TearDown() stops it again.
  must({"manager", "start"});
  const testbed::AgentPaths *agent = layout_.agent("node1");
  ASSERT_NE(agent, nullptr);
  // Gives 0 when the pid file is missing or empty, and also when it still names a process that has
  // gone, so a stale file does not pass for a live agent.
  auto agent_pid = [&] {
    long pid = 0;
    std::istringstream(read_text(agent->pid_file)) >> pid;
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0 ? pid : 0;
  };
  // A live pid does not yet mean a working agent, so ma_status is run against its port as well;
  // exit code 0 counts as an answer.
  auto answers = [&] {
    std::string o, e;
    return testbed::run({testbed::program("ma_status"), layout_.root, std::to_string(agent->port),
                         layout_.password_file},
                        &o, &e) == 0;
  };
  const long first = agent_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  // Needs all three: a live process, another pid than the first, and an answer on the port. The
  // second kill must hit a restarted agent that was already serving.
  ASSERT_TRUE(eventually([&] { return agent_pid() > 0 && agent_pid() != first && answers(); }))
      << "the process monitor did not restart the agent";
  const long second = agent_pid();
  ASSERT_EQ(kill(static_cast<pid_t>(second), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    return logged("Restarting resource <ma-rs> on node <node1> as its fault monitor asked.") == 1;
  })) << "no restart decision was carried out";
  EXPECT_TRUE(
      eventually([&] { return logged("Resource <ma-rs> restarted on node <node1>.") == 1; }));
  EXPECT_TRUE(eventually([&] { return agent_pid() > 0 && agent_pid() != second && answers(); }));
  EXPECT_EQ(rs_state(kMaResource, "node1"), KCHA_RSSTATE_ONLINE);
  EXPECT_EQ(rg_state(kMaGroup, "node1"), KCHA_RGSTATE_ONLINE);
  EXPECT_EQ(status(kMaResource, "node1"),
            std::make_pair(0, std::string("Successfully started nimbo ma")));
  kc::Store store;
  ASSERT_EQ(store.open(), 0);
  std::vector<kc::FmDecision> pending;
  // A decision left in the store would mean that the restart was asked for but not settled, or
  // that another one was waiting behind it.
  EXPECT_EQ(kc::fm_pending_decisions(store, &pending), 0);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace story
