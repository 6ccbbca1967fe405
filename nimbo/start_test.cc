// Tests of the database start: the stopstate line grammar, the wait status decoding, and the
// START program run through kcsim against the simulated installation.
#include "start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "methods_test_support.h"

namespace {

using nimbo_test::Site;
using nimbo_test::two_per_node;

// Checks the line splitter and the wait status decoder directly with tables, and the START program
// end to end. The scenario tests build a simulated Site, bring it into a state with nimbom
// commands, resource group states or a rewritten stopstate file, and run START on node1. They then
// compare the exit code, the resource status, the log lines and the commands that were issued.
// Logs and command lists grow over the life of a Site, so tests that run START more than once
// compare counts or take a baseline first.
TEST(SplitStopstateLine, Grammar) {
  // Empty fields are skipped, not kept: "1::abc:running\n" splits into 1, abc and "running\n",
  // which leaves no fourth field, so it fails. The blank in "running " survives, and "08" is read
  // as decimal 8.
  static const struct {
    const char* in;
    // When this is not 0, the columns after it are not compared; the test then only requires both
    // texts to be null.
    int want;
    int nodeid;
    int field2;
    const char* field3;
    const char* state;
  } cases[] = {
      {"1:0:abc:running\n", 0, 1, 0, "abc", "running"},
      {"12:7:x y:RUNNING\n", 0, 12, 7, "x y", "RUNNING"},
      {"::3:::4::t::stopped\n", 0, 3, 4, "t", "stopped"},
      {"1:0:abc:running:more:fields\n", 0, 1, 0, "abc", "running"},
      {"1:0:abc:running \n", 0, 1, 0, "abc", "running "},
      {"2:5:t:running", 0, 2, 5, "t", "running"},
      {" +4:08:t:running\n", 0, 4, 8, "t", "running"},
      {"x:y:t:running\n", 0, 0, 0, "t", "running"},
      {"1:0:abc\n", 3, 0, 0, nullptr, nullptr},
      {"1:0:abc:\n", 3, 0, 0, nullptr, nullptr},
      {"1::abc:running\n", 3, 0, 0, nullptr, nullptr},
      {"-1:0:abc:running\n", 3, 0, 0, nullptr, nullptr},
      {"1:-2:abc:running\n", 3, 0, 0, nullptr, nullptr},
      {"\n", 3, 0, 0, nullptr, nullptr},
      {"", 3, 0, 0, nullptr, nullptr},
      {":::\n", 3, 0, 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    int nodeid = -99;
    int field2 = -99;
    // A non-null junk value shows that the splitter itself sets both pointers to null on failure;
    // a pointer preset to null would prove nothing.
    char* field3 = reinterpret_cast<char*>(1);
    char* state = reinterpret_cast<char*>(1);
    int rc = split_stopstate_line(c.in, &nodeid, &field2, &field3, &state);
    // Ownership is taken before the checks, so a failing ASSERT, which returns from the test, does
    // not leak the texts.
    nimbo_cstr f3(field3);
    nimbo_cstr st(state);
    EXPECT_EQ(rc, c.want) << c.in;
    if (c.want != 0) {
      EXPECT_EQ(field3, nullptr) << c.in;
      EXPECT_EQ(state, nullptr) << c.in;
      continue;
    }
    EXPECT_EQ(nodeid, c.nodeid) << c.in;
    EXPECT_EQ(field2, c.field2) << c.in;
    ASSERT_NE(field3, nullptr) << c.in;
    ASSERT_NE(state, nullptr) << c.in;
    EXPECT_STREQ(field3, c.field3) << c.in;
    EXPECT_STREQ(state, c.state) << c.in;
  }
}

// The 20 digits exceed even a 64-bit long, so strtol saturates and read_decimal cuts the result to
// INT_MAX. A plain cast of a 64-bit LONG_MAX would typically give -1, which the splitter refuses
// as negative.
TEST(SplitStopstateLine, HugeNumberIsClampedNotWrapped) {
  int nodeid = 0;
  int field2 = 0;
  char* field3 = nullptr;
  char* state = nullptr;
  EXPECT_EQ(
      split_stopstate_line("99999999999999999999:1:t:running\n", &nodeid, &field2, &field3, &state),
      0);
  nimbo_cstr f3(field3);
  nimbo_cstr st(state);
  EXPECT_EQ(nodeid, 2147483647);
}

TEST(DecodeWaitStatus, Table) {
  // The signal rows have an empty exit code byte, with or without the 0x80 core flag. The last row
  // sets both parts, 256 + 9, and must count as exit code 1.
  static const struct {
    int status;
    // Reaches the outcome only in the row with status -1; the other rows expect error 0.
    int err;
    command_end end;
    int exit_code;
    int error;
  } cases[] = {
      {-1, ENOENT, command_end::no_shell, 0, ENOENT},
      {0, 0, command_end::exited, 0, 0},
      {2 << 8, 0, command_end::exited, 2, 0},
      {255 << 8, 0, command_end::exited, 255, 0},
      {SIGKILL, 0, command_end::signalled, 0, 0},
      {SIGTERM | 0x80, 0, command_end::signalled, 0, 0},
      {(1 << 8) | SIGKILL, 0, command_end::exited, 1, 0},
  };
  for (const auto& c : cases) {
    command_outcome out = decode_wait_status(c.status, c.err);
    EXPECT_EQ(out.end, c.end) << c.status;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.status;
    EXPECT_EQ(out.error, c.error) << c.status;
  }
}

TEST(RunShellCommand, RealShell) {
  command_outcome out = run_shell_command("exit 3");
  EXPECT_EQ(out.end, command_end::exited);
  EXPECT_EQ(out.exit_code, 3);
  out = run_shell_command("true");
  EXPECT_EQ(out.end, command_end::exited);
  EXPECT_EQ(out.exit_code, 0);
  // $$ is the shell's own process id, so the shell itself dies and the wait status carries the
  // signal. Had only a child been killed, the shell would have exited normally with a code.
  out = run_shell_command("kill -9 $$");
  EXPECT_EQ(out.end, command_end::signalled);
}

const char kFailed[] = "Failed to start Kavrel ONE NIMBO.";
const char kStarted[] = "Successfully started Kavrel ONE NIMBO Database.";

TEST(StartScenario, EveryStoppedLocalNodeIsTriedAndTheFirstFailureAnswers) {
  Site site(2, two_per_node(true));
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.nimbom({"stopnode", "--yes", "0", "nimbodb"}), 0);
  ASSERT_EQ(site.nimbom({"stopnode", "--yes", "2", "nimbodb"}), 0);
  site.rg_state("node1", "Pending Online");
  site.knob("startnode:0", "exit", "3", 1);

  // Node 0 fails; node 2 is started all the same, and START answers node 0's failure.
  EXPECT_EQ(site.run("START", "node1"), 3);
  // 2 is the faulted status: svc_start's non-zero result makes the program report failure and
  // return before the database start is tried.
  EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kFailed)));
  EXPECT_TRUE(site.logged_as("node1", "ERROR", "Start of NIMBO node 0 failed with exit code 3.\n"));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", "Start of NIMBO node 2 completed successfully.\n"));
  EXPECT_EQ(site.commands("startnode"),
            (std::vector<std::string>{"startnode 0 nimbodb", "startnode 2 nimbodb"}));
  EXPECT_GT(testbed::node_pid(site.layout(), 2), 0);
  EXPECT_LT(testbed::node_pid(site.layout(), 0), 0);

  EXPECT_EQ(site.run("START", "node1"), 0);
  EXPECT_EQ(site.commands("startnode"),
            (std::vector<std::string>{"startnode 0 nimbodb", "startnode 2 nimbodb",
                                      "startnode 0 nimbodb"}));
  // With svc_start successful, the run goes on to svc_start_database, which ends at its running
  // check and never looks for a stopstate file.
  EXPECT_TRUE(site.logged_as("node1", "INFO", "Database is already running.\n"));
  EXPECT_EQ(site.status("node1"), std::make_pair(0, std::string(kStarted)));
  EXPECT_GT(testbed::node_pid(site.layout(), 0), 0);
}

