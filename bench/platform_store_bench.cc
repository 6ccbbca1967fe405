// Cost of framework queries and of concurrent state writers on a 64-node simulated cluster.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agentkit.h"
#include "kcha.h"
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

BenchCluster &cluster() {
  static BenchCluster *c = new BenchCluster;
  return *c;
}

void BM_ResourceGroupStateQuery(benchmark::State &state) {
  if (!cluster().ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  for (auto _ : state) {
    kcha_resourcegroup_t *h = nullptr;
    uint32_t st = 0;
    if (kcha_resourcegroup_open("g", &h) != 0 ||
        kcha_resourcegroup_get(h, "RG_state_Node", "node33", &st) != 0 || st != 1) {
      state.SkipWithError("query failed");
      kcha_resourcegroup_close(h);
      return;
    }
    kcha_resourcegroup_close(h);
  }
}
BENCHMARK(BM_ResourceGroupStateQuery)->Unit(benchmark::kMicrosecond);

void BM_AllNodeIdsQuery(benchmark::State &state) {
  if (!cluster().ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  for (auto _ : state) {
    kcha_cluster_t *h = nullptr;
    kcha_uint_array_t *ids = nullptr;
    if (kcha_cluster_open(&h) != 0 || kcha_cluster_get(h, "All_NodeIds", &ids) != 0 ||
        ids->array_cnt != 64) {
      state.SkipWithError("query failed");
      kcha_cluster_close(h);
      return;
    }
    kcha_cluster_close(h);
  }
}
BENCHMARK(BM_AllNodeIdsQuery)->Unit(benchmark::kMicrosecond);

// The fault seam alone, with no fault pending: the floor of every framework call.
void BM_FaultCheck(benchmark::State &state) {
  if (!cluster().ok()) {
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

// A get on a handle kept open: one snapshot with the fault, sequence and state reads.
void BM_ResourceGroupStateGet(benchmark::State &state) {
  if (!cluster().ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  kcha_resourcegroup_t *h = nullptr;
  if (kcha_resourcegroup_open("g", &h) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    uint32_t st = 0;
    if (kcha_resourcegroup_get(h, "RG_state_Node", "node33", &st) != 0 || st != 1) {
      state.SkipWithError("query failed");
      break;
    }
  }
  kcha_resourcegroup_close(h);
}
BENCHMARK(BM_ResourceGroupStateGet)->Unit(benchmark::kMicrosecond);

// The framework side of a discovery on 64 nodes: every query opens, gets and closes its handle.
void BM_DiscoveryQueries(benchmark::State &state) {
  if (!cluster().ok()) {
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
      kcha_resource_t *rh = nullptr;
      bad |= kcha_resource_open("r", "g", &rh);
      bad |= kcha_resource_get(rh, "Resource_state_Node", node.c_str(), &st);
      bad |= kcha_resource_close(rh);
    }
    if (bad != 0) {
      state.SkipWithError("query failed");
      return;
    }
  }
}
BENCHMARK(BM_DiscoveryQueries)->Unit(benchmark::kMillisecond);

// Every thread writes the resource's status as one transaction per call; with 16 threads the
// writers queue on the database's write lock.
void BM_StatusWriters(benchmark::State &state) {
  if (!cluster().ok()) {
    state.SkipWithError("cluster setup failed");
    return;
  }
  const std::string msg = "writer " + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (kcha_resource_setstatus("r", "g", 3, msg.c_str()) != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
}
BENCHMARK(BM_StatusWriters)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
