// The simulated nimbom run for real: state rules, stopstate, node death, locking, the
// invocation log and every knob of its output.
#include "nimbom.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "nimbo_db.h"
#include "tb_util.h"
#include "testbed.h"

namespace {

// Runs the nimbom program against layouts created on disk and checks its exit codes, its exact
// output and the processes it leaves behind. A test first calls make, which fills l_, and the
// other helpers work on that layout. The helpers status and listing query a database named nimdb
// and expect exit code 0, so tests of failing runs or other names call nimbom directly. Knobs are
// added through the testbed library and stay in the layout until used up or cleared.
class NimbomTest : public ::testing::Test {
 protected:
  void make(const testbed::LayoutPlan& plan) {
    std::string err;
    ASSERT_EQ(testbed::create(dir_.sub("root"), plan, &l_, &err), 0) << err;
  }
  // Output goes to local strings first, so a test may leave out either pointer.
  int nimbom(const std::vector<std::string>& args, std::string* out = nullptr,
             std::string* err = nullptr) {
    std::string o, e;
    int rc = testbed::run_nimbom(l_, args, &o, &e);
    if (out) *out = o;
    if (err) *err = e;
    return rc;
  }
  std::string status() {
    std::string out;
    EXPECT_EQ(nimbom({"status", "--quiet", "nimdb"}, &out), 0);
    return out;
  }
  std::string listing() {
    std::string out;
    EXPECT_EQ(nimbom({"status", "--quiet", "--nodes", "nimdb"}, &out), 0);
    return out;
  }
  // Ends the node with SIGKILL behind nimbom's back, so no stop is recorded. The signal takes
  // effect asynchronously, hence the wait of up to 500 x 10 ms for node_pid to stop reporting the
  // node.
  void kill_node(int id) {
    long pid = testbed::node_pid(l_, id);
    ASSERT_GT(pid, 0) << "node " << id;
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    for (int i = 0; i < 500 && testbed::node_pid(l_, id) > 0; ++i) tb::sleep_ms(10);
  }
  // Counts by command line, not by recorded state, so a node started twice would show up. The path
  // contains this layout's root, which keeps the processes of other layouts out of the count.
  int node_processes() {
    int n = 0;
    for (pid_t pid : tb::all_pids()) {
      std::vector<std::string> argv;
      if (tb::proc_cmdline(pid, &argv) && argv[0] == l_.root + "/lib/server/dru_nsup_srv" &&
          argv.size() > 1 && argv[1] == "-d")
        ++n;
    }
    return n;
  }
  // Without a count the knob is not limited to a number of runs.
  void knob(const std::string& command, const std::string& name, const std::string& value,
            int count = 0) {
    ASSERT_EQ(testbed::add_knob(l_.root, {command, name, value, count}), 0);
  }

  testbed::ScopedDir dir_;
  testbed::Layout l_;
};

TEST_F(NimbomTest, DatabaseStateFollowsTheNodes) {
  make(testbed::pairs("nimdb", 2));
  EXPECT_EQ(status(), "nimdb Stopped\n");
  ASSERT_EQ(nimbom({"start", "nimdb"}), 0);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  EXPECT_EQ(listing(),
            "0 node1-priv 15000 active running 1\n"
            "1 node2-priv 15001 active running 0\n"
            "2 node3-priv 15002 active running 3\n"
            "3 node4-priv 15003 active running 2\n");
  // Node 3 mirrors node 2 and still runs, so the database loses only its redundancy.
  kill_node(2);
  EXPECT_EQ(status(), "nimdb Operational\n");
  EXPECT_NE(listing().find("2 node3-priv 15002 active stopped 3\n"), std::string::npos);
  // A second loss in the other pair still leaves one node of each pair alive.
  kill_node(0);
  EXPECT_EQ(status(), "nimdb Operational\n");
  // Nodes 2 and 3 are now both gone, and with them a whole pair.
  kill_node(3);
  EXPECT_EQ(status(), "nimdb NonOperational\n");
  // The database was never marked stopped, so it is the dead nodes that make start act. The count
  // of 4 shows that node 1, still alive, was not started a second time.
  ASSERT_EQ(nimbom({"start", "nimdb"}), 0);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  EXPECT_EQ(node_processes(), 4);
}

TEST_F(NimbomTest, RunningSparesMakeItHighlyAvailable) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1, 1);
  plan.running = true;
  make(plan);
  EXPECT_EQ(status(), "nimdb HAFaultTolerant\n");
  EXPECT_NE(listing().find("2 node3-priv 15002 spare running -\n"), std::string::npos);
  // Losing the spare costs only the higher level; the mirror pair is intact.
  kill_node(2);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
}

