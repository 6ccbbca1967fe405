// Killed processes on the state store: a kill -9 storm over writers (kcsim) and method programs
// that write at the same time, after which nothing acknowledged may be lost and SQLite's
// integrity check must pass; and `kcsim init --force` killed at random moments, after which the
// old store must be whole and the next init or `kcsim down` must leave no build behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pmf/pmf.h"
#include "reliability_support.h"

extern char **environ;

namespace {

constexpr unsigned kSeed = 20261222;

// Children that the storm may kill: a child leaves the set before it is reaped, so that a pid
// the killer picks always belongs to a live (or not yet reaped) child of the storm.
class Victims {
 public:
  void add(pid_t p) {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.insert(p);
  }
  void remove(pid_t p) {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.erase(p);
  }
  // Kills one of them at random; false when there was none.
  bool kill_one(std::mt19937 &random) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pids_.empty()) return false;
    auto it = pids_.begin();
    std::advance(it, random() % pids_.size());
    return kill(*it, SIGKILL) == 0;
  }

 private:
  std::mutex mu_;
  std::set<pid_t> pids_;
};

// Runs argv with extra environment entries, its output discarded, as a possible victim; its exit
// code, 128+N when killed by signal N, -1 when it could not be started.
int run_victim(Victims &victims, const std::vector<std::string> &argv,
               const std::vector<std::string> &env) {
  std::vector<std::string> envs(env);
  for (char **e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  victims.add(pid);
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  victims.remove(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string kcsim_bin() { return std::string(KC_BIN_DIR) + "/kcsim"; }

class Storm : public ::testing::Test {
 protected:
  std::string state() const { return dir_.sub("state"); }
  std::string file() const { return state() + "/cluster.db"; }
  std::vector<std::string> env() const { return {"KC_STATE_DIR=" + state()}; }
  int kcsim(const std::vector<std::string> &args, std::string *out = nullptr) const {
    std::vector<std::string> argv = {kcsim_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    rel::Outcome o = rel::run_bounded(argv, env(), 60);
    if (out != nullptr) *out = o.out;
    return o.code;
  }
  // Names of the store's builds in the state directory.
  std::vector<std::string> builds() const {
    std::vector<std::string> out;
    kc::Dir d(state().c_str());
    while (d.get() != nullptr) {
      struct dirent *e = readdir(d.get());
      if (e == nullptr) break;
      if (std::string(e->d_name).rfind("cluster.db.new.", 0) == 0) out.push_back(e->d_name);
    }
    return out;
  }
  void TearDown() override {
    kcsim({"down"});
    std::vector<pid_t> left;
    rel::eventually([&] { return (left = rel::cluster_processes(state(), "")).empty(); }, 10);
    EXPECT_TRUE(left.empty()) << "left behind:" << rel::describe(left);
  }

  testbed::ScopedDir dir_;
};

TEST_F(Storm, KillNineOnWritersAndMethodProgramsLosesNothingAcknowledged) {
  const std::string rt = dir_.sub("storm.rt");
  { std::ofstream(rt) << "method START kcrel_storm_method\n"; }
  ASSERT_EQ(kcsim({"init", "--nodes", "2"}), 0);
  ASSERT_EQ(kcsim({"rt", "register", "Storm", "--basedir", KC_BIN_DIR, "--file", rt}), 0);
  ASSERT_EQ(kcsim({"rg", "create", "g", "--nodelist", "node1,node2"}), 0);
  // Calls the method program never makes, so that the writers' faults cannot touch it.
  const std::vector<std::string> calls = {"kcds_pmf_start", "kcds_pmf_stop", "kcds_svc_wait",
                                          "kcds_timerun"};
  const std::vector<std::string> resources = {"s1", "s2", "s3", "s4"};
  for (const std::string &r : resources)
    ASSERT_EQ(kcsim({"rs", "create", r, "--group", "g", "--type", "Storm", "--no-validate"}), 0);

  const int workers = static_cast<int>(calls.size() + resources.size());
  struct Tally {
    int attempted = 0, acknowledged = 0, killed = 0, last_ack = 0;
    std::vector<int> acked;
  };
  std::vector<Tally> tally(workers);
  Victims victims;
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const bool writer = w < static_cast<int>(calls.size());
      for (int round = 1; !stop.load(); ++round) {
        std::vector<std::string> argv, extra = env();
        if (writer) {
          argv = {kcsim_bin(), "fault", calls[w], "7", "--count", std::to_string(round)};
        } else {
          const std::string &r = resources[w - calls.size()];
          argv = {std::string(KC_BIN_DIR) + "/kcrel_storm_method", "-R", r, "-T", "Storm", "-G",
                  "g"};
          extra.push_back("KC_NODE=node1");
          extra.push_back("STORM_ROUND=" + std::to_string(round));
        }
        tally[w].attempted = round;
        const int code = run_victim(victims, argv, extra);
        if (code == 0) {
          tally[w].acknowledged++;
          tally[w].last_ack = round;
          tally[w].acked.push_back(round);
        } else if (code == 128 + SIGKILL) {
          tally[w].killed++;
        } else {
          ADD_FAILURE() << argv[0] << " " << argv[1] << " round " << round << " exited " << code;
        }
      }
    });
  }
  std::mt19937 random(kSeed);
  int kills = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 9000));
    kills += victims.kill_one(random) ? 1 : 0;
  }
  stop.store(true);
  for (std::thread &t : threads) t.join();

  rel::StoreFile db(file());
  const std::string integrity = db.integrity();
  EXPECT_EQ(integrity, "ok");
  int lost = 0, acknowledged = 0, killed = 0, commands = 0;
  for (int w = 0; w < workers; ++w) {
    const Tally &t = tally[w];
    acknowledged += t.acknowledged;
    killed += t.killed;
    commands += t.attempted;
    EXPECT_GT(t.acknowledged, 0) << "worker " << w;
    // The last change stored is the last one acknowledged, or a later one that was killed after
    // its commit.
    int stored = 0;
    if (w < static_cast<int>(calls.size())) {
      std::vector<std::string> v =
          db.column("SELECT remaining FROM faults WHERE call=?1", {calls[w]});
      stored = v.size() == 1 ? atoi(v[0].c_str()) : 0;
    } else {
      const std::string &r = resources[w - calls.size()];
      std::vector<std::string> v =
          db.column("SELECT message FROM rs_state WHERE rs=?1 AND node_id=1", {r});
      stored = v.size() == 1 && v[0].rfind("round ", 0) == 0 ? atoi(v[0].c_str() + 6) : 0;
      // Every acknowledged run logged its round before it set the status.
      std::vector<std::string> logged = db.column("SELECT message FROM log WHERE rs=?1", {r});
      std::set<std::string> seen(logged.begin(), logged.end());
      for (int round : t.acked) {
        if (seen.count("round " + std::to_string(round)) == 0) ++lost;
      }
    }
    EXPECT_GE(stored, t.last_ack) << "worker " << w;
    EXPECT_LE(stored, t.attempted) << "worker " << w;
    if (stored < t.last_ack) ++lost;
  }
  EXPECT_EQ(lost, 0);
  std::string status;
  EXPECT_EQ(kcsim({"status"}, &status), 0);
  EXPECT_NE(status.find("s4"), std::string::npos) << status;
  std::ostringstream f;
  f << "workers " << workers << " (" << calls.size() << " kcsim writers, " << resources.size()
    << " method programs), storm 8 s, seed " << kSeed << "\n"
    << "commands " << commands << ", killed mid-run " << killed << " (kill -9 sent " << kills
    << "), acknowledged changes " << acknowledged << ", lost " << lost << "\n"
    << "integrity_check " << integrity << "\n"
    << "result " << (lost == 0 && integrity == "ok" ? "pass" : "fail") << "\n";
  rel::write_figures("storm", f.str());
}

