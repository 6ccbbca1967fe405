// Tests of libkcha against a scratch cluster: the sequence rule, cluster queries, states, status,
// control requests and fault injection.
#include "kcha.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "testkit/testkit.h"

namespace {

using kc::testkit::ScratchCluster;

// A cluster of three nodes in which group g may run on beta and alpha only, leaving gamma as a
// node outside the group.
class KchaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node ids follow this order, alpha 1, beta 2 and gamma 3, and ClusterQueries depends on that.
    c_.must(
        {"init", "--node", "alpha=alpha-ic", "--node", "beta=beta-ic", "--node", "gamma=gamma-ic"});
    c_.must({"rg", "create", "g", "--nodelist", "beta,alpha", "--desired", "2", "--maximum", "2"});
    // The type declares Name so that tests can set that property as a configuration change.
    c_.register_type("T", "method START start\nproperty Name string\n");
    c_.must({"rs", "create", "r", "--group", "g", "--type", "T"});
    // A KC_NODE inherited from the caller's environment would give the tests a local node, and the
    // checks for KC_ENONODE would fail.
    unsetenv("KC_NODE");
  }
  // The environment belongs to the process, so a value set by one test would otherwise reach the
  // next.
  void TearDown() override { unsetenv("KC_NODE"); }
  ScratchCluster c_;
};

// A get on a handle opened before a configuration change answers 7; after reopening it works.
// State changes leave handles valid.
TEST_F(KchaTest, SequenceRule) {
  // The last change does not touch g at all: the rule covers the configuration as a whole, not
  // just the object behind the handle.
  const std::vector<std::vector<std::string>> config_changes = {
      {"rs", "set", "r", "-x", "Name=x"},
      {"rs", "disable", "r"},
      {"rg", "create", "g2", "--nodelist", "gamma"},
  };
  for (const auto &change : config_changes) {
    c_.must({"state", "rg", "g", "alpha", "Unmanaged"});
    kcha_resourcegroup_t *h = nullptr;
    ASSERT_EQ(kcha_resourcegroup_open("g", &h), 0);
    // The start value differs from the expected state, so a get that wrote nothing would be
    // noticed.
    uint32_t state = 99;
    ASSERT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "alpha", &state), 0);
    EXPECT_EQ(state, KCHA_RGSTATE_UNMANAGED);
    c_.must({"state", "rg", "g", "alpha", "Pending Online"});
    ASSERT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "alpha", &state), 0) << change[0];
    EXPECT_EQ(state, KCHA_RGSTATE_PENDING_ONLINE);
    c_.must(change);
    EXPECT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "alpha", &state), KC_ESEQID) << change[1];
    // A handle that has gone stale still has to be closed, and closing it succeeds.
    EXPECT_EQ(kcha_resourcegroup_close(h), 0);

    kcha_cluster_t *ch = nullptr;
    ASSERT_EQ(kcha_cluster_open(&ch), 0);
    // From the second pass on Name already has this value, and the get must still answer
    // KC_ESEQID: setting a property counts as a change even when its value stays the same.
    c_.must({"rs", "set", "r", "-x", "Name=again"});
    kcha_uint_array_t *ids = nullptr;
    EXPECT_EQ(kcha_cluster_get(ch, "All_NodeIds", &ids), KC_ESEQID);
    EXPECT_EQ(kcha_cluster_close(ch), 0);

    ASSERT_EQ(kcha_resourcegroup_open("g", &h), 0);
    EXPECT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "alpha", &state), 0);
    EXPECT_EQ(kcha_resourcegroup_close(h), 0);
  }
}