// Covers the two steps before svc_start: validation fails with 1, or building the model fails with
// 9. Either way START must answer that code, report the faulted status and issue no start command.
TEST(StartScenario, FailedPreparationFailsTheStart) {
  static const struct {
    bool bad_root;  // else nimbom status answers nothing, so the model cannot be built
    int want;
    const char* message;
  } cases[] = {
      {true, 1, "Failed to validate configuration.\n"},
      {false, 9, "Unable to determine database status.\n"},
  };
  for (const auto& c : cases) {
    // Each row gets its own site, so the bad root of the first row cannot affect the second.
    Site site(2, testbed::pairs("nimbodb", 1));
    ASSERT_TRUE(site.ok());
    if (c.bad_root) {
      // The property is stored without validation, so that the refusal comes from START's own
      // check of the relative path.
      ASSERT_EQ(site.kcsim({"rs", "set", "db", "--no-validate", "-x", "NIMBO_ROOT=relative/root"}),
                0);
    } else {
      site.knob("status", "silent", "", 0);
    }
    std::string err;
    EXPECT_EQ(site.run("START", "node1", &err), c.want) << c.message;
    EXPECT_EQ(err, "") << c.message;  // only VALIDATE writes errors to standard error
    EXPECT_TRUE(site.logged_as("node1", "ERROR", c.message)) << c.message;
    // The validation message must appear in the first row and be absent from the second, where
    // validation passes and the model fails.
    EXPECT_EQ(site.logged("node1", "Failed to validate configuration.\n"), c.bad_root);
    EXPECT_EQ(site.status("node1"), std::make_pair(2, std::string(kFailed))) << c.message;
    EXPECT_TRUE(site.commands("start").empty()) << c.message;
    EXPECT_TRUE(site.commands("startnode").empty()) << c.message;
  }
}

