// The managed software's faults, through the simulated installation's knobs, against START,
// STOP and both fault monitors: nimbom subcommands that exit non-zero, are killed by a signal,
// hang past the method's time-out, print "Error:", malformed, overlong or no output; the agent
// that stops answering; a start/stop script that fails or hangs; ma_status missing. Each case
// checks the exit code (or that the fault monitor goes on), the log lines and the status, and
// that nothing of the cluster or the installation is left running.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reliability_support.h"

namespace {

// Starting state that set_up builds before a case's own knobs are set. The kDb values share one
// database layout and differ in its plan flags and in what is done to the cluster afterwards. The
// kAgent values register the agent resource instead and return early.
enum class Setup {
  kDbRunning,    // database of one mirror pair running on node1, node2 (both Online)
  kDbOneDown,    // the same with node1's database node 0 stopped (database Operational)
  kDbLeaving,    // running, both nodes Pending Offline: STOP stops the whole database
  kDbStopstate,  // stopped with a stopstate naming both nodes running, both Online
  kDbRecover,    // stopped, no stopstate, Auto_recovery on, Start_timeout 1
  kAgent,        // agent resource, agent not running
  kAgentUp,      // agent started by START
  kAgentNoStatus,  // agent type registered from a base directory without ma_status
};

// One fault to inject. set_knobs hands the four fields to Cluster::knob in this order, so a row
// such as {"startnode", "exit", "2", 0} reads as command, name, value and count.
struct Knob {
  std::string command, name, value;
  int count;
};

// Lies outside the 0 to 255 range of process exit codes, so it cannot be mistaken for a real
// expected code. The test body branches on it.
constexpr int kRuns = -100;        // a fault monitor: it must keep running
constexpr int kTimedOut = 31;      // kcsim's exit code for a method ended at its time-out

struct Case {
  // The defaults let a row end after its log lines. Arguments are positional, so a row that needs
  // a late one must fill those before it: start_startnode_killed passes {} and "" for rs_args_ and
  // inject_after_ to reach kill_.
  Case(std::string name_, const char *method_, Setup setup_, std::vector<Knob> knobs_,
       int exit_code_, std::vector<std::string> lines_, int status_ = -2,
       std::string status_message_ = "", std::vector<std::string> rs_args_ = {},
       std::string inject_after_ = "", std::string kill_ = "")
      : name(std::move(name_)), method(method_), setup(setup_), knobs(std::move(knobs_)),
        exit_code(exit_code_), lines(std::move(lines_)), status(status_),
        status_message(std::move(status_message_)), rs_args(std::move(rs_args_)),
        inject_after(std::move(inject_after_)), kill(std::move(kill_)) {}

