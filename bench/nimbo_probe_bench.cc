// The fault monitor's probe cycle on the largest site (64 cluster nodes with 100 database nodes
// each, the database running), against a nimbom that is a static program printing a prepared
// listing: the monitor's own CPU time per cycle against that of the commands it runs, and the
// heap it holds across 1,000 cycles.
//
// Run: <build>/bin/nimbo_probe_bench. Every cycle is a pair: the process's own CPU time
// (CLOCK_PROCESS_CPUTIME_ID) and the CPU time of the children it waited for in that cycle (the
// shell and nimbom of both status commands, getrusage(RUSAGE_CHILDREN)). Counters:
//   own_cpu_ms, commands_cpu_ms  medians over the cycles;
//   ratio                        median of the per-cycle ratios own / commands (target: at
//                                most 0.3);
//   heap_growth_bytes            bytes in use on the heap (mallinfo2: arena chunks in use plus
//                                mmapped blocks) after the measured cycles minus before them,
//                                taken after warm-up cycles (target: 0).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include "discovery.h"
#include "nimbo_bench_site.h"
#include "paired.h"
#include "probe.h"

namespace {

constexpr int kCycles = 1000;
constexpr int kWarmUp = 20;

bench::NimboSite *the_site = nullptr;

double own_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double children_cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void BM_ProbeCycleLargestSite(benchmark::State &state) {
  kcds_hdl_t handle = the_site->handle();
  if (!the_site->write_listing(100, false) || get_nimbo_config_info(handle, 0) != 0) {
    state.SkipWithError("discovery failed");
    return;
  }
  // The first cycle sends the status; the later ones find it unchanged, as on a quiet site.
  for (int i = 0; i < kWarmUp; i++) probe_cycle(handle, 0);

  bench::Pairs cpu;
  cpu.reserve(kCycles);  // the records of the pairs must not show as the monitor's heap
  double heap_before = heap_in_use();
  for (auto _ : state) {
    double own = own_cpu_seconds(), children = children_cpu_seconds();
    probe_cycle(handle, 0);
    cpu.add(own_cpu_seconds() - own, children_cpu_seconds() - children);
  }
  double heap_after = heap_in_use();

  state.counters["own_cpu_ms"] = 1e3 * cpu.median_work();
  state.counters["commands_cpu_ms"] = 1e3 * cpu.median_bare();
  state.counters["ratio"] = cpu.median_ratio();
  state.counters["heap_growth_bytes"] = heap_after - heap_before;
  state.counters["heap_bytes"] = heap_after;
}
BENCHMARK(BM_ProbeCycleLargestSite)->Iterations(kCycles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return bench::main_with_site(argc, argv, "nimbo_probe", [](bench::NimboSite &site) {
    the_site = &site;
    benchmark::RunSpecifiedBenchmarks();
  });
}
