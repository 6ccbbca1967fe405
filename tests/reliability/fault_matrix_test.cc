// The fault matrix: for each of the sixteen programs, the framework operations it calls made to
// fail through `kcsim fault` (and to answer 7 where the queries retry). Every case runs the real
// program through kcsim against a cluster of its own and checks the exit code, the log lines
// and the status the failure tables give, that the program was not killed by a signal and did
// not hang (the harness bounds every run), and that no process is left behind.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agentkit.h"
#include "reliability_support.h"

namespace {

// Setups a case runs in.
enum class Setup {
  kDbRunning,  // two cluster nodes Online, database of one mirror pair running
  kDbLeaving,  // the same with both nodes Pending Offline: STOP stops the whole database
  // The probe rows that wait for "stopstate file does not exist on this node." before injecting
  // rely on this state: it is what makes the fault monitor log that line.
  kDbStopped,  // the database laid out but stopped, no stopstate file
  kAgent,      // agent resource, agent not running
  kAgentUp,    // agent resource, agent started by START under the process monitor
};

// One framework call made to fail. Row {"kcha_cluster_get", 7, 2} makes that call answer 7 twice;
// a row with result 5 and count 1 fails it once with an error the programs do not retry.
struct Fault {
  const char *call;
  int result;
  int count;
};

// Lies outside the 0 to 255 an exit status can have, so it cannot be mistaken for an expected
// code. The test body branches on it before it compares any codes.
constexpr int kRuns = -100;  // a fault monitor: it must keep running

// One row of the matrix: the state to build, the faults to inject, the program to run and what
// must be seen afterwards. Rows are filled by position, so a new field belongs at the end with a
// default, or every row below has to change.
struct Case {
  // The defaults let a row end after its log patterns. A row that needs a later field must spell
  // out those before it: the probe rows with inject_after write "", false, -2, "" first, which
  // leaves standard error and status unchecked.
  Case(std::string name_, const char *method_, Setup setup_, std::vector<Fault> faults_,
       int exit_code_, std::vector<std::string> lines_, std::string err_ = "",
       bool quiet_ = false, int status_ = -2, std::string status_message_ = "",
       std::string inject_after_ = "")
      : name(std::move(name_)), method(method_), setup(setup_), faults(std::move(faults_)),
        exit_code(exit_code_), lines(std::move(lines_)), err(std::move(err_)), quiet(quiet_),
        status(status_), status_message(std::move(status_message_)),
        inject_after(std::move(inject_after_)) {}