// Nothing is started, yet START answers 0, because the result of svc_start_database does not reach
// the exit code. The waiting state shows only in the status, where 3 is degraded.
TEST(StartScenario, DatabaseDownWithoutStopstateWaits) {
  Site site(2, testbed::pairs("nimbodb", 1));
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site.run("START", "node1"), 0);
  EXPECT_EQ(site.status("node1"),
            std::make_pair(3, std::string("Waiting for Kavrel ONE NIMBO database to start.")));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", "Starting Kavrel ONE NIMBO.\n"));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", "Not ready to start local NIMBO nodes.\n"));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", "stopstate file does not exist on this node.\n"));
  EXPECT_TRUE(site.logged_as("node1", "INFO", "Updating configuration information.\n"));
  EXPECT_TRUE(site.commands("start").empty());
}

TEST(StartScenario, StopstateWaitsForEveryNeededNodeThenStartsOnce) {
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  plan.running = true;
  Site site(2, plan);
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0);  // names nodes 0 and 1 running
  // The baseline holds the start commands issued while the site was set up, so that only those of
  // START are judged below.
  const std::vector<std::string> laid_out = site.commands("start");
  const std::string waiting_for_1 =
      "Will not start database.  Waiting for node1 (NIMBO node 0) to start resource.\n";
  const std::string waiting_for_2 =
      "Will not start database.  Waiting for node2 (NIMBO node 1) to start resource.\n";

  // Every missing node is reported, and one found online later on does not clear the wait.
  site.rg_state("node1", "Offline");
  site.rg_state("node2", "Offline");
  EXPECT_EQ(site.run("START", "node1"), 0);
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", waiting_for_1));
  EXPECT_TRUE(site.logged_as("node1", "NOTICE", waiting_for_2));
  site.rg_state("node2", "Online");
  // Node 0 still lacks its cluster node while node 1, which comes later in the file, is online;
  // the 8 set for the first line must outlast the second.
  EXPECT_EQ(site.run("START", "node1"), 0);
  // Counts cover both runs: node1 was missing in each, node2 only in the first, hence 2 and 1.
  EXPECT_EQ(site.count_logged("node1", waiting_for_1), 2u);
  EXPECT_EQ(site.count_logged("node1", waiting_for_2), 1u);
  EXPECT_TRUE(site.logged_as("node1", "DEBUG(9)", "KC node 2 (NIMBO node 1) is online.\n"));
  EXPECT_EQ(site.count_logged("node1", "Waiting for more nodes to join.\n"), 2u);
  EXPECT_EQ(site.commands("start"), laid_out);
  // The stopstate file exists while the database is down, which selects this message rather than
  // the one about waiting for the database.
  EXPECT_EQ(site.status("node1"),
            std::make_pair(3, std::string("Waiting for nodes to start resource.")));

  // Pending online is enough for both nodes; the start need not wait until they are fully online.
  site.rg_state("node1", "Pending Online");
  site.rg_state("node2", "Pending Online");
  EXPECT_EQ(site.run("START", "node1"), 0);
  // Exactly one more than the baseline: the two waiting runs added none.
  EXPECT_EQ(site.commands("start").size(), laid_out.size() + 1);
  EXPECT_TRUE(site.logged_as("node1", "DEBUG(9)", "KC node 1 (NIMBO node 0) is pending online.\n"));
  EXPECT_TRUE(
      site.logged_as("node1", "NOTICE",
                     "Needed Kavrel Cluster nodes are online, continuing with database start.\n"));
  EXPECT_TRUE(site.logged_as("node1", "DEBUG(9)",
                             "Running start command " +
                                 nimbo_test::shell_word(site.layout().nimbom) +
                                 " start nimbodb 2>/dev/null.\n"));
  EXPECT_TRUE(
      site.logged_as("node1", "NOTICE", "Start of NIMBO database completed successfully.\n"));
  EXPECT_EQ(site.status("node1"), std::make_pair(0, std::string(kStarted)));
}

