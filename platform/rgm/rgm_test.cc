// Tests of the resource group manager through kcsim, on a resource type whose methods are small
// shell scripts that leave a trace and fail, hang or wait for each other on request.
#include "rgm.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/framework.h"
#include "kcha.h"
#include "pmf/pmf.h"
#include "store/store.h"
#include "testkit/testkit.h"

// Each fixture test builds a scratch cluster of three nodes, registers the script-backed type and
// then drives kcsim commands against it. Results are judged from three sides: the command's exit
// code and text, the states read back through the kcha API, and the trace file to which each run
// of a script appends one line. Marker files steer the scripts by method, and for hangs and
// failures by node too, so a test creates a marker before the command it should disturb and
// unlinks it before success is expected again. Line counts cover the whole trace, hence the
// clearing between steps. Some tests also call the kc:: functions or change the store directly.
extern char **environ;

namespace {

using kc::testkit::ScratchCluster;
using kc::testkit::write_file;

// Body shared by all methods; $1 is the method name. The trace line is written before any hang,
// wait or failure, so it proves that a method began, not that it succeeded. With wait-START
// holding 3, each START creates its own at-START-<node> file and polls until three such files
// exist, giving up with exit 9 after about 20 s. The at- files are not removed here, so a second
// round of the same method in one test would find them and pass at once.
const char kCommon[] = R"SH(#!/bin/sh
m=$1
d=$(dirname "$0")
echo "$m $KC_NODE" >> "$d/trace"
if [ -e "$d/hang-$m-$KC_NODE" ]; then sleep 60; fi
if [ -e "$d/wait-$m" ]; then
  touch "$d/at-$m-$KC_NODE"
  n=0
  while [ "$(ls "$d" | grep -c "^at-$m-")" -lt "$(cat "$d/wait-$m")" ]; do
    n=$((n + 1)); [ $n -gt 200 ] && exit 9
    sleep 0.1
  done
fi
if [ -e "$d/say-$m" ]; then echo "$m says hello"; echo "$m warns" >&2; printf 'no end'; fi
if [ -e "$d/fail-$m-$KC_NODE" ]; then echo "$m refused on $KC_NODE" >&2; echo "no change" >&2; exit 3; fi
exit 0
)SH";

// Each name serves as the method name in the type file, as the suffix of the m_ program and as the
// first word of a trace line, so the strings the tests compare depend on this spelling.
const char *const kMethods[] = {"START",  "STOP",          "VALIDATE",
                                "UPDATE", "MONITOR_START", "MONITOR_STOP"};

