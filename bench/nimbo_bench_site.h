// The largest site the database data service models, for its benchmarks: 64 simulated cluster
// nodes, one resource group over all of them with a database resource "db", and as nimbom the
// static program bench_nimbom printing prepared outputs, so that a command costs what running
// a program costs and nothing more.
#ifndef BENCH_NIMBO_BENCH_SITE_H
#define BENCH_NIMBO_BENCH_SITE_H

#include <functional>
#include <string>

#include "agentkit.h"
#include "test_util.h"

namespace bench {

constexpr int kClusterNodes = 64;

class NimboSite {
 public:
  // Sets the cluster up and points this process at it (KC_STATE_DIR, KC_NODE=node1); the
  // method handle is opened as `program` would open it.
  explicit NimboSite(const char *program);
  ~NimboSite();
  NimboSite(const NimboSite &) = delete;
  NimboSite &operator=(const NimboSite &) = delete;

  bool ok() const { return handle_ != nullptr; }
  kcds_hdl_t handle() const { return handle_; }
  // Closes the method handle; the destructor does it otherwise. A benchmark's main() calls it
  // while the framework library is still whole (not among the exit handlers).
  void close_handle();

  // per_node database nodes on every cluster node, ids ascending on each, in mirror pairs
  // across neighbouring cluster nodes (1 with 2, 3 with 4, ...), all running; `interleaved`
  // lists one node of every cluster node in turn instead of each cluster node's nodes together.
  bool write_listing(int per_node, bool interleaved) const;
  int listing_lines() const { return listing_lines_; }

  // Both "nimbom status" command lines as the data service runs them, through the shell, with
  // the output read in large pieces and dropped. False when either did not exit with 0.
  bool run_status_commands() const;

 private:
  bool kcsim(const std::vector<std::string> &args) const;

  ds_test::Cluster cluster_;
  std::string root_;
  mutable int listing_lines_ = 0;
  kcds_hdl_t handle_ = nullptr;
};

// The main() of a benchmark over the site: the benchmark library's arguments, the site set up
// for `program`, `run` with it (which runs the benchmarks), and the method handle closed while
// the framework library is still whole (not among the exit handlers). 1 when the site cannot be
// set up; the complexity fits cannot cope with runs that all skipped.
int main_with_site(int argc, char **argv, const char *program,
                   const std::function<void(NimboSite &)> &run);

}  // namespace bench

#endif  // BENCH_NIMBO_BENCH_SITE_H