TEST_F(NimbomTest, StopWritesStopstateWithEachNodesState) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 2);
  plan.running = true;
  make(plan);
  // Nobody told nimbom of this death, so the stopstate is right only if stop checks which nodes
  // are really alive.
  kill_node(1);
  ASSERT_EQ(nimbom({"stop", "--yes", "nimdb"}), 0);
  std::string text;
  ASSERT_TRUE(tb::read_file(l_.stopstate, &text));
  EXPECT_EQ(text,
            "0:15000:node1-priv:running\n"
            "1:15001:node2-priv:stopped\n"
            "2:15002:node3-priv:running\n"
            "3:15003:node4-priv:running\n");
  EXPECT_EQ(status(), "nimdb Stopped\n");
  EXPECT_EQ(node_processes(), 0);
  // A second stop keeps the record of the first.
  ASSERT_EQ(nimbom({"stop", "--yes", "nimdb"}), 0);
  // Node 1 still reads stopped and the others running. A rewritten record would show all four as
  // stopped, so the next check alone could not tell; it only confirms that the line survived.
  ASSERT_TRUE(tb::read_file(l_.stopstate, &text));
  EXPECT_NE(text.find("1:15001:node2-priv:stopped\n"), std::string::npos);
}

TEST_F(NimbomTest, NodeCommandsKeepMirrorPairsSafe) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 2);
  plan.running = true;
  make(plan);
  std::string out, err;
  EXPECT_EQ(nimbom({"stopnode", "--no-repair", "--yes", "1", "nimdb"}, &out), 0);
  EXPECT_EQ(out, "Node 1 stopped.\n");
  // Node 1 is down, so stopping node 0 would take the last copy of the pair.
  EXPECT_EQ(nimbom({"stopnode", "--yes", "0", "nimdb"}, &out, &err), 3);
  EXPECT_EQ(err,
            "Error: Cannot stop node 0: its mirror node 1 is not running and the database "
            "would lose data.\n");
  // The same stopped node gives 1 with --no-repair and, just below, 0 without it.
  EXPECT_EQ(nimbom({"stopnode", "--no-repair", "--yes", "1", "nimdb"}, &out, &err), 1);
  EXPECT_EQ(err, "Error: Node 1 is already stopped.\n");
  EXPECT_EQ(nimbom({"stopnode", "--yes", "1", "nimdb"}, &out), 0);
  EXPECT_EQ(out, "Node 1 is already stopped.\n");
  EXPECT_EQ(nimbom({"startnode", "1", "nimdb"}, &out), 0);
  EXPECT_EQ(out, "Node 1 started.\n");
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  // 9 is a valid number but no node of this layout, so it passes the parser and fails in the
  // database lookup.
  EXPECT_EQ(nimbom({"startnode", "9", "nimdb"}, &out, &err), 2);
  EXPECT_EQ(nimbom({"stop", "--yes", "nimdb"}), 0);
  EXPECT_EQ(nimbom({"startnode", "1", "nimdb"}, &out, &err), 3);
  EXPECT_EQ(err, "Error: Database nimdb is not running; start it with nimbom start.\n");
}