TEST_F(KchaTest, ClusterQueries) {
  kcha_cluster_t *h = nullptr;
  ASSERT_EQ(kcha_cluster_open(&h), 0);
  kcha_uint_array_t *ids = nullptr;
  // The array belongs to the handle and goes away with it at close, so the test doesn't free it.
  ASSERT_EQ(kcha_cluster_get(h, "All_NodeIds", &ids), 0);
  ASSERT_EQ(ids->array_cnt, 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ids->array[i], i + 1);
  const struct {
    uint32_t id;
    const char *name, *priv;
  } nodes[] = {{1, "alpha", "alpha-ic"}, {2, "beta", "beta-ic"}, {3, "gamma", "gamma-ic"}};
  for (const auto &n : nodes) {
    // These strings are also kept by the handle, unlike the one from kcha_cluster_getnodename
    // below.
    char *name = nullptr, *priv = nullptr;
    ASSERT_EQ(kcha_cluster_get(h, "Nodename_NodeId", n.id, &name), 0) << n.id;
    EXPECT_STREQ(name, n.name);
    ASSERT_EQ(kcha_cluster_get(h, "Privatelink_Hostname_Node", n.name, &priv), 0) << n.name;
    EXPECT_STREQ(priv, n.priv);
  }
  char *out = nullptr;
  // The u suffix matters: the argument is read as a uint32_t, and no prototype converts it on the
  // way.
  EXPECT_EQ(kcha_cluster_get(h, "Nodename_NodeId", 9u, &out), KC_ENOOBJ);
  EXPECT_EQ(kcha_cluster_get(h, "Privatelink_Hostname_Node", "delta", &out), KC_ENOOBJ);
  EXPECT_EQ(kcha_cluster_get(h, "No_Such_Tag", &out), KC_EUNKNOWN_TAG);

  // The local node comes from KC_NODE only.
  uint32_t local = 0;
  EXPECT_EQ(kcha_cluster_get(h, "NodeId_Local", &local), KC_ENONODE);
  // A name that is not in the cluster gets the same answer as no name at all.
  setenv("KC_NODE", "delta", 1);
  EXPECT_EQ(kcha_cluster_get(h, "NodeId_Local", &local), KC_ENONODE);
  char *mine = nullptr;
  EXPECT_EQ(kcha_cluster_getnodename(&mine), KC_ENONODE);
  EXPECT_EQ(mine, nullptr);
  // The variable is read at each call, so the handle opened earlier sees the new value. Case is
  // ignored, and the answer comes in the spelling of the configuration.
  setenv("KC_NODE", "GAMMA", 1);
  ASSERT_EQ(kcha_cluster_get(h, "NodeId_Local", &local), 0);
  EXPECT_EQ(local, 3u);
  ASSERT_EQ(kcha_cluster_getnodename(&mine), 0);
  EXPECT_STREQ(mine, "gamma");
  free(mine);
  EXPECT_EQ(kcha_cluster_close(h), 0);
}

TEST_F(KchaTest, StatesStatusAndControl) {
  kcha_resource_t *h = nullptr;
  // The resource exists, but in g; a wrong group is answered like a missing resource.
  EXPECT_EQ(kcha_resource_open("r", "other", &h), KC_ENOOBJ);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(kcha_resource_open("nope", "g", &h), KC_ENOOBJ);
  c_.must({"state", "rs", "r", "beta", "starting"});
  ASSERT_EQ(kcha_resource_open("r", "g", &h), 0);
  uint32_t state = 99;
  ASSERT_EQ(kcha_resource_get(h, "Resource_state_Node", "beta", &state), 0);
  EXPECT_EQ(state, KCHA_RSSTATE_STARTING);
  // No state was set for alpha, which reads as offline, whereas the unknown node delta below is an
  // error.
  ASSERT_EQ(kcha_resource_get(h, "Resource_state_Node", "alpha", &state), 0);
  EXPECT_EQ(state, KCHA_RSSTATE_OFFLINE);
  EXPECT_EQ(kcha_resource_get(h, "Resource_state_Node", "delta", &state), KC_ENOOBJ);
  EXPECT_EQ(kcha_resource_get(h, "RG_state_Node", "beta", &state), KC_EUNKNOWN_TAG);
  EXPECT_EQ(kcha_resource_close(h), 0);

  // A status is stored for the local node, so without KC_NODE there is nowhere to put it.
  EXPECT_EQ(kcha_resource_setstatus("r", "g", KCHA_RSSTATUS_DEGRADED, "Waiting."), KC_ENONODE);
  setenv("KC_NODE", "beta", 1);
  ASSERT_EQ(
      kcha_resource_setstatus("r", "g", KCHA_RSSTATUS_DEGRADED, "Waiting for database to start."),
      0);
  // The line must still say Starting: setting a status changes the status and message of an
  // existing row and leaves its state alone.
  auto st = c_.kcsim({"status"});
  EXPECT_NE(
      st.out.find("Starting               status 3 (degraded) \"Waiting for database to start.\""),
      std::string::npos)
      << st.out;

  EXPECT_EQ(kcha_control("IGNORE_FAILED_START", "g", "r"), 0);
  // The refused tag must record nothing, which is why just one control is expected below.
  EXPECT_EQ(kcha_control("SOMETHING_ELSE", "g", "r"), KC_EUNKNOWN_TAG);
  const nlohmann::json controls = c_.json({"status", "--json"})["controls"];
  ASSERT_EQ(controls.size(), 1u) << controls;
  EXPECT_EQ(controls[0]["tag"], "IGNORE_FAILED_START");
  EXPECT_EQ(controls[0]["resource"], "r");
}

