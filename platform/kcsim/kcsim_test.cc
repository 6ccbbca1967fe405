// Tests of the kcsim command: bad input, state directories, init, status and its JSON, deletes,
// log selections, run with its time-out, help.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentkit.h"
#include "kcha.h"
#include "pmf/pmf.h"
#include "testkit/testkit.h"

namespace {

using kc::testkit::RunResult;
using kc::testkit::ScratchCluster;
using kc::testkit::write_file;

// Fixture for the tests that need a cluster. GoogleTest builds a new object for each test, so each
// starts from the same state and may change or destroy it freely. node3 is deliberately in no node
// list, which leaves a node that can go down without touching group g.
class KcsimTest : public ::testing::Test {
 protected:
  // The order is fixed by what each command refers to: the cluster first, and the resource last,
  // because it names both a group and a type that must already exist.
  void SetUp() override {
    c_.must({"init", "--nodes", "3"});
    // One property of each kind, so that parsing and JSON typing can be checked on a single
    // resource. Port's default of 5 differs from the values the tests set, so the two cannot be
    // confused.
    c_.register_type("T",
                     "method START start\nmethod STOP stop\nmethod VALIDATE validate\n"
                     "property Port int 5\nproperty Flag boolean\nproperty Dirs stringarray\n"
                     "property Text string\n");
    c_.must({"rg", "create", "g", "--nodelist", "node1,node2"});
    c_.must({"rs", "create", "r", "--no-validate", "--group", "g", "--type", "T"});
  }
  // The directory where the tests put T's method programs, named start, stop and validate as in
  // the registration above.
  std::string base() const { return c_.dir() + "/T"; }

  // Has the process monitor run a service tag r/node1/svc/0 (a sleep) and answers its pid.
  pid_t start_service() const {
    const std::string pidfile = c_.dir() + "/svc.pid";
    // Removes the file of an earlier call; otherwise the wait below could pick up the old pid at
    // once.
    unlink(pidfile.c_str());
    // The library takes the node it acts for from KC_NODE. It is unset again before returning, so
    // that later calls in this test process do not run as node1 by accident.
    setenv("KC_NODE", "node1", 1);
    std::vector<std::string> args = {"method", "-R", "r", "-T", "T", "-G", "g"};
    // argv points into the strings of args, so args has to stay alive and unchanged until
    // kcds_initialize has returned.
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    kcds_hdl_t h = nullptr;
    EXPECT_EQ(kcds_initialize(&h, static_cast<int>(argv.size()), argv.data()), 0);
    // The shell writes its own pid and then replaces itself with sleep through exec, so the pid in
    // the file is that of the long-running process itself.
    const std::string command = "echo $$ > " + pidfile + "; exec sleep 300";
    EXPECT_EQ(kcds_pmf_start(h, KCDS_PMF_TYPE_SVC, 0, command.c_str(), -1), 0);
    kcds_close(&h);
    unsetenv("KC_NODE");
    // The command runs when pmf_start returns, but its first line may still be on its way.
    pid_t svc = 0;
    // Waits for at most 3000 times 10 ms, about 30 seconds of sleep. If no pid turns up the answer
    // is 0, which is why callers check for a value above 0 before using it.
    for (int i = 0; i < 3000 && svc == 0; ++i) {
      std::ifstream(pidfile) >> svc;
      if (svc == 0) usleep(10000);
    }
    return svc;
  }

