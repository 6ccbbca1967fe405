// kcsim's options that take one value, each given twice: refused as bad input (exit 2, one line
// naming the option) before anything is changed, for every verb that has such an option.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

// Runs kcsim commands that repeat a single-value option and checks that each is turned down
// without touching the cluster. For each Case the test builds a small cluster under the fixture's
// directory, takes a snapshot, runs the doubled command and takes the snapshot again. The set-up
// has to succeed first, because the cases refer to its nodes, group and resource. Exit code, both
// output streams and the two snapshots decide the result, which is also recorded for the figures.
struct Case {
  const char *name;
  std::vector<std::string> args;
  const char *verb;    // as kcsim names it in the message
  const char *option;  // the option given twice
};

// GoogleTest finds this overload through the namespace of Case when it prints a parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SingleValuedOption : public ::testing::TestWithParam<Case> {
 protected:
  std::string state() const { return dir_.sub("state"); }
  rel::Outcome kcsim(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {std::string(KC_BIN_DIR) + "/kcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    return rel::run_bounded(argv, {"KC_STATE_DIR=" + state()}, 60);
  }
  // What the cluster holds: its status and the number of log lines.
  std::string snapshot() const {
    rel::StoreFile db(state() + "/cluster.db");
    std::vector<std::string> lines = db.column("SELECT count(*) FROM log");
    // Joins the status output and the log count, so a change in either makes two snapshots differ;
    // a refused command may not even add a log line.
    return kcsim({"status", "--json"}).out + " log " + (lines.empty() ? "?" : lines[0]);
  }

  testbed::ScopedDir dir_;
};

TEST_P(SingleValuedOption, GivenTwiceIsRefusedAndChangesNothing) {
  const Case &k = GetParam();
  const std::string rt = dir_.sub("t.rt");
  { std::ofstream(rt) << "property Value string\n"; }
  for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
           {"init", "--nodes", "2"},
           {"rt", "register", "T", "--basedir", dir_.path(), "--file", rt},
           {"rg", "create", "rg", "--nodelist", "node1,node2"},
           {"rs", "create", "r", "--group", "rg", "--type", "T"}}) {
    rel::Outcome o = kcsim(step);
    // A failed set-up step ends the test here, before anything is recorded for the case.
    ASSERT_EQ(o.code, 0) << step[0] << ": " << o.err;
  }
  const std::string before = snapshot();
  std::vector<std::string> args = k.args;
  // RTFILE is a placeholder, since the path of the type file is known only once the fixture's
  // directory exists.
  for (std::string &a : args) {
    if (a == "RTFILE") a = rt;
  }
  rel::Outcome o = kcsim(args);
  // The whole of stderr must equal this one line, for example "kcsim: rg create: --desired given
  // twice".
  const std::string want = std::string("kcsim: ") + k.verb + ": " + k.option + " given twice\n";
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, want);
  EXPECT_EQ(o.out, "");
  const bool same = snapshot() == before;
  EXPECT_TRUE(same) << "the cluster changed";
  // Reached even when the expectations above failed, as EXPECT does not end the test. The detail
  // is cut at the first newline to keep the record on one line.
  rel::record_case("options", k.name, o.code == 2 && o.err == want && same,
                   "exit " + std::to_string(o.code) + ": " + o.err.substr(0, o.err.find('\n')));
}

// Some cases repeat the same value, such as --desired 1 twice, so the repetition itself must be
// refused and not just a conflict. Case names become test names and record file names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kcsim, SingleValuedOption,
    ::testing::Values(
        Case{"init_nodes", {"init", "--force", "--nodes", "2", "--nodes", "3"}, "init", "--nodes"},
        Case{"rt_basedir",
             {"rt", "register", "U", "--basedir", "/a", "--basedir", "/b", "--file", "RTFILE"},
             "rt register",
             "--basedir"},
        Case{"rt_file",
             {"rt", "register", "U", "--basedir", "/a", "--file", "RTFILE", "--file", "RTFILE"},
             "rt register",
             "--file"},
        Case{"rg_nodelist",
             {"rg", "create", "g", "--nodelist", "node1", "--nodelist", "node2"},
             "rg create",
             "--nodelist"},
        Case{"rg_desired",
             {"rg", "create", "g", "--nodelist", "node1", "--desired", "1", "--desired", "1"},
             "rg create",
             "--desired"},
        Case{"rg_maximum",
             {"rg", "create", "g", "--nodelist", "node1", "--maximum", "1", "--maximum", "2"},
             "rg create",
             "--maximum"},
        Case{"rs_group",
             {"rs", "create", "s", "--group", "rg", "--group", "rg", "--type", "T"},
             "rs create",
             "--group"},
        Case{"rs_type",
             {"rs", "create", "s", "--group", "rg", "--type", "T", "--type", "T"},
             "rs create",
             "--type"},
        Case{"fault_count",
             {"fault", "kcds_timerun", "3", "--count", "1", "--count", "2"},
             "fault",
             "--count"},
        Case{"run_node", {"run", "START", "r", "--node", "node1", "--node", "node2"}, "run", "--node"},
        Case{"run_timeout",
             {"run", "START", "r", "--node", "node1", "--timeout", "1", "--timeout", "2"},
             "run",
             "--timeout"},
        Case{"log_node", {"log", "--node", "node1", "--node", "node2"}, "log", "--node"},
        Case{"pmf_node", {"pmf", "list", "--node", "node1", "--node", "node2"}, "pmf", "--node"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