// `kcsim fault` makes the next N calls of one operation answer the given number.
TEST_F(KchaTest, InjectedFaultsAnswerForTheirCount) {
  // The number 7 is what KC_ESEQID stands for. Faults are matched by call name, so the open in
  // between neither fails nor uses up a count.
  c_.must({"fault", "kcha_resourcegroup_get", "7", "--count", "2"});
  kcha_resourcegroup_t *h = nullptr;
  ASSERT_EQ(kcha_resourcegroup_open("g", &h), 0);
  uint32_t state = 0;
  EXPECT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "beta", &state), KC_ESEQID);
  EXPECT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "beta", &state), KC_ESEQID);
  EXPECT_EQ(kcha_resourcegroup_get(h, "RG_state_Node", "beta", &state), 0);
  EXPECT_EQ(kcha_resourcegroup_close(h), 0);

  // Without --count the fault hits a single call, so the second open succeeds.
  c_.must({"fault", "kcha_cluster_open", "18"});
  kcha_cluster_t *ch = nullptr;
  EXPECT_EQ(kcha_cluster_open(&ch), KC_EINTERNAL);
  EXPECT_EQ(ch, nullptr);
  ASSERT_EQ(kcha_cluster_open(&ch), 0);
  EXPECT_EQ(kcha_cluster_close(ch), 0);
}

