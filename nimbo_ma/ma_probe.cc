// The status check of the management agent and the fault monitor loop around it.
#include "ma_probe.h"

#include <stdlib.h>
#include <time.h>

#include <memory>

#include "ds_resource.h"
#include "ds_utils.h"
#include "ma_validate.h"
#include "shell_word.h"

namespace {

using ds::HeapString;

}  // namespace

char *ma_probe_command(const char *basedir, const ma_extensions_t *ext) {
  // Quoting keeps a property value one argument of ma_status whatever characters it holds;
  // ordinary paths come out exactly as written.
  HeapString dir(ds_shell_word(ma_text(basedir)));
  HeapString root(ds_shell_word(ma_text(ext->nimbo_root)));
  if (!dir || !root) return nullptr;
  const char *password_file = ma_text(ext->nimbom_passwordfile);
  if (password_file[0] == '\0') {
    return ds_string_format("%s/%s %s %d", dir.get(), "ma_status", root.get(), ext->ma_port);
  }
  HeapString password(ds_shell_word(password_file));
  if (!password) return nullptr;
  return ds_string_format("%s/%s %s %d %s", dir.get(), "ma_status", root.get(), ext->ma_port,
                          password.get());
}

int svc_probe(kcds_hdl_t handle, const ma_extensions_t *ext, int timeout) {
  kcds_syslog_debug(9, "in svc_probe()... ");
  HeapString command(ma_probe_command(kcds_get_rt_rt_basedir(handle), ext));
  if (!command) {
    ds_internal_error("Unable to allocate string for probe command.");
    return MA_PROBE_DEGRADED;
  }
  kcds_syslog_debug(9, "svc_probe() calling %s with timeout %d", command.get(), timeout);
  int exit_status = 0;
  int rc = kcds_timerun(handle, command.get(), timeout, 9, &exit_status);
  switch (rc) {
    case KC_EINVAL:
      kcds_syslog(KCDS_LOG_ERR, "The probe command <%s> could not be executed.", command.get());
      [[fallthrough]];
    case KC_OK:
      kcds_syslog_debug(9, "ma status returned %d", exit_status);
      if (exit_status == 0) return MA_PROBE_OK;
      kcds_syslog_debug(9, "Probe for ma returned %d", exit_status);
      return MA_PROBE_FAILED;
    case KC_EINTERNAL:
      kcds_syslog(KCDS_LOG_ERR,
                  "INTERNAL ERROR: error occurred while launching the probe command <%s>",
                  command.get());
      return MA_PROBE_DEGRADED;
    case KC_ETIMEDOUT:
      kcds_syslog(KCDS_LOG_ERR, "The probe command <%s> timed out", command.get());
      return MA_PROBE_DEGRADED;
    default:
      // The status of the agent is unknown: weighed like any other check that could not be
      // carried out, never taken for an answer.
      kcds_syslog(KCDS_LOG_ERR, "Unhandled error from probe command %s: %d", command.get(), rc);
      return MA_PROBE_DEGRADED;
  }
}

int64_t gethrtime(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint32_t elapsed_ms_from_ns(int64_t ns) {
  double ms = static_cast<double>(ns) / 1000000.0;
  // Out-of-range conversions are undefined; a clock cannot run backwards, and 49 days
  // saturate rather than wrap.
  if (ms <= 0.0) return 0;
  if (ms >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(ms);
}

int ma_probe_loop(kcds_hdl_t handle, ma_extensions_t *ext) {
  if (nimbo_ma_get_extensions(handle, ext, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve extension properties.");
    return 1;
  }
  if (svc_validate(handle, ext, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to validate configuration.");
    return 1;
  }
  int interval = kcds_get_rs_thorough_probe_interval(handle);
  for (;;) {
    kcds_syslog_debug(9, "Probe is sleeping for %d seconds.", interval);
    kcds_fm_sleep(handle, interval);
    int timeout = kcds_get_ext_probe_timeout(handle);
    int64_t started = gethrtime();
    int result = svc_probe(handle, ext, timeout);
    int64_t ended = gethrtime();
    kcds_fm_action(handle, result, elapsed_ms_from_ns(ended - started));
  }
}