TEST_F(NimbomTest, ClearNeedsTheAdministratorPassword) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 2);
  plan.password = "s3cret";
  make(plan);
  // Started and stopped once so that a stopstate exists; otherwise the check for its removal at
  // the end would prove nothing.
  ASSERT_EQ(nimbom({"start", "nimdb"}), 0);
  ASSERT_EQ(nimbom({"stop", "--yes", "nimdb"}), 0);
  std::string wrong = dir_.sub("wrong.pw");
  ASSERT_TRUE(tb::write_file_atomic(wrong, "guess\n", 0600));
  std::string out, err;
  EXPECT_EQ(nimbom({"clear", "--fast", "--yes", "--dbpasswordfile=" + wrong, "nimdb"}, &out, &err),
            4);
  EXPECT_EQ(err, "Error: Wrong administrator password for database nimdb.\n");
  // The error must not give away the right password.
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  // An unreadable file has the same exit code as a wrong password but its own message.
  EXPECT_EQ(nimbom({"clear", "--fast", "--yes", "--dbpasswordfile=" + dir_.sub("none"), "nimdb"},
                   &out, &err),
            4);
  EXPECT_EQ(err.rfind("Error: Cannot read the password file ", 0), 0u) << err;
  // Neither refused clear may have started a node or lifted the stopped mark.
  EXPECT_EQ(status(), "nimdb Stopped\n");
  EXPECT_EQ(
      nimbom({"clear", "--fast", "--yes", "--dbpasswordfile=" + l_.password_file, "nimdb"}, &out),
      0);
  EXPECT_EQ(out, "Database nimdb cleared (fast).\n");
  // clear starts the nodes even though the database was stopped before.
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  EXPECT_FALSE(tb::exists(l_.stopstate));
}

TEST_F(NimbomTest, CommandLineErrors) {
  make(testbed::pairs("nimdb", 1));
  // Most entries fail while the arguments are parsed; NIMDB gets past that and fails on loading,
  // which shows that the name's case matters.
  static const struct {
    std::vector<std::string> args;
    int rc;
    const char* err_start;
  } cases[] = {
      {{"stop", "nimdb"}, 2, "Error: stop asks for confirmation"},
      {{"stopnode", "0", "nimdb"}, 2, "Error: stopnode asks for confirmation"},
      {{"clear", "--yes", "nimdb"}, 2, "Error: clear needs --dbpasswordfile=FILE."},
      {{"status", "--quiet", "NIMDB"}, 2, "Error: Database NIMDB does not exist."},
      {{"status", "--verbose", "nimdb"}, 2, "Error: Unknown option --verbose"},
      {{"startnode", "x", "nimdb"}, 2, "Error: Invalid node number x."},
      {{"frobnicate", "nimdb"}, 2, "Error: Unknown command frobnicate."},
      {{}, 2, "Error: No command given."},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(nimbom(c.args, &out, &err), c.rc) << tb::join(c.args, " ");
    EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
    // A refused command leaves stdout empty, so a script reading it sees no half answer.
    EXPECT_EQ(out, "") << tb::join(c.args, " ");
  }
}

TEST_F(NimbomTest, BrokenDefinitionIsReported) {
  make(testbed::pairs("nimdb", 1));
  // Node 0 names node 1 as its mirror while node 1 names none, so the pair is not mutual.
  ASSERT_TRUE(tb::write_file_atomic(l_.confdir + "/def",
                                    "database nimdb\nnode 0 node1-priv 15000 1\n"
                                    "node 1 node2-priv 15001 -\n",
                                    0644));
  std::string out, err;
  EXPECT_EQ(nimbom({"status", "--quiet", "nimdb"}, &out, &err), 2);
  EXPECT_EQ(err, "Error: Database nimdb: node 0 and node 1 are no mirror pair.\n");
  EXPECT_EQ(out, "");
}

TEST_F(NimbomTest, EveryRunIsLoggedWithItsExitCode) {
  make(testbed::pairs("nimdb", 1));
  nimbom({"status", "--quiet", "nimdb"});
  // The database was never started, so node 0 counts as stopped and --no-repair turns that into
  // exit code 1, giving the log a nonzero code to carry.
  nimbom({"stopnode", "--no-repair", "--yes", "0", "nimdb"});
  std::vector<testbed::Invocation> runs = testbed::invocations(l_.root);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].exit_code, 0);
  EXPECT_EQ(runs[0].args, "status --quiet nimdb");
  EXPECT_EQ(runs[1].exit_code, 1);
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(runs[1].host, host);
  EXPECT_EQ(
      testbed::commands(l_.root),
      (std::vector<std::string>{"status --quiet nimdb", "stopnode --no-repair --yes 0 nimdb"}));
}

