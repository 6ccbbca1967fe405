// Fault-monitor decisions: the rule on sequences of probe results, and kcds_fm_action recording
// results and decisions in a scratch cluster's store.
#include "fm.h"

#include <chrono>
#include <thread>

#include "agentkit.h"
#include "pmf/pmf_testutil.h"

namespace kc {
namespace {

// Feeds (second, result) pairs through fm_decide as kcds_fm_action does and spells the decisions:
// '.' none, 'R' restart, 'F' fail-over.
std::string decide_all(int retry_count, int retry_interval,
                       const std::vector<std::pair<int, int>> &seq) {
  // Both histories grow as the loop runs, so each verdict sees only what was recorded up to its
  // own probe.
  std::vector<FmProbe> probes;
  std::vector<FmDecision> decisions;
  std::string out;
  int64_t id = 0;
  for (const auto &[sec, result] : seq) {
    FmProbe p;
    p.id = ++id;
    // The cases give seconds while the histories are kept in microseconds, so second 61 becomes
    // 61000000.
    p.time_us = static_cast<int64_t>(sec) * 1000000;
    p.result = result;
    probes.push_back(p);
    // The new probe must already be in the list, because fm_decide expects the newest one last and
    // its time as now_us.
    FmVerdict v = fm_decide(probes, decisions, retry_count, retry_interval, p.time_us);
    if (v.action == FmAction::kNone) {
      out += '.';
      // No decision is stored here, so this probe's result stays open and can add up with later
      // ones.
      continue;
    }
    out += v.action == FmAction::kRestart ? 'R' : 'F';
    FmDecision d;
    d.time_us = p.time_us;
    d.action = v.action;
    // Ties the decision to the probe that caused it, as only results after the last decision may
    // count towards the next one.
    d.probe_id = p.id;
    decisions.push_back(d);
  }
  return out;
}

TEST(FmDecideTest, DecisionsFollowTheHistory) {
  // The string wanted has one letter per probe. With Retry_count 1 and a complete failure each
  // second, second 0 asks for a restart, second 1 finds one restart already and fails over, second
  // 2 counts none since that fail-over and restarts, and second 3 fails over again: "RFRF". With
  // Retry_count 2 and failures at 0, 10 and 80, the restarts are 80 and 70 seconds old at the last
  // probe, beyond the interval of 60, so it restarts again.
  static const struct {
    const char *what;
    int count, interval;
    std::vector<std::pair<int, int>> seq;
    const char *want;
  } cases[] = {
      {"successes never act", 2, 60, {{0, 0}, {10, 0}, {20, 0}}, "..."},
      {"a complete failure restarts", 2, 60, {{0, 100}}, "R"},
      {"partial failures add up", 2, 60, {{0, 50}, {10, 0}, {20, 50}}, "..R"},
      {"partial failures outside the interval do not",
       2,
       60,
       {{0, 50}, {61, 50}, {200, 50}},
       "..."},
      {"failures before a decision count once", 2, 60, {{0, 100}, {1, 50}, {2, 50}}, "R.R"},
      {"more than Retry_count restarts fail over", 2, 60, {{0, 100}, {10, 100}, {20, 100}}, "RRF"},
      {"restarts outside the interval are forgotten",
       2,
       60,
       {{0, 100}, {10, 100}, {80, 100}},
       "RRR"},
      {"after a fail-over restarts count anew",
       1,
       60,
       {{0, 100}, {1, 100}, {2, 100}, {3, 100}},
       "RFRF"},
      {"Retry_count 0 fails over at once", 0, 60, {{0, 100}, {1, 100}}, "FF"},
      {"negative Retry_count never fails over", -1, 60, {{0, 100}, {1, 100}, {2, 100}}, "RRR"},
      {"many small failures", 2, 60, {{0, 10}, {1, 30}, {2, 20}, {3, 40}}, "...R"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decide_all(c.count, c.interval, c.seq), c.want) << c.what;
  }
}

class FmTest : public test::ScratchCluster {
 protected:
  // A single restart is allowed, so the second complete failure within 300 seconds already leads
  // to a fail-over.
  std::vector<std::string> resource_props() override {
    return {"Retry_count=1", "Retry_interval=300"};
  }
};

TEST_F(FmTest, ActionRecordsResultsAndDecisions) {
  ASSERT_EQ(kcds_fm_action(handle_, 0, 12), 0);
  // The sum is 50 here, so nothing is decided; the next 50 brings it to 100 and asks for the
  // restart.
  ASSERT_EQ(kcds_fm_action(handle_, 50, 250), 0);
  ASSERT_EQ(kcds_fm_action(handle_, 50, 0), 0);
  // Reaches 100 by itself, and with one restart already asked for it must become a fail-over.
  ASSERT_EQ(kcds_fm_action(handle_, 100, 4000), 0);

  Store store;
  ASSERT_EQ(store.open(), 0);
  std::vector<FmProbe> probes;
  ASSERT_EQ(fm_probe_history(store, "R", "node1", &probes), 0);
  ASSERT_EQ(probes.size(), 4u);
  const int want_results[] = {0, 50, 50, 100};
  const uint32_t want_ms[] = {12, 250, 0, 4000};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(probes[i].result, want_results[i]) << i;
    EXPECT_EQ(probes[i].elapsed_ms, want_ms[i]) << i;
  }