  std::string name;
  // Not owned, so it must point to a string that outlives the table, as the literals in all_cases
  // do. Rows with kRuns use it only for the record made in TearDown, because their branch runs
  // PROBE by itself.
  const char *method;
  Setup setup;
  std::vector<Knob> knobs;
  int exit_code;                   // or kRuns
  // Each pattern must match at least one log line, in any order. An empty list passes whatever the
  // log holds.
  std::vector<std::string> lines;  // patterns ('*' any text, " || " between alternatives)
  // When it is not -2, the status message is compared along with the number, so a row that gives a
  // status must give its message too.
  int status;                      // status number on node1 afterwards; -2 not looked at
  std::string status_message;
  std::vector<std::string> rs_args;  // further resource settings
  // Read only in the kRuns branch. Left empty, the knobs are set before the monitor starts, so its
  // first cycle already meets the fault.
  std::string inject_after;          // fault monitors: set the knobs once this is logged
  // Read only outside the kRuns branch. It is matched with a space after it, so "start" does not
  // pick a startnode run.
  std::string kill;                  // SIGKILL the nimbom run with these arguments' start
};

// This and kDbStopFail are expected as status messages, while kNoStatus and kNoConfig below are
// expected as log lines.
const char kDbStartFail[] = "Failed to start Kavrel ONE NIMBO.";
const char kDbStopFail[] = "Failed to stop Kavrel ONE NIMBO.";
const char kNoStatus[] = "Unable to determine database status.";
const char kNoConfig[] = "Error retrieving configuration information.";
// Serves two purposes: an expected log line, and the inject_after mark showing that the monitor
// has read a good state once before the fault is set.
const char kRunning[] = "Database status: FaultTolerant";
// Far below the 60 given to the sleep knobs, so the method's time-out comes first and the row can
// expect kTimedOut.
const std::vector<std::string> kShortStart = {"-p", "Start_timeout=4"};
const std::vector<std::string> kShortStop = {"-p", "Stop_timeout=4"};
// A glob pattern, since the path of the stop script varies. Both the failing and the hanging stop
// script must lead to this fallback, and STOP still ends with 0.
const char kStopSigkill[] =
    "The stop command <* stop >/dev/null 2>&1> failed to stop the application. Will now use "
    "SIGKILL to stop the application.";

std::vector<Case> all_cases() {
  const Setup R = Setup::kDbRunning, D = Setup::kDbOneDown, L = Setup::kDbLeaving,
              P = Setup::kDbStopstate, V = Setup::kDbRecover, A = Setup::kAgent,
              U = Setup::kAgentUp, N = Setup::kAgentNoStatus;
  return {
      // START: the listing and the state line read while building the site model.
      // A listing that exits non-zero has read nothing to trust: the model cannot be built.
      {"start_listing_exit", "START", R, {{"status-nodes", "exit", "2", 0}}, 3,
       {"Command * status --quiet --nodes nimbodb failed with exit code 2: Error: nimbom status "
        "failed (simulated fault)."},
       2, kDbStartFail},
      {"start_listing_error_line", "START", R, {{"status-nodes", "error_first", "", 0}}, 3,
       {"Error reported from command: *.", "Error: simulated failure"}, 2, kDbStartFail},
      {"start_listing_short", "START", R, {{"status-nodes", "malformed", "short", 0}}, 3,
       {"Error parsing node status line (*"}, 2, kDbStartFail},
      {"start_listing_negative", "START", R, {{"status-nodes", "malformed", "negative", 0}}, 3,
       {"Error parsing node status line (*"}, 2, kDbStartFail},
      {"start_listing_junk", "START", R, {{"status-nodes", "malformed", "junk", 0}}, 3,
       {"Error parsing node status line (*"}, 2, kDbStartFail},
      {"start_listing_overlong", "START", R, {{"status-nodes", "overlong", "3000", 0}}, 3,
       {"Error parsing node status line (xxxxxxxx*"}, 2, kDbStartFail},
      {"start_listing_silent", "START", R, {{"status-nodes", "silent", "", 0}}, 0, {}, 0,
       "Successfully started Kavrel ONE NIMBO Database."},
      {"start_listing_no_newline", "START", R, {{"status-nodes", "no_newline", "", 0}}, 0, {}, 0,
       "Successfully started Kavrel ONE NIMBO Database."},
      {"start_listing_hangs", "START", R, {{"status-nodes", "sleep", "60", 0}}, kTimedOut, {},
       -2, "", kShortStart},
      {"start_state_exit", "START", R, {{"status", "exit", "2", 0}}, 9,
       {"Error while reading output of *.",
        "Command * status --quiet nimbodb failed with exit code 2: Error: nimbom status failed "
        "(simulated fault).",
        kNoStatus},
       2, kDbStartFail},
      {"start_state_exit_after_output", "START", R, {{"status", "exit_after", "1", 0}}, 3,
       {"Command * status --quiet nimbodb failed with exit code 1.", kNoStatus}, 2, kDbStartFail},
      {"start_state_name_alone", "START", R, {{"status", "malformed", "", 0}}, 9,
       {"INTERNAL ERROR: Unknown database status: ."}, 2, kDbStartFail},
      {"start_state_bogus", "START", R, {{"status", "state", "Bogus", 0}}, 9,
       {"INTERNAL ERROR: Unknown database status: Bogus.", kNoStatus}, 2, kDbStartFail},
      {"start_state_lower_case", "START", R, {{"status", "state", "faulttolerant", 0}}, 0,
       {kRunning}, 0, "Successfully started Kavrel ONE NIMBO Database."},
      {"start_state_overlong", "START", R, {{"status", "overlong", "3000", 0}}, 9,
       {"INTERNAL ERROR: Unknown database status: FaultTolerant xxx*."}, 2, kDbStartFail},
      {"start_state_silent", "START", R, {{"status", "silent", "", 0}}, 9,
       {"Error while reading output of *.", kNoStatus}, 2, kDbStartFail},
      {"start_state_no_newline", "START", R, {{"status", "no_newline", "", 0}}, 0, {kRunning}, 0,
       "Successfully started Kavrel ONE NIMBO Database."},
      // START: the commands that start nodes and the database.
      {"start_startnode_exit", "START", D, {{"startnode", "exit", "2", 0}}, 3,
       {"Start of NIMBO node 0 failed with exit code 2."}, 2, kDbStartFail},
      {"start_startnode_killed", "START", D, {{"startnode", "sleep", "60", 0}}, 3,
       {"Start of NIMBO node 0 did not complete. || "
        "Start of NIMBO node 0 failed with exit code 137."},
       2, kDbStartFail, {}, "", "startnode"},
      {"start_startnode_hangs", "START", D, {{"startnode", "sleep", "60", 0}}, kTimedOut, {}, -2,
       "", kShortStart},
      {"start_database_exit", "START", P, {{"start", "exit", "2", 0}}, 0,
       {"Start of NIMBO database failed with exit code 2."}, 3,
       "Waiting for nodes to start resource."},
      {"start_database_killed", "START", P, {{"start", "sleep", "60", 0}}, 0,
       {"Start of NIMBO database did not complete. || "
        "Start of NIMBO database failed with exit code 137."},
       3, "Waiting for nodes to start resource.", {}, "", "start"},

      // STOP.
      {"stop_stopnode_exit", "STOP", R, {{"stopnode", "exit", "2", 0}}, 3,
       {"Stop of NIMBO node 0 failed with exit code 2.", "Unable to stop NIMBO nodes on node1"},
       2, kDbStopFail},
      {"stop_stopnode_exit_one", "STOP", R, {{"stopnode", "exit", "1", 0}}, 0,
       {"Stop of NIMBO node 0 completed successfully."}, 1,
       "Successfully stopped Kavrel ONE NIMBO."},
      {"stop_stopnode_killed", "STOP", R, {{"stopnode", "sleep", "60", 0}}, 3,
       {"Stop of NIMBO node 0 did not complete. || "
        "Stop of NIMBO node 0 failed with exit code 137."},
       2, kDbStopFail, {}, "", "stopnode"},
      {"stop_stopnode_hangs", "STOP", R, {{"stopnode", "sleep", "60", 0}}, kTimedOut, {}, -2, "",
       kShortStop},
      // The local stop with a listing that fails once: no "Successfully stopped" while the
      // database node runs.
      {"stop_listing_exit", "STOP", R, {{"status-nodes", "exit", "1", 1}}, 1,
       {"Command * status --quiet --nodes nimbodb failed with exit code 1: Error: nimbom status "
        "failed (simulated fault).",
        kNoConfig}},
      {"stop_listing_error_line", "STOP", R, {{"status-nodes", "error_first", "", 0}}, 1,
       {"Error reported from command: *.", kNoConfig}},
      {"stop_state_operational", "STOP", R, {{"status", "state", "Operational", 0}}, 3,
       {"INTERNAL ERROR: Database is in the operational state.  Cannot stop individual NIMBO "
        "nodes.."},
       2, kDbStopFail},
      {"stop_database_exit", "STOP", L, {{"stop", "exit", "2", 0}}, 3,
       {"Stop of NIMBO database failed with exit code 2.", "Unable to stop database."}, 2,
       kDbStopFail},
      {"stop_database_killed", "STOP", L, {{"stop", "sleep", "60", 0}}, 3,
       {"Stop of NIMBO database did not complete. || "
        "Stop of NIMBO database failed with exit code 137."},
       2, kDbStopFail, {}, "", "stop"},
      {"stop_database_hangs", "STOP", L, {{"stop", "sleep", "60", 0}}, kTimedOut, {}, -2, "",
       kShortStop},
      {"stop_state_stopped", "STOP", L, {{"status", "state", "Stopped", 0}}, 0,
       {"Database is already stopped."}, 1, "Successfully stopped Kavrel ONE NIMBO."},

      // nimbo_probe: failures after its start are logged and the next cycle comes.
      {"probe_state_exit", "PROBE", R, {{"status", "exit", "2", 0}}, kRuns,
       {"Error while reading output of *.", kNoStatus, kNoConfig}, -2, "", {}, kRunning},
      {"probe_state_silent", "PROBE", R, {{"status", "silent", "", 0}}, kRuns,
       {"Error while reading output of *.", kNoConfig}, -2, "", {}, kRunning},
      {"probe_state_overlong", "PROBE", R, {{"status", "overlong", "3000", 0}}, kRuns,
       {"INTERNAL ERROR: Unknown database status: FaultTolerant xxx*.", kNoConfig}, -2, "", {},
       kRunning},
      {"probe_listing_exit", "PROBE", R, {{"status-nodes", "exit", "2", 0}}, kRuns,
       {"Command * status --quiet --nodes nimbodb failed with exit code 2: Error: nimbom status "
        "failed (simulated fault).",
        kNoConfig},
       -2, "", {}, kRunning},
      {"probe_listing_error_line", "PROBE", R, {{"status-nodes", "error_first", "", 0}}, kRuns,
       {"Error reported from command: *.", kNoConfig}, -2, "", {}, kRunning},
      {"probe_listing_short", "PROBE", R, {{"status-nodes", "malformed", "short", 0}}, kRuns,
       {"Error parsing node status line (*", kNoConfig}, -2, "", {}, kRunning},
      {"probe_listing_hangs_a_while", "PROBE", R, {{"status-nodes", "sleep", "3", 1}}, kRuns,
       {kRunning}, 0, "Successfully started Kavrel ONE NIMBO Database.", {}, kRunning},
      {"probe_startnode_exit", "PROBE", D, {{"startnode", "exit", "2", 0}}, kRuns,
       {"Start of NIMBO node 0 failed with exit code 2."}, 3,
       "Error starting one or more Kavrel ONE NIMBO nodes."},
      // A command of the fault monitor that hangs is killed at its limit (the cycle's share of
      // Start_timeout) and counts as failed; the monitor goes on.
      {"probe_startnode_hangs", "PROBE", D, {{"startnode", "sleep", "60", 0}}, kRuns,
       {"* startnode 0 nimbodb 2>/dev/null did not complete within * seconds and was killed.",
        "Start of NIMBO node 0 did not complete."},
       3, "Error starting one or more Kavrel ONE NIMBO nodes.",
       {"-p", "Start_timeout=3", "-p", "Thorough_probe_interval=1", "-x", "Probe_timeout=1"}},
      {"probe_clear_exit", "PROBE", V, {{"clear", "exit", "4", 0}}, kRuns,
       {"Starting auto recovery of NIMBO database.",
        "* clear --fast --yes --dbpasswordfile=* failed with exit code 4.",
        "Auto recovery of NIMBO database failed."},
       2, "Autorecovery of Kavrel ONE NIMBO Database failed."},

      // The agent: its start/stop script, the agent that stops answering, no ma_status.
      {"ma_start_script_fails", "START", A, {{"ma-initd:start", "exit", "3", 0}}, 1,
       {"Failed to start service."}, 2, "Failed to start nimbo ma"},
      // An agent that does not come up is stopped again before the start time-out.
      {"ma_start_agent_mute", "START", A, {{"ma", "mute", "", 0}}, 1,
       {"Waiting for NIMBO MA to come up.",
        "NIMBO MA did not come up within the start timeout of 10 seconds.",
        "Stopping NIMBO MA, which this start left running."},
       2, "Failed to start nimbo ma", {"-p", "Start_timeout=10"}},
      {"ma_start_no_ma_status", "START", N, {}, 1,
       {"Waiting for NIMBO MA to come up.",
        "NIMBO MA did not come up within the start timeout of 10 seconds.",
        "Stopping NIMBO MA, which this start left running."},
       2, "Failed to start nimbo ma", {"-p", "Start_timeout=10"}},
      {"ma_stop_script_fails", "STOP", U, {{"ma-initd:stop", "exit", "3", 0}}, 0,
       {kStopSigkill, "Successfully stopped the application"}, 1,
       "Successfully stopped the nimbo ma."},
      {"ma_stop_script_hangs", "STOP", U, {{"ma-initd:stop", "sleep", "30", 0}}, 0,
       {kStopSigkill, "Successfully stopped the application"}, 1,
       "Successfully stopped the nimbo ma.", {"-p", "Stop_timeout=4"}},
      {"ma_probe_agent_mute", "PROBE", U, {{"ma", "mute", "", 0}}, kRuns,
       {"Probe for ma returned 1"}},
      {"ma_probe_no_ma_status", "PROBE", N, {}, kRuns, {"Probe for ma returned *"}},
  };
}

// Built on the first call and kept until the program ends, so references into it stay valid, and
// an index means the same row in the test body, in TearDown and in case_name.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = all_cases();
  return all;
}