// Fixture with one group g over three nodes holding one resource r1. Desired and maximum are both
// 3, so a plain online of g aims at every node.
class RgmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.must({"init", "--nodes", "3"});
    base_ = c_.dir() + "/fake";
    std::string rt;
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(base_ + "/common.sh", kCommon, true));
    for (const char *m : kMethods) {
      std::string prog = std::string("m_") + m;
      // Each wrapper only adds its method name: m_START runs common.sh START from its own
      // directory. Since common.sh is started by its path there, its $0 leads back to base_, where
      // the markers and the trace live.
      ASSERT_TRUE(write_file(
          base_ + "/" + prog,
          std::string("#!/bin/sh\nexec \"$(dirname \"$0\")/common.sh\" ") + m + "\n", true));
      rt += std::string("method ") + m + " " + prog + "\n";
    }
    // A hanging script sleeps 60 s, so with 20 s here a hang is ended by the time-out and not by
    // the script finishing.
    rt += "standard Start_timeout 20\nstandard Stop_timeout 20\n";
    ASSERT_TRUE(write_file(c_.dir() + "/fake.rt", rt));
    c_.must({"rt", "register", "fake", "--basedir", base_, "--file", c_.dir() + "/fake.rt"});
    c_.must({"rg", "create", "g", "--nodelist", "node1,node2,node3", "--desired", "3", "--maximum",
             "3"});
    c_.must({"rs", "create", "r1", "--group", "g", "--type", "fake"});
    // Creating r1 has already run VALIDATE on the nodes; without this the tests' line counts would
    // include those runs.
    clear_trace();
  }

  // The manager is stopped first because it would be counted as a process of the cluster. The
  // result of the stop is ignored, as most tests never start a manager.
  void TearDown() override {
    c_.kcsim({"manager", "stop"});
    EXPECT_EQ(cluster_processes(), 0) << "processes of the cluster left behind";
  }

  // Live processes whose environment names this cluster's state directory.
  int cluster_processes() const {
    const std::string entry = "KC_STATE_DIR=" + c_.state_dir();
    int n = 0;
    for (const kc::ProcEntry &e : kc::scan_procs()) {
      // The test process itself is left out, and so are zombies, which have ended already and only
      // wait to be reaped.
      if (e.pid != getpid() && e.state != 'Z' && kc::proc_has_env(e.pid, entry)) ++n;
    }
    return n;
  }

  // An ASSERT inside a helper returns from the helper only: if the write fails the test is marked
  // failed, but its body goes on.
  void touch(const std::string &name) const { ASSERT_TRUE(write_file(base_ + "/" + name, "")); }

  // If the file does not exist the stream fails to open and the result is empty, so "no method
  // ran" and "trace just cleared" look the same.
  std::vector<std::string> trace() const {
    std::ifstream in(base_ + "/trace");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  // Removing the file is enough, since the scripts append with >> and so create it again. A
  // missing file is no error here.
  void clear_trace() const { unlink((base_ + "/trace").c_str()); }

  // Compares whole lines, so "START node1" does not also count "MONITOR_START node1".
  int count(const std::string &line) const {
    int n = 0;
    for (const std::string &l : trace()) n += l == line ? 1 : 0;
    return n;
  }

  // Reads the state of g in this process through the kcha API, independent of what kcsim prints.
  // -1 means that the open or the get failed.
  int rg(const std::string &node) const {
    kcha_resourcegroup_t *h = nullptr;
    if (kcha_resourcegroup_open("g", &h) != 0) return -1;
    uint32_t st = 99;
    int rc = kcha_resourcegroup_get(h, "RG_state_Node", node.c_str(), &st);
    kcha_resourcegroup_close(h);
    return rc == 0 ? static_cast<int>(st) : -1;
  }

  // The group is fixed to g, so this cannot look up resources of the other groups that some tests
  // create. -1 again stands for a failed open or get.
  int rs(const std::string &node, const std::string &res = "r1") const {
    kcha_resource_t *h = nullptr;
    if (kcha_resource_open(res.c_str(), "g", &h) != 0) return -1;
    uint32_t st = 99;
    int rc = kcha_resource_get(h, "Resource_state_Node", node.c_str(), &st);
    kcha_resource_close(h);
    return rc == 0 ? static_cast<int>(st) : -1;
  }

  // Waits up to 30 seconds for cond.
  template <typename F>
  bool eventually(F cond) const {
    // 300 rounds of 100 ms make the 30 seconds, plus whatever cond itself takes. The check after
    // the loop covers the last sleep. A time-out only returns false; failing the test is up to the
    // caller.
    for (int i = 0; i < 300; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
  }

  ScratchCluster c_;
  // Base directory of the fake type, and also where the scripts look for markers and write the
  // trace.
  std::string base_;
};

TEST(RgmProcessNode, HostArgumentThenKcNode) {
  // Pairs of node name and host name. The mixed case of Node3 is deliberate: results must carry
  // the spelling of this list.
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"node1", "node1-priv"}, {"node2", "node2-priv"}, {"Node3", "n3"}};
  // An argument that names a host beats KC_NODE: node2-priv after -h gives node2 although KC_NODE
  // says node1. Matching ignores case, so N3 finds host n3 and yields Node3. A KC_NODE that is not
  // in the list, such as node9, gives an empty result, as does having neither.
  const struct {
    std::vector<std::string> argv;
    const char *kc_node;
    const char *want;
  } cases[] = {
      {{"dru_nsup_srv", "-d", "db", "-n", "3", "-h", "node2-priv"}, "node1", "node2"},
      {{"nimbom", "status", "db"}, "node1", "node1"},
      {{"ma", "--cfg", "x"}, "NODE3", "Node3"},
      {{"sleep", "100"}, "", ""},
      {{"node2-priv"}, "", ""},  // the program's own name says nothing
      {{"x", "N3"}, "node1", "Node3"},
      {{"x"}, "node9", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kc::rgm_process_node(c.argv, c.kc_node, nodes), c.want)
        << c.argv[0] << " " << c.kc_node;
  }
}