  // Also the test's name in gtest, so it must be unique in the table and hold only letters, digits
  // and underscores.
  std::string name;
  // Rows with kRuns must be PROBE rows: that branch of the test starts PROBE by its literal name
  // and uses this field only for the record.
  const char *method;
  Setup setup;
  std::vector<Fault> faults;
  int exit_code;                   // or kRuns
  // An empty list demands nothing of the log. The order of the patterns is not checked, and no "*"
  // is added around them, so a pattern for part of a line must bring its own.
  std::vector<std::string> lines;  // patterns ('*' any text) that must be logged
  // Empty means that standard error is not searched, not that it must be empty; that demand is the
  // next field's.
  std::string err;                 // pattern found within a standard-error line; "" none
  bool quiet;                      // nothing at all on standard error
  // Compared together with status_message as one pair, and only for programs that end; kRuns rows
  // return before the check.
  int status;                      // status number on node1 afterwards; -2 not looked at
  // Compared as it stands, without expand(), so it cannot use the "{E5}" and "{E7}" keys.
  std::string status_message;
  // Empty injects before the monitor starts, so the fault can hit its start-up. Rows that do not
  // use kRuns ignore this field.
  std::string inject_after;        // fault monitors: inject once this line is logged
};

// "{E5}" and "{E7}" stand for the framework's texts of those error numbers.
std::string expand(std::string text) {
  // Only the two error numbers the rows write as keys are replaced; a row that needs another
  // number's text must have it added here.
  for (int n : {5, 7}) {
    std::string key = "{E" + std::to_string(n) + "}";
    // The search goes on from the start of the text just put in, so the loop ends only as long as
    // the framework's text does not contain the key itself.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), kcds_error_string(n));
  }
  // Text without a key comes back unchanged, so each pattern can go through here whether it has
  // one or not.
  return text;
}

// Expected where a query answers 7, the result the programs try again on. Rows that inject it
// twice and expect exit code 0 show that the retry got past both answers.
const char kRetry[] = "Retrying retrieve of resource information: {E7}.";
// Used both as a log pattern and as a standard-error pattern, so a change of wording here changes
// both checks of a row.
const char kNoHandle[] = "Failed to retrieve the resource handle: {E5}";
const char kNoProp[] = "Failed to retrieve the property NIMBO_ROOT: {E5}.";
const char kNoExt[] = "Failed to retrieve extension properties.";
const char kNoValid[] = "Failed to validate configuration.";
// The two literals join into one log line. It is expected when the agent's STOP cannot read its
// properties or finds the primaries unequal, and those rows still want exit code 0 because the
// agent is ended all the same.
const char kStopUnvalidated[] =
    "The configuration could not be validated; stopping NIMBO MA through the process monitor "
    "with SIGKILL.";
// This text and the next are status messages, not log lines: the rows pair them with status 2 on
// node1.
const char kDbStartFail[] = "Failed to start Kavrel ONE NIMBO.";
const char kDbStopFail[] = "Failed to stop Kavrel ONE NIMBO.";
// The general line that follows the specific one when the database's STOP or fault monitor cannot
// complete discovery.
const char kNoConfig[] = "Error retrieving configuration information.";
// One text serves two faults: failing to read either the desired or the maximum number of
// primaries ends in the same complaint.
const char kPrimaries[] = "Desired_primaries must equal Maximum_primaries.";

// The control programs are alike in both data services.
std::vector<Case> control_cases(const char *prefix, Setup setup) {
  // The prefix keeps names unique, since both services get the same rows: "nimbo_" gives
  // nimbo_update_no_handle and "nimbo_ma_" gives nimbo_ma_update_no_handle. Without a handle each
  // program must exit 1 with nothing on standard error. A failing process monitor call gives 5
  // from the start and stop programs, but 1 from UPDATE.
  std::string p = prefix;
  auto name = [&](const char *rest) { return p + rest; };
  return {
      {name("monitor_start_no_handle"), "MONITOR_START", setup, {{"kcds_initialize", 5, 1}}, 1,
       {}, "", true},
      {name("monitor_start_pmf_start"), "MONITOR_START", setup, {{"kcds_pmf_start", 5, 1}}, 5,
       {"Failed to start fault monitor."}},
      {name("monitor_stop_no_handle"), "MONITOR_STOP", setup, {{"kcds_initialize", 5, 1}}, 1,
       {}, "", true},
      {name("monitor_stop_pmf_stop"), "MONITOR_STOP", setup, {{"kcds_pmf_stop", 5, 1}}, 5,
       {"Failed to stop fault monitor."}},
      {name("update_no_handle"), "UPDATE", setup, {{"kcds_initialize", 5, 1}}, 1, {}, "", true},
      {name("update_restart_fm"), "UPDATE", setup, {{"kcds_pmf_restart_fm", 5, 1}}, 1,
       {"Failed to restart fault monitor."}},
  };
}

// Builds the whole table. The list names five programs of each data service and control_cases()
// adds three more for each, which makes the sixteen. A row's position is its test parameter.
std::vector<Case> all_cases() {
  // The state decides which code a fault can reach. STOP rows that fail kcha_resource_open or
  // kcha_resource_get use L, because they aim at the whole-database stop; the other database STOP
  // rows use R and see the local stop. The agent's STOP and PROBE rows use U, since they need a
  // running agent to act on.
  const Setup R = Setup::kDbRunning, L = Setup::kDbLeaving, S = Setup::kDbStopped,
              A = Setup::kAgent, U = Setup::kAgentUp;
  // The exit code tells where a program failed. START gives 1 when validation fails
  // (nimbo_svc_start_nodelist) and 5 when the discovery after it fails
  // (nimbo_svc_start_cluster_open), while VALIDATE gives 1 for both. Rows that fail
  // kcha_resource_setstatus expect the method's normal result and leave the status unchecked,
  // because setting it is the very call that was made to fail.
  std::vector<Case> c = {
      // nimbo_validate: handle, properties, then the final discovery's queries.
      {"nimbo_validate_no_handle", "VALIDATE", R, {{"kcds_initialize", 5, 1}}, 1, {kNoHandle},
       kNoHandle},
      {"nimbo_validate_nodelist", "VALIDATE", R, {{"kcds_get_rg_nodelist", 5, 1}}, 1,
       {"Property Nodelist is not set.", kNoValid}, "Property Nodelist is not set."},
      {"nimbo_validate_desired", "VALIDATE", R, {{"kcds_get_rg_desired_primaries", 5, 1}}, 1,
       {kPrimaries}, kPrimaries},
      {"nimbo_validate_maximum", "VALIDATE", R, {{"kcds_get_rg_maximum_primaries", 5, 1}}, 1,
       {kPrimaries}, kPrimaries},
      {"nimbo_validate_confdir", "VALIDATE", R, {{"kcds_get_ext_confdir_list", 5, 1}}, 1,
       {"Property Confdir_list is not set."}, "Property Confdir_list is not set."},
      {"nimbo_validate_ext_property", "VALIDATE", R, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoValid}, kNoProp},
      {"nimbo_validate_nodename", "VALIDATE", R, {{"kcha_cluster_getnodename", 5, 1}}, 1,
       {"INTERNAL ERROR: {E5}..", kNoValid}, "INTERNAL ERROR: {E5}."},
      {"nimbo_validate_cluster_open", "VALIDATE", R, {{"kcha_cluster_open", 5, 1}}, 1,
       {"Failed to retrieve the cluster handle: {E5}.", kNoValid}},
      {"nimbo_validate_cluster_get", "VALIDATE", R, {{"kcha_cluster_get", 5, 1}}, 1,
       {"Failed to retrieve the cluster property NodeId_Local: {E5}.", kNoValid}},
      {"nimbo_validate_cluster_get_retry", "VALIDATE", R, {{"kcha_cluster_get", 7, 2}}, 0,
       {kRetry, "Completed successfully."}},
      {"nimbo_validate_rg_open", "VALIDATE", R, {{"kcha_resourcegroup_open", 5, 1}}, 1,
       {"Failed to retrieve the resource group handle: {E5}.", kNoValid}},
      {"nimbo_validate_rg_get", "VALIDATE", R, {{"kcha_resourcegroup_get", 5, 1}}, 1,
       {"Failed to retrieve the resource group property RG_state_Node: {E5}.", kNoValid}},
      {"nimbo_validate_rg_get_retry", "VALIDATE", R, {{"kcha_resourcegroup_get", 7, 2}}, 0,
       {kRetry, "Completed successfully."}},

      // nimbo_monitor_check: the same checks, log only, no discovery.
      {"nimbo_monitor_check_no_handle", "MONITOR_CHECK", R, {{"kcds_initialize", 5, 1}}, 1, {},
       "", true},
      {"nimbo_monitor_check_nodelist", "MONITOR_CHECK", R, {{"kcds_get_rg_nodelist", 5, 1}}, 1,
       {"Property Nodelist is not set.", "monitor_check method was called and returned <1>."},
       "", true},
      {"nimbo_monitor_check_ext_property", "MONITOR_CHECK", R, {{"kcds_get_ext_property", 5, 1}},
       1, {kNoProp}, "", true},
      {"nimbo_monitor_check_confdir", "MONITOR_CHECK", R, {{"kcds_get_ext_confdir_list", 5, 1}},
       1, {"Property Confdir_list is not set."}, "", true},

      // nimbo_svc_start: validation, discovery, status.
      {"nimbo_svc_start_no_handle", "START", R, {{"kcds_initialize", 5, 1}}, 1, {}},
      {"nimbo_svc_start_ext_property", "START", R, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoValid}, "", false, 2, kDbStartFail},
      {"nimbo_svc_start_nodelist", "START", R, {{"kcds_get_rg_nodelist", 5, 1}}, 1,
       {"Property Nodelist is not set.", kNoValid}, "", false, 2, kDbStartFail},
      {"nimbo_svc_start_nodename", "START", R, {{"kcha_cluster_getnodename", 5, 1}}, 5,
       {"INTERNAL ERROR: {E5}.."}, "", false, 2, kDbStartFail},
      {"nimbo_svc_start_cluster_open", "START", R, {{"kcha_cluster_open", 5, 1}}, 5,
       {"Failed to retrieve the cluster handle: {E5}."}, "", false, 2, kDbStartFail},
      {"nimbo_svc_start_cluster_get", "START", R, {{"kcha_cluster_get", 5, 1}}, 5,
       {"Failed to retrieve the cluster property NodeId_Local: {E5}."}, "", false, 2,
       kDbStartFail},
      {"nimbo_svc_start_cluster_get_retry", "START", R, {{"kcha_cluster_get", 7, 2}}, 0,
       {kRetry, "Database is already running."}, "", false, 0,
       "Successfully started Kavrel ONE NIMBO Database."},
      {"nimbo_svc_start_rg_open", "START", R, {{"kcha_resourcegroup_open", 5, 1}}, 5,
       {"Failed to retrieve the resource group handle: {E5}."}, "", false, 2, kDbStartFail},
      {"nimbo_svc_start_rg_get", "START", R, {{"kcha_resourcegroup_get", 5, 1}}, 5,
       {"Failed to retrieve the resource group property RG_state_Node: {E5}."}, "", false, 2,
       kDbStartFail},
      {"nimbo_svc_start_rg_get_retry", "START", R, {{"kcha_resourcegroup_get", 7, 2}}, 0,
       {kRetry}, "", false, 0, "Successfully started Kavrel ONE NIMBO Database."},
      {"nimbo_svc_start_setstatus", "START", R, {{"kcha_resource_setstatus", 5, 1}}, 0,
       {"Database is already running."}},