TEST_F(NimbomTest, ConcurrentRunsStartEachNodeOnce) {
  make(testbed::pairs("nimdb", 2));
  // Limited to three uses: of the eight status runs below exactly three must fail, which holds
  // only if parallel runs never take the same use twice. The start runs have another key and do
  // not touch it.
  knob("status", "exit", "7", 3);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vectors need no lock.
  std::vector<int> start_rc(8, -1), status_rc(8, -1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start_rc[i] = testbed::run_nimbom(l_, {"start", "nimdb"}, nullptr, nullptr);
      status_rc[i] = testbed::run_nimbom(l_, {"status", "--quiet", "nimdb"}, nullptr, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  // Whichever run gets the lock first starts the nodes; a later one finds them up and also returns
  // 0.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(start_rc[i], 0) << i;
  EXPECT_EQ(std::count(status_rc.begin(), status_rc.end(), 7), 3);
  EXPECT_EQ(std::count(status_rc.begin(), status_rc.end(), 0), 5);
  EXPECT_EQ(node_processes(), 4);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
}

TEST_F(NimbomTest, KilledNodeIsNotMistakenForAReusedPid) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
  plan.running = true;
  make(plan);
  long pid = testbed::node_pid(l_, 0);
  ASSERT_GT(pid, 0);
  // Record this test process under node 0's pid: alive, but not that node's process.
  std::string state;
  ASSERT_TRUE(tb::read_file(l_.root + "/var/nimdb/state", &state));
  // A record holds a pid and that process's start time, here both of the test itself. The record
  // is consistent and the process alive, so only a check of what the process is can reject it.
  std::string mine = std::to_string(getpid()) + " " + std::to_string(tb::proc_start_time(getpid()));
  size_t at = state.find("run 0 ");
  ASSERT_NE(at, std::string::npos);
  size_t end = state.find('\n', at);
  // Replaces the text from "run 0 " up to, but not including, the newline, so the other records
  // stay as they were.
  state.replace(at, end - at, "run 0 " + mine);
  ASSERT_TRUE(tb::write_file_atomic(l_.root + "/var/nimdb/state", state, 0644));
  // The expected line is exactly 36 characters long with its newline.
  EXPECT_EQ(listing().substr(0, 36), "0 node1-priv 15000 active stopped 1\n");
  EXPECT_EQ(status(), "nimdb Operational\n");
}

// A method under a process monitor counts every descendant, and every process that carries
// its marker in the environment, as its own: database nodes must be neither.
TEST_F(NimbomTest, NodesLeaveTheCallersProcessTree) {
  make(testbed::pairs("nimdb", 1));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through exit codes, since a failed expectation in it would not reach the
  // parent's test result. _exit also keeps it from running the fixture's destructors on the layout
  // the parent still uses.
  if (child == 0) {
    // Orphaned descendants now get this child as their parent instead of init, so a node that only
    // detached by forking twice would still be found below it.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    setenv("TESTBED_TREE_MARKER", "caller", 1);
    if (testbed::run_nimbom(l_, {"start", "nimdb"}, nullptr, nullptr) != 0) _exit(10);
    for (int id = 0; id < 2; ++id) {
      long pid = testbed::node_pid(l_, id);
      std::string stat, env;
      if (pid <= 0 || !tb::read_file("/proc/" + std::to_string(pid) + "/stat", &stat) ||
          !tb::read_file("/proc/" + std::to_string(pid) + "/environ", &env))
        _exit(11);
      // The command name in stat stands in parentheses and may itself hold blanks or parentheses,
      // so splitting starts after the last one. The first word is then the process state and the
      // second the parent's pid.
      std::vector<std::string> f = tb::split_words(stat.substr(stat.rfind(')') + 1));
      if (f.size() < 2 || f[1] == std::to_string(getpid())) _exit(12);
      // The marker was set before nimbom ran, so finding it here would mean that the node
      // inherited the caller's environment.
      if (env.find("TESTBED_TREE_MARKER") != std::string::npos) _exit(13);
    }
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
}

TEST_F(NimbomTest, NodesStartWithoutANodeSupervisorToo) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
  plan.running = true;
  make(plan);
  // Two nodes and the node supervisor.
  EXPECT_EQ(testbed::kill_all(l_.root), 3);
  // The nodes were killed, not stopped through nimbom, so the state is NonOperational and not
  // Stopped.
  EXPECT_EQ(status(), "nimdb NonOperational\n");
  ASSERT_EQ(nimbom({"start", "nimdb"}), 0);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  // With a supervisor back, the same node command is tried again, so both ways of starting a node
  // are covered.
  EXPECT_EQ(testbed::start_node_supervisor(l_.root), 0);
  kill_node(0);
  ASSERT_EQ(nimbom({"startnode", "0", "nimdb"}), 0);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  EXPECT_EQ(node_processes(), 2);
}

// The supervisor of a host's nodes: what it serves, what it refuses, and nimbom without it.
TEST_F(NimbomTest, HostSupervisorsStartOnlyTheNodesOfTheirHost) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
  plan.host_supervisors = true;
  make(plan);
  std::string err;
  // Without any supervisor each node fails on its own and start goes on to the next, hence two
  // error lines.
  EXPECT_EQ(nimbom({"start", "nimdb"}, nullptr, &err), 3);
  EXPECT_EQ(err,
            "Error: Cannot start node 0: no node supervisor serves host node1-priv.\n"
            "Error: Cannot start node 1: no node supervisor serves host node2-priv.\n");
  EXPECT_EQ(node_processes(), 0);
  ASSERT_EQ(testbed::start_node_supervisor(l_.root, "node1-priv"), 0);
  EXPECT_EQ(nimbom({"start", "nimdb"}, nullptr, &err), 3);
  EXPECT_EQ(err, "Error: Cannot start node 1: no node supervisor serves host node2-priv.\n");
  // Node 0 did start although the command returned 3, and its record was kept.
  EXPECT_EQ(status(), "nimdb Operational\n");
  pid_t pid = 0;
  // Asks the supervisor directly, past nimbom, to see that it refuses a node of another host by
  // itself.
  EXPECT_EQ(tb::nsup_start_node(l_.root, "node1-priv", "nimdb", 1, &pid, &err), 1);
  EXPECT_EQ(err, "Node 1 lives on host node2-priv, not on node1-priv.");
  ASSERT_EQ(testbed::start_node_supervisor(l_.root, "node2-priv"), 0);
  ASSERT_EQ(nimbom({"startnode", "1", "nimdb"}), 0);
  EXPECT_EQ(status(), "nimdb FaultTolerant\n");
  // A killed supervisor leaves its socket behind; the next one serves in its place.
  EXPECT_EQ(testbed::kill_all(l_.root), 4);
  EXPECT_EQ(nimbom({"startnode", "0", "nimdb"}, nullptr, &err), 3);
  EXPECT_EQ(err, "Error: Cannot start node 0: no node supervisor serves host node1-priv.\n");
  ASSERT_EQ(testbed::start_node_supervisor(l_.root, "node1-priv"), 0);
  // Starting a supervisor for a host that already has one must succeed as well.
  ASSERT_EQ(testbed::start_node_supervisor(l_.root, "node1-priv"), 0);
  ASSERT_EQ(nimbom({"startnode", "0", "nimdb"}), 0);
  // Only node 0 was started after the kill; node 1 is still down.
  EXPECT_EQ(node_processes(), 1);
  testbed::LayoutPlan running = testbed::pairs("nimdb", 1);
  // A layout with host supervisors has none running when it is created, so asking for a running
  // database at the same time is refused with 2.
  running.host_supervisors = running.running = true;
  EXPECT_EQ(testbed::create(dir_.sub("other"), running, &l_, &err), 2);
}