TEST_F(RgmTest, OnlineAndOfflineRunTheMethodsInOrderOnEveryNode) {
  auto r = c_.kcsim({"rg", "online", "g"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("g node2: Online"), std::string::npos) << r.out;
  std::vector<std::string> t = trace();
  for (const char *n : {"node1", "node2", "node3"}) {
    EXPECT_EQ(rg(n), KCHA_RGSTATE_ONLINE) << n;
    EXPECT_EQ(rs(n), KCHA_RSSTATE_ONLINE) << n;
    auto start = std::find(t.begin(), t.end(), std::string("START ") + n);
    auto mon = std::find(t.begin(), t.end(), std::string("MONITOR_START ") + n);
    ASSERT_NE(start, t.end()) << n;
    ASSERT_NE(mon, t.end()) << n;
    // Order is checked for each node by itself, because the nodes run at once and their lines may
    // interleave in the trace.
    EXPECT_LT(start - t.begin(), mon - t.begin()) << n;
  }
  // START and MONITOR_START on three nodes make six lines, so this also shows that no other method
  // ran.
  EXPECT_EQ(t.size(), 6u);
  clear_trace();
  r = c_.kcsim({"rg", "offline", "g"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  t = trace();
  for (const char *n : {"node1", "node2", "node3"}) {
    EXPECT_EQ(rg(n), KCHA_RGSTATE_OFFLINE) << n;
    EXPECT_EQ(rs(n), KCHA_RSSTATE_OFFLINE) << n;
    auto mon = std::find(t.begin(), t.end(), std::string("MONITOR_STOP ") + n);
    auto stop = std::find(t.begin(), t.end(), std::string("STOP ") + n);
    ASSERT_NE(stop, t.end()) << n;
    ASSERT_NE(mon, t.end()) << n;
    // Going down reverses the order: monitoring has to end before the resource is stopped.
    EXPECT_LT(mon - t.begin(), stop - t.begin()) << n;
  }
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(c_.kcsim({"rg", "offline", "g"}).code, 0);
  EXPECT_EQ(trace().size(), 6u) << "an offline group is not stopped again";
}

// A node left Pending Online (here by hand, as the README's session does) runs nothing: online
// brings it online like the others instead of counting it as running.
TEST_F(RgmTest, OnlineFinishesANodeLeftPendingOnline) {
  c_.must({"state", "rg", "g", "node1", "Pending Online"});
  auto r = c_.kcsim({"rg", "online", "g"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char *n : {"node1", "node2", "node3"}) {
    EXPECT_EQ(rg(n), KCHA_RGSTATE_ONLINE) << n;
    EXPECT_EQ(rs(n), KCHA_RSSTATE_ONLINE) << n;
    EXPECT_EQ(count(std::string("START ") + n), 1) << n;
  }
  clear_trace();
  EXPECT_EQ(c_.kcsim({"rg", "online", "g"}).code, 0);
  EXPECT_TRUE(trace().empty()) << "an Online node is not started again";
}

// Methods of several nodes run at once; each line one prints arrives whole with its node.
TEST_F(RgmTest, EveryLineAMethodPrintsCarriesItsNode) {
  // This marker has no node suffix, so START prints on all three nodes.
  touch("say-START");
  auto r = c_.kcsim({"rg", "online", "g"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::string> out, err;
  for (auto [text, lines] : {std::pair{&r.out, &out}, std::pair{&r.err, &err}}) {
    std::stringstream ss(*text);
    std::string line;
    while (std::getline(ss, line)) lines->push_back(line);
  }
  for (const char *n : {"node1", "node2", "node3"}) {
    const std::string node = n;
    EXPECT_EQ(std::count(out.begin(), out.end(), node + ": START says hello"), 1) << r.out;
    // The script prints this text without a newline. It must still come out as a line of its own
    // with its node in front, not joined to another node's output.
    EXPECT_EQ(std::count(out.begin(), out.end(), node + ": no end"), 1) << r.out;
    EXPECT_EQ(std::count(err.begin(), err.end(), node + ": START warns"), 1) << r.err;
  }
  // Only two kinds of line may appear: method output such as "node1: ..." and the state report
  // such as "g node1: ...". A line torn apart by parallel output would begin differently and be
  // caught.
  for (const std::string &line : out) {
    EXPECT_TRUE(line.rfind("node", 0) == 0 || line.rfind("g node", 0) == 0) << line;
  }
}

TEST_F(RgmTest, MethodsOfAllNodesRunAtOnce) {
  // Each START waits until the STARTs of all three nodes have begun.
  ASSERT_TRUE(write_file(base_ + "/wait-START", "3"));
  // The scripts count at-STOP- files only, so those left by the STARTs do not satisfy this wait.
  ASSERT_TRUE(write_file(base_ + "/wait-STOP", "3"));
  auto r = c_.kcsim({"rg", "online", "g"});
  // Success is the proof of parallel running: if the nodes took turns, the first START would wait
  // for the others in vain until it gave up or reached its time-out, and online would fail.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = c_.kcsim({"rg", "offline", "g"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (const char *n : {"node1", "node2", "node3"}) EXPECT_EQ(rg(n), KCHA_RGSTATE_OFFLINE) << n;
}

TEST_F(RgmTest, DesiredPrimariesAndExplicitNodes) {
  // No --desired is given; the checks below expect a single primary, on node2, the first in the
  // list.
  c_.must({"rg", "create", "one", "--nodelist", "node2,node3"});
  c_.must({"rs", "create", "r2", "--group", "one", "--type", "fake"});
  clear_trace();
  EXPECT_EQ(c_.kcsim({"rg", "online", "one"}).code, 0);
  EXPECT_EQ(count("START node2"), 1);
  EXPECT_EQ(count("START node3"), 0);
  EXPECT_EQ(c_.kcsim({"rg", "online", "one"}).code, 0);
  // The two lines are START and MONITOR_START from the first online; the second added none.
  EXPECT_EQ(trace().size(), 2u) << "Desired_primaries is met already";
  auto r = c_.kcsim({"rg", "online", "g", "--node", "node1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(rg("node1"), KCHA_RGSTATE_ONLINE);
  // g has never been online on node2, so it is still Unmanaged there, which differs from the
  // Offline that a finished offline leaves.
  EXPECT_EQ(rg("node2"), KCHA_RGSTATE_UNMANAGED);
  r = c_.kcsim({"rg", "online", "one", "--node", "node1"});
  // Exit 2 marks a request that is refused as it stands, while a method that fails during the work
  // gives exit 1.
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("not in the node list"), std::string::npos) << r.err;
  EXPECT_EQ(c_.kcsim({"rg", "online", "nosuch"}).code, 2);
}

TEST_F(RgmTest, FailedMethodsLeaveTheStatesAFrameworkSets) {
  // Each row disturbs one method on node2. The hang rows set the time-out to 1 s so that the 60 s
  // sleep is cut short quickly. An empty not_run means that the row checks no later method.
  const struct {
    const char *knob;     // file that makes node2's method misbehave
    const char *timeout;  // Start_timeout / Stop_timeout
    bool online;          // the failure is on the way up
    int rs_state;
    int rg_state;
    const char *not_run;  // a method that must not run on node2 afterwards
  } cases[] = {
      {"fail-START-node2", "20", true, KCHA_RSSTATE_START_FAILED, KCHA_RGSTATE_ONLINE_FAULTED,
       "MONITOR_START node2"},
      {"hang-START-node2", "1", true, KCHA_RSSTATE_START_FAILED, KCHA_RGSTATE_ONLINE_FAULTED,
       "MONITOR_START node2"},
      {"fail-MONITOR_START-node2", "20", true, KCHA_RSSTATE_MONITOR_FAILED,
       KCHA_RGSTATE_ONLINE_FAULTED, ""},
      {"fail-STOP-node2", "20", false, KCHA_RSSTATE_STOP_FAILED, KCHA_RGSTATE_ERROR_STOP_FAILED,
       ""},
      {"hang-STOP-node2", "1", false, KCHA_RSSTATE_STOP_FAILED, KCHA_RGSTATE_ERROR_STOP_FAILED, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.knob);
    // Both time-outs are set whichever way the row goes. Setting a property runs methods too,
    // hence the clearing of the trace afterwards.
    c_.must({"rs", "set", "r1", "-p", std::string("Start_timeout=") + c.timeout, "-p",
             std::string("Stop_timeout=") + c.timeout});
    // Rows that fail on the way down need a running group first. The marker is created only after
    // this, just before the command under test.
    if (!c.online) c_.must({"rg", "online", "g"});
    clear_trace();
    touch(c.knob);
    auto r = c_.kcsim({"rg", c.online ? "online" : "offline", "g"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The first method that failed is named.
    const std::string method = c.knob + 5;  // after "fail-" or "hang-"
    const std::string verb = c.online ? "online" : "offline";
    // For "hang-START-node2", skipping five characters leaves "START-node2", and cutting at the
    // last '-' leaves "START". MONITOR_START works as well because it contains an underscore and
    // no hyphen.
    const std::string failed =
        method.substr(0, method.rfind('-')) + " of resource r1 on node node2 failed";
    EXPECT_NE(r.err.find("kcsim: rg " + verb + ": " + failed + " (see kcsim status)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rs("node2"), c.rs_state);
    EXPECT_EQ(rg("node2"), c.rg_state);
    // The failure on node2 must not hold back the other nodes, which still reach the state that
    // was asked for.
    const int ok_rg = c.online ? KCHA_RGSTATE_ONLINE : KCHA_RGSTATE_OFFLINE;
    EXPECT_EQ(rg("node1"), ok_rg);
    EXPECT_EQ(rg("node3"), ok_rg);
    if (*c.not_run) {
      EXPECT_EQ(count(c.not_run), 0);
    }
    // The marker has to go before the recovery below, or the STOP rows would fail once more.
    unlink((base_ + "/" + c.knob).c_str());
    // Back to a clean Offline everywhere for the next case.
    c_.kcsim({"state", "rg", "g", "node2", "Online"});
    c_.kcsim({"state", "rs", "r1", "node2", "Online"});
    EXPECT_EQ(c_.kcsim({"rg", "offline", "g"}).code, 0);
  }
  // A hanging script has a child, sleep. Killing only the shell would leave that child alive, and
  // it would be counted here.
  EXPECT_EQ(cluster_processes(), 0) << "a method killed at its time-out left processes";
}

// A group left Pending by an online whose kcsim was killed, or Pending for longer than its
// methods' time-outs allow, is failed in kcsim status, which names the method it was at.
TEST_F(RgmTest, GroupLeftPendingIsFailedInStatusWithItsMethod) {
  // The hang lasts only until START's time-out of 20 s, so everything up to the SIGKILL below has
  // to happen within that time.
  touch("hang-START-node1");
  const std::string kcsim = kc::testkit::bin("kcsim");
  // kcsim is spawned directly because the test needs its pid and must go on while it runs. The
  // casts are harmless, since posix_spawn does not modify the argument strings.
  char *const args[] = {const_cast<char *>(kcsim.c_str()), const_cast<char *>("rg"),
                        const_cast<char *>("online"),      const_cast<char *>("g"),
                        const_cast<char *>("--node"),      const_cast<char *>("node1"),
                        nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t online = -1;
  // Passing environ gives the child this process's environment unchanged.
  ASSERT_EQ(posix_spawn(&online, kcsim.c_str(), &fa, nullptr, args, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The trace line comes before the sleep, so one line means that START is under way and hanging.
  ASSERT_TRUE(eventually([&] { return count("START node1") == 1; }));

  // Still at work within its time-outs: healthy.
  auto r = c_.kcsim({"status", "g"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(rg("node1"), KCHA_RGSTATE_PENDING_ONLINE);

  // At work for longer than START (20 s) and MONITOR_START (300 s) allow: as if 400 s had passed.
  {
    kc::Store store;
    ASSERT_EQ(store.open(), 0);
    // since_us counts microseconds: taking off 400000000 makes the work look 400 s older. That
    // exceeds the 320 s allowed, 20 for START and 300 for MONITOR_START, without any real waiting.
    ASSERT_EQ(store.write([](kc::Store &s) {
      return s.exec("UPDATE rg_progress SET since_us = since_us - 400000000");
    }),
              0);
  }
  r = c_.kcsim({"status", "g"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Failed:\n  resource group g on node1: Pending Online for 400 s, longer "
                       "than its methods' time-outs allow (320 s); it runs START of resource r1\n"),
            std::string::npos)
      << r.out;

  // Its kcsim killed: failed at once, whatever the time.
  ASSERT_EQ(kill(online, SIGKILL), 0);
  int st = 0;
  // Until it is reaped, a killed child remains as a zombie that still holds its pid.
  ASSERT_EQ(waitpid(online, &st, 0), online);
  // SIGKILL gives kcsim no chance to end its method. The script and its sleep would live on and be
  // found by the check in TearDown.
  for (const kc::ProcEntry &e : kc::scan_procs()) {  // the method it left running
    if (e.pid != getpid() && kc::proc_has_env(e.pid, "KC_STATE_DIR=" + c_.state_dir()))
      kill(e.pid, SIGKILL);
  }
  {
    kc::Store store;
    ASSERT_EQ(store.open(), 0);
    // Puts the start time back, so the age is within the limit again and the vanished process is
    // the only reason left for a failure.
    ASSERT_EQ(store.write([](kc::Store &s) {
      return s.exec("UPDATE rg_progress SET since_us = since_us + 400000000");
    }),
              0);
  }
  auto j = c_.json({"status", "g", "--json"});
  EXPECT_EQ(j["healthy"], false);
  ASSERT_EQ(j["failures"].size(), 1u) << j.dump();
  const std::string reason = j["failures"][0]["reason"];
  const std::string want = ", but the process that was bringing it there (pid " +
                           std::to_string(online) +
                           ") is gone; it ended during START of resource r1";
  // The prefix is 19 characters long, so the text from position 19 starts with the seconds, and
  // stoi stops at the blank after them. A value below 60 shows that the 400 s shift is really
  // undone.
  ASSERT_EQ(reason.substr(0, 19), "Pending Online for ") << reason;
  EXPECT_LT(std::stoi(reason.substr(19)), 60) << reason;
  EXPECT_NE(reason.find(want), std::string::npos) << reason;

  // An online finishes what the killed one left; the group is healthy again.
  unlink((base_ + "/hang-START-node1").c_str());
  // START runs again here, which is why the hang marker had to be removed first.
  c_.must({"rg", "online", "g", "--node", "node1"});
  EXPECT_EQ(c_.kcsim({"status", "g"}).code, 0);
  // A Pending state set by hand is nobody's work in progress: not judged.
  c_.must({"state", "rg", "g", "node2", "Pending_Offline"});
  EXPECT_EQ(c_.kcsim({"status", "g"}).code, 0);
  c_.must({"state", "rg", "g", "node2", "Offline"});
  c_.must({"rg", "offline", "g"});
}

TEST_F(RgmTest, DisableAndEnableRunStopAndStartWhereTheGroupRuns) {
  // r0 is the control: it shares the group with r1 and must stay online while r1 is disabled and
  // enabled.
  c_.must({"rs", "create", "r0", "--group", "g", "--type", "fake"});
  c_.must({"rg", "online", "g", "--node", "node1", "--node", "node3"});
  clear_trace();
  auto r = c_.kcsim({"rs", "disable", "r1"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char *n : {"node1", "node3"}) {
    EXPECT_EQ(rs(n), KCHA_RSSTATE_OFFLINE) << n;
    EXPECT_EQ(rs(n, "r0"), KCHA_RSSTATE_ONLINE) << n;
    EXPECT_EQ(rg(n), KCHA_RGSTATE_ONLINE) << n;
    EXPECT_EQ(count(std::string("MONITOR_STOP ") + n), 1) << n;
    EXPECT_EQ(count(std::string("STOP ") + n), 1) << n;
  }
  // Trace lines do not name the resource, so the total matters: MONITOR_STOP and STOP on two nodes
  // make four, leaving no room for a method of r0.
  EXPECT_EQ(trace().size(), 4u);
  clear_trace();
  r = c_.kcsim({"rs", "enable", "r1"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char *n : {"node1", "node3"}) {
    EXPECT_EQ(rs(n), KCHA_RSSTATE_ONLINE) << n;
    EXPECT_EQ(count(std::string("START ") + n), 1) << n;
  }
  // The group does not run on node2, so enabling r1 starts nothing there and its state stays
  // Offline.
  EXPECT_EQ(count("START node2"), 0);
  EXPECT_EQ(rs("node2"), KCHA_RSSTATE_OFFLINE);
}

TEST_F(RgmTest, NodeDownKillsTheNodesProcessesOnlyAndNodeUpBringsTheGroupBack) {
  c_.must({"rg", "online", "g"});
  // Each process waits in a shell builtin on a pipe that never gets data: no child of its own.
  int hold[2];
  // The write end stays open in this process until the checks are done; closing it earlier would
  // give the readers end of file and let them exit by themselves.
  ASSERT_EQ(pipe(hold), 0);
  // Starts a program with exactly the given environment and the pipe's read end as stdin. Both
  // lists are taken by value because posix_spawn wants writable pointers ending in a null. The
  // child closes the write end, or it would keep its own pipe open. If the spawn fails, pid stays
  // -1, which the ASSERT_GT checks catch.
  auto spawn = [&hold](std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char *> a, e;
    for (std::string &s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string &s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, hold[0], 0);
    posix_spawn_file_actions_addclose(&fa, hold[1]);
    pid_t pid = -1;
    posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  // The word after the command string becomes $0 of the shell, so anything that with() appends is
  // an ordinary argument, visible in the process's argument list.
  const std::vector<std::string> wait_cmd = {"/bin/sh", "-c", "read x", "sh"};
  auto with = [&wait_cmd](const char *arg) {
    std::vector<std::string> v = wait_cmd;
    if (*arg) v.push_back(arg);
    return v;
  };
  const std::string dir = "KC_STATE_DIR=" + c_.state_dir();
  const pid_t on_node2 = spawn(with(""), {dir, "KC_NODE=node2"});
  // KC_NODE says node1, but the argument names node2's host and takes precedence, so this process
  // has to fall with node2.
  const pid_t hosted_on_node2 = spawn(with("node2-priv"), {dir, "KC_NODE=node1"});
  const pid_t on_node1 = spawn(with(""), {dir, "KC_NODE=node1"});
  // Same node name but another state directory: a kill that went by KC_NODE alone would hit it.
  const pid_t elsewhere = spawn(with(""), {"KC_STATE_DIR=/nonexistent", "KC_NODE=node2"});
  close(hold[0]);
  ASSERT_GT(on_node2, 0);
  ASSERT_GT(hosted_on_node2, 0);
  ASSERT_GT(on_node1, 0);
  ASSERT_GT(elsewhere, 0);
  auto r = c_.kcsim({"node", "down", "node2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Waits for the process to end and accepts only death by SIGKILL; an ordinary exit does not
  // count.
  auto reaped_by_kill = [](pid_t p) {
    int st = 0;
    return waitpid(p, &st, 0) == p && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  };
  EXPECT_TRUE(reaped_by_kill(on_node2));
  EXPECT_TRUE(reaped_by_kill(hosted_on_node2));
  // With WNOHANG, 0 means that the child exists and has not ended yet.
  EXPECT_EQ(waitpid(on_node1, nullptr, WNOHANG), 0) << "a process of node1 was killed";
  EXPECT_EQ(waitpid(elsewhere, nullptr, WNOHANG), 0) << "a process of another cluster was killed";
  kill(on_node1, SIGKILL);
  kill(elsewhere, SIGKILL);
  waitpid(on_node1, nullptr, 0);
  waitpid(elsewhere, nullptr, 0);
  close(hold[1]);
  EXPECT_EQ(rg("node2"), KCHA_RGSTATE_OFFLINE);
  EXPECT_EQ(rs("node2"), KCHA_RSSTATE_OFFLINE);
  EXPECT_EQ(rg("node1"), KCHA_RGSTATE_ONLINE);
  EXPECT_EQ(count("STOP node2"), 0) << "a crashed node runs no STOP";
  r = c_.kcsim({"rg", "online", "g", "--node", "node2"});
  EXPECT_EQ(r.code, 2) << "a down node cannot be chosen";
  // The group is taken down on the nodes that are up; node2 is Offline already and gets no STOP.
  EXPECT_EQ(c_.kcsim({"rg", "offline", "g"}).code, 0);
  EXPECT_EQ(rg("node2"), KCHA_RGSTATE_OFFLINE);
  EXPECT_EQ(count("STOP node2"), 0);
  // must expects success, so a group that wants three nodes still comes online on the two that are
  // up. The unmet third is what node up fills below.
  c_.must({"rg", "online", "g"});
  clear_trace();
  r = c_.kcsim({"node", "up", "node2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(rg("node2"), KCHA_RGSTATE_ONLINE);
  EXPECT_EQ(count("START node2"), 1);
  // START and MONITOR_START on node2 only: the nodes already running are not touched.
  EXPECT_EQ(trace().size(), 2u);
}

TEST_F(RgmTest, CrashDuringAStartLeavesTheNodeOffline) {
  touch("hang-START-node2");
  kc::testkit::RunResult online;
  // The online blocks while START hangs, so it needs its own thread. That thread writes the
  // result, which is read only after join.
  std::thread up([&] { online = c_.kcsim({"rg", "online", "g"}); });
  // The outcome is kept and asserted after join: an ASSERT here would leave the function with the
  // thread still joinable, which ends the whole program.
  const bool began = eventually([&] { return count("START node2") == 1; });
  auto r = c_.kcsim({"node", "down", "node2"});
  up.join();
  ASSERT_TRUE(began);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(online.code, 1) << online.out << online.err;
  EXPECT_EQ(rg("node2"), KCHA_RGSTATE_OFFLINE);
  EXPECT_EQ(rs("node2"), KCHA_RSSTATE_OFFLINE) << "a crash is no failed start";
  EXPECT_EQ(count("MONITOR_START node2"), 0);
  EXPECT_EQ(rg("node1"), KCHA_RGSTATE_ONLINE);
  EXPECT_EQ(rg("node3"), KCHA_RGSTATE_ONLINE);
}

TEST_F(RgmTest, ManagerCarriesOutRestartAndFailOverDecisions) {
  c_.must({"rg", "create", "fo", "--nodelist", "node1,node2"});
  c_.must({"rs", "create", "r2", "--group", "fo", "--type", "fake"});
  c_.must({"rg", "online", "g"});
  c_.must({"rg", "online", "fo"});
  auto r = c_.kcsim({"manager", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(c_.kcsim({"manager", "status"}).code, 0);
  EXPECT_NE(c_.kcsim({"manager", "start"}).out.find("runs already"), std::string::npos);
  // Cleared just before the decision is recorded, so the trace holds only what the manager does.
  clear_trace();
  kc::Store store;
  ASSERT_EQ(store.open(), 0);
  kc::FmVerdict v;
  // Recording a failure only stores a decision; the running manager finds it and acts, hence the
  // waiting. With a Retry_count of 2 the first failure asks for a restart in place.
  ASSERT_EQ(kc::fm_record(store, "r1", "g", "node3", 100, 7, 2, 370, &v), 0);
  ASSERT_EQ(v.action, kc::FmAction::kRestart);
  // MONITOR_START is the last of the four methods, so once its line is there the whole trace can
  // be compared in order.
  ASSERT_TRUE(eventually([&] { return count("MONITOR_START node3") == 1; })) << trace().size();
  const std::vector<std::string> want = {"MONITOR_STOP node3", "STOP node3", "START node3",
                                         "MONITOR_START node3"};
  EXPECT_EQ(trace(), want);
  // The script writes its line as it begins, before the manager can record the result, so the
  // state may arrive a little later.
  EXPECT_TRUE(eventually([&] { return rs("node3") == KCHA_RSSTATE_ONLINE; }));
  EXPECT_EQ(rg("node3"), KCHA_RGSTATE_ONLINE);

  // Retry_count 0: the first failure moves the group to the free node.
  clear_trace();
  ASSERT_EQ(kc::fm_record(store, "r2", "fo", "node1", 100, 7, 0, 370, &v), 0);
  ASSERT_EQ(v.action, kc::FmAction::kFailover);
  // Unlike rg(), this takes any group. A failed read shows as 99 here, not as -1.
  auto group_state = [](const char *g, const char *n) {
    kcha_resourcegroup_t *h = nullptr;
    uint32_t st = 99;
    if (kcha_resourcegroup_open(g, &h) == 0) kcha_resourcegroup_get(h, "RG_state_Node", n, &st);
    kcha_resourcegroup_close(h);
    return static_cast<int>(st);
  };
  EXPECT_TRUE(eventually([&] { return group_state("fo", "node2") == KCHA_RGSTATE_ONLINE; }));
  // Checked without waiting: by the time fo is Online on node2 it must already have left node1.
  EXPECT_EQ(group_state("fo", "node1"), KCHA_RGSTATE_OFFLINE);
  // Now no node is free: the group stays faulted where it is.
  c_.must({"node", "down", "node1"});
  ASSERT_EQ(kc::fm_record(store, "r2", "fo", "node2", 100, 7, 0, 370, &v), 0);
  // The decision is still a failover although no node is free; the lack of a target only shows
  // when the manager tries to carry it out.
  ASSERT_EQ(v.action, kc::FmAction::kFailover);
  EXPECT_TRUE(
      eventually([&] { return group_state("fo", "node2") == KCHA_RGSTATE_ONLINE_FAULTED; }));
  std::vector<kc::FmDecision> pending;
  // A decision that could not move the group must leave the pending list all the same.
  EXPECT_TRUE(eventually(
      [&] { return kc::fm_pending_decisions(store, &pending) == 0 && pending.empty(); }));
  r = c_.kcsim({"manager", "stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(c_.kcsim({"manager", "status"}).code, 1);
}

TEST_F(RgmTest, ManagerEndsWhenItsStoreIsReplaced) {
  auto r = c_.kcsim({"manager", "start"});
  ASSERT_EQ(r.code, 0) << r.err;
  c_.must({"init", "--nodes", "2", "--force"});
  // No stop command is given, so the manager has to notice the new store and end by itself.
  EXPECT_TRUE(eventually([&] { return cluster_processes() == 0; }));
}

TEST_F(RgmTest, CreateAndSetAreRefusedWhenAValidateFails) {
  touch("fail-VALIDATE-node2");
  auto r =
      c_.kcsim({"rs", "create", "r2", "--group", "g", "--type", "fake", "-p", "Start_timeout=7"});
  EXPECT_EQ(r.code, 1);
  // Every line of the node's answer names it; the last says in words what failed.
  EXPECT_EQ(r.err,
            "node2: VALIDATE refused on node2\nnode2: no change\n"
            "kcsim: rs create: VALIDATE of r2 refused on node2 (exit 3); the change was not made\n");
  // One refusal does not cut the round short: each node is asked once.
  EXPECT_EQ(count("VALIDATE node1") + count("VALIDATE node2") + count("VALIDATE node3"), 3);
  EXPECT_EQ(c_.kcsim({"rs", "set", "r2", "-p", "Start_timeout=8"}).code, 2) << "r2 was not made";

  // The resource runs on node3 alone, which leaves exactly one place where UPDATE may appear
  // later.
  c_.must({"rg", "online", "g", "--node", "node3"});
  clear_trace();
  r = c_.kcsim({"rs", "set", "r1", "-p", "Start_timeout=9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("node2: VALIDATE refused on node2\nnode2: no change\n", 0), 0u) << r.err;
  std::vector<kc::PropRow> props;
  ASSERT_EQ(kc::rgm_save_props("r1", &props), 0);
  // r1 had no settings of its own, so an empty list shows that the refused value was not kept.
  EXPECT_TRUE(props.empty()) << "the refused setting stayed: " << props.size();
  EXPECT_EQ(count("UPDATE node3"), 0);

  unlink((base_ + "/fail-VALIDATE-node2").c_str());
  clear_trace();
  r = c_.kcsim({"rs", "set", "r1", "-p", "Start_timeout=9"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(kc::rgm_save_props("r1", &props), 0);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].value, "9");
  // UPDATE only where the resource is online, after every node's VALIDATE.
  EXPECT_EQ(trace().size(), 4u);
  EXPECT_EQ(trace().back(), "UPDATE node3");
  EXPECT_EQ(count("VALIDATE node1") + count("VALIDATE node2") + count("VALIDATE node3"), 3);

  // --no-validate stores what VALIDATE would refuse; a set still tells the online nodes.
  clear_trace();
  touch("fail-VALIDATE-node1");
  // The marker on node1 would make a VALIDATE fail, so exit 0 together with the trace below shows
  // that none was run.
  EXPECT_EQ(c_.kcsim({"rs", "set", "r1", "--no-validate", "-p", "Start_timeout=10"}).code, 0);
  EXPECT_EQ(trace(), std::vector<std::string>{"UPDATE node3"});
  ASSERT_EQ(kc::rgm_save_props("r1", &props), 0);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].value, "10");
  clear_trace();
  r = c_.kcsim({"rs", "create", "r3", "--no-validate", "--group", "g", "--type", "fake"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(trace().empty());
  // The new resource can be looked up and is Offline without any method having run.
  EXPECT_EQ(rs("node1", "r3"), KCHA_RSSTATE_OFFLINE);
}

// A type without VALIDATE has nothing to ask: the change is stored as it is.
TEST_F(RgmTest, CreateAndSetOfATypeWithoutValidateRunNoValidate) {
  // The type declares START and UPDATE only, but shares base_ with the fake type, so a VALIDATE
  // script lies next to them and would fail on node1 if it were run.
  ASSERT_TRUE(write_file(c_.dir() + "/plain.rt", "method START m_START\nmethod UPDATE m_UPDATE\n"));
  c_.must({"rt", "register", "plain", "--basedir", base_, "--file", c_.dir() + "/plain.rt"});
  touch("fail-VALIDATE-node1");
  auto r = c_.kcsim({"rs", "create", "p1", "--group", "g", "--type", "plain"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = c_.kcsim({"rs", "set", "p1", "-p", "Start_timeout=5"});
  EXPECT_EQ(r.code, 0) << r.err;
  // UPDATE is missing too, since the group is not online anywhere. The streamed front() is
  // evaluated only when the check fails, so it is never called on an empty vector.
  EXPECT_TRUE(trace().empty()) << trace().front();
  std::vector<kc::PropRow> props;
  ASSERT_EQ(kc::rgm_save_props("p1", &props), 0);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].value, "5");
}

TEST_F(RgmTest, ValidateEverywhereCollectsTheFailingNodesErrors) {
  touch("fail-VALIDATE-node3");
  std::string text, how;
  // text collects the failing node's output, each line with the node in front; the other nodes
  // print nothing. how is the short phrase of the kind kcsim puts after "VALIDATE of r2", with the
  // 3 coming from the script's exit code.
  EXPECT_EQ(kc::rgm_validate_everywhere("r1", &text, &how), KC_ESTATE);
  EXPECT_EQ(text, "node3: VALIDATE refused on node3\nnode3: no change\n");
  EXPECT_EQ(how, "refused on node3 (exit 3)");
  EXPECT_EQ(count("VALIDATE node1") + count("VALIDATE node2") + count("VALIDATE node3"), 3);
}

}  // namespace