      // nimbo_svc_stop: discovery, then the local stop or the whole-database stop.
      {"nimbo_svc_stop_no_handle", "STOP", R, {{"kcds_initialize", 5, 1}}, 1, {}},
      {"nimbo_svc_stop_cluster_open", "STOP", R, {{"kcha_cluster_open", 5, 1}}, 1,
       {"Failed to retrieve the cluster handle: {E5}.", kNoConfig}},
      {"nimbo_svc_stop_rg_get", "STOP", R, {{"kcha_resourcegroup_get", 5, 1}}, 1,
       {"Failed to retrieve the resource group property RG_state_Node: {E5}.", kNoConfig}},
      {"nimbo_svc_stop_ext_property", "STOP", R, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoConfig}},
      {"nimbo_svc_stop_cluster_get_retry", "STOP", R, {{"kcha_cluster_get", 7, 2}}, 0,
       {kRetry, "Successfully stopped the local NIMBO nodes."}, "", false, 1,
       "Successfully stopped Kavrel ONE NIMBO."},
      {"nimbo_svc_stop_setstatus", "STOP", R, {{"kcha_resource_setstatus", 5, 1}}, 0,
       {"Successfully stopped the local NIMBO nodes."}},
      {"nimbo_svc_stop_rs_open", "STOP", L, {{"kcha_resource_open", 5, 1}}, 5,
       {"Failed to retrieve the resource handle: {E5}."}, "", false, 2, kDbStopFail},
      {"nimbo_svc_stop_rs_get", "STOP", L, {{"kcha_resource_get", 5, 1}}, 5,
       {"Failed to retrieve the resource property Resource_state_Node: {E5}."}, "", false, 2,
       kDbStopFail},
      {"nimbo_svc_stop_rs_get_retry", "STOP", L, {{"kcha_resource_get", 7, 2}}, 0,
       {kRetry, "Running nimbom stop.", "Successfully stopped the database."}, "", false, 1,
       "Successfully stopped Kavrel ONE NIMBO."},

      // nimbo_probe: start-up failures end it; later failures are logged and it goes on.
      {"nimbo_probe_no_handle", "PROBE", R, {{"kcds_initialize", 5, 1}}, 1, {}},
      {"nimbo_probe_cluster_open", "PROBE", R, {{"kcha_cluster_open", 5, 1}}, 1,
       {"Failed to retrieve the cluster handle: {E5}.", kNoConfig}},
      {"nimbo_probe_ext_property", "PROBE", R, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoConfig}},
      {"nimbo_probe_cluster_get_retry", "PROBE", R, {{"kcha_cluster_get", 7, 2}}, kRuns,
       {kRetry, "Database status: FaultTolerant"}},
      {"nimbo_probe_setstatus", "PROBE", R, {{"kcha_resource_setstatus", 5, 1}}, kRuns,
       {"Database status: FaultTolerant"}},
      {"nimbo_probe_refresh_rg_get", "PROBE", S, {{"kcha_resourcegroup_get", 5, 1}}, kRuns,
       {"Failed to retrieve the resource group property RG_state_Node: {E5}.",
        "Unable to determine resource group status.", kNoConfig},
       "", false, -2, "", "stopstate file does not exist on this node."},
      {"nimbo_probe_refresh_rg_open", "PROBE", S, {{"kcha_resourcegroup_open", 5, 1}}, kRuns,
       {"Failed to retrieve the resource group handle: {E5}.",
        "Unable to determine resource group status.", kNoConfig},
       "", false, -2, "", "stopstate file does not exist on this node."},
      {"nimbo_probe_refresh_rg_get_retry", "PROBE", S, {{"kcha_resourcegroup_get", 7, 2}}, kRuns,
       {kRetry}, "", false, -2, "", "stopstate file does not exist on this node."},
      {"nimbo_probe_fm_sleep", "PROBE", S, {{"kcds_fm_sleep", 5, 3}}, kRuns,
       {"stopstate file does not exist on this node."}},

      // nimbo_ma_validate and nimbo_ma_monitor_check.
      {"nimbo_ma_validate_no_handle", "VALIDATE", A, {{"kcds_initialize", 5, 1}}, 1, {kNoHandle},
       kNoHandle},
      {"nimbo_ma_validate_ext_property", "VALIDATE", A, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoExt}, kNoExt},
      {"nimbo_ma_validate_desired", "VALIDATE", A, {{"kcds_get_rg_desired_primaries", 5, 1}}, 1,
       {kPrimaries, kNoValid}, kPrimaries},
      {"nimbo_ma_validate_maximum", "VALIDATE", A, {{"kcds_get_rg_maximum_primaries", 5, 1}}, 1,
       {kPrimaries, kNoValid}, kPrimaries},
      {"nimbo_ma_monitor_check_no_handle", "MONITOR_CHECK", A, {{"kcds_initialize", 5, 1}}, 1,
       {}, "", true},
      {"nimbo_ma_monitor_check_ext_property", "MONITOR_CHECK", A,
       {{"kcds_get_ext_property", 5, 1}}, 1, {kNoProp, kNoExt}},
      {"nimbo_ma_monitor_check_desired", "MONITOR_CHECK", A,
       {{"kcds_get_rg_desired_primaries", 5, 1}}, 1,
       {kPrimaries, "monitor_check method was called and returned <1>."}},

      // nimbo_ma_svc_start.
      {"nimbo_ma_svc_start_no_handle", "START", A, {{"kcds_initialize", 5, 1}}, 1, {}},
      {"nimbo_ma_svc_start_ext_property", "START", A, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoExt}, "", false, 2, "Failed to start nimbo ma"},
      {"nimbo_ma_svc_start_desired", "START", A, {{"kcds_get_rg_desired_primaries", 5, 1}}, 1,
       {kPrimaries, kNoValid}, "", false, 2, "Failed to start nimbo ma"},
      {"nimbo_ma_svc_start_pmf_start", "START", A, {{"kcds_pmf_start", 5, 1}}, 5,
       {"Failed to start * start >/dev/null 2>&1."}, "", false, 2, "Failed to start nimbo ma"},
      {"nimbo_ma_svc_start_svc_wait", "START", A, {{"kcds_svc_wait", 5, 1}}, 1,
       {"Failed to start service."}, "", false, 2, "Failed to start nimbo ma"},
      {"nimbo_ma_svc_start_probe_timeout", "START", A, {{"kcds_timerun", 31, 1}}, 0,
       {"The probe command <*> timed out", "Service is online."}, "", false, 0,
       "Successfully started nimbo ma"},
      {"nimbo_ma_svc_start_probe_launch", "START", A, {{"kcds_timerun", 18, 1}}, 0,
       {"INTERNAL ERROR: error occurred while launching the probe command <*>",
        "Service is online."},
       "", false, 0, "Successfully started nimbo ma"},
      {"nimbo_ma_svc_start_probe_unhandled", "START", A, {{"kcds_timerun", 6, 1}}, 0,
       {"Unhandled error from probe command *: 6", "Service is online."}, "", false, 0,
       "Successfully started nimbo ma"},
      {"nimbo_ma_svc_start_setstatus", "START", A, {{"kcha_resource_setstatus", 5, 1}}, 0,
       {"Service is online."}},

      // nimbo_ma_svc_stop, with the agent started by START first.
      {"nimbo_ma_svc_stop_no_handle", "STOP", U, {{"kcds_initialize", 5, 1}}, 1, {}},
      // Without a valid configuration STOP still ends the agent through the process monitor.
      {"nimbo_ma_svc_stop_ext_property", "STOP", U, {{"kcds_get_ext_property", 5, 1}}, 0,
       {kNoProp, kNoExt, kStopUnvalidated, "Successfully stopped the application"}, "", false, 1,
       "Successfully stopped the nimbo ma."},
      {"nimbo_ma_svc_stop_desired", "STOP", U, {{"kcds_get_rg_desired_primaries", 5, 1}}, 0,
       {kPrimaries, kNoValid, kStopUnvalidated, "Successfully stopped the application"}, "", false,
       1, "Successfully stopped the nimbo ma."},
      {"nimbo_ma_svc_stop_stop_monitoring", "STOP", U, {{"kcds_pmf_stop_monitoring", 5, 1}}, 0,
       {"Failed to take the resource out of PMF control. Sending SIGKILL now.",
        "Successfully stopped the application"},
       "", false, 1, "Successfully stopped the nimbo ma."},
      {"nimbo_ma_svc_stop_timerun_timeout", "STOP", U, {{"kcds_timerun", 31, 1}}, 0,
       {"The stop command <* stop >/dev/null 2>&1> failed to stop the application. Will now use "
        "SIGKILL to stop the application.",
        "Successfully stopped the application"},
       "", false, 1, "Successfully stopped the nimbo ma."},
      {"nimbo_ma_svc_stop_timerun_noexec", "STOP", U, {{"kcds_timerun", 3, 1}}, 0,
       {"The stop command <* stop >/dev/null 2>&1> failed to stop the application. Will now use "
        "SIGKILL to stop the application."},
       "", false, 1, "Successfully stopped the nimbo ma."},
      {"nimbo_ma_svc_stop_pmf_stop", "STOP", U, {{"kcds_pmf_stop", 5, 1}}, 5,
       {"Failed to stop the application with SIGKILL. Returning with failure from stop method."},
       "", false, 2, "Failed to stop the nimbo ma."},

      // nimbo_ma_probe.
      {"nimbo_ma_probe_no_handle", "PROBE", U, {{"kcds_initialize", 5, 1}}, 1, {}},
      {"nimbo_ma_probe_ext_property", "PROBE", U, {{"kcds_get_ext_property", 5, 1}}, 1,
       {kNoProp, kNoExt}},
      {"nimbo_ma_probe_desired", "PROBE", U, {{"kcds_get_rg_desired_primaries", 5, 1}}, 1,
       {kPrimaries, kNoValid}},
      {"nimbo_ma_probe_timerun_timeout", "PROBE", U, {{"kcds_timerun", 31, 1}}, kRuns,
       {"The probe command <*> timed out", "ma status returned 0"}},
      {"nimbo_ma_probe_timerun_launch", "PROBE", U, {{"kcds_timerun", 18, 1}}, kRuns,
       {"INTERNAL ERROR: error occurred while launching the probe command <*>",
        "ma status returned 0"}},
      {"nimbo_ma_probe_timerun_unhandled", "PROBE", U, {{"kcds_timerun", 6, 1}}, kRuns,
       {"Unhandled error from probe command *: 6", "ma status returned 0"}},
      {"nimbo_ma_probe_fm_action", "PROBE", U, {{"kcds_fm_action", 5, 2}}, kRuns,
       {"ma status returned 0"}},
  };
  for (const Case &k : control_cases("nimbo_", R)) c.push_back(k);
  // The agent stays down for these rows: their faults hit the handle and the calls that control
  // the fault monitor, not the agent.
  for (const Case &k : control_cases("nimbo_ma_", A)) c.push_back(k);
  return c;
}

