// Tests of the kcsim command: bad input, init, run with its time-out, help.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using kc::testkit::RunResult;
using kc::testkit::ScratchCluster;
using kc::testkit::write_file;

// Every TEST_F gets a new fixture, hence a cluster of its own: node1 to node3, type T, group g on
// node1 and node2, and resource r in g. A test may therefore replace the cluster or change r
// without disturbing the others. node3 exists but is not in g's node list.
class KcsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.must({"init", "--nodes", "3"});
    // T declares START, STOP and VALIDATE but no PROBE, so the refusal table can tell a method the
    // type lacks (PROBE) from a name that is no method at all (JUMP). The three properties give
    // the value checks an integer, a boolean and a string array to refuse.
    c_.register_type("T",
                     "method START start\nmethod STOP stop\nmethod VALIDATE validate\n"
                     "property Port int 5\nproperty Flag boolean\nproperty Dirs stringarray\n");
    c_.must({"rg", "create", "g", "--nodelist", "node1,node2"});
    c_.must({"rs", "create", "r", "--group", "g", "--type", "T"});
  }
  // Directory of T's method programs; the run tests write start, stop and validate here before
  // they call the method.
  std::string base() const { return c_.dir() + "/T"; }
  ScratchCluster c_;
};

// Every bad input: exit 2, a message naming the problem, and nothing changed.
TEST_F(KcsimTest, BadInputIsRefusedWithoutChange) {
  // The first line of bad.rt is valid and the second is not, so the refusal has to come from FLY.
  // good.rt has no mistake, which leaves the taken name T as the one reason to refuse registering
  // it again.
  const std::string rt = c_.dir() + "/bad.rt";
  const std::string good_rt = c_.dir() + "/good.rt";
  ASSERT_TRUE(write_file(rt, "method START start\nmethod FLY away\n"));
  ASSERT_TRUE(write_file(good_rt, "method START start\n"));
  // Each row holds the arguments and a piece of the message they must cause. The init rows with
  // wrong node options carry --force, since without it the existing cluster would be the reason
  // for the refusal. 65 is one above the highest node count, and the pair a and A shows that node
  // names differing only in case collide.
  const struct {
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{"frobnicate"}, "unknown verb \"frobnicate\""},
      {{"init", "--nodes", "3"}, "a cluster already exists"},
      {{"init", "--nodes", "65", "--force"}, "--nodes needs a number from 1 to 64"},
      {{"init", "--node", "a", "--force"}, "--node needs NAME=PRIVNAME"},
      {{"init", "--node", "a=x", "--node", "A=y", "--force"}, "node \"A\" given twice"},
      {{"rt", "register", "T", "--basedir", base(), "--file", good_rt}, "already registered"},
      {{"rt", "register", "U", "--basedir", base(), "--file", rt}, "unknown method \"FLY\""},
      {{"rt", "register", "U", "--basedir", "relative", "--file", rt}, "absolute path"},
      {{"rg", "create", "h", "--nodelist", "node1,node7"}, "unknown node \"node7\""},
      {{"rg", "create", "h", "--nodelist", "node1,node1"}, "appears twice"},
      {{"rg", "create", "h", "--nodelist", "node1", "--desired", "x"}, "--desired needs a number"},
      {{"rg", "create", "g", "--nodelist", "node1"}, "already exists"},
      {{"rs", "create", "r2", "--group", "nog", "--type", "T"}, "unknown resource group \"nog\""},
      {{"rs", "create", "r2", "--group", "g", "--type", "NoT"}, "unknown resource type \"NoT\""},
      {{"rs", "create", "r2", "--group", "g", "--type", "T", "-x", "Port=1", "-x", "Nope=1"},
       "has no property \"Nope\""},
      {{"rs", "set", "r", "-x", "Port=high"}, "\"high\" is not an integer"},
      {{"rs", "set", "r", "-x", "Flag=maybe"}, "is not a boolean"},
      {{"rs", "set", "r", "-x", "Dirs=a,,b"}, "empty element"},
      {{"rs", "set", "r", "-x", "Port{node9}=1"}, "unknown node \"node9\""},
      {{"rs", "set", "r", "-x", "Port{}=1"}, "names no node"},
      {{"rs", "set", "r", "-x", "Port"}, "is not NAME=VALUE"},
      {{"rs", "set", "r", "-p", "Start_timeout=0"}, "bad value \"0\" for Start_timeout"},
      {{"rs", "set", "r", "-p", "Debug_level=10"}, "bad value \"10\" for Debug_level"},
      {{"rs", "set", "r", "-p", "Port=1"}, "is an extension property"},
      {{"rs", "set", "r", "-x", "Stop_timeout=1"}, "is a standard property"},
      {{"rs", "set", "r", "-p", "Stop_timeout{node1}=1"}, "has no per-node values"},
      {{"rs", "set", "nor", "-x", "Port=1"}, "unknown resource \"nor\""},
      {{"rs", "enable", "nor"}, "unknown resource \"nor\""},
      {{"state", "rg", "g", "node1", "Sleeping"}, "unknown resource group state \"Sleeping\""},
      {{"state", "rs", "r", "node1", "9"}, "unknown resource state \"9\""},
      {{"state", "rs", "r", "node8", "Online"}, "unknown node \"node8\""},
      {{"state", "rg", "nog", "node1", "Online"}, "unknown resource group \"nog\""},
      {{"run", "START", "nor", "--node", "node1"}, "unknown resource \"nor\""},
      {{"run", "START", "r", "--node", "node5"}, "unknown node \"node5\""},
      {{"run", "JUMP", "r", "--node", "node1"}, "unknown method \"JUMP\""},
      {{"run", "PROBE", "r", "--node", "node1"}, "has no PROBE method"},
      {{"run", "START", "r", "--node", "node1", "--timeout", "-1"}, "--timeout needs a positive"},
      {{"fault", "kcha_frobnicate", "3"}, "unknown framework operation"},
      {{"fault", "kcha_control", "three"}, "RESULT must be an integer"},
      {{"fault", "kcha_control", "3", "--count", "0"}, "--count needs a positive number"},
      {{"log", "--node", "node12"}, "unknown node \"node12\""},
      {{"status", "--yaml"}, "unknown option --yaml"},
      {{"rs", "create", "r3", "--group"}, "option --group needs a value"},
  };
  // The state is saved as text and compared after the loop. It must not be empty, because two
  // empty outputs would compare equal and prove nothing.
  const std::string before = c_.kcsim({"status", "--json"}).out;
  ASSERT_FALSE(before.empty());
  for (const auto &c : cases) {
    RunResult r = c_.kcsim(c.args);
    std::string line;
    for (const std::string &a : c.args) line += " " + a;
    EXPECT_EQ(r.code, 2) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nstderr: " << r.err;
    // rfind with position 0 can match only at the start of the text, so this checks for a prefix.
    EXPECT_EQ(r.err.rfind("kcsim: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << line;
  }
  // Compared once after all rows: a difference says that some row changed the cluster, not which
  // one.
  EXPECT_EQ(c_.kcsim({"status", "--json"}).out, before);
}

// A plain TEST without the fixture, because SetUp would already have created a cluster.
TEST(KcsimNoCluster, VerbsNeedACluster) {
  ScratchCluster c;
  RunResult r = c.kcsim({"status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("no cluster in " + c.state_dir() + " (run kcsim init first)"),
            std::string::npos)
      << r.err;
}

TEST_F(KcsimTest, InitForceReplacesTheCluster) {
  c_.must({"init", "--force", "--node", "left=left-priv", "--node", "right=right-priv"});
  RunResult r = c_.kcsim({"status", "--json"});
  ASSERT_EQ(r.code, 0);
  // Ids follow the order of the --node options, so the second one, right, gets id 2.
  EXPECT_NE(r.out.find("{\"id\":2,\"name\":\"right\",\"privname\":\"right-priv\",\"up\":true}"),
            std::string::npos)
      << r.out;
  // The closing quote belongs to the search text; without it the node named right would match as
  // well.
  EXPECT_EQ(r.out.find("\"name\":\"r\""), std::string::npos);  // the old resource is gone
}

TEST_F(KcsimTest, HelpForEveryVerb) {
  for (const char *verb :
       {"init", "rt", "rg", "rs", "state", "node", "run", "status", "log", "fault"}) {
    RunResult r = c_.kcsim({verb, "--help"});
    EXPECT_EQ(r.code, 0) << verb;
    EXPECT_EQ(r.out.rfind(std::string("usage: kcsim ") + verb, 0), 0u) << r.out;
  }
  RunResult r = c_.kcsim({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Verbs:"), std::string::npos);
}

TEST_F(KcsimTest, RunPassesArgumentsNodeOutputAndExitCode) {
  // The method is given as validate and the node as NODE2, yet the program sees node2, the
  // spelling the cluster holds. The program's own exit code 7 and both of its output streams must
  // come through without additions from kcsim.
  ASSERT_TRUE(write_file(
      base() + "/validate",
      "#!/bin/sh\necho \"args: $*\"\necho \"node: $KC_NODE\"\necho oops >&2\nexit 7\n", true));
  RunResult r = c_.kcsim({"run", "validate", "r", "--node", "NODE2"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "args: -R r -T T -G g\nnode: node2\n");
  EXPECT_EQ(r.err, "oops\n");

  // The shell ends itself by a signal and so has no exit code; run reports 128 plus the signal
  // number, here 128 + 15 = 143.
  ASSERT_TRUE(write_file(base() + "/stop", "#!/bin/sh\nkill -TERM $$\n", true));
  EXPECT_EQ(c_.kcsim({"run", "STOP", "r", "--node", "node1"}).code, 128 + SIGTERM);
}

// At the method's time-out the program and everything it started in its group are killed.
TEST_F(KcsimTest, RunKillsTheMethodAndItsChildrenAtTheTimeout) {
  const std::string pidfile = c_.dir() + "/child.pid";
  // The background sleep records its pid and the foreground sleep keeps the script busy, so both
  // are alive when the one second is over. Killing the script alone would leave the background
  // sleep running.
  ASSERT_TRUE(write_file(base() + "/start",
                         "#!/bin/sh\nsleep 300 &\necho $! > " + pidfile + "\nsleep 300\n", true));
  c_.must({"rs", "set", "r", "-p", "Start_timeout=1"});
  RunResult r = c_.kcsim({"run", "START", "r", "--node", "node1"});
  EXPECT_EQ(r.code, 31);
  EXPECT_EQ(r.err,
            "kcsim: run: START method of resource r on node node1 timed out after 1 seconds; "
            "killed its process group\n");
  std::ifstream in(pidfile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  // Zero or a negative pid would make kill address a process group instead of the child.
  ASSERT_GT(child, 0);
  // Signal 0 delivers nothing and just checks that the pid exists; ESRCH means the child is gone.
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // --timeout overrides the property.
  ASSERT_TRUE(write_file(base() + "/start", "#!/bin/sh\nsleep 300\n", true));
  // With the property at 3600 the program would finish its 300 seconds of sleep first, so exit
  // code 31 can come only from --timeout.
  c_.must({"rs", "set", "r", "-p", "Start_timeout=3600"});
  r = c_.kcsim({"run", "START", "r", "--node", "node1", "--timeout", "1"});
  EXPECT_EQ(r.code, 31);
}

TEST_F(KcsimTest, StateNamesAndNumbers) {
  // A state may be given with underscores, as its displayed text in any case, or as a number.
  // Numbers count per kind: 3 is read as a group state and 8 as a resource state.
  const struct {
    const char *kind, *text, *shown;
  } cases[] = {
      {"rg", "online_faulted", "Online: Faulted"},
      {"rg", "Error: Stop Failed", "Error: Stop Failed"},
      {"rg", "3", "Pending Online"},
      {"rs", "ONLINE: NOT MONITORED", "Online: Not Monitored"},
      {"rs", "8", "Detached"},
  };
  for (const auto &c : cases) {
    c_.must({"state", c.kind, std::string(c.kind) == "rg" ? "g" : "r", "node2", c.text});
    RunResult r = c_.kcsim({"status"});
    // The blanks after node2 pad the status column, so a change of the column width breaks this
    // search.
    EXPECT_NE(r.out.find(std::string("node2            ") + c.shown), std::string::npos)
        << c.text << "\n"
        << r.out;
  }
}

}  // namespace