// An empty file and nodes that are not running permit the start; a malformed line or a running
// node with no cluster node prevents it. Node 5 is unknown too but only paused, so it is never
// looked up, while node 7 is marked running and fails the lookup.
TEST(StartScenario, StopstateContents) {
  static const struct {
    const char* content;
    bool starts;
    // In the parse errors, the newline before the full stop belongs to the logged line: fgets
    // keeps it and the splitter leaves the line unchanged.
    const char* message;  // logged when set
  } cases[] = {
      {"", true, nullptr},
      {"0:15000:node1-priv:RUNNING\n1:15001:node2-priv:running:late\n", true, nullptr},
      {"0:15000:h:stopped\n5:1:h:paused\n6:1:h:running \n", true, nullptr},
      {"0:15000:node1-priv\n", false,
       "Error parsing stopstate file at line 1: 0:15000:node1-priv\n."},
      {"0:1:h:stopped\n\n", false, "Error parsing stopstate file at line 2: \n."},
      {"-1:1:h:running\n", false, "Error parsing stopstate file at line 1: -1:1:h:running\n."},
      {"0:-1:h:running\n", false, "Error parsing stopstate file at line 1: 0:-1:h:running\n."},
      {"0::h:running\n", false, "Error parsing stopstate file at line 1: 0::h:running\n."},
      {"7:1:h:running\n", false, "Unable to determine Kavrel Cluster node for NIMBO node 7.\n"},
  };
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  plan.running = true;
  Site site(2, plan);
  ASSERT_TRUE(site.ok());
  for (const auto& c : cases) {
    // The site is shared by the rows, so the database has to be stopped again after each row that
    // started it, before the file is overwritten.
    ASSERT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0) << c.content;
    {
      // The inner block closes the stream, which flushes the content to disk before START reads
      // it.
      std::ofstream out(site.layout().stopstate, std::ios::trunc);
      out << c.content;
    }
    size_t starts_before = site.commands("start").size();
    // START answers 0 for the bad files too; the refusal shows in the command count and the log.
    EXPECT_EQ(site.run("START", "node1"), 0) << c.content;
    EXPECT_EQ(site.commands("start").size(), starts_before + (c.starts ? 1 : 0)) << c.content;
    if (c.message != nullptr) {
      EXPECT_TRUE(site.logged_as("node1", "ERROR", c.message)) << c.content;
      EXPECT_TRUE(site.logged_as("node1", "ERROR", "Error reading stopstate file.\n")) << c.content;
    }
  }
}

