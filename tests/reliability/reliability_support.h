// Fixtures of the reliability tests: simulated clusters with a NIMBO installation for either data
// service, bounded program runs, log and status read-back, leftover-process checks and the
// figures file each test writes for the reliability report.
#ifndef TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
#define TESTS_RELIABILITY_RELIABILITY_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbed.h"

struct sqlite3;

namespace rel {

// Outcome of a bounded run.
struct Outcome {
  int code = -1;           // exit code; 128+N when killed by signal N
  bool timed_out = false;  // the bound passed and the run was ended by the harness
  std::string out;
  std::string err;
};

// Runs argv with extra "NAME=value" settings; after `bound_seconds` the process gets SIGTERM
// (kcsim then kills and reaps the method's process group), and SIGKILL 5 seconds later.
Outcome run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    int bound_seconds);

// A program started in the background (kcsim run of a fault monitor); ended and reaped when
// the object goes.
class Background {
 public:
  Background(const std::vector<std::string> &argv, const std::vector<std::string> &env);
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;
  pid_t pid() const { return pid_; }
  // True while it runs; once it has ended, *code holds its exit code.
  bool running(int *code = nullptr);
  // Ends it (SIGTERM, then SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

// True when text matches pattern, in which only '*' is special (any run of characters).
bool glob(const std::string &pattern, const std::string &text);

// Lines of a text without their newlines.
std::vector<std::string> lines_of(const std::string &text);

// Polls cond every 50 ms until it holds or `seconds` pass; answers the last look.
template <typename F>
bool eventually(F cond, int seconds = 30);

// Processes (not zombies, not this one) whose environment holds KC_STATE_DIR=state_dir or whose
// executable lies under root.
std::vector<pid_t> cluster_processes(const std::string &state_dir, const std::string &root);
// The command lines of the given processes, for failure messages.
std::string describe(const std::vector<pid_t> &pids);

// Records the outcome of one case in KC_RELIABILITY_FIGURES/<suite>/<name>.txt: "pass" or
// "fail", then the detail, so that the figures of a parallel ctest run can be counted.
void record_case(const std::string &suite, const std::string &name, bool passed,
                 const std::string &detail);
// Writes one figures file KC_RELIABILITY_FIGURES/<name>.txt and echoes it on standard output.
void write_figures(const std::string &name, const std::string &text);

// A cluster's store file read directly (read-only), for what a test checks below kcsim: the
// file's integrity and rows of its tables.
class StoreFile {
 public:
  explicit StoreFile(const std::string &file);
  ~StoreFile();
  StoreFile(const StoreFile &) = delete;
  StoreFile &operator=(const StoreFile &) = delete;
  // The first column of every row of sql, with text parameters bound in order; one row
  // "error: ..." when the statement cannot be prepared.
  std::vector<std::string> column(const std::string &sql,
                                  const std::vector<std::string> &params = {}) const;
  // What PRAGMA integrity_check answers ("ok" for a sound file).
  std::string integrity() const;

 private:
  sqlite3 *db_ = nullptr;
};

// Cluster kinds the tests set up.
enum class Kind {
  kDatabase,  // type NIMBO, group rg over node1..nodeN, resource db, database laid out
  kAgent,     // type KVRL.nimbo_ma, group ma-rg over node1,node2, resource ma, agent of node1
};

// One simulated cluster with its own state directory and NIMBO installation. The destructor
// shuts the cluster down, ends the installation's processes and fails the current test when
// any process of the cluster is left.
class Cluster {
 public:
  // A database cluster of `nodes` nodes (all Online) over `plan`; rs_args are further options
  // of `kcsim rs create` and win over the defaults.
  static void database(Cluster *c, int nodes, const testbed::LayoutPlan &plan,
                       const std::vector<std::string> &rs_args = {});
  // An agent cluster of two nodes whose agent for node1 runs as nobody; the type's programs
  // are found in `basedir`.
  static void agent(Cluster *c, const std::vector<std::string> &rs_args = {},
                    const std::string &basedir = KC_BIN_DIR);

  Cluster();
  ~Cluster();
  Cluster(const Cluster &) = delete;
  Cluster &operator=(const Cluster &) = delete;

  bool ok() const { return ok_; }
  Kind kind() const { return kind_; }
  const std::string &resource() const { return resource_; }
  const testbed::Layout &layout() const { return layout_; }
  const testbed::AgentPaths *agent_paths() const { return layout_.agent("node1"); }
  std::string state_dir() const { return dir_.sub("state"); }
  std::string sub(const std::string &name) const { return dir_.sub(name); }
  std::vector<std::string> env() const { return {"KC_STATE_DIR=" + state_dir()}; }

  // kcsim with arguments, bounded by 60 seconds; the exit code.
  int kcsim(const std::vector<std::string> &args, std::string *out = nullptr,
            std::string *err = nullptr) const;
  // `kcsim run METHOD <resource> --node NODE`, bounded.
  Outcome run(const std::string &method, const std::string &node = "node1",
              int bound_seconds = 90) const;
  std::vector<std::string> kcsim_argv(const std::vector<std::string> &args) const;
  // Every message logged in the cluster, in order.
  std::vector<std::string> log() const;
  bool logged(const std::string &pattern) const;
  size_t count_logged(const std::string &pattern) const;
  // Status number and message of the resource on a node; {-1, ""} when unknown.
  std::pair<int, std::string> status(const std::string &node = "node1") const;
  void knob(const std::string &command, const std::string &name, const std::string &value = "",
            int count = 0) const;
  // Ends every process of the cluster; answers those that were still there.
  std::vector<pid_t> shut_down();

 private:
  testbed::ScopedDir dir_;
  testbed::Layout layout_;
  Kind kind_ = Kind::kDatabase;
  std::string resource_;
  bool ok_ = false;
  bool down_ = false;
};

template <typename F>
bool eventually(F cond, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace rel

#endif  // TESTS_RELIABILITY_RELIABILITY_SUPPORT_H
