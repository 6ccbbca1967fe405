// Benchmark of the fault monitor's probe cycle on the largest site (64 cluster nodes with 100
// database nodes each) against a nimbom that answers at once: CPU time of the monitor itself
// per cycle against that of the commands it runs, and its resident memory across cycles.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agentkit.h"
#include "discovery.h"
#include "probe.h"

namespace {

constexpr int kClusterNodes = 64;
constexpr int kDbNodesPerNode = 100;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A 64-node simulated cluster with one database resource whose nimbom is a script that
// prints a prepared listing: the commands cost what starting them costs, nothing more.
class LargestSite {
 public:
  LargestSite() {
    char tmpl[] = "/tmp/nimbo_probe_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    setenv("KC_STATE_DIR", (dir_ + "/state").c_str(), 1);
    setenv("KC_NODE", "node1", 1);
    if (!kcsim("init --nodes " + std::to_string(kClusterNodes))) return;
    if (!kcsim("rt register NIMBO --basedir " + shell_quote(KC_BIN_DIR) + " --file " +
               shell_quote(NIMBO_RT_FILE)))
      return;
    std::string nodelist;
    for (int k = 1; k <= kClusterNodes; k++) nodelist += (k > 1 ? "," : "") + node(k);
    std::string count = std::to_string(kClusterNodes);
    if (!kcsim("rg create rg --nodelist " + nodelist + " --desired " + count + " --maximum " +
               count))
      return;
    std::string root = dir_ + "/root";
    std::string confdir = dir_ + "/conf/nimbodb";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/bin").c_str(), 0755);
    mkdir((dir_ + "/conf").c_str(), 0755);
    mkdir(confdir.c_str(), 0755);
    if (!write_listing(dir_ + "/listing") || !write_nimbom(root + "/bin/nimbom")) return;
    if (!kcsim("rs create db --no-validate --group rg --type NIMBO -x NIMBO_ROOT=" +
               shell_quote(root) +
               " -x DB_Name=nimbodb -x Confdir_list=" + shell_quote(confdir)))
      return;
    for (int k = 1; k <= kClusterNodes; k++) {
      if (!kcsim("state rg rg " + node(k) + " Online")) return;
    }
    ok_ = true;
  }
  ~LargestSite() {
    if (!dir_.empty()) std::system(("rm -rf " + shell_quote(dir_)).c_str());
  }
  LargestSite(const LargestSite&) = delete;
  LargestSite& operator=(const LargestSite&) = delete;

  bool ok() const { return ok_; }

 private:
  static std::string node(int k) { return "node" + std::to_string(k); }

  static bool kcsim(const std::string& args) {
    std::string cmd = shell_quote(std::string(KC_BIN_DIR) + "/kcsim") + " " + args + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

  // Mirror pairs across neighbouring cluster nodes, every node running.
  static bool write_listing(const std::string& path) {
    std::ofstream out(path);
    for (int k = 1; k <= kClusterNodes; k++) {
      for (int j = 0; j < kDbNodesPerNode; j++) {
        int id = (k - 1) * kDbNodesPerNode + j;
        int mirror = (k % 2 == 1) ? id + kDbNodesPerNode : id - kDbNodesPerNode;
        out << id << " " << node(k) << "-priv " << 15000 + id << " active running " << mirror
            << "\n";
      }
    }
    return static_cast<bool>(out);
  }

  bool write_nimbom(const std::string& path) const {
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "case \"$3\" in\n"
        << "  --nodes) exec cat " << shell_quote(dir_ + "/listing") << " ;;\n"
        << "  *) echo \"nimbodb HAFaultTolerant\" ;;\n"
        << "esac\n";
    out.close();
    return static_cast<bool>(out) && chmod(path.c_str(), 0755) == 0;
  }

  std::string dir_;
  bool ok_ = false;
};

double cpu_seconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long resident_kb() {
  long pages_total = 0;
  long pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  int n = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  if (n != 2) return -1;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ProbeCycleLargestSite(benchmark::State& state) {
  static LargestSite site;
  if (!site.ok()) {
    state.SkipWithError("the simulated cluster could not be set up");
    return;
  }
  std::vector<std::string> args = {"nimbo_probe", "-R", "db", "-T", "NIMBO", "-G", "rg"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kcds_hdl_t handle = nullptr;
  if (kcds_initialize(&handle, static_cast<int>(args.size()), argv.data()) != 0) {
    state.SkipWithError("kcds_initialize failed");
    return;
  }
  if (get_nimbo_config_info(handle, 0) != 0) {
    state.SkipWithError("discovery failed");
    kcds_close(&handle);
    return;
  }
  probe_cycle(handle, 0);  // the first cycle sends the status once; later ones send nothing

  double self_before = cpu_seconds(RUSAGE_SELF);
  double children_before = cpu_seconds(RUSAGE_CHILDREN);
  long rss_before = resident_kb();
  for (auto _ : state) probe_cycle(handle, 0);
  double self = cpu_seconds(RUSAGE_SELF) - self_before;
  double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  long rss_after = resident_kb();

  double cycles = static_cast<double>(state.iterations());
  state.counters["own_cpu_ms_per_cycle"] = 1000.0 * self / cycles;
  state.counters["commands_cpu_ms_per_cycle"] = 1000.0 * children / cycles;
  state.counters["own_share_of_commands_pct"] = children > 0 ? 100.0 * self / children : 0;
  state.counters["rss_kb_before"] = static_cast<double>(rss_before);
  state.counters["rss_kb_growth"] = static_cast<double>(rss_after - rss_before);
  kcds_close(&handle);
}
BENCHMARK(BM_ProbeCycleLargestSite)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
