// Cost of framework queries and of concurrent state writers on a 64-node simulated cluster.
//
// Run: <build>/bin/platform_store_bench. The queries are the open, get and close of a resource
// group state query, as the data services ask it once per cluster node:
//   BM_QueryRemembered    one query after another, nobody committing in between: answered from
//                         the answers the connection remembers;
//   BM_QueryAfterCommit   each query right after another process committed a status change, so
//                         that nothing remembered holds (target: at most 30 us);
//   BM_DiscoveryQueries   the framework side of a discovery of 64 nodes (192 queries);
//   BM_FaultCheck         the fault seam alone, the floor of every framework call;
//   BM_LogWriters         1 and 16 threads each writing log lines, one transaction a line; every
//                         line written is looked for in the log afterwards.
// "median_us" is the median of the single queries; the time columns are means.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agentkit.h"
#include "committer.h"
#include "kcha.h"
#include "paired.h"
#include "store/store.h"
#include "testkit/testkit.h"

namespace {

using kc::testkit::RunResult;
using kc::testkit::ScopedTempDir;

// One cluster for the whole run: 64 nodes, one group over all of them, one resource.
class BenchCluster {
 public:
  BenchCluster() {
    setenv("KC_STATE_DIR", (tmp_.path() + "/state").c_str(), 1);
    setenv("KC_NODE", "node7", 1);
    std::string nodes;
    for (int i = 1; i <= 64; ++i)
      nodes += (i > 1 ? "," : "") + std::string("node") + std::to_string(i);
    const std::string base = tmp_.path() + "/T", rt = tmp_.path() + "/T.rt";
    kc::testkit::write_file(rt, "method START start\nproperty Name string x\n");
    ok_ = kcsim({"init", "--nodes", "64"}) && system(("mkdir -p " + base).c_str()) == 0 &&
          kcsim({"rt", "register", "T", "--basedir", base, "--file", rt}) &&
          kcsim({"rg", "create", "g", "--nodelist", nodes, "--desired", "64", "--maximum", "64"}) &&
          kcsim({"rs", "create", "r", "--group", "g", "--type", "T"}) &&
          kcsim({"state", "rg", "g", "node33", "Online"});
  }
  bool ok() const { return ok_; }