  std::vector<FmDecision> pending;
  ASSERT_EQ(fm_pending_decisions(store, &pending), 0);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].action, FmAction::kRestart);
  EXPECT_EQ(pending[0].failures, 100);
  EXPECT_EQ(pending[0].resource, "R");
  EXPECT_EQ(pending[0].group, "G");
  EXPECT_EQ(pending[0].node, "node1");
  // Index 2 is the second 50, the probe that completed the sum, not the first that failed.
  EXPECT_EQ(pending[0].probe_id, probes[2].id);
  EXPECT_EQ(pending[1].action, FmAction::kFailover);
  EXPECT_EQ(pending[1].restarts, 1);

  EXPECT_TRUE(
      logged("Probe of resource <R> reported 50; failures add up to 50 of 100 within 300 "
             "seconds."));
  EXPECT_TRUE(
      logged("Probe failures of resource <R> add up to 100 within 300 seconds: restart of "
             "the resource on node <node1> requested."));
  EXPECT_TRUE(
      logged("Resource <R> was restarted 1 times within 300 seconds and fails again: "
             "fail-over of resource group <G> from node <node1> requested."));

  ASSERT_EQ(fm_mark_decision_done(store, pending[0].id), 0);
  // An id far above the two recorded ones stands for a decision that does not exist.
  EXPECT_EQ(fm_mark_decision_done(store, pending[1].id + 1000), KC_ENOOBJ);
  // The vector still holds two entries from the first call, so the size of 1 below also shows that
  // the call replaces its contents.
  ASSERT_EQ(fm_pending_decisions(store, &pending), 0);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].action, FmAction::kFailover);
}

TEST_F(FmTest, InvalidResultAndInjectedFault) {
  EXPECT_EQ(kcds_fm_action(handle_, -1, 0), KC_EINVAL);
  // Makes the next call answer 9 instead of doing its work.
  ASSERT_EQ(test::kcsim({"fault", "kcds_fm_action", "9"}), 0);
  EXPECT_EQ(kcds_fm_action(handle_, 100, 0), 9);
  Store store;
  ASSERT_EQ(store.open(), 0);
  std::vector<FmProbe> probes;
  ASSERT_EQ(fm_probe_history(store, "R", "node1", &probes), 0);
  // Neither the rejected result nor the call with the injected fault may leave a probe behind, or
  // it would count towards a restart.
  EXPECT_TRUE(probes.empty());
}