// A node belongs to its host: it runs in the namespaces of the host's supervisor, not of the
// nimbom caller (as a lab cluster node, which is a network namespace, needs).
TEST_F(NimbomTest, NodesRunInTheNamespacesOfTheirHostsSupervisor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user for a network namespace";
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
  plan.host_supervisors = true;
  make(plan);
  for (const char* host : {"node1-priv", "node2-priv"}) {
    std::string out, err;
    // Runs the testbed's nsup verb under unshare -n, once for each host, so each supervisor gets a
    // network namespace of its own.
    int rc = testbed::run(
        {"/usr/bin/unshare", "-n", testbed::program("nimbo_testbed"), "nsup", l_.root, host}, &out,
        &err);
    if (rc != 0) GTEST_SKIP() << "no network namespace here: " << err;
  }
  ASSERT_EQ(nimbom({"start", "nimdb"}), 0);
  // The link's text identifies the namespace, so two processes share one exactly when their texts
  // are equal. A failed readlink gives an empty string.
  auto netns = [](long pid) {
    char link[256] = "";
    ssize_t n =
        readlink(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
  };
  std::string mine = netns(getpid()), first = netns(testbed::node_pid(l_, 0));
  // Checked first, because an empty text would also differ from the test's own and pass the next
  // line for the wrong reason.
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, mine);
  EXPECT_NE(netns(testbed::node_pid(l_, 1)), first);
  EXPECT_NE(netns(testbed::node_pid(l_, 1)), mine);
}

