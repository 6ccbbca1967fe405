// Leak check under faults: a fault monitor runs 1,000 probe cycles without pause (its sleeps are
// made to return at once through `kcsim fault kcds_fm_sleep`, after which it rests in a long
// real sleep) while faults chosen from a fixed seed hit the installation and the framework. Its
// descriptor count and resident memory must stay flat between the first and the last window,
// every cycle's decision must be logged, and no child process may be left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pmf/pmf.h"
#include "reliability_support.h"

namespace {

constexpr int kCycles = 1000;
constexpr unsigned kSeed = 20261222;

struct Sample {
  size_t progress;  // work done so far, as the test counts it
  int fds;
  long rss_kb;
  int children;  // child processes of the fault monitor that are zombies
};

int fd_count(pid_t pid) {
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

int zombie_children(pid_t pid) {
  int n = 0;
  for (const kc::ProcEntry &e : kc::scan_procs()) n += e.ppid == pid && e.state == 'Z' ? 1 : 0;
  return n;
}

// The running program of that name in the cluster.
pid_t find_program(const rel::Cluster &cluster, const std::string &name) {
  for (pid_t p : rel::cluster_processes(cluster.state_dir(), "")) {
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    std::string path(exe);
    if (path.size() >= name.size() + 1 &&
        path.compare(path.size() - name.size() - 1, std::string::npos, "/" + name) == 0)
      return p;
  }
  return -1;
}

struct WindowStats {
  int min_fds = 1 << 30, max_fds = 0;
  long min_rss = 1L << 40, max_rss = 0;
  int max_zombies = 0;
  size_t n = 0;
};

WindowStats window(const std::vector<Sample> &samples, size_t from, size_t to) {
  WindowStats w;
  for (size_t i = from; i < to && i < samples.size(); i++) {
    const Sample &s = samples[i];
    w.min_fds = std::min(w.min_fds, s.fds);
    w.max_fds = std::max(w.max_fds, s.fds);
    w.min_rss = std::min(w.min_rss, s.rss_kb);
    w.max_rss = std::max(w.max_rss, s.rss_kb);
    w.max_zombies = std::max(w.max_zombies, s.children);
    w.n++;
  }
  return w;
}

// One fault, applied by the test while the monitor runs.
struct Injection {
  const char *what;
  std::function<void(const rel::Cluster &)> apply;
};

struct Soak {
  std::string name;
  std::vector<Injection> injections;
  // Counts the work done by the monitor (cycles or their commands) for the sampling windows.
  std::function<size_t(const rel::Cluster &)> progress;
  std::string cycle_marker;            // logged once per cycle
  std::vector<std::string> decisions;  // one of them is logged in every cycle
  const char *program;
};

void knob(const rel::Cluster &c, const char *command, const char *name, const char *value,
          int count) {
  c.knob(command, name, value, count);
}

void fault(const rel::Cluster &c, const char *call, int result) {
  EXPECT_EQ(c.kcsim({"fault", call, std::to_string(result), "--count", "1"}), 0);
}

void soak(rel::Cluster &cluster, const Soak &s) {
  // Every sleep of the first kCycles cycles answers at once; the one after is a real sleep of
  // the resource's long interval, in which the monitor rests for the final look.
  ASSERT_EQ(cluster.kcsim({"fault", "kcds_fm_sleep", "5", "--count", std::to_string(kCycles + 1)}),
            0);
  // Under AddressSanitizer freed memory is held back in a quarantine, which would read as
  // growth; without one the sanitized build's resident size is as telling as the plain one's.
  std::vector<std::string> env = cluster.env();
  const char *asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                (asan != nullptr && *asan != '\0' ? ":" : "") +
                "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  rel::Background monitor(
      cluster.kcsim_argv({"run", "PROBE", cluster.resource(), "--node", "node1"}), env);
  pid_t pid = -1;
  ASSERT_TRUE(rel::eventually([&] { return (pid = find_program(cluster, s.program)) > 0; }, 30));

  std::mt19937 random(kSeed);
  std::vector<Sample> samples;
  std::vector<std::string> injected;
  size_t last_progress = 0;
  int still = 0;
  // Runs until the last quick sleep is used up and the monitor's work stops growing, that is
  // until it sleeps for real.
  auto quick_sleeps_left = [&] {
    std::string text;
    cluster.kcsim({"status", "--json"}, &text);
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return false;
    for (const nlohmann::json &f : doc["faults"]) {
      if (f["call"] == "kcds_fm_sleep") return true;
    }
    return false;
  };
  bool left = true;
  for (int tick = 0; tick < 6000 && (left || still < 10); tick++) {
    left = quick_sleeps_left();
    size_t progress = s.progress(cluster);
    Sample sample{progress, fd_count(pid), rss_kb(pid), zombie_children(pid)};
    if (sample.fds < 0 || sample.rss_kb < 0) break;
    samples.push_back(sample);
    still = progress == last_progress ? still + 1 : 0;
    last_progress = progress;
    // About one fault in every third look, chosen by the seeded generator.
    if (random() % 3 == 0) {
      const Injection &inj = s.injections[random() % s.injections.size()];
      inj.apply(cluster);
      injected.push_back(inj.what);
    }
    usleep(100000);
  }
  int code = -1;
  ASSERT_TRUE(monitor.running(&code)) << "the fault monitor ended with " << code;
  ASSERT_GE(samples.size(), 20u);

  std::vector<std::string> log = cluster.log();
  size_t cycles = 0, decided = 0;
  for (const std::string &l : log) {
    if (rel::glob(s.cycle_marker, l)) cycles++;
    for (const std::string &d : s.decisions) {
      if (rel::glob(d, l)) {
        decided++;
        break;
      }
    }
  }
  EXPECT_GE(cycles, static_cast<size_t>(kCycles));
  // The last cycle may stop in its sleep before its decision.
  EXPECT_GE(decided + 1, cycles) << "cycles whose decision was not logged";

  size_t fifth = samples.size() / 5;
  WindowStats first = window(samples, 0, fifth);
  WindowStats last = window(samples, samples.size() - fifth, samples.size());
  Sample rest = samples.back();
  // Descriptors: what the monitor holds at rest must not exceed what it held early on; memory:
  // a generous bound, since allocators keep freed pages.
  EXPECT_LE(last.min_fds, first.max_fds);
  EXPECT_LE(rest.fds, first.max_fds);
  EXPECT_LE(last.min_rss, first.max_rss + first.max_rss / 2 + 2048);
  EXPECT_EQ(rest.children, 0) << "zombie children at rest";
  EXPECT_EQ(last.max_zombies <= 1, true) << "zombie children pile up";
  monitor.stop();

  std::map<std::string, int> kinds;
  for (const std::string &w : injected) kinds[w]++;
  std::ostringstream f;
  f << s.name << ": cycles " << cycles << ", decisions logged " << decided << ", faults injected "
    << injected.size() << " (seed " << kSeed << ")\n";
  for (const auto &[what, n] : kinds) f << "  " << what << " x" << n << "\n";
  f << "  descriptors: first window " << first.min_fds << ".." << first.max_fds << ", last window "
    << last.min_fds << ".." << last.max_fds << ", at rest " << rest.fds << "\n";
  f << "  resident kB: first window " << first.min_rss << ".." << first.max_rss << ", last window "
    << last.min_rss << ".." << last.max_rss << ", at rest " << rest.rss_kb << "\n";
  f << "  zombie children at rest " << rest.children << "; result "
    << (::testing::Test::HasFailure() ? "FAIL" : "pass") << "\n";
  rel::write_figures("soak_" + s.name, f.str());
}

TEST(Soak, DatabaseFaultMonitor) {
  rel::Cluster cluster;
  // Stopped database without a stopstate: every cycle tries the database start, refreshes the
  // model and decides on auto recovery (off), so every cycle logs a decision.
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  rel::Cluster::database(&cluster, 2, plan,
                         {"-p", "Thorough_probe_interval=3600", "-p", "Start_timeout=1"});
  ASSERT_TRUE(cluster.ok());
  Soak s;
  s.name = "nimbo_probe";
  s.program = "nimbo_probe";
  s.injections = {
      {"nimbom status exits 2", [](const rel::Cluster &c) { knob(c, "status", "exit", "2", 1); }},
      {"nimbom status silent", [](const rel::Cluster &c) { knob(c, "status", "silent", "", 1); }},
      {"nimbom status overlong",
       [](const rel::Cluster &c) { knob(c, "status", "overlong", "5000", 1); }},
      {"nimbom status unknown state",
       [](const rel::Cluster &c) { knob(c, "status", "state", "Bogus", 1); }},
      {"listing Error: line",
       [](const rel::Cluster &c) { knob(c, "status-nodes", "error_first", "", 1); }},
      {"listing malformed",
       [](const rel::Cluster &c) { knob(c, "status-nodes", "malformed", "short", 1); }},
      {"listing unknown node state",
       [](const rel::Cluster &c) { knob(c, "status-nodes", "node_state", "0=Weird", 1); }},
      {"kcha_resourcegroup_get 5",
       [](const rel::Cluster &c) { fault(c, "kcha_resourcegroup_get", 5); }},
      {"kcha_resourcegroup_get 7",
       [](const rel::Cluster &c) { fault(c, "kcha_resourcegroup_get", 7); }},
      {"kcds_get_ext_property 5",
       [](const rel::Cluster &c) { fault(c, "kcds_get_ext_property", 5); }},
      {"kcha_resource_setstatus 5",
       [](const rel::Cluster &c) { fault(c, "kcha_resource_setstatus", 5); }},
  };
  s.progress = [](const rel::Cluster &c) { return testbed::invocations(c.layout().root).size(); };
  s.cycle_marker = "stopstate file does not exist on this node.";
  s.decisions = {"Database is ready for auto recovery but the Auto_recovery property is false. ",
                 "Starting the auto recovery clock.  Will not attempt auto recovery yet.",
                 "* seconds until start timeout elapses.  Will not attempt auto recovery yet.",
                 "Failed to retrieve the property Auto_recovery: *",
                 "Error retrieving configuration information."};
  soak(cluster, s);
}

TEST(Soak, AgentFaultMonitor) {
  rel::Cluster cluster;
  rel::Cluster::agent(&cluster, {"-p", "Thorough_probe_interval=3600"});
  ASSERT_TRUE(cluster.ok());
  ASSERT_EQ(cluster.run("START").code, 0);
  Soak s;
  s.name = "nimbo_ma_probe";
  s.program = "nimbo_ma_probe";
  s.injections = {
      {"kcds_timerun 31", [](const rel::Cluster &c) { fault(c, "kcds_timerun", 31); }},
      {"kcds_timerun 18", [](const rel::Cluster &c) { fault(c, "kcds_timerun", 18); }},
      {"kcds_timerun 3", [](const rel::Cluster &c) { fault(c, "kcds_timerun", 3); }},
      {"kcds_timerun 6", [](const rel::Cluster &c) { fault(c, "kcds_timerun", 6); }},
      {"kcds_fm_action 5", [](const rel::Cluster &c) { fault(c, "kcds_fm_action", 5); }},
      {"kcds_get_rt_rt_basedir null",
       [](const rel::Cluster &c) { fault(c, "kcds_get_rt_rt_basedir", 5); }},
  };
  // Every cycle ends in kcds_fm_action, whose faults are not counted; the sleeps are.
  s.progress = [](const rel::Cluster &c) {
    std::string out;
    c.kcsim({"log", "--raw"}, &out);
    size_t n = 0;
    for (size_t at = out.find("Probe is sleeping for"); at != std::string::npos;
         at = out.find("Probe is sleeping for", at + 1))
      n++;
    return n;
  };
  s.cycle_marker = "Probe is sleeping for 3600 seconds.";
  s.decisions = {"ma status returned *", "The probe command <*> timed out",
                 "INTERNAL ERROR: error occurred while launching the probe command <*>",
                 "Unhandled error from probe command *"};
  soak(cluster, s);
}

}  // namespace
