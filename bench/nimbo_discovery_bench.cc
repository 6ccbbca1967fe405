// Discovery of the largest site (64 cluster nodes, up to 100 database nodes on each) against
// a nimbom that answers at once, next to the cost of the two "nimbom status" runs alone.
//
// Run: <build>/bin/nimbo_discovery_bench. Every benchmark takes N database nodes per cluster
// node (64 * N listing lines); the "ratio" counter is the time over that of the two command
// runs alone (target: at most 1.5), and the complexity lines show how each grows with the
// number of lines.
//   BM_Discovery       the whole discovery against the framework stand-in;
//   BM_DiscoveryQuiet  the same with the debug lines dropped before they reach the framework;
//                      the framework drops lines below the resource's Debug_level (0 here) at
//                      no cost of its own, so the two should agree;
//   BM_Listing         the database side alone (both readers, quiet debug lines);
//   BM_StatusCommands  the two nimbom runs alone, output read and dropped.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "discovery.h"
#include "site_model.h"
#include "test_util.h"

// Debug lines of the data service pass through here (the bench links with
// --wrap=kcds_syslog_debug); with `quiet_debug` set they are dropped before reaching the store.
static bool quiet_debug = false;
extern "C" void __wrap_kcds_syslog_debug(int level, const char *format, ...) {
  if (quiet_debug) return;
  va_list ap;
  va_start(ap, format);
  kcds_vsyslog_debug(level, format, ap);
  va_end(ap);
}

namespace {

constexpr int kClusterNodes = 64;

// One simulated cluster of 64 nodes with a resource over all of them, and a nimbom that
// prints prepared listings.
class BenchSite {
 public:
  BenchSite() {
    state_ = dir_.path() + "/state";
    setenv("KC_STATE_DIR", state_.c_str(), 1);
    setenv("KC_NODE", "node1", 1);
    root_ = dir_.path() + "/nimbo";
    mkdir(root_.c_str(), 0755);
    mkdir((root_ + "/bin").c_str(), 0755);
    mkdir((root_ + "/conf").c_str(), 0755);
    mkdir((root_ + "/conf/benchdb").c_str(), 0755);
    std::string rt = dir_.path() + "/nimbo.rt";
    ds_test::write_file(rt,
                        "method VALIDATE nimbo_validate\n"
                        "property Confdir_list stringarray\n"
                        "property NIMBO_ROOT string\n"
                        "property DB_Name string\n");
    std::string nodelist;
    for (int i = 1; i <= kClusterNodes; i++) {
      nodelist += (i > 1 ? "," : "") + std::string("node") + std::to_string(i);
    }
    ok_ = kcsim({"init", "--nodes", std::to_string(kClusterNodes)}) &&
          kcsim({"rt", "register", "nimbo", "--basedir", KC_BIN_DIR, "--file", rt}) &&
          kcsim({"rg", "create", "rg", "--nodelist", nodelist, "--desired", "64", "--maximum",
                 "64"}) &&
          kcsim({"rs", "create", "rs", "--no-validate", "--group", "rg", "--type", "nimbo", "-x",
                 "NIMBO_ROOT=" + root_, "-x", "DB_Name=benchdb", "-x",
                 "Confdir_list=" + root_ + "/conf/benchdb"});
    for (int i = 1; ok_ && i <= kClusterNodes; i++) {
      ok_ = kcsim({"state", "rg", "rg", "node" + std::to_string(i), "Online"});
    }
    nimbom_ = root_ + "/bin/nimbom";
    ds_test::write_file(nimbom_, "#!/bin/sh\nif [ \"$3\" = --nodes ]; then exec cat '" + root_ +
                                     "/nodes.out'; else exec cat '" + root_ + "/status.out'; fi\n");
    chmod(nimbom_.c_str(), 0755);
    ds_test::write_file(root_ + "/status.out", "benchdb FaultTolerant\n");
    const char *argv[] = {"nimbo_discovery_bench", "-R", "rs", "-T", "nimbo", "-G", "rg", nullptr};
    if (ok_) ok_ = kcds_initialize(&handle_, 7, const_cast<char **>(argv)) == 0;
  }
  ~BenchSite() {
    if (handle_ != nullptr) kcds_close(&handle_);
    kcsim({"down"});
  }
  BenchSite(const BenchSite &) = delete;
  BenchSite &operator=(const BenchSite &) = delete;

  bool ok() const { return ok_; }
  kcds_hdl_t handle() const { return handle_; }