// Tells whether at least one alternative of the pattern matches at least one log line. The pattern
// is split first: for "A || B" the separator is found at 1, "A" is cut off, from becomes 1 + 4 =
// 5, and the rest, "B", is added after the loop.
bool matches(const std::string &pattern, const std::vector<std::string> &log) {
  std::vector<std::string> alternatives;
  size_t from = 0;
  for (size_t at = pattern.find(" || "); at != std::string::npos;
       at = pattern.find(" || ", from)) {
    alternatives.push_back(pattern.substr(from, at - from));
    from = at + 4;
  }
  // Adds the text after the last separator, which is the whole pattern when there is no separator.
  // Without this step a plain pattern would have no alternatives and could not match.
  alternatives.push_back(pattern.substr(from));
  for (const std::string &l : log) {
    for (const std::string &a : alternatives) {
      if (rel::glob(a, l)) return true;
    }
  }
  return false;
}

::testing::AssertionResult all_logged(const rel::Cluster &cluster, const Case &c) {
  // Taken once, so the text printed on failure is exactly the log that was searched.
  std::vector<std::string> log = cluster.log();
  for (const std::string &want : c.lines) {
    if (!matches(want, log)) {
      std::string text;
      for (const std::string &l : log) text += "  " + l + "\n";
      // Stops at the first missing pattern, so later ones may be missing as well.
      return ::testing::AssertionFailure() << "not logged: " << want << "\nlog:\n" << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// A base directory with the agent type's programs but without ma_status.
std::string base_without_ma_status(const rel::Cluster &cluster) {
  std::string dir = cluster.sub("base");
  mkdir(dir.c_str(), 0755);
  // The programs are listed by name so that ma_status can be left out. A program newly needed by
  // the agent type must be added here, or the rows using this directory would fail for another
  // reason than the one they test.
  for (const char *p : {"nimbo_ma_svc_start", "nimbo_ma_svc_stop", "nimbo_ma_validate",
                        "nimbo_ma_update", "nimbo_ma_monitor_start", "nimbo_ma_monitor_stop",
                        "nimbo_ma_monitor_check", "nimbo_ma_probe"}) {
    std::string from = std::string(KC_BIN_DIR) + "/" + p;
    // A relative link target is resolved from the link's own directory, so KC_BIN_DIR has to be an
    // absolute path.
    symlink(from.c_str(), (dir + "/" + p).c_str());
  }
  return dir;
}

// Must stay a void function, because the ASSERT macros leave it with a plain return. It runs
// before set_knobs, so the commands used here do not meet the case's faults.
void set_up(rel::Cluster *cluster, const Case &c) {
  switch (c.setup) {
    case Setup::kAgent:
    case Setup::kAgentUp:
      rel::Cluster::agent(cluster, c.rs_args);
      // START is tried only on a cluster that came up. A non-zero code here is reported as a
      // set-up failure, apart from the method under test.
      if (c.setup == Setup::kAgentUp && cluster->ok()) {
        rel::Outcome o = cluster->run("START");
        ASSERT_EQ(o.code, 0) << "set-up START\n" << o.err;
      }
      return;
    case Setup::kAgentNoStatus:
      // The argument is evaluated before agent() runs, so the directory and its links exist when
      // the type is registered. It also means that sub() is called on a cluster that has only been
      // constructed.
      rel::Cluster::agent(cluster, c.rs_args, base_without_ma_status(*cluster));
      return;
    // The database setups leave the switch here and share the code below.
    default:
      break;
  }
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  // kDbOneDown and kDbLeaving begin as a running database too, and are changed further down once
  // the cluster is up. kDbRecover sets neither this flag nor stopstate.
  plan.running = c.setup == Setup::kDbRunning || c.setup == Setup::kDbOneDown ||
                 c.setup == Setup::kDbLeaving;
  plan.stopstate = c.setup == Setup::kDbStopstate;
  std::vector<std::string> rs_args = c.rs_args;
  if (c.setup == Setup::kDbRecover) {
    // Added after the row's own settings, on a copy, because the case itself is const and shared.
    rs_args.insert(rs_args.end(), {"-x", "Auto_recovery=true", "-p", "Start_timeout=1"});
  }
  rel::Cluster::database(cluster, 2, plan, rs_args);
  if (!cluster->ok()) return;
  // Stops node 0 with the real command, so that START or the monitor has a node to start and the
  // startnode knobs take effect.
  if (c.setup == Setup::kDbOneDown) {
    std::string out, err;
    ASSERT_EQ(testbed::run_nimbom(cluster->layout(), {"stopnode", "--yes", "0", "nimbodb"}, &out,
                                  &err),
              0)
        << err;
  }
  if (c.setup == Setup::kDbLeaving) {
    // Both nodes have to be changed, since it is the pair of pending states that makes STOP stop
    // the whole database instead of single nodes.
    for (const char *n : {"node1", "node2"})
      ASSERT_EQ(cluster->kcsim({"state", "rg", "rg", n, "Pending Offline"}), 0);
  }
}

void set_knobs(const rel::Cluster &cluster, const Case &c) {
  for (const Knob &k : c.knobs) cluster.knob(k.command, k.name, k.value, k.count);
}

// SIGKILLs the running nimbom whose arguments begin with `sub` once it shows up.
bool kill_nimbom(const rel::Cluster &cluster, const std::string &sub) {
  return rel::eventually(
      [&] {
        // The list is read anew on each attempt, because the method may not have launched the
        // command yet.
        for (const testbed::Invocation &i : testbed::invocations(cluster.layout().root)) {
          // The rfind call at position 0 is a prefix test: "stop " matches "stop --yes" but not
          // "stopnode --yes". The check on pid matters because kill() treats 0 and negative values
          // as process groups or all processes.
          if (!i.finished && i.args.rfind(sub + " ", 0) == 0 && i.pid > 0) {
            // A failed kill, for instance when the process has just ended, gives false and the
            // search is tried again.
            return kill(static_cast<pid_t>(i.pid), SIGKILL) == 0;
          }
        }
        return false;
      },
      30);
}

class Knobs : public ::testing::TestWithParam<size_t> {
 protected:
  // Runs even when an ASSERT has left the test body early, so failed cases are recorded too. The
  // cluster is a local of that body and has already been destroyed here.
  void TearDown() override {
    const Case &c = cases()[GetParam()];
    rel::record_case("knobs", c.name, !HasFailure(), c.method);
  }
};

TEST_P(Knobs, Case) {
  const Case &c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  rel::Cluster cluster;
  set_up(&cluster, c);
  ASSERT_TRUE(cluster.ok());

  if (c.exit_code == kRuns) {
    // The fault monitor runs where its group is online: in an Unmanaged group it only waits.
    ASSERT_EQ(cluster.kcsim({"state", "rg", cluster.resource() == "ma" ? "ma-rg" : "rg", "node1",
                             "Online"}),
              0);
    if (c.inject_after.empty()) set_knobs(cluster, c);
    rel::Background monitor(
        cluster.kcsim_argv({"run", "PROBE", cluster.resource(), "--node", "node1"}),
        cluster.env());
    if (!c.inject_after.empty()) {
      ASSERT_TRUE(rel::eventually([&] { return cluster.logged(c.inject_after); }, 60))
          << "never logged: " << c.inject_after;
      set_knobs(cluster, c);
    }
    rel::eventually([&] { return static_cast<bool>(all_logged(cluster, c)); }, 60);
    EXPECT_TRUE(all_logged(cluster, c));
    if (c.status != -2) {
      rel::eventually([&] { return cluster.status().first == c.status; }, 30);
      EXPECT_EQ(cluster.status(), std::make_pair(c.status, c.status_message));
    }
    int code = -1;
    EXPECT_TRUE(monitor.running(&code)) << "the fault monitor ended with " << code;
    monitor.stop();
    return;
  }

  set_knobs(cluster, c);
  rel::Outcome o;
  if (c.kill.empty()) {
    o = cluster.run(c.method);
  } else {
    rel::Background method(
        cluster.kcsim_argv({"run", c.method, cluster.resource(), "--node", "node1"}),
        cluster.env());
    EXPECT_TRUE(kill_nimbom(cluster, c.kill)) << "no nimbom " << c.kill << " to kill";
    int code = -1;
    EXPECT_TRUE(rel::eventually([&] { return !method.running(&code); }, 60));
    o.code = code;
  }
  EXPECT_FALSE(o.timed_out) << c.method << " outlived the harness's bound";
  EXPECT_EQ(o.code, c.exit_code) << o.err;
  EXPECT_TRUE(all_logged(cluster, c));
  if (c.status != -2) {
    EXPECT_EQ(cluster.status(), std::make_pair(c.status, c.status_message));
  }
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so
// each new row's name must follow that.
std::string case_name(const ::testing::TestParamInfo<size_t> &info) {
  return cases()[info.param].name;
}

// The end of the range is exclusive, so the indices run from 0 to the last row, and a row added to
// the table becomes a test without a change here. The type is spelled out because 0 is an int and
// size() is not, so it could not be deduced.
INSTANTIATE_TEST_SUITE_P(Installation, Knobs, ::testing::Range<size_t>(0, cases().size()),
                         case_name);

}  // namespace
