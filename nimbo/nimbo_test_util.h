// Helpers for the scenario tests of the database data service: a simulated cluster with its
// own state directory and a simulated NIMBO installation, both inside one temporary
// directory, driven through kcsim and the testbed layout tool.
#ifndef NIMBO_NIMBO_TEST_UTIL_H
#define NIMBO_NIMBO_TEST_UTIL_H

#include <sqlite3.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "agentkit.h"
#include "test_util.h"
#include "testbed.h"
#include "testkit/testkit.h"

namespace nimbo_test {

using ds_test::RunResult;

inline std::string join(const std::vector<std::string> &items, const char *sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Cluster nodes node1..nodeN (private names node1-priv..), the type "nimbo" from nimbo.rt
// with the programs of the build's bin directory, and a NIMBO layout in ROOT/nimbo.
class Site {
 public:
  Site() : layout_dir_(dir_.path() + "/nimbo") {
    state_dir_ = dir_.path() + "/state";
    // Framework calls made by the test process itself find the same cluster.
    setenv("KC_STATE_DIR", state_dir_.c_str(), 1);
  }
  ~Site() {
    close_handle();
    kcsim({"down"});
    testbed::kill_all(layout_dir_);
  }
  Site(const Site &) = delete;
  Site &operator=(const Site &) = delete;

  const std::string &dir() const { return dir_.path(); }
  const testbed::Layout &layout() const { return layout_; }

  RunResult kcsim(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {ds_test::bin_path("kcsim")};
    argv.insert(argv.end(), args.begin(), args.end());
    return ds_test::run_program(argv, {"KC_STATE_DIR=" + state_dir_});
  }
  // kcsim with arguments that must succeed; the output or the error text otherwise.
  bool ok(const std::vector<std::string> &args, std::string *why = nullptr) const {
    RunResult r = kcsim(args);
    if (r.exit_code != 0 && why != nullptr) *why = join(args, " ") + ": " + r.err;
    return r.exit_code == 0;
  }

  bool init(int nodes) { return ok({"init", "--nodes", std::to_string(nodes)}); }
  bool lay_out(const testbed::LayoutPlan &plan, std::string *why) {
    return testbed::create(layout_dir_, plan, &layout_, why) == 0;
  }
  bool register_type() {
    return ok({"rt", "register", "nimbo", "--basedir", KC_BIN_DIR, "--file", NIMBO_RT_FILE});
  }
  bool group(const std::vector<std::string> &nodelist, int desired, int maximum) {
    return ok({"rg", "create", "rg", "--nodelist", join(nodelist, ","), "--desired",
               std::to_string(desired), "--maximum", std::to_string(maximum)});
  }
  // The resource "rs" of the layout; extra holds further "-x"/"-p" pairs, later ones win.
  bool resource(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"rs",
                                     "create",
                                     "rs",
                                     "--no-validate",
                                     "--group",
                                     "rg",
                                     "--type",
                                     "nimbo",
                                     "-p",
                                     "Debug_level=9",
                                     "-x",
                                     "NIMBO_ROOT=" + layout_.root,
                                     "-x",
                                     "DB_Name=" + layout_.db,
                                     "-x",
                                     "Confdir_list=" + layout_.confdir};
    args.insert(args.end(), extra.begin(), extra.end());
    return ok(kc::testkit::last_setting_wins(args));
  }
  bool set(const std::vector<std::string> &props) {
    std::vector<std::string> args = {"rs", "set", "rs", "--no-validate"};
    args.insert(args.end(), props.begin(), props.end());
    return ok(args);
  }
  bool rg_state(const std::string &node, const std::string &state) {
    return ok({"state", "rg", "rg", node, state});
  }

  RunResult run(const std::string &method, const std::string &node = "node1") const {
    return kcsim({"run", method, "rs", "--node", node});
  }

  // The resource's log (with resource "", the whole log) as "LEVEL: MESSAGE" entries, in the
  // order written.
  std::vector<std::string> log(const std::string &resource = "rs") const {
    RunResult r = resource.empty() ? kcsim({"log"}) : kcsim({"log", "--resource", resource});
    std::vector<std::string> out;
    for (const std::string &line : ds_test::split_lines(r.out)) {
      size_t ctx = line.find(": [");
      size_t end = ctx == std::string::npos ? ctx : line.find("] ", ctx);
      out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
  }
  // Log entries from the first one equal to `first` on, as many as `count`.
  std::vector<std::string> log_from(const std::string &first, size_t count,
                                    const std::string &resource = "rs") const {
    std::vector<std::string> all = log(resource);
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i] == first) {
        size_t n = std::min(count, all.size() - i);
        return std::vector<std::string>(all.begin() + static_cast<long>(i),
                                        all.begin() + static_cast<long>(i + n));
      }
    }
    return {};
  }
  size_t log_count(const std::string &entry, const std::string &resource = "rs") const {
    size_t n = 0;
    for (const std::string &e : log(resource)) n += e == entry;
    return n;
  }

  // A method handle of this test process for the resource, as node `node` would get it.
  kcds_hdl_t handle(const std::string &node = "node1") {
    close_handle();
    setenv("KC_NODE", node.c_str(), 1);
    const char *argv[] = {"nimbo_ds_test", "-R", "rs", "-T", "nimbo", "-G", "rg", nullptr};
    if (kcds_initialize(&handle_, 7, const_cast<char **>(argv)) != 0) handle_ = nullptr;
    return handle_;
  }
  void close_handle() {
    if (handle_ != nullptr) kcds_close(&handle_);
    handle_ = nullptr;
  }

  // Changes the cluster's store behind kcsim's back, for configurations that kcsim refuses
  // to make (a node list of 65 names, a node renamed after a handle took its snapshot). Like
  // every configuration change it advances the configuration sequence number in the same
  // transaction: the framework keeps its answers of the configuration while the number stays.
  bool sql(const std::string &statement) const {
    sqlite3 *db = nullptr;
    const std::string change = "BEGIN IMMEDIATE; " + statement +
                               "; UPDATE meta SET value = value + 1 WHERE key = 'config_seq'; "
                               "COMMIT;";
    bool done = sqlite3_open((state_dir_ + "/cluster.db").c_str(), &db) == SQLITE_OK &&
                sqlite3_busy_timeout(db, 30000) == SQLITE_OK &&
                sqlite3_exec(db, change.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
  }
  bool knob(const std::string &command, const std::string &name, const std::string &value = "",
            int count = 0) const {
    return testbed::add_knob(layout_.root, {command, name, value, count}) == 0;
  }

  // Arguments of the nimbom runs of the layout, in the order they ended.
  std::vector<std::string> nimbom_runs() const { return testbed::commands(layout_dir_); }

 private:
  ds_test::TempDir dir_;
  std::string state_dir_;
  std::string layout_dir_;
  testbed::Layout layout_;
  kcds_hdl_t handle_ = nullptr;
};

}  // namespace nimbo_test

#endif  // NIMBO_NIMBO_TEST_UTIL_H
