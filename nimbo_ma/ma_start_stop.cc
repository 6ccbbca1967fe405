// Start, stop and readiness wait of the management agent.
#include "ma_start_stop.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "ds_resource.h"
#include "ds_utils.h"
#include "kcha.h"
#include "ma_probe.h"
#include "ma_validate.h"
#include "shell_word.h"

namespace {

using ds::HeapString;

constexpr const char *kAgentName = "NIMBO MA";
// Pause in seconds between two probes in svc_wait once the first one has not succeeded.
constexpr int kLaterWaitSeconds = 5;

// When this program began (monotonic seconds), for the start time-out; -1 until known.
int64_t g_began = -1;
// Set once this program has had the process monitor start the agent.
bool g_started_agent = false;

int64_t now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// What the readiness wait keeps of the start time-out for stopping the agent again when it
// does not come up: a tenth, at least a second.
int64_t stop_reserve(int start_timeout) { return start_timeout / 10 > 1 ? start_timeout / 10 : 1; }

// Seconds the readiness wait may still use: until the start time-out less the reserve.
int64_t wait_left(int start_timeout) {
  if (g_began < 0) g_began = now_seconds();
  return g_began + start_timeout - stop_reserve(start_timeout) - now_seconds();
}

// Composes the shell line for one script and returns it as a heap string the caller must release,
// or null when either step fails. Only the script path goes through ds_shell_word; the verb is
// pasted in as it stands, so it must stay a fixed word such as "start". The redirections discard
// the script's output, which leaves the exit status as its only report.
char *script_command(const char *script, const char *verb) {
  HeapString word(ds_shell_word(ma_text(script)));
  if (!word) return nullptr;
  return ds_string_format("%s %s >/dev/null 2>&1", word.get(), verb);
}

// Reads the optional level that svc_start hands to the process monitor. A property that is absent,
// unreadable or returned without a value is not an error: the level then stays -1 and the start
// goes on.
int child_mon_level(kcds_hdl_t handle) {
  kcds_property_value_t *value = nullptr;
  int level = -1;
  if (kcds_get_ext_property(handle, "Child_mon_level", KCDS_PROP_INT, &value) == 0 &&
      value != nullptr) {
    level = value->val.val_int;
    kcds_syslog(KCDS_LOG_INFO, "Extension property <Child_mon_level> has a value of <%d>", level);
  } else {
    kcds_syslog(KCDS_LOG_INFO,
                "Either extension property <Child_mon_level> is not defined, or an error "
                "occurred while retrieving this property. The default value of -1 is being "
                "used.");
  }
  kcds_syslog_debug(9, "child mon level = <%d>", level);
  return level;
}

// Group first, then user: once the user id is given up the group could no longer change.
int switch_to_agent(const ma_extensions_t *ext) {
  // Only the effective ids change here. The real user id stays that of root, which is what lets
  // switch_back_to_root regain it later.
  if (setegid(ext->ma_gid) != 0) {
    ds_internal_error("setegid: %d %s", static_cast<int>(ext->ma_gid), strerror(errno));
    return -1;
  }
  kcds_syslog_debug(9, "after setegid");
  if (seteuid(ext->ma_uid) != 0) {
    ds_internal_error("seteuid: %d %s", static_cast<int>(ext->ma_uid), strerror(errno));
    return -1;
  }
  kcds_syslog_debug(9, " after seteuid");
  return 0;
}

// User first: only the super-user may set the group back.
int switch_back_to_root() {
  // Both ids are tried even if the first call fails, and one failure is enough for a result of 1.
  int rc = 0;
  if (seteuid(0) != 0) {
    ds_internal_error("seteuid(0): %d %s", 0, strerror(errno));
    rc = 1;
  }
  if (setegid(0) != 0) {
    ds_internal_error("setegid(0): %d %s", 0, strerror(errno));
    rc = 1;
  }
  kcds_syslog_debug(9, "after reset uid=%d euid=%d", static_cast<int>(getuid()),
                    static_cast<int>(geteuid()));
  return rc;
}

}  // namespace