struct OutputKnobCase {
  const char* command;
  const char* name;
  const char* value;
  std::vector<std::string> args;
  // Null stands for the overlong case, whose expected text is built from the padding at run time.
  const char* want;
};

TEST_F(NimbomTest, OutputKnobs) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
  plan.running = true;
  make(plan);
  const std::vector<std::string> q = {"status", "--quiet", "nimdb"};
  const std::vector<std::string> n = {"status", "--quiet", "--nodes", "nimdb"};
  // As long as the overlong value in the table, 1500; the two have to change together.
  const std::string pad(1500, 'x');
  const OutputKnobCase cases[] = {
      {"status", "state", "hafaulttolerant", q, "nimdb hafaulttolerant\n"},
      {"status", "malformed", "", q, "nimdb\n"},
      {"status", "no_newline", "", q, "nimdb FaultTolerant"},
      {"status", "silent", "", q, ""},
      {"status", "error_first", "", q, "Error: simulated failure\nnimdb FaultTolerant\n"},
      {"status-nodes", "error_first", "Error: node table locked", n,
       "Error: node table locked\n0 node1-priv 15000 active running 1\n"
       "1 node2-priv 15001 active running 0\n"},
      {"status-nodes", "node_state", "1=Recovering", n,
       "0 node1-priv 15000 active running 1\n1 node2-priv 15001 active Recovering 0\n"},
      {"status-nodes", "malformed", "", n,
       "0 node1-priv 15000 active running\n1 node2-priv 15001 active running\n"},
      {"status-nodes", "malformed", "negative", n,
       "-1 node1-priv 15000 active running 1\n-2 node2-priv 15001 active running 0\n"},
      {"status-nodes", "malformed", "junk", n,
       "??? node listing garbled ???\n??? node listing garbled ???\n"},
      {"status-nodes", "extra", "7 ghost-priv 15007 active running 6", n,
       "0 node1-priv 15000 active running 1\n1 node2-priv 15001 active running 0\n"
       "7 ghost-priv 15007 active running 6\n"},
      {"status-nodes", "prepend", "5 node9-priv 15005 active stopped -", n,
       "5 node9-priv 15005 active stopped -\n0 node1-priv 15000 active running 1\n"
       "1 node2-priv 15001 active running 0\n"},
      {"status", "overlong", "1500", q, nullptr},
  };
  for (const OutputKnobCase& c : cases) {
    // These knobs have no count and would stay in force, so without clearing each case would also
    // show the effects of the ones before it.
    ASSERT_EQ(testbed::clear_knobs(l_.root), 0);
    knob(c.command, c.name, c.value);
    std::string out;
    // Changed output must not change the exit code.
    EXPECT_EQ(nimbom(c.args, &out), 0) << c.name;
    std::string want = c.want ? c.want : "nimdb FaultTolerant " + pad + "\n";
    EXPECT_EQ(out, want) << c.command << " " << c.name << " " << c.value;
  }
}