// The single copy of the table. Test parameters are indexes into it, so it must not change once
// the tests are registered.
const std::vector<Case> &cases() {
  // Built on the first call, which comes from the suite's registration before main() runs. A local
  // static is ready by then whatever the order of initialization.
  static const std::vector<Case> all = all_cases();
  return all;
}

// The parameter is an index rather than a Case, so the body, the record and the test's name all
// look up the same row through cases().
class FaultMatrix : public ::testing::TestWithParam<size_t> {
 protected:
  // gtest calls this even when an ASSERT_ left the body early, so a case that failed half-way is
  // recorded as well.
  void TearDown() override {
    const Case &c = cases()[GetParam()];
    rel::record_case("fault_matrix", c.name, !HasFailure(), c.method);
  }
};

// Must finish before any fault is injected: faults are counted, and one set earlier could be used
// up by the set-up's own commands. It returns void because the ASSERT_ macros need that.
void set_up(rel::Cluster *cluster, Setup setup) {
  if (setup == Setup::kAgent || setup == Setup::kAgentUp) {
    rel::Cluster::agent(cluster);
    // START is tried only on a cluster that was built; the caller asserts ok() itself and reports
    // the failure there.
    if (setup == Setup::kAgentUp && cluster->ok()) {
      // Runs without faults, so the agent is properly up under the process monitor before the
      // method under test meets its fault.
      rel::Outcome o = cluster->run("START");
      ASSERT_EQ(o.code, 0) << "set-up START\n" << o.err;
    }
    return;
  }
  // One mirror pair for the two cluster nodes.
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  // Both kDbRunning and kDbLeaving start from a running database; they differ only in the group
  // state set below.
  plan.running = setup != Setup::kDbStopped;
  rel::Cluster::database(cluster, 2, plan);
  if (setup == Setup::kDbLeaving) {
    // Both nodes have to be leaving: with both Online, as in kDbRunning, the rows expect STOP to
    // end only the local nodes.
    for (const char *n : {"node1", "node2"})
      ASSERT_EQ(cluster->kcsim({"state", "rg", "rg", n, "Pending Offline"}), 0);
  }
}