TEST_F(FmTest, SleepSleeps) {
  // Where the group is online: while it is Unmanaged the sleep lasts until it is managed.
  ASSERT_EQ(test::kcsim({"state", "rg", "G", "node1", "Online"}), 0);
  EXPECT_EQ(kcds_fm_sleep(handle_, 0), 0);
  EXPECT_EQ(kcds_fm_sleep(handle_, 1), 0);
  EXPECT_EQ(kcds_fm_sleep(handle_, -1), KC_EINVAL);
}

// A fault monitor that waits while its group is Unmanaged is not hung: it goes on leaving its
// mark once an interval, so the health checks do not report it.
TEST_F(FmTest, WaitWhileUnmanagedGoesOnLeavingMarks) {
  ASSERT_EQ(test::kcsim({"state", "rg", "G", "node1", "Unmanaged"}), 0);
  const int64_t start = now_us();
  FmMark during;
  bool found = false;
  // -1 means the thread never got that far, and -2 below that it could not open the store.
  int sampled = -1, managed = -1;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    Store store;
    // The mark is read before the group goes Online, so it must stem from the wait and not from
    // the end of the sleep.
    sampled = store.open() == 0 ? fm_last_mark(store, "R", "node1", &during, &found) : -2;
    managed = test::kcsim({"state", "rg", "G", "node1", "Online"});
  });
  // Blocks this thread until the other one sets the group Online, hence the need for a second
  // thread.
  EXPECT_EQ(kcds_fm_sleep(handle_, 1), 0);
  // Joined before any ASSERT: these return early, and destroying a thread that is still joinable
  // ends the process. The join also makes the values it wrote readable here.
  later.join();
  ASSERT_EQ(sampled, 0);
  ASSERT_EQ(managed, 0);
  ASSERT_TRUE(found);
  // The sleep's own marks come at its start and after 1 s; the wait's at 2 s and 3 s.
  EXPECT_GE(during.time_us, start + 2000000);
}

TEST_F(FmTest, SleepLeavesAProgressMarkWithItsAllowance) {
  ASSERT_EQ(test::kcsim({"state", "rg", "G", "node1", "Online"}), 0);
  Store store;
  ASSERT_EQ(store.open(), 0);
  FmMark mark;
  // Starts as true so that the check below proves the call cleared it.
  bool found = true;
  ASSERT_EQ(fm_last_mark(store, "R", "node1", &mark, &found), 0);
  EXPECT_FALSE(found);
  const int64_t before = now_us();
  ASSERT_EQ(kcds_fm_sleep(handle_, 1), 0);
  ASSERT_EQ(fm_last_mark(store, "R", "node1", &mark, &found), 0);
  ASSERT_TRUE(found);
  // Left when the sleep ended; two intervals plus Start_timeout (300) and Probe_timeout (30).
  EXPECT_GE(mark.time_us, before + 1000000);
  // With an interval of 1 second this is 2 + 300 + 30 = 332 seconds.
  EXPECT_EQ(mark.allowance_us, (2 + 300 + 30) * int64_t{1000000});

  // The limit itself is still in time and one microsecond more is overdue. In the last case twice
  // the allowance has passed, yet the mark is one microsecond older than since_us and does not
  // count.
  static const struct {
    int64_t since_us, now_us;
    bool overdue;
  } cases[] = {
      {0, mark.time_us + mark.allowance_us, false},
      {0, mark.time_us + mark.allowance_us + 1, true},
      // A mark from before the fault monitor's tag began says nothing of it.
      {mark.time_us + 1, mark.time_us + 2 * mark.allowance_us, false},
  };
  for (const auto &c : cases) {
    int64_t age = -1;
    EXPECT_EQ(fm_mark_overdue(mark, c.since_us, c.now_us, &age), c.overdue) << c.now_us;
    if (c.overdue) {
      // Whole seconds, rounded down: 332000001 microseconds give 332.
      EXPECT_EQ(age, (c.now_us - mark.time_us) / 1000000);
    }
  }
}

}  // namespace
}  // namespace kc
