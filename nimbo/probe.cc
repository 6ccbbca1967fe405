// Fault monitor of the database data service and its automatic recovery.
#include "probe.h"

#include <string.h>
#include <strings.h>

#include "cluster_queries.h"
#include "command_stream.h"
#include "discovery.h"
#include "ds_utils.h"
#include "kcha.h"
#include "shell_word.h"
#include "site_model.h"
#include "start.h"
#include "validate.h"

int autorecovery_start_time = -1;

namespace {

constexpr char kUnrefreshed[] =
    "Unable to determine the state of the Kavrel ONE NIMBO database for longer than "
    "Start_timeout.";

// When the model was last refreshed (gettime), and whether the status says it is out of date.
int last_refresh = -1;
bool unrefreshed_reported = false;

// A refresh that succeeded: the model is fresh again.
void refreshed() {
  last_refresh = gettime();
  unrefreshed_reported = false;
}

// A refresh that failed: once none succeeded for longer than Start_timeout, the status says so
// (degraded) instead of what the model read long ago.
void refresh_failed(kcds_hdl_t handle) {
  if (last_refresh < 0) last_refresh = gettime();
  const int since = gettime() - last_refresh;
  if (unrefreshed_reported || since <= kcds_get_rs_start_timeout(handle)) return;
  kcds_syslog(KCDS_LOG_ERR,
              "The database state could not be read for %d seconds; the resource status is set "
              "to degraded.",
              since);
  kcha_resource_setstatus(kcds_get_resource_name(handle), kcds_get_resource_group_name(handle),
                          KCHA_RSSTATUS_DEGRADED, kUnrefreshed);
  last_rs_status = KCHA_RSSTATUS_DEGRADED;
  last_rs_status_msg = kUnrefreshed;
  unrefreshed_reported = true;
}

// The commands of one cycle (from one fault-monitor sleep to the next) share the resource's
// Start_timeout; each status run has Probe_timeout besides (set in nimbo_probe_main). A command
// past its limit is killed with its children and counts as failed.
void begin_cycle_commands(kcds_hdl_t handle) {
  ds::set_command_deadline_in(kcds_get_rs_start_timeout(handle));
}

bool db_state_is(const char* name) {
  return site_info.db_state != nullptr && strcmp(site_info.db_state, name) == 0;
}

// Stops the recovery clock; a clock that was running is reset with a debug line that says why.
void reset_clock(const char* why) {
  if (autorecovery_start_time != -1) {
    kcds_syslog_debug(1, "Resetting the auto recovery clock: %s.", why);
  }
  autorecovery_start_time = -1;
}

// Runs one recovery command (the clear, or the administrator's own) and reports a failure with
// the command's text. 0 or 3.
int run_recovery_step(const char* command) {
  command_outcome out = run_shell_command(command);
  switch (out.end) {
    case command_end::no_shell:
      kcds_syslog(KCDS_LOG_ERR, "Cannot Execute %s: %s.", command, strerror(out.error));
      return KC_EINVAL;
    case command_end::signalled:
      kcds_syslog(KCDS_LOG_ERR, "%s failed to complete.", command);
      return KC_EINVAL;
    case command_end::exited:
      break;
  }
  if (out.exit_code != 0) {
    kcds_syslog(KCDS_LOG_ERR, "%s failed with exit code %d.", command, out.exit_code);
    return KC_EINVAL;
  }
  return 0;
}

}  // namespace

int ready_for_autorecovery(kcds_hdl_t handle) {
  for (int id = 1; id <= MAX_KC_NODES; id++) {
    if (!kc_node[id].in_nodelist) continue;
    const char* lowest = kc_node[id].nodename;
    const char* local = site_info.local_nodename;
    if (lowest == nullptr || local == nullptr || strcasecmp(lowest, local) != 0) {
      kcds_syslog_debug(1, "%s is not the lowest numbered node.  Will not attempt auto recovery.",
                        local != nullptr ? local : "");
      reset_clock("this is not the lowest numbered node");
      return 2;
    }
    kcds_syslog_debug(1, "%s is the lowest numbered node.  Continuing with auto recovery checks.",
                      local);
    break;
  }

  if (!db_state_is("Stopped")) {
    kcds_syslog_debug(1, "Database is not stopped.  Will not attempt auto recovery.");
    // Only a database seen running ends the stopped period; a reading that is merely not
    // "Stopped" (Unknown, a failed status run) must not keep a stopped database from recovery.
    if (database_running()) reset_clock("the database is running");
    return 2;
  }

  for (int id = 1; id <= MAX_KC_NODES; id++) {
    if (!kc_node[id].in_nodelist) continue;
    uint32_t st = kc_node[id].rg_state;
    if (st != KCHA_RGSTATE_ONLINE && st != KCHA_RGSTATE_ONLINE_FAULTED) {
      kcds_syslog_debug(1, "%s is not online.  Will not attempt auto recovery.",
                        kc_node[id].nodename != nullptr ? kc_node[id].nodename : "");
      // A node that left gets the whole start timeout again once it is back.
      reset_clock("a node of the node list is not online");
      return 2;
    }
  }

  if (autorecovery_start_time == -1) {
    kcds_syslog_debug(1, "Starting the auto recovery clock.  Will not attempt auto recovery yet.");
    autorecovery_start_time = gettime();
    return 2;
  }

  // In 64 bits so that a huge start timeout cannot wrap the deadline into the past.
  long long now = gettime();
  long long deadline =
      static_cast<long long>(autorecovery_start_time) + kcds_get_rs_start_timeout(handle);
  if (now < deadline) {
    kcds_syslog_debug(
        1, "%d seconds until start timeout elapses.  Will not attempt auto recovery yet.",
        static_cast<int>(deadline - now));
    return 2;
  }

  int wanted = 0;
  if (get_boolean_ext_property(handle, "Auto_recovery", &wanted) != 0) return 2;
  if (!wanted) {
    kcds_syslog_debug(1, "User has not requested auto recovery.  Will not attempt auto recovery");
    return 1;
  }
  kcds_syslog_debug(1, "All conditions met for auto recovery.");
  return 0;
}