TEST_F(NimbomTest, ExitAndSleepKnobs) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 2);
  plan.running = true;
  make(plan);
  std::string out, err;
  // exit: nothing is done.
  knob("startnode:1", "exit", "2", 1);
  kill_node(1);
  EXPECT_EQ(nimbom({"startnode", "1", "nimdb"}, &out, &err), 2);
  EXPECT_EQ(err, "Error: nimbom startnode failed (simulated fault).\n");
  // Shows that the failed run did not start the node in spite of being asked to.
  EXPECT_EQ(testbed::node_pid(l_, 1), -1);
  // The knob was good for one run, so the same command now works.
  EXPECT_EQ(nimbom({"startnode", "1", "nimdb"}), 0);
  EXPECT_GT(testbed::node_pid(l_, 1), 0);
  // exit_after: the command runs, then reports the given code.
  knob("stopnode", "exit_after", "1", 1);
  // Node 2 still runs, so the stop is allowed and really happens; only the code is replaced.
  EXPECT_EQ(nimbom({"stopnode", "--yes", "3", "nimdb"}, &out), 1);
  EXPECT_EQ(out, "Node 3 stopped.\n");
  // sleep: the run is seen begun and not yet ended.
  knob("*", "sleep", "30", 1);
  // The thread writes to out and err, so the test leaves both alone until the join.
  std::thread slow([&] { testbed::run_nimbom(l_, {"status", "--quiet", "nimdb"}, &out, &err); });
  bool seen_running = false;
  // Polls for about 5 seconds, well within the 30 seconds of sleep, so the run cannot end by
  // itself in the meantime.
  for (int i = 0; i < 500 && !seen_running; ++i) {
    std::vector<testbed::Invocation> runs = testbed::invocations(l_.root);
    seen_running =
        !runs.empty() && runs.back().args == "status --quiet nimdb" && !runs.back().finished;
    tb::sleep_ms(10);
  }
  EXPECT_TRUE(seen_running);
  // Ending the layout's processes ends the sleeping run too.
  EXPECT_GE(testbed::kill_all(l_.root), 1);
  slow.join();
  // The killed run never reached its second log line.
  EXPECT_FALSE(testbed::invocations(l_.root).back().finished);
}

TEST_F(NimbomTest, EnvironmentKnobs) {
  testbed::LayoutPlan plan = testbed::pairs("nimdb", 1);
  make(plan);
  std::string out;
  // Two knobs in one variable, separated by a semicolon. The one for start must not affect status,
  // which would otherwise exit with 4.
  int rc = testbed::run({l_.nimbom, "status", "--quiet", "nimdb"}, &out, nullptr,
                        {"NIMBOM_KNOBS=status state Unknown;start exit 4"});
  // The database was never started, so Unknown can come only from the knob.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "nimdb Unknown\n");
}

TEST_F(NimbomTest, SixtyFourHostsInThirtyTwoPairs) {
  testbed::LayoutPlan plan = testbed::pairs("bigdb", 32);
  plan.running = true;
  make(plan);
  std::string out;
  ASSERT_EQ(nimbom({"status", "--quiet", "--nodes", "bigdb"}, &out), 0);
  std::vector<std::string> lines = tb::split_lines(out);
  ASSERT_EQ(lines.size(), 64u);
  // The last node shows the numbering: id 63 is on host 64 with port 15000 + 63 and mirrors its
  // even neighbour 62.
  EXPECT_EQ(lines[63], "63 node64-priv 15063 active running 62");
  ASSERT_EQ(nimbom({"status", "--quiet", "bigdb"}, &out), 0);
  EXPECT_EQ(out, "bigdb FaultTolerant\n");
  ASSERT_EQ(nimbom({"stop", "--yes", "bigdb"}), 0);
  EXPECT_EQ(node_processes(), 0);
}

}  // namespace
