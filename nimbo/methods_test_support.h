// Test support shared by the START, STOP and fault monitor tests: a simulated cluster of its own
// with a NIMBO installation, driven through kcsim, with status, log and nimbom record read back.
#ifndef NIMBO_METHODS_TEST_SUPPORT_H
#define NIMBO_METHODS_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbed.h"
#include "testkit/testkit.h"

namespace nimbo_test {

// Status number and message of a resource on a node from `kcsim status --json`; {-1, ""} when
// the resource or node is not there.
inline std::pair<int, std::string> status_from_json(const std::string& json,
                                                    const std::string& resource,
                                                    const std::string& node) {
  size_t at = json.find("\"resources\":[");
  if (at == std::string::npos) return {-1, ""};
  at = json.find("{\"name\":\"" + resource + "\",", at);
  if (at == std::string::npos) return {-1, ""};
  at = json.find("{\"node\":\"" + node + "\",", at);
  if (at == std::string::npos) return {-1, ""};
  size_t status_at = json.find("\"status\":", at);
  size_t message_at = json.find("\"message\":\"", at);
  if (status_at == std::string::npos || message_at == std::string::npos) return {-1, ""};
  int status = std::atoi(json.c_str() + status_at + 9);
  std::string message;
  for (size_t i = message_at + 11; i < json.size() && json[i] != '"'; i++) {
    if (json[i] == '\\' && i + 1 < json.size()) i++;
    message += json[i];
  }
  return {status, message};
}

// A value as the command lines carry it: as it is when made only of safe characters ("="
// is not one), else in single quotes with a quote inside written as '\''.
inline std::string shell_word(const std::string& value) {
  if (!value.empty() &&
      value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                              "_./:@%+,-") == std::string::npos)
    return value;
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls until the condition holds or the time is up; answers the last look.
inline bool eventually(const std::function<bool()>& condition, int seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A simulated cluster of its own for one scenario: state dir, NIMBO installation, the NIMBO
// resource type, group "rg" over node1..nodeN (all Online) and resource "db"; every process
// it started is ended when it goes.
class Site {
 public:
  // rs_args are further options of `kcsim rs create`; without_password_file leaves
  // DB_password_file without any value; rt_file is the type file registered.
  Site(int nodes, const testbed::LayoutPlan& plan, const std::vector<std::string>& rs_args = {},
       const std::string& root_name = "root", bool without_password_file = false,
       const std::string& rt_file = NIMBO_RT_FILE) {
    std::string err;
    if (testbed::create(dir_.sub(root_name), plan, &layout_, &err) != 0) {
      ADD_FAILURE() << "layout: " << err;
      return;
    }
    std::string n = std::to_string(nodes);
    std::string nodelist;
    for (int k = 1; k <= nodes; k++) nodelist += (k > 1 ? ",node" : "node") + std::to_string(k);
    std::vector<std::string> rs = {"rs",
                                   "create",
                                   "db",
                                   "--no-validate",
                                   "--group",
                                   "rg",
                                   "--type",
                                   "NIMBO",
                                   "-p",
                                   "Debug_level=9",
                                   "-x",
                                   "NIMBO_ROOT=" + layout_.root,
                                   "-x",
                                   "DB_Name=" + layout_.db,
                                   "-x",
                                   "Confdir_list=" + layout_.confdir};
    if (!without_password_file) {
      rs.insert(rs.end(), {"-x", "DB_password_file=" + layout_.password_file});
    }
    rs.insert(rs.end(), rs_args.begin(), rs_args.end());
    ok_ =
        kcsim({"init", "--nodes", n}) == 0 &&
        kcsim({"rt", "register", "NIMBO", "--basedir", KC_BIN_DIR, "--file", rt_file}) == 0 &&
        kcsim({"rg", "create", "rg", "--nodelist", nodelist, "--desired", n, "--maximum", n}) ==
            0 &&
        kcsim(kc::testkit::last_setting_wins(rs)) == 0;
    for (int k = 1; ok_ && k <= nodes; k++) ok_ = rg_state("node" + std::to_string(k), "Online");
    EXPECT_TRUE(ok_);
  }
  ~Site() { kcsim({"down"}); }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool ok() const { return ok_; }
  const testbed::Layout& layout() const { return layout_; }
  // The file of the cluster's store.
  std::string store_file() { return dir_.sub("state") + "/cluster.db"; }
  std::string state_dir() const { return dir_.sub("state"); }

  int kcsim(const std::vector<std::string>& args, std::string* out = nullptr,
            std::string* err = nullptr) {
    std::vector<std::string> argv = {std::string(KC_BIN_DIR) + "/kcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string o, e;
    int rc = testbed::run(argv, &o, &e, {"KC_STATE_DIR=" + dir_.sub("state")});
    if (out != nullptr) *out = o;
    if (err != nullptr) *err = e;
    return rc;
  }
  // `kcsim run METHOD db --node NODE`: the program's exit code; err gets its standard error.
  int run(const std::string& method, const std::string& node, std::string* err = nullptr) {
    return kcsim({"run", method, "db", "--node", node}, nullptr, err);
  }
  bool rg_state(const std::string& node, const std::string& state) {
    return kcsim({"state", "rg", "rg", node, state}) == 0;
  }
  bool rs_state(const std::string& node, const std::string& state) {
    return kcsim({"state", "rs", "db", node, state}) == 0;
  }
  // The messages the resource logged on the node, each ending in a newline.
  std::string log(const std::string& node) {
    std::string out;
    kcsim({"log", "--raw", "--node", node, "--resource", "db"}, &out);
    return out;
  }
  bool logged(const std::string& node, const std::string& message) {
    return log(node).find(message) != std::string::npos;
  }
  // The message logged at its priority or debug level, as the log shows it: "ERROR", "NOTICE",
  // "INFO", or "DEBUG(9)", "DEBUG(5)", "DEBUG(1)".
  bool logged_as(const std::string& node, const std::string& level, const std::string& message) {
    std::string out;
    kcsim({"log", "--node", node, "--resource", "db"}, &out);
    return out.find("] " + level + ": " + message) != std::string::npos;
  }
  size_t count_logged(const std::string& node, const std::string& message) {
    std::string text = log(node);
    size_t n = 0;
    for (size_t at = text.find(message); at != std::string::npos;
         at = text.find(message, at + message.size()))
      n++;
    return n;
  }
  std::pair<int, std::string> status(const std::string& node) {
    std::string out;
    kcsim({"status", "--json"}, &out);
    return status_from_json(out, "db", node);
  }
  // nimbom runs that ended whose arguments begin with the subcommand, in the order they ended.
  std::vector<std::string> commands(const std::string& sub) const {
    std::vector<std::string> picked;
    for (const std::string& c : testbed::commands(layout_.root)) {
      if (c.rfind(sub + " ", 0) == 0) picked.push_back(c);
    }
    return picked;
  }
  int nimbom(const std::vector<std::string>& args) {
    std::string out, err;
    return testbed::run_nimbom(layout_, args, &out, &err);
  }
  void knob(const std::string& command, const std::string& name, const std::string& value,
            int count) {
    testbed::add_knob(layout_.root, {command, name, value, count});
  }

 private:
  testbed::ScopedDir dir_;
  testbed::Layout layout_;
  bool ok_ = false;
};

// Two database nodes on each of two cluster nodes, in mirror pairs across them.
inline testbed::LayoutPlan two_per_node(bool running = true) {
  testbed::LayoutPlan plan;
  plan.db = "nimbodb";
  plan.nodes = {{0, "node1-priv", 0, 1},
                {1, "node2-priv", 0, 0},
                {2, "node1-priv", 0, 3},
                {3, "node2-priv", 0, 2}};
  plan.running = running;
  return plan;
}

}  // namespace nimbo_test

#endif  // NIMBO_METHODS_TEST_SUPPORT_H