  // Messages of `kcsim log --raw` with the given selection.
  std::vector<std::string> raw_log(std::vector<std::string> args) const {
    // The verb and --raw go in front, so a test passes only the selection it is about.
    args.insert(args.begin(), {"log", "--raw"});
    RunResult r = c_.kcsim(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    std::stringstream ss(r.out);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
  }

  ScratchCluster c_;
};

using Lines = std::vector<std::string>;
using nlohmann::json;

// Every bad input: exit 2, a message naming the problem, and nothing changed.
TEST_F(KcsimTest, BadInputIsRefusedWithoutChange) {
  // Two type files, so that each registration case fails for its own reason: the good one for a
  // name already taken, the bad one for its unknown method.
  const std::string rt = c_.dir() + "/bad.rt";
  const std::string good_rt = c_.dir() + "/good.rt";
  ASSERT_TRUE(write_file(rt, "method START start\nmethod FLY away\n"));
  ASSERT_TRUE(write_file(good_rt, "method START start\n"));
  // Dates the calendar lacks in any year: next year's, so that none is fixed.
  const time_t now = time(nullptr);
  struct tm today {};
  gmtime_r(&now, &today);
  // tm_year counts from 1900, so 126 stands for 2026 and gives "2027".
  const std::string next_year = std::to_string(today.tm_year + 1900 + 1);
  // err is only a part of the expected message. Since every case is refused, none depends on the
  // ones before it, and new cases can go anywhere in the table.
  const struct {
    std::vector<std::string> args;
    std::string err;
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
      {{"status", "g", "nothing"}, "unknown resource group or resource \"nothing\""},
      // A single-valued option given twice is refused, not silently cut to one.
      {{"init", "--nodes", "2", "--nodes", "3", "--force"}, "--nodes given twice"},
      {{"rg", "create", "h", "--nodelist", "node1", "--nodelist", "node2"},
       "--nodelist given twice"},
      {{"rg", "create", "h", "--nodelist", "node1,node2", "--desired", "1", "--desired", "2",
        "--maximum", "2"},
       "--desired given twice"},
      {{"rs", "create", "r2", "--group", "g", "--group", "g", "--type", "T"},
       "--group given twice"},
      {{"fault", "kcha_control", "3", "--count", "1", "--count", "2"}, "--count given twice"},
      {{"rs", "set", "r", "-p", "Start_timeout=1", "-p", "start_timeout=2"},
       "property \"start_timeout\" given twice"},
      {{"rs", "create", "r2", "--group", "g", "--type", "T", "-x", "Port{node1}=1", "-x",
        "Port{node1}=2"},
       "property \"Port{node1}\" given twice"},
      {{"run", "START", "r", "--node", "node1", "--node", "node2"}, "--node given twice"},
      {{"pmf", "list", "--node", "node1", "--node", "node2"}, "--node given twice"},
      {{"rg", "create", "h", "--nodelist", "node1,node2", "--desired", "2"},
       "Desired_primaries 2 is above Maximum_primaries 1"},
      {{"rg", "delete", "g"}, "still has resources (r): delete them first"},
      {{"rg", "delete", "nog"}, "unknown resource group \"nog\""},
      {{"rs", "delete", "nor"}, "unknown resource \"nor\""},
      {{"log", "-n", "many"}, "-n needs a number of lines, not \"many\""},
      {{"log", "--since", "yesterday"}, "--since needs"},
      {{"log", "--since", "-5y"}, "--since needs"},
      // A date the calendar lacks is refused, not rolled into the next month.
      {{"log", "--since", next_year + "-02-30"},
       "--since \"" + next_year + "-02-30\": no such date or time"},
      {{"log", "--since", next_year + "-02-30 10:00"}, "no such date or time"},
      {{"log", "--since", next_year + "-04-31"}, "no such date or time"},
      {{"log", "--since", "12:00:60"}, "no such date or time"},
      {{"log", "--since", "24:00"}, "--since needs"},
      {{"log", "--level", "LOUD"}, "unknown level \"LOUD\""},
      {{"log", "--raw", "--json"}, "give --raw or --json, not both"},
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
  // Two empty outputs would compare equal at the end and prove nothing, so the first one must have
  // content.
  ASSERT_FALSE(before.empty());
  for (const auto &c : cases) {
    RunResult r = c_.kcsim(c.args);
    std::string line;
    // The command line in words, to tell in a failure message which entry of the table it was.
    for (const std::string &a : c.args) line += " " + a;
    EXPECT_EQ(r.code, 2) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\nstderr: " << r.err;
    // rfind with position 0 matches only at the very start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("kcsim: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << line;
  }
  // The full JSON includes config_seq, so a refused command that raised the counter would be
  // caught even if it left every object as it was.
  EXPECT_EQ(c_.kcsim({"status", "--json"}).out, before);
}

// A state directory that holds no usable cluster is named, and nothing is created in it.
TEST(KcsimNoCluster, StateDirWithoutACluster) {
  // Uses its own scratch directory without running init, so the state directory does not exist at
  // first. That is the point of the first case.
  ScratchCluster c;
  const std::string file = c.dir() + "/plain", junk = c.dir() + "/junk";
  ASSERT_TRUE(write_file(file, "x\n"));
  ASSERT_EQ(mkdir(junk.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(junk + "/cluster.db", "not a database\n"));
  const struct {
    std::string state_dir;
    std::vector<std::string> args;
    // The code differs with the cause: a wrong or missing directory is bad input and gives 2,
    // while a store file that cannot be used is a runtime failure and gives 1.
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
    // Starts the program directly instead of through the scratch cluster, because each case needs
    // its own KC_STATE_DIR.
    std::vector<std::string> argv = {kc::testkit::bin("kcsim")};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    RunResult r = kc::testkit::run(argv, {{"KC_STATE_DIR", k.state_dir}});
    EXPECT_EQ(r.code, k.code) << k.state_dir;
    EXPECT_EQ(r.err, k.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // The refused commands must not leave directories behind, neither for the relative path nor for
  // the missing cluster.
  EXPECT_EQ(access((c.dir() + "/rel").c_str(), F_OK), -1);
  EXPECT_EQ(access(c.state_dir().c_str(), F_OK), -1);
}

// The processes of a replaced cluster would be out of reach of every later kcsim: they end first.
TEST_F(KcsimTest, InitForceEndsTheOldClustersProcesses) {
  const pid_t svc = start_service();
  ASSERT_GT(svc, 0);
  // Without this check, a service that had died by itself would make the later "not alive" pass
  // for the wrong reason.
  ASSERT_TRUE(kc::proc_alive(svc, 0));

  c_.must({"init", "--force", "--nodes", "2"});
  EXPECT_FALSE(kc::proc_alive(svc, 0));  // gone, or a zombie left to whoever reaps orphans
  // The new cluster starts without the old one's tags as well as without its processes.
  EXPECT_EQ(c_.kcsim({"pmf", "list"}).out.find("r/node1"), std::string::npos);
}

// A follower of the log is told when its cluster goes, instead of waiting on a dead store.
TEST_F(KcsimTest, LogFollowEndsWhenTheClusterIsReplaced) {
  const std::string err = c_.dir() + "/follow.err";
  // The script replaces the cluster only after /proc shows cluster.db among the follower's open
  // files. Replacing it earlier could let the follower open the new store, and it would then
  // follow that one with no reason to end.
  const std::string script = "kcsim=" + kc::testkit::bin("kcsim") + "\n$kcsim log --follow 2> " +
                             err +
                             " & pid=$!\n"
                             "until ls -l /proc/$pid/fd 2>/dev/null | grep -q cluster.db; do "
                             "sleep 0.05; done\n"
                             "$kcsim init --force --nodes 1 > /dev/null\n"
                             "wait $pid\n";
  RunResult r = kc::testkit::run({"/usr/bin/timeout", "120", "/bin/sh", "-c", script},
                                 {{"KC_STATE_DIR", c_.state_dir()}});
  // The script ends with wait $pid, so this is the follower's own exit code. Should the follower
  // hang, the timeout command ends the script after 120 seconds with a different code.
  EXPECT_EQ(r.code, 1);
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kcsim: log: the cluster in " + c_.state_dir() + " was removed or replaced\n");
}

TEST_F(KcsimTest, InitForceReplacesTheCluster) {
  c_.must({"init", "--force", "--node", "left=left-priv", "--node", "right=right-priv"});
  const json doc = c_.json({"status", "--json"});
  ASSERT_EQ(doc["nodes"].size(), 2u) << doc;
  // Ids follow the order of the --node options, so right, given second, has id 2.
  EXPECT_EQ(doc["nodes"][1],
            json({{"id", 2}, {"name", "right"}, {"privname", "right-priv"}, {"up", true}}));
  EXPECT_TRUE(doc["resources"].empty()) << doc;  // the old resource is gone
}

// Names of the groups kcsim status shows.
std::vector<std::string> group_names(const json &doc) {
  // The order is that of the status output, which sorts by name; the expected lists in the tests
  // below have to be sorted too.
  std::vector<std::string> out;
  for (const json &g : doc["groups"]) out.push_back(g["name"]);
  return out;
}

// A backup taken before a change, restored, leaves the store without the change; a restore is
// refused while something runs unless forced, and refuses what is no cluster store.
TEST_F(KcsimTest, RestoreOfABackupTakenBeforeAChangeUndoesIt) {
  // Kept beside the state directory and not inside it, so that replacing the store does not touch
  // the backup.
  const std::string backup = c_.dir() + "/before.db";
  RunResult r = c_.kcsim({"backup", backup});
  ASSERT_EQ(r.code, 0) << r.err;
  // Compares just the start of the message, so anything that follows the path is left open.
  EXPECT_EQ(r.out.rfind("backup of the cluster in " + c_.state_dir() + " written to " + backup, 0),
            0u)
      << r.out;
  c_.must({"rg", "create", "later", "--nodelist", "node2"});
  ASSERT_EQ(group_names(c_.json({"status", "--json"})), (Lines{"g", "later"}));

  // Bad input changes nothing.
  write_file(c_.dir() + "/text.db", "no database\n");
  // Here the whole of standard error is compared, unlike in the large table of bad input above, so
  // any change to the wording shows up.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"backup", backup}, "kcsim: backup: " + backup + " exists already (use --force to replace it)\n"},
      {{"backup"}, "kcsim: backup: usage: kcsim backup FILE [--force]\n"},
      {{"restore", c_.dir() + "/none.db"},
       "kcsim: restore: cannot read " + c_.dir() + "/none.db: No such file or directory\n"},
      {{"restore", c_.dir() + "/text.db"},
       "kcsim: restore: " + c_.dir() + "/text.db cannot be restored: file is not a database\n"},
      {{"restore", c_.state_dir() + "/cluster.db"},
       "kcsim: restore: " + c_.state_dir() + "/cluster.db is the cluster's store itself\n"},
      {{"restore", c_.dir()}, "kcsim: restore: " + c_.dir() + " is not a regular file\n"},
  };
  for (const auto &b : bad) {
    r = c_.kcsim(b.args);
    EXPECT_EQ(r.code, 2) << b.args[0];
    EXPECT_EQ(r.err, b.err);
  }

  // Refused while a process of the process monitor runs; forced, it ends it first.
  const pid_t svc = start_service();
  ASSERT_GT(svc, 0);
  r = c_.kcsim({"restore", backup});
  // A running cluster is a refusal because of its state and gives 1, whereas the unusable
  // arguments above give 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("kcsim: restore: the cluster in " + c_.state_dir() +
                       " is running (1 process monitor tag(s), r/node1/svc/0 first, "),
            std::string::npos)
      << r.err;
  // The refusal must come before anything is done: the later group is still there and the service
  // still runs.
  EXPECT_EQ(group_names(c_.json({"status", "--json"})), (Lines{"g", "later"}));
  EXPECT_TRUE(kc::proc_alive(svc, 0));

  r = c_.kcsim({"restore", backup, "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("cluster store of " + c_.state_dir() + " restored from " + backup, 0), 0u)
      << r.out;
  EXPECT_FALSE(kc::proc_alive(svc, 0));
  const json doc = c_.json({"status", "--json"});
  EXPECT_EQ(group_names(doc), (Lines{"g"}));
  // The backup was taken before the service started, so the restored store knows no tag of it, and
  // its process was ended by the forced restore.
  EXPECT_TRUE(doc["pmf_tags"].empty()) << doc;
  EXPECT_EQ(doc["healthy"], true);
  // The store goes on as a store: a change after the restore is kept.
  c_.must({"rg", "create", "after", "--nodelist", "node1"});
  // Both names are expected because the restore brought back g and the new group was added to it;
  // the list is sorted by name.
  EXPECT_EQ(group_names(c_.json({"status", "--json"})), (Lines{"after", "g"}));
}

// A restore waits for an operation on a group that is still under way (it holds the group's
// lock) instead of replacing the store under it.
TEST_F(KcsimTest, RestoreWaitsForAnOperationUnderWay) {
  const std::string backup = c_.dir() + "/before.db";
  c_.must({"backup", backup});
  const std::string released = c_.dir() + "/released";
  // flock holds the lock of group g while its inner shell runs. That shell gets the path as $0,
  // touches the ".held" file once the lock is taken, sleeps a second and then touches the path
  // itself. The restore starts only after ".held" exists, so it is sure to find the lock taken.
  const std::string script =
      "mkdir -p '" + c_.state_dir() + "/rg-locks'\n" + "flock '" + c_.state_dir() +
      "/rg-locks/g' sh -c 'touch \"$0.held\"; sleep 1; touch \"$0\"' '" + released + "' &\n" +
      "until [ -e '" + released + ".held' ]; do sleep 0.05; done\n" + kc::testkit::bin("kcsim") +
      " restore '" + backup + "'\n";
  RunResult r = kc::testkit::run({"/usr/bin/timeout", "60", "/bin/sh", "-c", script},
                                 {{"KC_STATE_DIR", c_.state_dir()}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The lock is held by a plain flock process here, and the message shows "?" in place of a
  // process. The exact text also proves that the restore noticed the lock instead of just being
  // slow.
  EXPECT_EQ(r.err, "kcsim: resource group g is busy (process ?); waiting for it\n");
  // This file is created right before the lock is let go, so its presence after the restore shows
  // that the restore did not finish ahead of the holder.
  EXPECT_EQ(access(released.c_str(), F_OK), 0) << "the restore did not wait for the lock";
}

// A backup taken while another process commits is one consistent state: whole, and holding a
// prefix of the changes.
TEST_F(KcsimTest, BackupWhileTheClusterChangesIsConsistent) {
  // Creates n0 to n299 strictly one after the other and stops at the first error, so the groups
  // present at any moment have no gap in their numbers. The check at the end rests on this.
  const std::string script = "kcsim=" + kc::testkit::bin("kcsim") +
                             "\ni=0; while [ $i -lt 300 ]; do $kcsim rg create n$i --nodelist node1 "
                             ">/dev/null || exit 1; i=$((i+1)); done\n";
  const std::string backup = c_.dir() + "/during.db";
  // Runs beside the backup on purpose. The lambda captures by reference, so the thread has to be
  // joined before script and c_ go out of scope.
  std::thread writer([&] {
    RunResult w = kc::testkit::run({"/usr/bin/timeout", "120", "/bin/sh", "-c", script},
                                   {{"KC_STATE_DIR", c_.state_dir()}});
    EXPECT_EQ(w.code, 0) << w.err;
  });
  // Once the writer is under way.
  for (int i = 0; i < 2000 && c_.kcsim({"status", "n5"}).code != 0; ++i) usleep(5000);
  RunResult r = c_.kcsim({"backup", backup});
  // Has to come before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that was not joined ends the whole program.
  writer.join();
  ASSERT_EQ(r.code, 0) << r.err;
  // Restoring is how the test looks into the backup: status then shows the groups that were
  // captured.
  r = c_.kcsim({"restore", backup});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> names = group_names(c_.json({"status", "--json"}));
  // g, then n0 .. n(k-1) for some k: no later group without every earlier one.
  std::set<std::string> have(names.begin(), names.end());
  EXPECT_EQ(have.count("g"), 1u);
  size_t k = 0;
  while (have.count("n" + std::to_string(k)) != 0) ++k;
  // k counts the unbroken run from n0, and g adds one. With n0 to n39 the set has 41 names and k
  // is 40, which fits; an extra n41 without n40 would make 42 and fail.
  EXPECT_EQ(have.size(), k + 1) << testing::PrintToString(names);
  // The backup began only after status had found n5, so n0 to n5 must all be in it, which makes
  // six.
  EXPECT_GE(k, 6u);
  // Puts the number into the test report, where it shows how far the writer had come when the
  // backup was taken.
  RecordProperty("groups_in_backup", static_cast<int>(k));
}

TEST_F(KcsimTest, HelpForEveryVerb) {
  for (const char *verb : {"init", "rt", "rg", "rs", "state", "node", "run", "status", "health",
                           "log", "fault", "pmf", "down", "manager"}) {
    RunResult r = c_.kcsim({verb, "--help"});
    EXPECT_EQ(r.code, 0) << verb;
    EXPECT_EQ(r.out.rfind(std::string("usage: kcsim ") + verb, 0), 0u) << r.out;
    // "VERB --help" and "help VERB" must give the same text, so the two ways of asking cannot
    // drift apart.
    EXPECT_EQ(c_.kcsim({"help", verb}).out, r.out) << verb;
  }
  RunResult r = c_.kcsim({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Verbs:"), std::string::npos);
  // Every help text, the sub-verbs' too, fits a terminal of 100 columns (and so the man page).
  for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
           {"--help"}, {"init", "--help"}, {"rt", "--help"}, {"rg", "--help"},
           {"rg", "online", "--help"}, {"rs", "--help"}, {"rs", "enable", "--help"},
           {"state", "--help"}, {"node", "--help"}, {"run", "--help"}, {"status", "--help"},
           {"health", "--help"}, {"log", "--help"}, {"fault", "--help"}, {"pmf", "--help"},
           {"down", "--help"}, {"manager", "--help"}}) {
    // Read line by line, because the limit of 100 applies to each line and not to the text as a
    // whole.
    std::istringstream text(c_.kcsim(words).out);
    for (std::string line; std::getline(text, line);)
      EXPECT_LE(line.size(), 100u) << words[0] << ": " << line;
  }
}

TEST_F(KcsimTest, RunPassesArgumentsNodeOutputAndExitCode) {
  ASSERT_TRUE(write_file(
      base() + "/validate",
      "#!/bin/sh\necho \"args: $*\"\necho \"node: $KC_NODE\"\necho oops >&2\nexit 7\n", true));
  // Method and node are given in another case than they were declared in. The program must still
  // be found, and it sees the node in its configured spelling, node2.
  RunResult r = c_.kcsim({"run", "validate", "r", "--node", "NODE2"});
  // The method's own exit code is passed through unchanged, and its two output streams stay apart.
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "args: -R r -T T -G g\nnode: node2\n");
  EXPECT_EQ(r.err, "oops\n");

  ASSERT_TRUE(write_file(base() + "/stop", "#!/bin/sh\nkill -TERM $$\n", true));
  // A method ended by a signal is reported the way a shell does it, as 128 plus the signal number;
  // for SIGTERM, which is 15, that makes 143.
  EXPECT_EQ(c_.kcsim({"run", "STOP", "r", "--node", "node1"}).code, 128 + SIGTERM);
}

// At the method's time-out the program and everything it started in its group are killed.
TEST_F(KcsimTest, RunKillsTheMethodAndItsChildrenAtTheTimeout) {
  const std::string pidfile = c_.dir() + "/child.pid";
  // The script leaves a child in the background and then sleeps too, so the time-out strikes while
  // both are running. The child's pid is written down so the test can look for it afterwards.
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
  // Signal 0 sends nothing and only asks whether the process exists; ESRCH is the answer when it
  // does not. Killing the script alone would have left this sleep running.
  EXPECT_EQ(kill(child, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // --timeout overrides the property.
  ASSERT_TRUE(write_file(base() + "/start", "#!/bin/sh\nsleep 300\n", true));
  // With the property at an hour, ending after one second can only come from --timeout.
  c_.must({"rs", "set", "r", "--no-validate", "-p", "Start_timeout=3600"});
  r = c_.kcsim({"run", "START", "r", "--node", "node1", "--timeout", "1"});
  EXPECT_EQ(r.code, 31);
}

TEST_F(KcsimTest, StateNamesAndNumbers) {
  // A state can be given by name in any case, with underscores, or by number; status always shows
  // the full name. Groups and resources are numbered separately, so each row says which kind it
  // means.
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
    // Status pads the node name to 16 columns and adds one space, so "node2" is followed by 12
    // spaces before the state. A change to that column width breaks this search.
    EXPECT_NE(r.out.find(std::string("node2            ") + c.shown), std::string::npos)
        << c.text << "\n"
        << r.out;
  }
}

// One object at a time, and the exit code of a health check: 1 while something failed.
TEST_F(KcsimTest, StatusOfSomeObjectsAndWhetherSomethingFailed) {
  RunResult r = c_.kcsim({"status", "g"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Nothing has ever run, so the group has no state rows and both nodes of its list get the
  // default, Unmanaged.
  EXPECT_EQ(r.out,
            "  g  nodelist node1,node2  desired 1  maximum 1\n"
            "    node1            Unmanaged\n"
            "    node2            Unmanaged\n");
  r = c_.kcsim({"status", "R"});  // a name in any case
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("  r  group g  type T  enabled\n", 0), 0u) << r.out;
  // Only a group's block has a nodelist, so its absence shows that naming r did not bring in its
  // group g.
  EXPECT_EQ(r.out.find("nodelist"), std::string::npos) << r.out;
  EXPECT_EQ(c_.kcsim({"status"}).code, 0);

  c_.must({"state", "rs", "r", "node2", "Start Failed"});
  c_.must({"state", "rg", "g", "node2", "online_faulted"});
  r = c_.kcsim({"status"});
  EXPECT_EQ(r.code, 1);
  // The group comes first although the resource was changed first: the order is by kind and not by
  // time.
  const std::string failed =
      "\nFailed:\n"
      "  resource group g on node2: Online: Faulted\n"
      "  resource r on node2: Start Failed\n";
  // Protects the subtraction below: the sizes are unsigned, and a shorter output would wrap around
  // to a huge position.
  ASSERT_GE(r.out.size(), failed.size());
  EXPECT_EQ(r.out.substr(r.out.size() - failed.size()), failed) << r.out;
  json doc = c_.json({"status", "--json"});
  EXPECT_EQ(doc["healthy"], false);
  EXPECT_EQ(
      doc["failures"][1],
      json({{"kind", "resource"}, {"name", "r"}, {"node", "node2"}, {"reason", "Start Failed"}}));
  // Named objects answer for themselves only.
  c_.must({"state", "rg", "g", "node2", "Online"});
  // With g healthy again and r still failed, each name on its own must give its own answer: 0 for
  // the group, 1 for the resource.
  r = c_.kcsim({"status", "g"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("Failed:"), std::string::npos) << r.out;
  r = c_.kcsim({"status", "r"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\nFailed:\n  resource r on node2: Start Failed\n"), std::string::npos)
      << r.out;

  // A faulted status counts where the resource is not Offline.
  c_.must({"state", "rs", "r", "node2", "Online"});
  // setstatus is called from this test process, which therefore has to pose as node2 for the
  // length of the call.
  setenv("KC_NODE", "node2", 1);
  EXPECT_EQ(kcha_resource_setstatus("r", "g", KCHA_RSSTATUS_FAULTED, "the database is gone"), 0);
  unsetenv("KC_NODE");
  r = c_.kcsim({"status", "r"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("  resource r on node2: status 2 (faulted) \"the database is gone\"\n"),
            std::string::npos)
      << r.out;
  c_.must({"state", "rs", "r", "node2", "Offline"});
  // Offline makes a faulted status irrelevant to the health check, so the cluster counts as
  // healthy again without the status having been set to anything else.
  EXPECT_EQ(c_.kcsim({"status"}).code, 0);
  EXPECT_EQ(c_.json({"status", "--json"})["healthy"], true);
}

// What scripts rely on (README.md): a schema version, values of their type, per-node values under
// their property, and valid UTF-8 for a strict decoder whatever bytes a value holds.
TEST_F(KcsimTest, StatusJsonIsTypedNestedAndAlwaysUtf8) {
  // The Text value mixes a valid two-byte character with the byte 0xff, which cannot occur in
  // UTF-8. Port is set both for the resource and for one node, to show how the two are nested.
  c_.must({"rs", "set", "r", "--no-validate", "-x", "Port=7", "-x", "Port{node2}=9", "-x",
           "Flag=yes", "-x", "Dirs=/a,/b", "-x", "Text=caf\xc3\xa9 \xff!", "-p",
           "Start_timeout=30"});
  setenv("KC_NODE", "node1", 1);
  EXPECT_EQ(kcha_resource_setstatus("r", "g", KCHA_RSSTATUS_DEGRADED, "half \xfe done"), 0);
  unsetenv("KC_NODE");
  const json doc = c_.json({"status", "--json"});
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_TRUE(doc["config_seq"].is_number_integer());
  EXPECT_EQ(doc["nodes"][0],
            json({{"id", 1}, {"name", "node1"}, {"privname", "node1-priv"}, {"up", true}}));
  EXPECT_EQ(doc["groups"][0]["nodelist"], json({"node1", "node2"}));
  const json &res = doc["resources"][0];
  EXPECT_EQ(res["name"], "r");
  const json &props = res["properties"];
  // Both values are numbers, and the per-node one sits under the property's "nodes" by node name.
  EXPECT_EQ(props["Port"], json({{"value", 7}, {"nodes", {{"node2", 9}}}}));
  // The value was given as "yes" but appears as a real boolean, so a script does not have to know
  // the accepted spellings.
  EXPECT_EQ(props["Flag"]["value"], true);
  EXPECT_EQ(props["Dirs"]["value"], json({"/a", "/b"}));
  // The valid character stays as it was, and only the bad byte is replaced by U+FFFD, whose UTF-8
  // form is the three bytes ef bf bd.
  EXPECT_EQ(props["Text"]["value"], "caf\xc3\xa9 \xef\xbf\xbd!");
  EXPECT_EQ(props["Start_timeout"]["value"], 30);
  // The form with braces belongs to the command line and the text output and must not turn up as a
  // JSON key.
  EXPECT_FALSE(props.contains("Port{node2}"));
  // States follow the node list, so index 0 is node1.
  const json &on1 = res["states"][0];
  EXPECT_EQ(on1["node"], "node1");
  EXPECT_EQ(on1["status"], KCHA_RSSTATUS_DEGRADED);
  EXPECT_EQ(on1["status_name"], "degraded");
  EXPECT_EQ(on1["message"], "half \xef\xbf\xbd done");
  // Naming the group leaves out its resources, and the list is then an empty array rather than
  // null or a missing key.
  EXPECT_EQ(c_.json({"status", "--json", "g"})["resources"], json::array());
}

// pmf list --json and the tags of status --json: numbers and lists, not text.
TEST_F(KcsimTest, ProcessMonitorTagsAsJson) {
  // Without tags the list is still there as an empty array, so a reader can loop over it without a
  // special case.
  EXPECT_EQ(c_.json({"pmf", "list", "--json"}),
            json({{"schema_version", 1}, {"tags", json::array()}}));
  const pid_t svc = start_service();
  ASSERT_GT(svc, 0);
  const json doc = c_.json({"pmf", "list", "--json"});
  EXPECT_EQ(doc["schema_version"], 1);
  ASSERT_EQ(doc["tags"].size(), 1u) << doc;
  const json &tag = doc["tags"][0];
  EXPECT_EQ(tag["tag"], "r/node1/svc/0");
  EXPECT_EQ(tag["resource"], "r");
  EXPECT_EQ(tag["node"], "node1");
  EXPECT_EQ(tag["program_type"], "svc");
  EXPECT_EQ(tag["instance"], 0);
  EXPECT_EQ(tag["restarts"], 0);
  EXPECT_EQ(tag["uid"], geteuid());
  EXPECT_TRUE(tag["groups"].is_array()) << tag;
  EXPECT_TRUE(tag["supervisor"].is_number_integer()) << tag;
  ASSERT_TRUE(tag["pids"].is_array()) << tag;
  // The position of the service's pid in the list is left open; the test asks only that it is
  // somewhere in it.
  bool listed = false;
  for (const json &p : tag["pids"]) listed = listed || p == svc;
  EXPECT_TRUE(listed) << tag;
  EXPECT_NE(tag["command"].get<std::string>().find("exec sleep 300"), std::string::npos);
  // Both commands must describe a tag in the same way, so a script can use one reader for either
  // output.
  EXPECT_EQ(c_.json({"status", "--json"})["pmf_tags"], doc["tags"]);
  EXPECT_TRUE(c_.json({"pmf", "list", "--json", "--node", "node2"})["tags"].empty());
  c_.must({"down"});
}

// Only what runs nowhere can go; its name is free again afterwards, without its old values.
TEST_F(KcsimTest, DeleteOnlyWhatRunsNowhere) {
  // Leaves a stored value behind, so that the end of the test can show that a new resource of the
  // same name does not inherit it.
  c_.must({"rs", "set", "r", "--no-validate", "-x", "Port=7"});
  c_.must({"state", "rs", "r", "node2", "Online"});
  RunResult r = c_.kcsim({"rs", "delete", "r"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "kcsim: rs delete: resource r is Online on node2: take it offline first (kcsim rs "
            "disable), or forget a failed state (kcsim rs clear)\n");
  c_.must({"state", "rs", "r", "node2", "Offline"});
  // The recorded state is Offline now, but a process is running. Deletion has to ask the process
  // monitor too and not rely on the state alone.
  ASSERT_GT(start_service(), 0);
  r = c_.kcsim({"rs", "delete", "r"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the process monitor still runs r/node1/svc/0 of r"), std::string::npos)
      << r.err;
  c_.must({"down"});
  c_.must({"rs", "delete", "r"});

  // A state on its way to offline is not offline yet, so it blocks the deletion just like Online
  // does.
  c_.must({"state", "rg", "g", "node1", "Pending Offline"});
  r = c_.kcsim({"rg", "delete", "g"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "kcsim: rg delete: resource group g is Pending Offline on node1: take it offline "
            "first (kcsim rg offline)\n");
  c_.must({"state", "rg", "g", "node1", "Offline"});
  const json before = c_.json({"status", "--json"});
  c_.must({"rg", "delete", "g"});
  const json after = c_.json({"status", "--json"});
  EXPECT_TRUE(after["groups"].empty()) << after;
  EXPECT_TRUE(after["resources"].empty()) << after;
  // Deleting is a configuration change and has to raise the sequence number, from which others can
  // tell that something changed.
  EXPECT_GT(after["config_seq"], before["config_seq"]);

  c_.must({"rg", "create", "g", "--nodelist", "node2"});
  c_.must({"rs", "create", "r", "--no-validate", "--group", "g", "--type", "T"});
  const json again = c_.json({"status", "--json"});
  // Neither the old value 7 nor the type's default of 5 is listed, since only values set on the
  // resource itself are stored.
  EXPECT_EQ(again["resources"][0]["properties"], json::object());
  // status also shows nodes outside the node list when they have a state row. A leftover row for
  // node1 from the old group would therefore appear as a second entry.
  EXPECT_EQ(again["groups"][0]["states"].size(), 1u) << again;
}

// A failed state is forgotten where nothing of the resource runs any more, on the nodes asked
// for, with the group's failure there; where the process monitor still runs it, it is kept.
TEST_F(KcsimTest, ClearForgetsAFailedStateWhereNothingRuns) {
  // Looks at the first entry of the list only, which is enough because this cluster has just one
  // group and one resource. A node without a state gives "?", which no expectation matches.
  auto state_of = [&](const char *kind, const std::string &node) {
    const json doc = c_.json({"status", "--json"});
    for (const json &s : doc[kind][0]["states"])
      if (s["node"] == node) return s["name"].get<std::string>();
    return std::string("?");
  };
  // Both nodes fail, but only node1 will have a running process. The same command must then clear
  // one node and refuse the other.
  c_.must({"state", "rs", "r", "node1", "Stop Failed"});
  c_.must({"state", "rg", "g", "node1", "Error: Stop Failed"});
  c_.must({"state", "rs", "r", "node2", "Start Failed"});
  c_.must({"state", "rg", "g", "node2", "Online: Faulted"});
  ASSERT_GT(start_service(), 0);  // r/node1/svc/0 runs
  EXPECT_EQ(c_.kcsim({"status"}).code, 1);

  RunResult r = c_.kcsim({"rs", "clear", "r", "--node", "node2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "r: failed state cleared on node2\n");
  EXPECT_EQ(state_of("resources", "node2"), "Offline");
  // The group's failure on that node goes together with the resource's; it would otherwise keep
  // status at exit code 1 with nothing left to clear.
  EXPECT_EQ(state_of("groups", "node2"), "Offline");
  EXPECT_EQ(state_of("resources", "node1"), "Stop Failed") << "node1 was not asked for";

  // Without --node every node is considered. node2 has been cleared already, so node1 is the only
  // one left, and its running process blocks it.
  r = c_.kcsim({"rs", "clear", "r"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kcsim: rs clear: the process monitor still runs processes of r on node1 (kcsim pmf "
            "list): its failed state is kept there\n");
  // A refusal must change neither the resource nor the group, or the state would claim that
  // nothing runs there.
  EXPECT_EQ(state_of("resources", "node1"), "Stop Failed");
  EXPECT_EQ(state_of("groups", "node1"), "Error: Stop Failed");

  c_.must({"down"});
  r = c_.kcsim({"rs", "clear", "r"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "r: failed state cleared on node1\n");
  EXPECT_EQ(state_of("groups", "node1"), "Offline");
  EXPECT_EQ(c_.kcsim({"status"}).code, 0);
  // Clearing again is no mistake but says that there was nothing to do, which differs from the
  // unknown resource after the deletion below.
  EXPECT_EQ(c_.kcsim({"rs", "clear", "r"}).out, "r: no failed state to clear\n");
  c_.must({"rs", "delete", "r"});
  EXPECT_EQ(c_.kcsim({"rs", "clear", "r"}).err, "kcsim: rs clear: unknown resource \"r\"\n");
}

// One line for a monitoring system, with the exit codes of monitoring plugins, after each change
// an operator or a failure makes.
TEST_F(KcsimTest, HealthIsOneLineWithPluginExitCodes) {
  using Command = std::vector<std::string>;
  // The steps build on one another: changes stay in force for the later rows, so their order
  // matters. In the last critical row there are two failures (g and r on node2) and three warnings
  // (node3 down, h online on one of two nodes, r on node1 not monitored). That makes five items,
  // of which three are shown, "and 2 more".
  const struct {
    std::vector<Command> changes;  // kcsim commands run first
    Command args;                  // of health
    int code;
    std::string line;
  } steps[] = {
      {{}, {}, 0, "CLUSTER OK: 3 of 3 nodes up, 1 groups, 1 resources"},
      {{{"state", "rs", "r", "node1", "Online: Not Monitored"}},
       {},
       1,
       "CLUSTER WARNING: resource r on node1 not monitored"},
      {{{"node", "down", "node3"}},
       {},
       1,
       "CLUSTER WARNING: node node3 down; resource r on node1 not monitored"},
      {{}, {"g"}, 0, "CLUSTER OK: 2 of 3 nodes up, 1 groups, 0 resources"},
      {{{"rg", "create", "h", "--nodelist", "node1,node2", "--desired", "2", "--maximum", "2"},
        {"state", "rg", "h", "node1", "Online"}},
       {"h"},
       1,
       "CLUSTER WARNING: group h online on 1 of 2 nodes"},
      {{{"state", "rs", "r", "node2", "Stop Failed"}},
       {"r"},
       2,
       "CLUSTER CRITICAL: resource r on node2 Stop Failed; resource r on node1 not monitored"},
      {{{"state", "rg", "g", "node2", "Error: Stop Failed"}},
       {},
       2,
       "CLUSTER CRITICAL: group g on node2 Error: Stop Failed; resource r on node2 Stop Failed; "
       "node node3 down (and 2 more)"},
      {{}, {"nothing"}, 3, "CLUSTER UNKNOWN: no such resource group or resource"},
      {{}, {"--verbose"}, 3, "CLUSTER UNKNOWN: unknown option --verbose"},
  };
  for (const auto &step : steps) {
    for (const Command &c : step.changes) c_.must(c);
    Command args = {"health"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    RunResult r = c_.kcsim(args);
    EXPECT_EQ(r.code, step.code) << step.line << "\n" << r.err;
    // Comparing the whole output and not just a part of it makes sure that nothing but the one
    // line reaches standard output, also when an error is explained on standard error.
    EXPECT_EQ(r.out, step.line + "\n");
  }
  // A directory without a cluster needs its own environment, so the program is started directly.
  // The code has to be 3, since a 2 would be taken for a critical cluster.
  RunResult r = kc::testkit::run({kc::testkit::bin("kcsim"), "health"},
                                 {{"KC_STATE_DIR", c_.dir() + "/none"}});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "CLUSTER UNKNOWN: no usable cluster store in " + c_.dir() + "/none\n");
}

// The log's selections (the last lines, a time, a level), JSON lines, and following from the end.
TEST_F(KcsimTest, LogSelectsLinesAndFollowsFromTheEnd) {
  // Three lines of falling severity, the last with a byte that is not valid UTF-8; the selections
  // below are told apart by which of them remain.
  kcds_syslog(KCDS_LOG_ERR, "%s", "first error");
  kcds_syslog(KCDS_LOG_NOTICE, "%s", "a notice");
  kcds_syslog(KCDS_LOG_INFO, "%s", "some info \xff");
  // --raw passes the odd byte through untouched, while --json further down has to replace it.
  EXPECT_EQ(raw_log({"-n", "2"}), Lines({"a notice", "some info \xff"}));
  EXPECT_EQ(raw_log({"--lines", "0"}), Lines());
  // A level means that level and everything more severe, so the error is included and the info
  // line is not. It can be given as a name in any case or as a number.
  EXPECT_EQ(raw_log({"--level", "notice"}), Lines({"first error", "a notice"}));
  EXPECT_EQ(raw_log({"--level", "3"}), Lines({"first error"}));
  // The level is applied before the count: this is the last line among the errors. The other way
  // round, the last line of all is an info line and nothing would remain.
  EXPECT_EQ(raw_log({"-n", "1", "--level", "ERR"}), Lines({"first error"}));
  EXPECT_EQ(raw_log({"--since", "-1h"}).size(), 3u);
  EXPECT_EQ(raw_log({"--since", "2000-01-01 00:00"}).size(), 3u);
  // "@" takes seconds since the epoch. A time one hour ahead is valid input that selects nothing,
  // and that is not an error.
  EXPECT_EQ(raw_log({"--since", "@" + std::to_string(time(nullptr) + 3600)}), Lines());

  const json lines = c_.json({"log", "--json"}, true);
  // With --json each line of the log is a JSON document of its own; they are gathered into one
  // array here.
  ASSERT_EQ(lines.size(), 3u) << lines;
  EXPECT_EQ(lines[0]["schema_version"], 1);
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["priority"], 3);
  EXPECT_EQ(lines[0]["message"], "first error");
  EXPECT_EQ(lines[0]["node"], nullptr);  // no KC_NODE in this process
  // The lines were logged by this test process itself through the library, so its own pid is
  // expected.
  EXPECT_EQ(lines[0]["pid"], getpid());
  EXPECT_TRUE(lines[0]["time_us"].is_number_integer());
  const std::string when = lines[0]["time"];
  // The length follows from the format: 10 characters of date, the T, 15 of time with
  // microseconds, and the Z make 27.
  EXPECT_EQ(when.size(), 27u) << when;  // 2026-12-22T05:01:02.123456Z
  EXPECT_EQ(when.back(), 'Z') << when;
  EXPECT_EQ(lines[2]["message"], "some info \xef\xbf\xbd");

  // Two followers: one from the end, one from the last line; then a group online logs more.
  ASSERT_TRUE(write_file(base() + "/start", "#!/bin/sh\nexit 0\n", true));
  const std::string end = c_.dir() + "/from_end", last = c_.dir() + "/from_last";
  // Both followers must be in place before the group goes online. The script waits until each has
  // the store open, then until the second has written its first line, and half a second more.
  // After the change it leaves them a second to pick up the new lines before it ends them.
  const std::string script =
      "kcsim=" + kc::testkit::bin("kcsim") + "\n" + "$kcsim log --follow --raw > " + end +
      " & a=$!\n" + "$kcsim log --follow --raw -n 1 > " + last + " & b=$!\n" +
      "for p in $a $b; do until ls -l /proc/$p/fd 2>/dev/null | grep -q cluster.db; do "
      "sleep 0.05; done; done\n"
      "until [ -s " +
      last +
      " ]; do sleep 0.05; done; sleep 0.5\n"
      "$kcsim rg online g --node node1 > /dev/null\n"
      "sleep 1; kill $a $b; wait $a $b\n";
  RunResult r = kc::testkit::run({"/usr/bin/timeout", "120", "/bin/sh", "-c", script},
                                 {{"KC_STATE_DIR", c_.state_dir()}});
  // The script's exit code is that of the last follower it waited for, so a 0 also says that a
  // follower ended by a signal from kill exits normally.
  EXPECT_EQ(r.code, 0) << r.err;
  auto read = [](const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string online = "Resource group <g> is Online on node <node1>.\n";
  const std::string from_end = read(end), from_last = read(last);
  // The follower started at the end must not repeat old lines, yet it must see the new one.
  // Checking both excludes one that shows everything as well as one that shows nothing.
  EXPECT_EQ(from_end.find("first error"), std::string::npos) << from_end;
  EXPECT_NE(from_end.find(online), std::string::npos) << from_end;
  // With -n 1 the output has to begin with the last old line, raw byte included, and then go on
  // with the new ones.
  EXPECT_EQ(from_last.rfind("some info \xff\n", 0), 0u) << from_last;
  EXPECT_NE(from_last.find(online), std::string::npos) << from_last;
}

}  // namespace
