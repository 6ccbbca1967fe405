// The process monitor's supervisor (kcpmfd) killed under a running fault monitor, and then the
// fault monitor itself; beside it, a fault monitor that the process monitor gives up on. The
// management agent's resource runs under the background resource group manager; in both cases the
// manager must fail the resource on that node as a failed MONITOR_START does, and the tag must
// say what happened.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

// One row of `kcsim pmf list`.
struct TagRow {
  std::string state;
  std::string supervisor;  // pid or "-"
  std::vector<pid_t> pids;
};

bool tag_row(const rel::Cluster &c, const std::string &tag, TagRow *out) {
  std::string text;
  if (c.kcsim({"pmf", "list"}, &text) != 0) return false;
  for (const std::string &line : rel::lines_of(text)) {
    std::istringstream in(line);
    std::string name, restarts, uid, gid, groups, pids;
    in >> name >> out->state >> restarts >> uid >> gid >> groups >> out->supervisor >> pids;
    if (name != tag) continue;
    out->pids.clear();
    std::istringstream list(pids);
    for (std::string p; std::getline(list, p, ',');) {
      if (p != "-") out->pids.push_back(static_cast<pid_t>(atoi(p.c_str())));
    }
    return true;
  }
  return false;
}

// State names of the resource and its group on node1, straight from the store.
std::string states(const rel::Cluster &c) {
  rel::StoreFile db(c.state_dir() + "/cluster.db");
  std::vector<std::string> rs = db.column("SELECT state FROM rs_state WHERE rs='ma' AND node_id=1");
  std::vector<std::string> rg =
      db.column("SELECT state FROM rg_state WHERE rg='ma-rg' AND node_id=1");
  return "rs " + (rs.empty() ? "-" : rs[0]) + " rg " + (rg.empty() ? "-" : rg[0]);
}

const std::string kTag = "ma/node1/fm/0";
const std::string kFailed = "rs 4 rg 6";  // Monitor Failed, Online: Faulted
const std::string kOnline = "rs 0 rg 1";

struct Case {
  const char *name;
  const char *retry_count;
  bool kill_supervisor_first;
  const char *state_after;  // of the tag once nothing of the fault monitor runs
  const char *why;          // in the manager's line
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Supervisor : public ::testing::TestWithParam<Case> {};

TEST_P(Supervisor, TheManagerFailsTheResourceOfAFaultMonitorThatNothingRuns) {
  const Case &k = GetParam();
  rel::Cluster c;
  rel::Cluster::agent(&c, {"-p", std::string("Retry_count=") + k.retry_count});
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.kcsim({"manager", "start"}), 0);
  std::string err;
  ASSERT_EQ(c.kcsim({"rg", "online", "ma-rg"}, nullptr, &err), 0) << err;
  ASSERT_EQ(states(c), kOnline);
  TagRow row;
  ASSERT_TRUE(tag_row(c, kTag, &row));
  ASSERT_EQ(row.state, "running");
  ASSERT_NE(row.supervisor, "-");
  ASSERT_FALSE(row.pids.empty());

  if (k.kill_supervisor_first) {
    const pid_t supervisor = static_cast<pid_t>(atoi(row.supervisor.c_str()));
    ASSERT_EQ(kill(supervisor, SIGKILL), 0);
    // The fault monitor runs on, but nothing restarts it any more: the tag says so, once.
    const std::string line = "The supervisor of tag <" + kTag + "> (pid " +
                             std::to_string(supervisor) +
                             ") is gone; the process monitor no longer restarts its command.";
    EXPECT_TRUE(rel::eventually([&] { return c.logged(line); }, 10)) << line;
    ASSERT_TRUE(tag_row(c, kTag, &row));
    EXPECT_EQ(row.state, "unsupervised");
    EXPECT_EQ(row.supervisor, "-");
    EXPECT_FALSE(row.pids.empty());
    EXPECT_EQ(c.count_logged(line), 1u);
    EXPECT_EQ(states(c), kOnline) << "a fault monitor that still runs has not failed";
  }

  for (pid_t p : row.pids) kill(p, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  const bool failed = rel::eventually([&] { return states(c) == kFailed; }, 20);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - killed)
                        .count();
  EXPECT_TRUE(failed) << states(c);
  const std::string line = std::string("The fault monitor of resource <ma> on node <node1> failed (") +
                           k.why + "); the resource is Monitor Failed there.";
  EXPECT_TRUE(rel::eventually([&] { return c.logged(line); }, 5)) << line;
  ASSERT_TRUE(tag_row(c, kTag, &row));
  EXPECT_EQ(row.state, k.state_after);
  EXPECT_TRUE(row.pids.empty());
  // The operator's way back: offline and online again.
  ASSERT_EQ(c.kcsim({"rg", "offline", "ma-rg"}, nullptr, &err), 0) << err;
  ASSERT_EQ(c.kcsim({"rg", "online", "ma-rg"}, nullptr, &err), 0) << err;
  EXPECT_EQ(states(c), kOnline);
  ASSERT_TRUE(tag_row(c, kTag, &row));
  EXPECT_EQ(row.state, "running");
  rel::record_case("supervisor", k.name, failed && row.state == "running",
                   "Monitor Failed " + std::to_string(took) + " ms after the fault monitor died");
}

INSTANTIATE_TEST_SUITE_P(
    Lost, Supervisor,
    ::testing::Values(Case{"supervisor_then_fault_monitor", "2", true, "unsupervised",
                           "it ended after its supervisor was lost"},
                      Case{"given_up", "0", false, "given_up", "the process monitor gave up on it"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