int autorecover(kcds_hdl_t handle) {
  char* raw = nullptr;
  int rc = get_string_ext_property(handle, "DB_password_file", &raw);
  nimbo_cstr password_file(raw);
  if (rc != 0) return rc;
  // A clear without a password file path would hand nimbom an empty option; refuse it here
  // with a message that names the property instead.
  if (!password_file) {
    kcds_syslog(KCDS_LOG_ERR, "NULL value returned for the extension property %s.",
                "DB_password_file");
    return KC_EINVAL;
  }
  if (password_file.get()[0] == '\0') {
    kcds_syslog(KCDS_LOG_ERR, "DB_password_file must be set when Auto_recovery is set to true.");
    return KC_EINVAL;
  }

  // The recovery command is read before the clear: when it cannot be had, nothing is cleared.
  // No value at all reads as an empty one (no command to run).
  raw = nullptr;
  rc = get_string_ext_property(handle, "Auto_recovery_command", &raw);
  nimbo_cstr recovery(raw);
  if (rc != 0) return rc;
  // What runs is the file VALIDATE checked, as one shell word, after the same checks (the file
  // may have changed since), and they come before the clear too.
  const bool has_recovery = recovery && recovery.get()[0] != '\0';
  if (has_recovery && check_recovery_command_file(recovery.get(), 0) != 0) return KC_EINVAL;

  {
    nimbom_words words;
    if (!words.ok()) return KC_ENOMEM;
    nimbo_cstr password_word(ds_shell_word(password_file.get()));
    if (!password_word) return KC_ENOMEM;
    nimbo_cstr clear(ds_string_format("%s clear --fast --yes --dbpasswordfile=%s %s 2>/dev/null",
                                      words.path(), password_word.get(), words.db()));
    if (!clear) return KC_ENOMEM;
    rc = run_recovery_step(clear.get());
    if (rc != 0) return rc;
  }

  if (!has_recovery) {
    kcds_syslog(KCDS_LOG_INFO, "Auto_recovery_command is not set.");
    return 0;
  }
  nimbo_cstr recovery_word(ds_shell_word(recovery.get()));
  if (!recovery_word) return KC_ENOMEM;
  return run_recovery_step(recovery_word.get());
}

void probe_cycle(kcds_hdl_t handle, int probe_interval) {
  if (all_local_nodes_running()) site_info.start_error = 0;
  if (database_running() && !all_local_nodes_running()) {
    ds::ScopedTimeLimit starts(0);  // bounded by the cycle's share only
    site_info.start_error = svc_start(handle) != 0 ? 1 : 0;
  }
  if (!database_running()) {
    {
      ds::ScopedTimeLimit starts(0);
      svc_start_database(handle);
    }
    if (get_nimbo_status(handle, &site_info) != 0) {
      kcds_syslog(KCDS_LOG_ERR, "Unable to determine database status.");
    }
  }
  if (!unrefreshed_reported) update_resource_status(handle);

  kcds_fm_sleep(handle, probe_interval);
  begin_cycle_commands(handle);

  if (update_nimbo_config_info(handle, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Error retrieving configuration information.");
    refresh_failed(handle);
    // The state left from before the sleep may be long out of date: a database started
    // meanwhile would be cleared. Neither the clock nor a clear acts on such a model.
    return;
  }
  refreshed();
  if (!db_state_is("Stopped")) {
    // Only a running database ends the stopped period; a later one waits the whole start
    // timeout again.
    if (database_running()) reset_clock("the database is running");
    return;
  }

  switch (ready_for_autorecovery(handle)) {
    case 0:
      break;
    case 1:
      kcds_syslog(KCDS_LOG_NOTICE,
                  "Database is ready for auto recovery but the Auto_recovery property is false. ");
      return;
    default:
      return;
  }
  kcds_syslog(KCDS_LOG_NOTICE, "Starting auto recovery of NIMBO database.");
  int recovered;
  {
    ds::ScopedTimeLimit repairs(0);  // bounded by the cycle's share only
    recovered = autorecover(handle);
  }
  if (recovered != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Auto recovery of NIMBO database failed.");
    site_info.autorecovery_failed = 1;
  } else {
    kcds_syslog(KCDS_LOG_NOTICE, "Successful auto recovery of NIMBO database.");
    site_info.autorecovery_failed = 0;
    // A later stopped period is a new one: it waits the whole start timeout again.
    reset_clock("the database was recovered");
  }
  if (update_nimbo_config_info(handle, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Error retrieving configuration information.");
    refresh_failed(handle);
  } else {
    refreshed();
  }
  if (!unrefreshed_reported) update_resource_status(handle);
}

int nimbo_probe_main(int argc, char* argv[]) {
  kcds_hdl_t handle = nullptr;
  if (kcds_initialize(&handle, argc, argv) != 0) return 1;
  int interval = kcds_get_rs_thorough_probe_interval(handle);
  // Every command of the fault monitor is bounded: a hanging nimbom must not silence it.
  ds::set_command_time_limit(kcds_get_ext_probe_timeout(handle));
  kcds_fm_sleep(handle, interval);
  begin_cycle_commands(handle);
  if (get_nimbo_config_info(handle, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Error retrieving configuration information.");
    kcds_close(&handle);
    return 1;
  }
  refreshed();
  // Runs until the process monitor ends it with a signal; the handle is never closed.
  for (;;) probe_cycle(handle, interval);
}
