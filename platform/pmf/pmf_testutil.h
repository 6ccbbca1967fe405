// Test fixture pieces for the process monitor's tests: a scratch cluster of its own (state dir in a
// fresh temp dir, one resource type, group and resource), running kcsim, waiting for a condition,
// and a teardown that stops every process the process monitor runs.
#ifndef KC_PLATFORM_PMF_TESTUTIL_H
#define KC_PLATFORM_PMF_TESTUTIL_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agentkit.h"
#include "pmf.h"
#include "pmf_proc.h"
#include "store/store.h"

#ifndef KC_TEST_BIN_DIR
#error "KC_TEST_BIN_DIR must name the bin directory of the build"
#endif

namespace kc::test {

inline std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Runs a program (argv[0] a path) and returns its exit code; its standard output goes to *out.
inline int run(const std::vector<std::string> &argv, std::string *out = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline std::string kcsim_path() { return std::string(KC_TEST_BIN_DIR) + "/kcsim"; }

inline int kcsim(std::vector<std::string> args, std::string *out = nullptr) {
  args.insert(args.begin(), kcsim_path());
  return run(args, out);
}

// The groups of user (by getgrouplist, with gid as its group), sorted, blank-separated and with a
// trailing blank: what `id -G | tr ' ' '\n' | sort -n | tr '\n' ' '` prints.
inline std::string sorted_groups(const char *user, gid_t gid) {
  int n = 256;
  std::vector<gid_t> groups(256);
  if (getgrouplist(user, gid, groups.data(), &n) < 0) return "";
  groups.resize(static_cast<size_t>(n));
  std::sort(groups.begin(), groups.end());
  std::string out;
  for (gid_t g : groups) out += std::to_string(g) + " ";
  return out;
}

// Shell text that prints the groups of the command as sorted_groups() does.
inline constexpr const char kSortedGroupsCommand[] =
    "id -G | tr ' ' '\\n' | sort -n | tr '\\n' ' '";

// A fresh directory named after prefix under /tmp, open to every user (commands of identity tests
// run as nobody and write there), whose "state" below it is this process's cluster state dir; ""
// when none can be made.
inline std::string scratch_dir(const std::string &prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  chmod(tmpl.c_str(), 0777);
  setenv("KC_STATE_DIR", (tmpl + "/state").c_str(), 1);
  return tmpl;
}

// Polls cond every 20 ms for up to 30 s; true once it holds. The limit only keeps a broken build
// from hanging the suite; no test relies on how soon a condition holds.
inline bool eventually(const std::function<bool()> &cond) {
  for (int i = 0; i < 1500; i++) {
    if (cond()) return true;
    struct timespec ts = {0, 20 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return cond();
}

// A cluster of two nodes in its own state dir, with type T (base directory dir()), group G on
// node1,node2 and resource R; this process is on node1 and holds a handle of R.
class ScratchCluster : public ::testing::Test {
 protected:
  // Standard properties of R, e.g. {"Retry_count=2", "Retry_interval=10"}.
  virtual std::vector<std::string> resource_props() {
    return {"Retry_count=2", "Retry_interval=10"};
  }

  // Extension properties of R, e.g. {"Note=x"}.
  virtual std::vector<std::string> extension_props() { return {}; }
  // Lines of T's resource type file, and what the base directory needs before T is registered.
  virtual std::string type_file() { return "# scratch type\nproperty Note string\n"; }
  virtual void prepare_basedir() {}

  void SetUp() override {
    dir_ = scratch_dir("kcpmf_test");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(kcsim({"init", "--nodes", "2"}), 0);
    prepare_basedir();
    write_text(dir_ + "/T.rt", type_file());
    ASSERT_EQ(kcsim({"rt", "register", "T", "--basedir", dir_, "--file", dir_ + "/T.rt"}), 0);
    ASSERT_EQ(kcsim({"rg", "create", "G", "--nodelist", "node1,node2", "--desired", "1",
                     "--maximum", "1"}),
              0);
    std::vector<std::string> args = {"rs", "create", "R", "--group", "G", "--type", "T"};
    for (const std::string &p : resource_props()) {
      args.push_back("-p");
      args.push_back(p);
    }
    for (const std::string &x : extension_props()) {
      args.push_back("-x");
      args.push_back(x);
    }
    ASSERT_EQ(kcsim(args), 0);
    setenv("KC_NODE", "node1", 1);
    handle_ = open_handle();
    ASSERT_NE(handle_, nullptr);
  }

  void TearDown() override {
    if (handle_ != nullptr) kcds_close(&handle_);
    EXPECT_EQ(kcsim({"down"}), 0);
    if (!dir_.empty()) {
      // Nothing started in this cluster may outlive it.
      std::vector<pid_t> left;
      EXPECT_TRUE(eventually([&] {
        left = processes_of_cluster();
        return left.empty();
      })) << "first left over: "
          << (left.empty() ? 0 : left[0]);
      std::vector<PmfTag> tags;
      Store store;
      if (store.open() == 0 && pmf_list(store, &tags) == 0) {
        EXPECT_TRUE(tags.empty());
      }
      run({"/bin/rm", "-rf", dir_});
    }
  }

  // Live processes other than this one that carry this cluster's state dir in their environment.
  std::vector<pid_t> processes_of_cluster() {
    std::vector<pid_t> out;
    const std::string entry = "KC_STATE_DIR=" + dir_ + "/state";
    for (const ProcEntry &e : scan_procs()) {
      if (e.pid == getpid() || e.state == 'Z' || e.state == 'X') continue;
      if (proc_has_env(e.pid, entry)) out.push_back(e.pid);
    }
    return out;
  }

  // Live processes other than this one that carry the marker of this cluster's process monitor.
  std::vector<pid_t> marked_processes() {
    std::vector<pid_t> out;
    Store store;
    if (store.open() != 0) return out;
    for (const ProcEntry &e : procs_with_env(pmf_cluster_marker(pmf_store_file(store)))) {
      out.push_back(e.pid);
    }
    return out;
  }

  kcds_hdl_t open_handle() {
    char a0[] = "pmf_test", a1[] = "-R", a2[] = "R", a3[] = "-T", a4[] = "T", a5[] = "-G",
         a6[] = "G";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    kcds_hdl_t h = nullptr;
    int rc = kcds_initialize(&h, 7, argv);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? h : nullptr;
  }

  // The tag's current record; false when there is none.
  bool tag(int program_type, PmfTag *out) {
    Store store;
    return store.open() == 0 && pmf_load(store, "R", "node1", program_type, 0, out) == 0;
  }

  std::vector<pid_t> members(int program_type) {
    PmfTag t;
    if (!tag(program_type, &t)) return {};
    return tag_members(pmf_tag_procs(t));
  }

  // Messages of the log lines of this cluster, in order.
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    Store store;
    std::vector<LogLine> lines;
    if (store.open() == 0 && log_read(store, LogFilter{}, &lines) == 0) {
      for (const LogLine &l : lines) out.push_back(l.message);
    }
    return out;
  }

  bool logged(const std::string &message) {
    for (const std::string &m : log_messages()) {
      if (m == message) return true;
    }
    return false;
  }

  const std::string &dir() const { return dir_; }

  std::string dir_;
  kcds_hdl_t handle_ = nullptr;
};

}  // namespace kc::test

#endif  // KC_PLATFORM_PMF_TESTUTIL_H
