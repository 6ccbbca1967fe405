// Tests of the kcsim command: bad input, state directories, init, log, run with its time-out, help.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agentkit.h"
#include "pmf/pmf.h"
#include "testkit/testkit.h"

namespace {

using kc::testkit::RunResult;
using kc::testkit::ScratchCluster;
using kc::testkit::write_file;

class KcsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.must({"init", "--nodes", "3"});
    c_.register_type("T",
                     "method START start\nmethod STOP stop\nmethod VALIDATE validate\n"
                     "property Port int 5\nproperty Flag boolean\nproperty Dirs stringarray\n");
    c_.must({"rg", "create", "g", "--nodelist", "node1,node2"});
    c_.must({"rs", "create", "r", "--no-validate", "--group", "g", "--type", "T"});
  }
  std::string base() const { return c_.dir() + "/T"; }
  ScratchCluster c_;
};

// Every bad input: exit 2, a message naming the problem, and nothing changed.
TEST_F(KcsimTest, BadInputIsRefusedWithoutChange) {
  const std::string rt = c_.dir() + "/bad.rt";
  const std::string good_rt = c_.dir() + "/good.rt";
  ASSERT_TRUE(write_file(rt, "method START start\nmethod FLY away\n"));
  ASSERT_TRUE(write_file(good_rt, "method START start\n"));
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
      {{"rs", "create", "r3", "--group", "g", "--type", "T", "--no-validate", "-x", "Port=x"},
       "\"x\" is not an integer"},
      {{"init", "--node", "a=p", "--node", "b=P", "--force"},
       "private host name \"P\" given twice"},
      {{"rt", "register", "U", "--basedir", base(), "--file", base()},
       "is a directory, not a resource type file"},
      {{"pmf"}, "usage: kcsim pmf list [--node NODE]"},
      {{"pmf", "list", "--node", "node9"}, "unknown node \"node9\""},
      {{"fault", "kcha_control", "-3", "--count", "x"}, "--count needs a positive number"},
  };
  const std::string before = c_.kcsim({"status", "--json"}).out;
  ASSERT_FALSE(before.empty());
  for (const auto &c : cases) {
    RunResult r = c_.kcsim(c.args);
    std::string line;
    for (const std::string &a : c.args) line += " " + a;
    EXPECT_EQ(r.code, 2) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nstderr: " << r.err;
    EXPECT_EQ(r.err.rfind("kcsim: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << line;
  }
  EXPECT_EQ(c_.kcsim({"status", "--json"}).out, before);
}

// A state directory that holds no usable cluster is named, and nothing is created in it.
TEST(KcsimNoCluster, StateDirWithoutACluster) {
  ScratchCluster c;
  const std::string file = c.dir() + "/plain", junk = c.dir() + "/junk";
  ASSERT_TRUE(write_file(file, "x\n"));
  ASSERT_EQ(mkdir(junk.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(junk + "/cluster.db", "not a database\n"));
  const struct {
    std::string state_dir;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {c.state_dir(),
       {"status"},
       2,
       "kcsim: status: no cluster in " + c.state_dir() + " (run kcsim init first)\n"},
      {"rel/state",
       {"init", "--nodes", "2"},
       2,
       "kcsim: KC_STATE_DIR must be an absolute path, not \"rel/state\"\n"},
      {file,
       {"init", "--nodes", "2"},
       2,
       "kcsim: init: " + file +
           " is not a directory (KC_STATE_DIR names the cluster's directory)\n"},
      {junk,
       {"rs", "set", "r", "-x", "A=1"},
       1,
       "kcsim: rs set: " + junk +
           "/cluster.db is not a cluster store (kcsim init --force makes a new one)\n"},
  };
  for (const auto &k : cases) {
    std::vector<std::string> argv = {kc::testkit::bin("kcsim")};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    RunResult r = kc::testkit::run(argv, {{"KC_STATE_DIR", k.state_dir}});
    EXPECT_EQ(r.code, k.code) << k.state_dir;
    EXPECT_EQ(r.err, k.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(access((c.dir() + "/rel").c_str(), F_OK), -1);
  EXPECT_EQ(access(c.state_dir().c_str(), F_OK), -1);
}

// The processes of a replaced cluster would be out of reach of every later kcsim: they end first.
TEST_F(KcsimTest, InitForceEndsTheOldClustersProcesses) {
  const std::string pidfile = c_.dir() + "/svc.pid";
  setenv("KC_NODE", "node1", 1);
  std::vector<std::string> args = {"method", "-R", "r", "-T", "T", "-G", "g"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(kcds_initialize(&h, static_cast<int>(argv.size()), argv.data()), 0);
  const std::string command = "echo $$ > " + pidfile + "; exec sleep 300";
  EXPECT_EQ(kcds_pmf_start(h, KCDS_PMF_TYPE_SVC, 0, command.c_str(), -1), 0);
  kcds_close(&h);
  unsetenv("KC_NODE");
  // The command runs when pmf_start returns, but its first line may still be on its way.
  pid_t svc = 0;
  for (int i = 0; i < 3000 && svc == 0; ++i) {
    std::ifstream(pidfile) >> svc;
    if (svc == 0) usleep(10000);
  }
  ASSERT_GT(svc, 0);
  ASSERT_TRUE(kc::proc_alive(svc, 0));

  c_.must({"init", "--force", "--nodes", "2"});
  EXPECT_FALSE(kc::proc_alive(svc, 0));  // gone, or a zombie left to whoever reaps orphans
  EXPECT_EQ(c_.kcsim({"pmf", "list"}).out.find("r/node1"), std::string::npos);
}

// A follower of the log is told when its cluster goes, instead of waiting on a dead store.
TEST_F(KcsimTest, LogFollowEndsWhenTheClusterIsReplaced) {
  const std::string err = c_.dir() + "/follow.err";
  const std::string script = "kcsim=" + kc::testkit::bin("kcsim") + "\n$kcsim log --follow 2> " +
                             err +
                             " & pid=$!\n"
                             "until ls -l /proc/$pid/fd 2>/dev/null | grep -q cluster.db; do "
                             "sleep 0.05; done\n"
                             "$kcsim init --force --nodes 1 > /dev/null\n"
                             "wait $pid\n";
  RunResult r = kc::testkit::run({"/usr/bin/timeout", "120", "/bin/sh", "-c", script},
                                 {{"KC_STATE_DIR", c_.state_dir()}});
  EXPECT_EQ(r.code, 1);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kcsim: log: the cluster in " + c_.state_dir() + " was removed or replaced\n");
}

TEST_F(KcsimTest, InitForceReplacesTheCluster) {
  c_.must({"init", "--force", "--node", "left=left-priv", "--node", "right=right-priv"});
  RunResult r = c_.kcsim({"status", "--json"});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("{\"id\":2,\"name\":\"right\",\"privname\":\"right-priv\",\"up\":true}"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\"name\":\"r\""), std::string::npos);  // the old resource is gone
}

TEST_F(KcsimTest, HelpForEveryVerb) {
  for (const char *verb : {"init", "rt", "rg", "rs", "state", "node", "run", "status", "log",
                           "fault", "pmf", "down", "manager"}) {
    RunResult r = c_.kcsim({verb, "--help"});
    EXPECT_EQ(r.code, 0) << verb;
    EXPECT_EQ(r.out.rfind(std::string("usage: kcsim ") + verb, 0), 0u) << r.out;
    EXPECT_EQ(c_.kcsim({"help", verb}).out, r.out) << verb;
  }
  RunResult r = c_.kcsim({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Verbs:"), std::string::npos);
}

TEST_F(KcsimTest, RunPassesArgumentsNodeOutputAndExitCode) {
  ASSERT_TRUE(write_file(
      base() + "/validate",
      "#!/bin/sh\necho \"args: $*\"\necho \"node: $KC_NODE\"\necho oops >&2\nexit 7\n", true));
  RunResult r = c_.kcsim({"run", "validate", "r", "--node", "NODE2"});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "args: -R r -T T -G g\nnode: node2\n");
  EXPECT_EQ(r.err, "oops\n");

  ASSERT_TRUE(write_file(base() + "/stop", "#!/bin/sh\nkill -TERM $$\n", true));
  EXPECT_EQ(c_.kcsim({"run", "STOP", "r", "--node", "node1"}).code, 128 + SIGTERM);
}

// At the method's time-out the program and everything it started in its group are killed.
TEST_F(KcsimTest, RunKillsTheMethodAndItsChildrenAtTheTimeout) {
  const std::string pidfile = c_.dir() + "/child.pid";
  ASSERT_TRUE(write_file(base() + "/start",
                         "#!/bin/sh\nsleep 300 &\necho $! > " + pidfile + "\nsleep 300\n", true));
  c_.must({"rs", "set", "r", "--no-validate", "-p", "Start_timeout=1"});
  RunResult r = c_.kcsim({"run", "START", "r", "--node", "node1"});
  EXPECT_EQ(r.code, 31);
  EXPECT_EQ(r.err,
            "kcsim: run: START method of resource r on node node1 timed out after 1 seconds; "
            "killed its process group\n");
  std::ifstream in(pidfile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  ASSERT_GT(child, 0);
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // --timeout overrides the property.
  ASSERT_TRUE(write_file(base() + "/start", "#!/bin/sh\nsleep 300\n", true));
  c_.must({"rs", "set", "r", "--no-validate", "-p", "Start_timeout=3600"});
  r = c_.kcsim({"run", "START", "r", "--node", "node1", "--timeout", "1"});
  EXPECT_EQ(r.code, 31);
}

TEST_F(KcsimTest, StateNamesAndNumbers) {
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
    EXPECT_NE(r.out.find(std::string("node2            ") + c.shown), std::string::npos)
        << c.text << "\n"
        << r.out;
  }
}

}  // namespace