// Answers a process already read do not hide what changes after: a fault set, a state changed and
// a configuration changed by another process all show at the next call of every kind of get.
TEST_F(KchaTest, LaterChangesShowAtTheNextCall) {
  kcha_cluster_t *ch = nullptr;
  kcha_resourcegroup_t *gh = nullptr;
  kcha_resource_t *rh = nullptr;
  ASSERT_EQ(kcha_cluster_open(&ch), 0);
  ASSERT_EQ(kcha_resourcegroup_open("g", &gh), 0);
  ASSERT_EQ(kcha_resource_open("r", "g", &rh), 0);
  uint32_t state = 0;
  char *text = nullptr;
  kcha_uint_array_t *ids = nullptr;
  // Three entries share the name kcha_cluster_get but ask for different tags, since answers are
  // remembered per question and each has to notice a change.
  const struct {
    const char *call;
    std::function<int()> get;
  } gets[] = {
      {"kcha_cluster_get", [&] { return kcha_cluster_get(ch, "All_NodeIds", &ids); }},
      {"kcha_cluster_get", [&] { return kcha_cluster_get(ch, "Nodename_NodeId", 2u, &text); }},
      {"kcha_cluster_get",
       [&] { return kcha_cluster_get(ch, "Privatelink_Hostname_Node", "beta", &text); }},
      {"kcha_resourcegroup_get",
       [&] { return kcha_resourcegroup_get(gh, "RG_state_Node", "alpha", &state); }},
      {"kcha_resource_get",
       [&] { return kcha_resource_get(rh, "Resource_state_Node", "alpha", &state); }},
  };
  for (const auto &g : gets) {
    // The second call can be answered from memory, so the fault set next has to get past a
    // remembered answer.
    ASSERT_EQ(g.get(), 0) << g.call;
    ASSERT_EQ(g.get(), 0) << g.call;
    c_.must({"fault", g.call, "18", "--count", "1"});
    EXPECT_EQ(g.get(), KC_EINTERNAL) << g.call;
    EXPECT_EQ(g.get(), 0) << g.call;
  }
  c_.must({"state", "rg", "g", "alpha", "Online"});
  // Node names ignore case, so this must find the new state and not an answer remembered for
  // "alpha".
  ASSERT_EQ(kcha_resourcegroup_get(gh, "RG_state_Node", "ALPHA", &state), 0);
  EXPECT_EQ(state, KCHA_RGSTATE_ONLINE);
  c_.must({"state", "rs", "r", "alpha", "Online"});
  ASSERT_EQ(kcha_resource_get(rh, "Resource_state_Node", "alpha", &state), 0);
  EXPECT_EQ(state, KCHA_RSSTATE_ONLINE);
  c_.must({"rs", "set", "r", "-x", "Name=changed"});
  for (const auto &g : gets) EXPECT_EQ(g.get(), KC_ESEQID) << g.call;
  EXPECT_EQ(kcha_cluster_close(ch), 0);
  EXPECT_EQ(kcha_resourcegroup_close(gh), 0);
  EXPECT_EQ(kcha_resource_close(rh), 0);
  // A fresh handle sees the new configuration; a close consults the seam too.
  c_.must({"fault", "kcha_resourcegroup_close", "18", "--count", "1"});
  ASSERT_EQ(kcha_resourcegroup_open("g", &gh), 0);
  ASSERT_EQ(kcha_resourcegroup_get(gh, "RG_state_Node", "alpha", &state), 0);
  EXPECT_EQ(state, KCHA_RGSTATE_ONLINE);
  // The handle is freed even though the close reports the fault, so it must not be closed again.
  EXPECT_EQ(kcha_resourcegroup_close(gh), KC_EINTERNAL);
}

// Processes calling at the same time share one fault count: exactly N calls in all see it.
TEST_F(KchaTest, FaultCountIsSharedByProcesses) {
  // Six processes make 180 calls against 25 faults, so the count runs out while calls are still
  // being made.
  constexpr int kProcs = 6, kCalls = 30, kCount = 25;
  c_.must({"fault", "kcha_resourcegroup_open", "18", "--count", std::to_string(kCount)});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // One byte is enough because a child makes 30 calls; more than 255 could wrap the count.
      unsigned char faults = 0;
      int bad = 0;
      for (int i = 0; i < kCalls; ++i) {
        kcha_resourcegroup_t *h = nullptr;
        int rc = kcha_resourcegroup_open("g", &h);
        if (rc == KC_EINTERNAL)
          ++faults;
        else if (rc != 0 || kcha_resourcegroup_close(h) != 0)
          bad = 1;
      }
      bad |= write(fds[1], &faults, 1) != 1;
      // Leaving with _exit keeps the child from running the fixture's teardown and the exit
      // handlers it inherited from the parent.
      _exit(bad);
    }
    kids.push_back(pid);
  }
  // The parent has to drop its own write end first, or the read loop below would never see the end
  // of the pipe.
  close(fds[1]);
  int total = 0;
  unsigned char n = 0;
  while (read(fds[0], &n, 1) == 1) total += n;
  close(fds[0]);
  // A child exits with 0 only if each call gave either the fault or a handle that closed properly,
  // and its byte was written.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A smaller total would mean that a count was lost, a larger one that two processes took the
  // same count.
  EXPECT_EQ(total, kCount);
}

}  // namespace
