// Fixture of the end-to-end stories: a four-node simulated cluster with its own state directory, a
// simulated NIMBO database of four nodes in two mirror pairs spread over the cluster nodes with
// one management agent per node, both resource types registered from the build, and helpers that
// read states, status messages and log lines and wait for them.
#ifndef TESTS_STORY_H
#define TESTS_STORY_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbed.h"
#include "testkit/testkit.h"

namespace story {

constexpr char kDbType[] = "NIMBO";
constexpr char kMaType[] = "KVRL.nimbo_ma";
constexpr char kDbGroup[] = "db-rg";
constexpr char kDbResource[] = "db-rs";
constexpr char kMaGroup[] = "ma-rg";
constexpr char kMaResource[] = "ma-rs";
constexpr char kDbName[] = "nimbodb";

const std::vector<std::string> &cluster_nodes();  // node1 .. node4

// One line of the cluster's log.
struct LogLine {
  std::string node;
  std::string program;
  std::string level;  // ERROR, NOTICE, INFO, DEBUG(n) ...
  std::string message;
};

class Story : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops the manager and everything the process monitor runs, ends the installation's processes
  // and fails the test if any process of the cluster or the installation is left.
  void TearDown() override;

  // Lays out the installation (database running or stopped) and registers both types.
  void lay_out(bool running);
  // The two groups over all four nodes and their resources; extra settings come last and win.
  void create_db(const std::vector<std::string> &extra = {});
  void create_ma(const std::vector<std::string> &extra = {});

  // kcsim, failing the test unless it exits 0.
  void must(const std::vector<std::string> &args) const { cluster_.must(args); }
  kc::testkit::RunResult kcsim(const std::vector<std::string> &args) const {
    return cluster_.kcsim(args);
  }

  // States as the framework answers them; -1 when they cannot be read.
  int rg_state(const std::string &group, const std::string &node) const;
  int rs_state(const std::string &resource, const std::string &node) const;
  // Status number and message of a resource on a node.
  std::pair<int, std::string> status(const std::string &resource, const std::string &node) const;

  std::vector<LogLine> log() const;
  // Number of log lines with this message (and node / program when not empty).
  int logged(const std::string &message, const std::string &node = "",
             const std::string &program = "") const;

  // nimbom runs of the installation that ended, as "ARGS" texts, and those of one subcommand.
  std::vector<std::string> nimbom_runs(const std::string &sub = "") const;
  long db_node_pid(int id) const { return testbed::node_pid(layout_, id); }
  std::string db_state() const;  // "FaultTolerant" ... from nimbom status --quiet

  // Process ids of the live processes of the cluster (KC_STATE_DIR) and of the installation
  // (programs under its root).
  std::vector<pid_t> leftovers() const;

  // Waits up to `seconds` for cond; true when it held.
  template <typename F>
  bool eventually(F cond, int seconds = 60) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
  }

  kc::testkit::ScratchCluster cluster_;
  testbed::ScopedDir dir_;
  testbed::Layout layout_;
};

}  // namespace story

#endif  // TESTS_STORY_H