 private:
  bool kcsim(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kc::testkit::bin("kcsim")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = kc::testkit::run(argv);
    if (r.code != 0) fprintf(stderr, "setup failed: %s", r.err.c_str());
    return r.code == 0;
  }
  ScopedTempDir tmp_;
  bool ok_ = false;
};

BenchCluster *the_cluster = nullptr;

bench::Committer *the_committer = nullptr;

// The query of a resource group's state on one node, as the data services ask it.
bool rg_state_query() {
  kcha_resourcegroup_t *h = nullptr;
  uint32_t st = 0;
  bool ok = kcha_resourcegroup_open("g", &h) == 0 &&
            kcha_resourcegroup_get(h, "RG_state_Node", "node33", &st) == 0 && st == 1;
  if (h != nullptr) kcha_resourcegroup_close(h);
  return ok;
}

// Times single queries, each after `before` (not timed), and reports their median.
void single_queries(benchmark::State &state, bool (*before)()) {
  if (!the_cluster->ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  std::vector<double> runs;
  for (auto _ : state) {
    if (!before()) {
      state.SkipWithError("the other process could not commit");
      return;
    }
    bool ok = true;
    double s = bench::seconds_of([&] { ok = rg_state_query(); });
    if (!ok) {
      state.SkipWithError("query failed");
      return;
    }
    runs.push_back(s);
    state.SetIterationTime(s);
  }
  state.counters["median_us"] = 1e6 * bench::median(runs);
}

void BM_QueryRemembered(benchmark::State &state) {
  rg_state_query();  // the first one reads what the later ones remember
  single_queries(state, [] { return true; });
}
BENCHMARK(BM_QueryRemembered)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_QueryAfterCommit(benchmark::State &state) {
  single_queries(state, [] { return the_committer->commit(); });
}
BENCHMARK(BM_QueryAfterCommit)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The fault seam alone, with no fault pending: the floor of every framework call.
void BM_FaultCheck(benchmark::State &state) {
  if (!the_cluster->ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  for (auto _ : state) {
    if (kc_fault_check("kcha_resource_get") != 0) {
      state.SkipWithError("unexpected fault");
      return;
    }
  }
}
BENCHMARK(BM_FaultCheck)->Unit(benchmark::kMicrosecond);

// The framework side of a discovery on 64 nodes: every query opens, gets and closes its handle.
void BM_DiscoveryQueries(benchmark::State &state) {
  if (!the_cluster->ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  for (auto _ : state) {
    int bad = 0;
    for (uint32_t id = 1; id <= 64 && bad == 0; ++id) {
      kcha_cluster_t *ch = nullptr;
      char *name = nullptr, *priv = nullptr;
      bad |= kcha_cluster_open(&ch);
      bad |= kcha_cluster_get(ch, "Nodename_NodeId", id, &name);
      std::string node = name != nullptr ? name : "";
      bad |= kcha_cluster_close(ch);
      bad |= kcha_cluster_open(&ch);
      bad |= kcha_cluster_get(ch, "Privatelink_Hostname_Node", node.c_str(), &priv);
      bad |= kcha_cluster_close(ch);
      kcha_resourcegroup_t *gh = nullptr;
      uint32_t st = 0;
      bad |= kcha_resourcegroup_open("g", &gh);
      bad |= kcha_resourcegroup_get(gh, "RG_state_Node", node.c_str(), &st);
      bad |= kcha_resourcegroup_close(gh);
    }
    if (bad != 0) {
      state.SkipWithError("query failed");
      return;
    }
  }
}
BENCHMARK(BM_DiscoveryQueries)->Unit(benchmark::kMillisecond);

// Lines each writer thread wrote in the last run, by thread.
std::atomic<long> g_written[64];
std::atomic<long> g_run{0};

void writers_setup(const benchmark::State &) {
  g_run++;
  for (auto &w : g_written) w = 0;
}

// Every line of every writer must be in the log exactly once.
void writers_teardown(const benchmark::State &state) {
  kc::Store store;
  std::vector<kc::LogLine> lines;
  if (store.open() != 0 || kc::log_read(store, kc::LogFilter{}, &lines) != 0) {
    fprintf(stderr, "BM_LogWriters: the log cannot be read\n");
    abort();
  }
  const std::string prefix = "writer run " + std::to_string(g_run.load()) + " thread ";
  std::map<std::string, int> seen;
  for (const kc::LogLine &l : lines) {
    if (l.message.compare(0, prefix.size(), prefix) == 0) seen[l.message]++;
  }
  for (int t = 0; t < state.threads(); t++) {
    for (long n = 0; n < g_written[t]; n++) {
      std::string m = prefix + std::to_string(t) + " line " + std::to_string(n);
      if (seen[m] != 1) {
        fprintf(stderr, "BM_LogWriters: \"%s\" is in the log %d times\n", m.c_str(), seen[m]);
        abort();
      }
    }
  }
}

// Every thread writes log lines, one transaction each; with 16 threads the writers queue on the
// database's write lock. Each line names its writer and number, and all are looked for afterwards.
void BM_LogWriters(benchmark::State &state) {
  if (!the_cluster->ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  const int t = state.thread_index();
  const std::string prefix =
      "writer run " + std::to_string(g_run.load()) + " thread " + std::to_string(t) + " line ";
  long n = 0;
  for (auto _ : state) {
    kcds_syslog(KCDS_LOG_INFO, "%s%ld", prefix.c_str(), n);
    n++;
  }
  g_written[t] = n;
}
BENCHMARK(BM_LogWriters)
    ->Setup(writers_setup)
    ->Teardown(writers_teardown)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchCluster cluster;
  the_cluster = &cluster;
  // Forked before this process opens the store: the other process has a connection of its own.
  bench::Committer committer("r", "g");
  the_committer = &committer;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