// Registers the row's faults with the cluster. It works before a program starts and also on a
// fault monitor that is already running, which the inject_after rows depend on.
void inject(const rel::Cluster &cluster, const Case &c) {
  for (const Fault &f : c.faults) {
    // {"kcha_cluster_get", 7, 2} becomes the kcsim arguments fault kcha_cluster_get 7 --count 2.
    ASSERT_EQ(cluster.kcsim({"fault", f.call, std::to_string(f.result), "--count",
                             std::to_string(f.count)}),
              0)
        << f.call;
  }
}

::testing::AssertionResult all_logged(const rel::Cluster &cluster, const Case &c) {
  // Read afresh on each call, so eventually() can poll this function while a monitor is still
  // writing; within one call all patterns are judged against the same lines.
  std::vector<std::string> log = cluster.log();
  for (const std::string &want : c.lines) {
    std::string pattern = expand(want);
    bool found = false;
    // One log line may satisfy several patterns, and a pattern once found stays found.
    for (const std::string &l : log) found = found || rel::glob(pattern, l);
    // Stops at the first missing pattern and shows the whole log with it, so later patterns may be
    // missing too.
    if (!found) {
      std::string text;
      for (const std::string &l : log) text += "  " + l + "\n";
      return ::testing::AssertionFailure() << "not logged: " << pattern << "\nlog:\n" << text;
    }
  }
  // Also reached with no patterns at all, as for nimbo_svc_start_no_handle, where only the exit
  // code counts.
  return ::testing::AssertionSuccess();
}