TEST_F(Storm, KilledInitForceKeepsTheOldStoreAndTheNextInitOrDownLeavesNoBuild) {
  auto make_old = [&] {
    return kcsim({"init", "--force", "--nodes", "2"}) == 0 &&
           kcsim({"rg", "create", "old", "--nodelist", "node1,node2"}) == 0;
  };
  Victims victims;
  // How long a whole init takes here (some 20 ms; several times that under the sanitizers): the
  // kills are spread over that and half as much again.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(run_victim(victims, {kcsim_bin(), "init", "--force", "--nodes", "3"}, env()), 0);
  const long window_us = std::max<long>(
      1000, 3 * std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - begun)
                        .count() /
                2);
  ASSERT_TRUE(make_old());
  std::mt19937 random(kSeed);
  int kills = 0, kept = 0, replaced = 0, most_left = 0, bad = 0;
  // At least `rounds` kills, and more (up to 200) until one has left a build behind: which kill
  // lands inside a build is chance, and a machine under load stretches the moments before it.
  int runs = 0;
  auto storm = [&](int rounds) {
    for (int i = 0; i < 200 && (i < rounds || builds().empty()); ++i) {
      ++runs;
      std::thread killer([&, delay = random() % window_us] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        victims.kill_one(random);
      });
      const int code =
          run_victim(victims, {kcsim_bin(), "init", "--force", "--nodes", "3"}, env());
      if (code != 0 && code != 128 + SIGKILL) ADD_FAILURE() << "init exited " << code;
      killer.join();
      kills += code == 128 + SIGKILL ? 1 : 0;
      most_left = std::max(most_left, static_cast<int>(builds().size()));
      rel::StoreFile db(file());
      const std::string integrity = db.integrity();
      const std::vector<std::string> nodes = db.column("SELECT count(*) FROM nodes");
      const std::vector<std::string> groups = db.column("SELECT name FROM rgroups");
      const bool old = nodes == std::vector<std::string>{"2"} && groups == std::vector<std::string>{"old"};
      const bool fresh = nodes == std::vector<std::string>{"3"} && groups.empty();
      EXPECT_EQ(integrity, "ok") << "kill " << kills;
      EXPECT_TRUE(old || fresh) << "kill " << kills << ": " << (nodes.empty() ? "" : nodes[0]);
      if (integrity != "ok" || !(old || fresh)) ++bad;
      if (old) ++kept;
      if (fresh) {
        ++replaced;
        ASSERT_TRUE(make_old());
      }
    }
  };
  storm(20);
  const int left_before_down = static_cast<int>(builds().size());
  EXPECT_EQ(kcsim({"down"}), 0);
  const std::vector<std::string> after_down = builds();
  EXPECT_TRUE(after_down.empty()) << after_down.size() << " left after kcsim down";
  storm(20);
  const int left_before_init = static_cast<int>(builds().size());
  ASSERT_TRUE(make_old());
  const std::vector<std::string> after_init = builds();
  EXPECT_TRUE(after_init.empty()) << after_init.size() << " left after the next init";
  EXPECT_GT(left_before_down, 0) << "no kill landed during a build";
  EXPECT_GT(left_before_init, 0) << "no kill landed during a build";

  // A build that still runs holds the lock on its file: it is left alone until it is gone.
  const std::string running = file() + ".new." + std::to_string(getpid());
  {
    kc::Fd fd(open(running.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(flock(fd.get(), LOCK_EX), 0);
    EXPECT_EQ(kcsim({"down"}), 0);
    EXPECT_EQ(access(running.c_str(), F_OK), 0) << "the running build was removed";
  }
  unlink(running.c_str());

  std::ostringstream f;
  f << "init --force run " << runs << " times, killed by kill -9 at a random moment of its first "
    << window_us / 1000 << " ms " << kills << " times (seed " << kSeed << ")\n"
    << "old store kept " << kept << ", replaced whole " << replaced << ", damaged " << bad << "\n"
    << "builds left at most " << most_left << "; before kcsim down " << left_before_down
    << ", after it " << after_down.size() << "; before the next init " << left_before_init
    << ", after it " << after_init.size() << "\n"
    << "result "
    << (bad == 0 && after_down.empty() && after_init.empty() ? "pass" : "fail") << "\n";
  rel::write_figures("killed_init", f.str());
}

}  // namespace
