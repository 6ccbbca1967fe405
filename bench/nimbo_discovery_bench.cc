// Discovery of the largest site (64 cluster nodes with up to 100 database nodes each) and
// START's mirror check, against a nimbom that is a static program printing a prepared listing.
//
// Run: <build>/bin/nimbo_discovery_bench. Each benchmark takes N database nodes per cluster node
// (64 * N listing lines) and 101 pairs, alternating which of the two runs first:
//   BM_Discovery   the whole discovery (framework queries, both status commands, the model),
//                  paired with the two status command runs alone. "ratio" is the median of the
//                  pair ratios (target at N=100: at most 1.25); "extra_us_per_line" is the
//                  median difference of a pair over the lines, flat when the cost is linear in
//                  the listing. Between two discoveries nobody commits, so the framework's
//                  answers come from what the process remembers, as in a fault monitor's cycle
//                  on a quiet cluster;
//   BM_DiscoveryAfterCommit  the same with another process committing a status change before
//                  every pair, so that the states are read afresh (not timed: the commit);
//   BM_Listing     the database side alone (both readers), paired the same way.
//   BM_MirrorCheck validate_nimbo_node_config over the model discovery built; "median_us" of
//                  the runs (target at N=100: under 100 us).
// The listing is in the order nimbom prints it, one cluster node after the other; the
// "Interleaved" variants list one database node of every cluster node in turn.
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "committer.h"
#include "discovery.h"
#include "nimbo_bench_site.h"
#include "paired.h"
#include "site_model.h"
#include "validate.h"

namespace {

constexpr int kPairs = 101;
constexpr int kWarmUp = 3;

bench::NimboSite *the_site = nullptr;
bench::Committer *the_committer = nullptr;

bool discovery() { return get_nimbo_config_info(the_site->handle(), 0) == 0; }

bool listing() {
  return get_nimbo_node_info(the_site->handle(), 0) == 0 &&
         get_nimbo_status(the_site->handle(), &site_info) == 0;
}

bool commands() { return the_site->run_status_commands(); }

// The pairs of `work` and the two command runs for a listing of range(0) nodes per cluster node,
// each pair after `before` (not timed) when there is one.
void paired(benchmark::State &state, bool interleaved, const std::function<bool()> &work,
            const std::function<bool()> &before = nullptr) {
  if (!the_site->write_listing(static_cast<int>(state.range(0)), interleaved) || !discovery()) {
    state.SkipWithError("the listing could not be prepared or discovery failed");
    return;
  }
  for (int i = 0; i < kWarmUp; i++) {
    work();
    commands();
  }
  bench::Pairs pairs;
  for (auto _ : state) {
    if ((before && !before()) || !pairs.run(work, commands)) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(pairs.last_work());
  }
  double lines = the_site->listing_lines();
  state.counters["lines"] = lines;
  state.counters["work_ms"] = 1e3 * pairs.median_work();
  state.counters["commands_ms"] = 1e3 * pairs.median_bare();
  state.counters["ratio"] = pairs.median_ratio();
  state.counters["ratio_min"] = pairs.min_ratio();
  state.counters["ratio_max"] = pairs.max_ratio();
  state.counters["extra_us_per_line"] = 1e6 * pairs.median_difference() / lines;
  state.SetComplexityN(static_cast<int64_t>(lines));
}

void BM_Discovery(benchmark::State &state) { paired(state, false, discovery); }
void BM_DiscoveryAfterCommit(benchmark::State &state) {
  paired(state, false, discovery, [] { return the_committer->commit(); });
}
void BM_DiscoveryInterleaved(benchmark::State &state) { paired(state, true, discovery); }
void BM_Listing(benchmark::State &state) { paired(state, false, listing); }

void BM_MirrorCheck(benchmark::State &state) {
  if (!the_site->write_listing(static_cast<int>(state.range(0)), false) || !discovery()) {
    state.SkipWithError("the listing could not be prepared or discovery failed");
    return;
  }
  std::vector<double> runs;
  for (auto _ : state) {
    int rc = 0;
    double s = bench::seconds_of([&] { rc = validate_nimbo_node_config(the_site->handle()); });
    if (rc != 0) {
      state.SkipWithError("the mirror check found a pair on one cluster node");
      return;
    }
    runs.push_back(s);
    state.SetIterationTime(s);
  }
  state.counters["lines"] = the_site->listing_lines();
  state.counters["median_us"] = 1e6 * bench::median(runs);
  state.SetComplexityN(the_site->listing_lines());
}

#define PER_NODE(b, unit)     \
  BENCHMARK(b)                \
      ->Arg(1)                \
      ->Arg(10)               \
      ->Arg(25)               \
      ->Arg(50)               \
      ->Arg(100)              \
      ->Iterations(kPairs)    \
      ->UseManualTime()       \
      ->Unit(benchmark::unit) \
      ->Complexity(benchmark::oN)
PER_NODE(BM_Discovery, kMillisecond);
PER_NODE(BM_DiscoveryAfterCommit, kMillisecond);
PER_NODE(BM_DiscoveryInterleaved, kMillisecond);
PER_NODE(BM_Listing, kMillisecond);
PER_NODE(BM_MirrorCheck, kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  return bench::main_with_site(argc, argv, "nimbo_svc_start", [](bench::NimboSite &site) {
    the_site = &site;
    bench::Committer committer("db", "rg");
    the_committer = &committer;
    benchmark::RunSpecifiedBenchmarks();
  });
}