TEST(StartScenario, OverlongStopstateLineIsReadInPieces) {
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  plan.running = true;
  Site site(2, plan);
  ASSERT_TRUE(site.ok());
  ASSERT_EQ(site.nimbom({"stop", "--yes", "nimbodb"}), 0);
  const size_t laid_out = site.commands("start").size();
  // The first 1023 characters are a good line; the rest of the line is line 2 and no good.
  {
    std::ofstream out(site.layout().stopstate, std::ios::trunc);
    // The prefix has 14 characters, so the first read takes 1023 - 14 = 1009 of the y's. That
    // piece parses as a stopped node with a surplus fifth field, which is ignored.
    out << "0:1:h:stopped:" << std::string(1100, 'y') << "\n";
  }
  EXPECT_EQ(site.run("START", "node1"), 0);
  EXPECT_TRUE(site.logged("node1", "Error parsing stopstate file at line 2: " +
                                       std::string(1100 - (1023 - 14), 'y') + "\n."));
  EXPECT_EQ(site.commands("start").size(), laid_out);
}

// The last number of each node entry is its mirror, so 0 and 1 mirror each other on one host. The
// check runs after the status update and has no say in the result: START still answers 0 and the
// status stays online.
TEST(StartScenario, MirrorPairOnOneClusterNodeIsReportedAfterTheStart) {
  testbed::LayoutPlan plan;
  plan.db = "nimbodb";
  plan.nodes = {{0, "node1-priv", 0, 1},
                {1, "node1-priv", 0, 0},
                {2, "node2-priv", 0, 3},
                {3, "node2-priv", 0, 2}};
  plan.running = true;
  Site site(2, plan);
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site.run("START", "node1"), 0);
  std::string log = site.log("node1");
  EXPECT_NE(log.find("NIMBO mirror nodes 0 and 1 are on the same Kavrel Cluster node: node1.\n"),
            std::string::npos);
  // The pair is reported once from each side, so both orders are expected.
  EXPECT_NE(log.find("NIMBO mirror nodes 1 and 0 are on the same Kavrel Cluster node: node1.\n"),
            std::string::npos);
  EXPECT_EQ(site.status("node1"), std::make_pair(0, std::string(kStarted)));
}

// An unescaped apostrophe in the installation path would open a quoted string in the shell and
// break the command. The test checks both that the command arrived and that the logged line holds
// the path as a quoted word.
TEST(StartScenario, InstallationPathWithQuoteIsOneShellWord) {
  Site site(2, two_per_node(true), {}, "nimbo's-root");
  ASSERT_TRUE(site.ok());
  // Stopping one local node gives START exactly one startnode command to build with that path.
  ASSERT_EQ(site.nimbom({"stopnode", "--yes", "2", "nimbodb"}), 0);
  EXPECT_EQ(site.run("START", "node1"), 0);
  EXPECT_EQ(site.commands("startnode"), std::vector<std::string>{"startnode 2 nimbodb"});
  EXPECT_TRUE(
      site.logged_as("node1", "DEBUG(9)",
                     "Running nodestart command: " + nimbo_test::shell_word(site.layout().nimbom) +
                         " startnode 2 nimbodb 2>/dev/null.\n"));
  // Node 0 runs already and is left alone.
  EXPECT_TRUE(
      site.logged_as("node1", "DEBUG(5)", "Not starting NIMBO node 0 which is in state Running\n"));
}

}  // namespace