// Takes one of two paths after the set-up: a fault monitor that must survive is run in the
// background and watched, while any other program is run to its end and its exit code, log,
// standard error and status are compared with the row.
TEST_P(FaultMatrix, Case) {
  const Case &c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  // A new cluster for each case, so leftover fault counts, log lines or status cannot reach the
  // next one.
  rel::Cluster cluster;
  set_up(&cluster, c.setup);
  ASSERT_TRUE(cluster.ok());

  if (c.exit_code == kRuns) {
    // The fault monitor runs where its group is online: in an Unmanaged group it only waits.
    ASSERT_EQ(cluster.kcsim({"state", "rg", cluster.resource() == "ma" ? "ma-rg" : "rg", "node1",
                             "Online"}),
              0);
    // With the fault set before the start, the monitor's first calls meet it:
    // nimbo_probe_cluster_get_retry must get through two answers of 7 and still report the
    // database status.
    if (c.inject_after.empty()) inject(cluster, c);
    // Started in the background because a monitor that behaves as expected does not end by itself.
    rel::Background monitor(cluster.kcsim_argv({"run", "PROBE", cluster.resource(), "--node",
                                                "node1"}),
                            cluster.env());
    // The awaited line shows that start-up is over. Injected earlier, a fault with count 1 could
    // be spent on a start-up query, where a failure ends the monitor instead of being logged and
    // passed over.
    if (!c.inject_after.empty()) {
      ASSERT_TRUE(rel::eventually([&] { return cluster.logged(expand(c.inject_after)); }, 60))
          << "never logged: " << c.inject_after;
      inject(cluster, c);
    }
    // Only waits, for up to 60 seconds; its result is dropped because the next check repeats the
    // comparison and names the pattern that is missing.
    rel::eventually([&] { return all_logged(cluster, c); }, 60);
    EXPECT_TRUE(all_logged(cluster, c));
    int code = -1;
    // Asked after the lines have appeared, so the monitor has met the fault by then and must have
    // outlived it. The code has a meaning only if it has ended.
    EXPECT_TRUE(monitor.running(&code)) << "the fault monitor ended with " << code;
    monitor.stop();
    // The checks below need a program that has ended, so err, quiet and status in a kRuns row have
    // no effect.
    return;
  }

  inject(cluster, c);
  rel::Outcome o = cluster.run(c.method);
  EXPECT_FALSE(o.timed_out) << c.method << " hung";
  // By the shell's convention a program killed by a signal gives 128 plus the signal's number, for
  // example 139 for signal 11. Checked apart from the expected code so that a crash is reported as
  // one.
  EXPECT_LT(o.code, 128) << c.method << " was killed by a signal\n" << o.err;
  EXPECT_EQ(o.code, c.exit_code) << o.err;
  // No polling here: the program has ended, so what it had to log should be there.
  EXPECT_TRUE(all_logged(cluster, c));
  if (!c.err.empty()) {
    // The added "*" on both sides let the text stand anywhere in a line, after a program's prefix
    // for instance; log patterns get no such help.
    std::string pattern = "*" + expand(c.err) + "*";
    bool found = false;
    // Compared line by line, so a pattern cannot match across a line break.
    for (const std::string &l : rel::lines_of(o.err)) found = found || rel::glob(pattern, l);
    EXPECT_TRUE(found) << "standard error lacks " << pattern << ":\n" << o.err;
  }
  if (c.quiet) {
    EXPECT_EQ(o.err, "");
  }
  // For nimbo_svc_stop_rs_open the pair must be 2 and the text of kDbStopFail: the failure has to
  // reach the resource's status as well as the exit code.
  if (c.status != -2) {
    EXPECT_EQ(cluster.status(), std::make_pair(c.status, c.status_message));
  }
}

// Makes gtest show and filter cases by the row's name instead of a bare index.
std::string case_name(const ::testing::TestParamInfo<size_t> &info) {
  return cases()[info.param].name;
}

// The range leaves out its end, so it covers the indexes 0 to size() - 1; a new row in the table
// becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(AllPrograms, FaultMatrix, ::testing::Range<size_t>(0, cases().size()),
                         case_name);

}  // namespace