  // per_node database nodes on every cluster node, in mirror pairs across neighbours.
  void listing(int per_node) const {
    std::string text;
    int id = 0;
    for (int n = 0; n < per_node; n++) {
      for (int kc = 1; kc <= kClusterNodes; kc++, id++) {
        text += std::to_string(id) + " node" + std::to_string(kc) + "-priv " +
                std::to_string(15000 + id) + " active running " + std::to_string(id ^ 1) + "\n";
      }
    }
    ds_test::write_file(root_ + "/nodes.out", text);
  }

  // The two status commands as discovery runs them, their output read and dropped.
  void run_commands() const {
    for (const char *form :
         {" status --quiet --nodes benchdb 2>/dev/null", " status --quiet benchdb 2>/dev/null"}) {
      FILE *fp = popen((nimbom_ + form).c_str(), "r");
      if (fp == nullptr) continue;
      char line[1024];
      while (fgets(line, sizeof line, fp) != nullptr) benchmark::DoNotOptimize(line[0]);
      pclose(fp);
    }
  }

 private:
  bool kcsim(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {std::string(KC_BIN_DIR) + "/kcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ds_test::run_program(argv, {"KC_STATE_DIR=" + state_}).exit_code == 0;
  }

  ds_test::TempDir dir_;
  std::string state_, root_, nimbom_;
  kcds_hdl_t handle_ = nullptr;
  bool ok_ = false;
};

// Owned by main(): the handle must be closed while the framework library is still whole,
// not among the exit handlers, which run after its per-thread store connection is gone.
BenchSite *the_site = nullptr;
BenchSite &site() { return *the_site; }

double seconds_of(const std::function<void()> &work, int times) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; i++) work();
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / times;
}

// Times `work` per iteration and reports it against the two command runs alone.
void measure(benchmark::State &state, bool quiet, const std::function<int()> &work) {
  BenchSite &s = site();
  if (!s.ok()) {
    state.SkipWithError("the simulated cluster could not be set up");
    return;
  }
  int per_node = static_cast<int>(state.range(0));
  s.listing(per_node);
  double alone = seconds_of([&] { s.run_commands(); }, 5);
  quiet_debug = quiet;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = work();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    total += d.count();
    if (rc != 0) {
      state.SkipWithError("discovery failed");
      break;
    }
  }
  quiet_debug = false;
  state.counters["lines"] = kClusterNodes * per_node;
  state.counters["commands_ms"] = alone * 1000;
  state.counters["ratio"] = total / static_cast<double>(state.iterations()) / alone;
  state.SetComplexityN(kClusterNodes * per_node);
}

void BM_Discovery(benchmark::State &state) {
  measure(state, false, [] { return get_nimbo_config_info(site().handle(), 0); });
}

void BM_DiscoveryQuiet(benchmark::State &state) {
  measure(state, true, [] { return get_nimbo_config_info(site().handle(), 0); });
}

void BM_Listing(benchmark::State &state) {
  // One discovery first, so that the cluster side of the model is in place.
  if (site().ok() && get_nimbo_config_info(site().handle(), 0) != 0) {
    state.SkipWithError("discovery failed");
    return;
  }
  measure(state, true, [] {
    int rc = get_nimbo_node_info(site().handle(), 0);
    return rc != 0 ? rc : get_nimbo_status(site().handle(), &site_info);
  });
}

void BM_StatusCommands(benchmark::State &state) {
  BenchSite &s = site();
  if (!s.ok()) {
    state.SkipWithError("the simulated cluster could not be set up");
    return;
  }
  int per_node = static_cast<int>(state.range(0));
  s.listing(per_node);
  for (auto _ : state) s.run_commands();
  state.SetComplexityN(kClusterNodes * per_node);
}

#define LINES(b)                      \
  BENCHMARK(b)                        \
      ->Arg(1)                        \
      ->Arg(10)                       \
      ->Arg(25)                       \
      ->Arg(50)                       \
      ->Arg(100)                      \
      ->Unit(benchmark::kMillisecond) \
      ->Complexity(benchmark::oN)
LINES(BM_Discovery);
LINES(BM_DiscoveryQuiet);
LINES(BM_Listing);
LINES(BM_StatusCommands);

}  // namespace

// The complexity fit cannot cope with runs that all skipped, so a site that cannot be set up
// ends the benchmark before any run.
int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchSite s;
  the_site = &s;
  if (!site().ok()) {
    fprintf(stderr,
            "nimbo_discovery_bench: the simulated cluster could not be set up (kcsim in %s)\n",
            KC_BIN_DIR);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