char *ma_start_command(const char *script) { return script_command(script, "start"); }
char *ma_stop_command(const char *script) { return script_command(script, "stop"); }

// The products are taken in 64 bits: a time-out near the largest int must not overflow into
// a negative limit.
int ma_stop_limit(int stop_timeout) {
  // Four fifths of the stop time-out go to the script and the rest is left for the kill: 300
  // seconds give 240 and leave 60. The division drops fractions.
  return static_cast<int>(static_cast<int64_t>(stop_timeout) * 80 / 100);
}
int ma_first_wait(int start_timeout) {
  // Two percent of the start time-out, rounded down: 300 seconds give 6, and anything from 0 to 49
  // gives 0.
  return static_cast<int>(static_cast<int64_t>(start_timeout) * 2 / 100);
}

int svc_start(kcds_hdl_t handle, ma_extensions_t *ext) {
  // An agent of this installation and configuration started by hand would fight the one the
  // framework starts for the port; the framework is asked to let this start fail quietly.
  if (is_process_running("ma", ma_text(ext->nimbo_root), ma_text(ext->ma_cfg), 1) == 1) {
    kcds_syslog(KCDS_LOG_NOTICE,
                "%s is already running on this node outside of Kavrel Cluster. The start of %s "
                "from Kavrel Cluster will be aborted.",
                kAgentName, kAgentName);
    if (kcha_control("IGNORE_FAILED_START", kcds_get_resource_group_name(handle),
                     kcds_get_resource_name(handle)) == KC_EUNKNOWN_TAG) {
      kcds_syslog_debug(9,
                        "Invalid kcha_control tag KCHA_IGNORE_FAILED_START. api-version "
                        "running is older than 5.");
    }
    return 1;
  }
  HeapString command(ma_start_command(ext->ma_initd_start));
  if (!command) {
    ds_internal_error("unable to create the start command");
    return 1;
  }
  kcds_syslog_debug(9, "The command used to start MA is %s", command.get());
  int level = child_mon_level(handle);

  if (switch_to_agent(ext) != 0) return -1;
  int rc = kcds_pmf_start(handle, KCDS_PMF_TYPE_SVC, 0, command.get(), level);
  if (rc == 0) g_started_agent = true;
  if (rc == 0) {
    kcds_syslog(KCDS_LOG_INFO, "Start of %s completed successfully.", command.get());
  } else {
    kcds_syslog(KCDS_LOG_ERR, "Failed to start %s.", command.get());
  }
  if (switch_back_to_root() != 0) rc = 1;
  return rc;
}

// Works in two stages: the stop script gets a limited share of the time-out, then the process
// monitor kills what is left. A script that fails or cannot be composed is only logged, so the
// result normally rests on the kill alone.
int svc_stop(kcds_hdl_t handle, ma_extensions_t *ext) {
  kcds_syslog(KCDS_LOG_NOTICE, "Stopping %s.", kAgentName);
  int stop_timeout = kcds_get_rs_stop_timeout(handle);

  // The script is tried only while the process monitor cannot undo it by restarting the
  // agent; whatever it leaves behind is killed below in every case.
  if (kcds_pmf_stop_monitoring(handle, KCDS_PMF_TYPE_SVC, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR,
                "Failed to take the resource out of PMF control. Sending SIGKILL now.");
  } else {
    HeapString command(ma_stop_command(ext->ma_initd_stop));
    if (!command) {
      kcds_syslog(KCDS_LOG_ERR, "Unable to compose %s path. Sending SIGKILL now.", "ma-initd stop");
    } else {
      kcds_syslog_debug(9, "%s command will be used to stop ma", command.get());
      if (switch_to_agent(ext) != 0) return -1;
      int exit_status = 0;
      int rc = kcds_timerun(handle, command.get(), ma_stop_limit(stop_timeout), 9, &exit_status);
      // Two separate failures are checked: rc tells whether the timed run itself worked,
      // exit_status what the script returned.
      if (rc != 0 || exit_status != 0) {
        kcds_syslog(KCDS_LOG_ERR,
                    "The stop command <%s> failed to stop the application. Will now use "
                    "SIGKILL to stop the application.",
                    command.get());
      }
      // The ids must be put back before the kill below, which is meant to run as root and not as
      // the agent's user.
      switch_back_to_root();
    }
  }

  // Reached with or without a script run, and also when monitoring could not be stopped. Its
  // nonzero result is passed on unchanged as the result of the stop.
  int rc = kcds_pmf_stop(handle, KCDS_PMF_TYPE_SVC, 0, 9, -1);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR,
                "Failed to stop the application with SIGKILL. Returning with failure from stop "
                "method.");
    kcds_syslog_debug(9, "after kcds_pmf_stop, rc = <%d>", rc);
    return rc;
  }
  kcds_syslog_debug(9, "after kcds_pmf_stop, rc = <%d>", rc);
  kcds_syslog(KCDS_LOG_INFO, "Successfully stopped the application");
  return 0;
}

int svc_wait(kcds_hdl_t handle, ma_extensions_t *ext) {
  kcds_syslog_debug(9, "in svc_wait()... ");
  int start_timeout = kcds_get_rs_start_timeout(handle);
  wait_left(start_timeout);  // the clock starts no later than here
  kcds_syslog_debug(9, "initial wait ... before probe");
  if (kcds_svc_wait(handle, ma_first_wait(start_timeout)) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to start service.");
    return 1;
  }
  kcds_syslog_debug(9, "after inital wait, probe now");
  int probe_timeout = kcds_get_ext_probe_timeout(handle);
  // The wait ends before the start time-out does, so that an agent that does not come up is
  // stopped by this program rather than left running when the framework kills it.
  for (;;) {
    int64_t left = wait_left(start_timeout);
    if (left < 1) {
      kcds_syslog(KCDS_LOG_ERR, "%s did not come up within the start timeout of %d seconds.",
                  kAgentName, start_timeout);
      kcds_syslog(KCDS_LOG_ERR, "Failed to start service.");
      return 1;
    }
    int limit = left < probe_timeout ? static_cast<int>(left) : probe_timeout;
    if (svc_probe(handle, ext, limit) == MA_PROBE_OK) {
      kcds_syslog_debug(9, "Service is online.");
      return 0;
    }
    kcds_syslog_debug(9, "Waiting for %s to come up.", kAgentName);
    left = wait_left(start_timeout);
    int pause = left < kLaterWaitSeconds ? static_cast<int>(left < 0 ? 0 : left) : kLaterWaitSeconds;
    if (kcds_svc_wait(handle, pause) != 0) {
      kcds_syslog(KCDS_LOG_ERR, "Failed to start service.");
      return 1;
    }
  }
}

void ma_note_method_start() { g_began = now_seconds(); }

int ma_undo_failed_start(kcds_hdl_t handle) {
  if (!g_started_agent) return 0;
  kcds_syslog(KCDS_LOG_NOTICE, "Stopping %s, which this start left running.", kAgentName);
  int rc = kcds_pmf_stop(handle, KCDS_PMF_TYPE_SVC, 0, 9, -1);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to stop %s after the failed start.", kAgentName);
    return rc;
  }
  g_started_agent = false;
  return 0;
}

int svc_stop_unvalidated(kcds_hdl_t handle) {
  kcds_syslog(KCDS_LOG_NOTICE,
              "The configuration could not be validated; stopping %s through the process "
              "monitor with SIGKILL.",
              kAgentName);
  int rc = kcds_pmf_stop(handle, KCDS_PMF_TYPE_SVC, 0, 9, -1);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR,
                "Failed to stop the application with SIGKILL. Returning with failure from stop "
                "method.");
    return rc;
  }
  kcds_syslog(KCDS_LOG_INFO, "Successfully stopped the application");
  return 0;
}
