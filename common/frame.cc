// Message catalog set-up, catalog-translated standard-error output and the fault-monitor
// control operations with the main sequences of the three control programs.
#include "frame.h"

#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>

namespace {

// The fault monitor is killed outright: it keeps no state that would need a clean exit.
constexpr int kFaultMonitorStopSignal = 9;
// Waits for the fault monitor to be gone for as long as that takes.
constexpr int kFaultMonitorStopTimeout = INT_MAX;

// Owns the method handle so that every way out of a main sequence closes it.
class MethodHandle {
 public:
  MethodHandle() = default;
  MethodHandle(const MethodHandle &) = delete;
  MethodHandle &operator=(const MethodHandle &) = delete;
  ~MethodHandle() {
    if (handle_) kcds_close(&handle_);
  }

  int initialize(int argc, char *argv[]) {
    kcds_hdl_t opened = nullptr;
    int rc = kcds_initialize(&opened, argc, argv);
    if (rc == KC_OK) handle_ = opened;
    return rc;
  }
  kcds_hdl_t get() const { return handle_; }

 private:
  kcds_hdl_t handle_ = nullptr;
};

}  // namespace

extern "C" {

void ds_setup_message_catalog(const char *locale_dir) {
  setlocale(LC_ALL, "");
  textdomain(DS_TEXT_DOMAIN);
  bindtextdomain(DS_TEXT_DOMAIN, locale_dir);
}

void ds_print_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  ds_vprint_error(format, ap);
  va_end(ap);
}

void ds_vprint_error(const char *format, va_list ap) {
  vfprintf(stderr, gettext(format), ap);
}

void ds_print_error_text(const char *text) { fputs(gettext(text), stderr); }

int mon_start(kcds_hdl_t handle, const char *probe_name) {
  kcds_syslog_debug(9, "Calling MONITOR_START method for resource <%s>.",
                    kcds_get_resource_name(handle));
  int rc = kcds_pmf_start(handle, KCDS_PMF_TYPE_FM, 0, probe_name, 0);
  if (rc != KC_OK) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to start fault monitor.");
    return rc;
  }
  kcds_syslog(KCDS_LOG_INFO, "Started the fault monitor.");
  return KC_OK;
}

int mon_stop(kcds_hdl_t handle) {
  kcds_syslog_debug(9, "Calling kcds_pmf_stop method");
  int rc = kcds_pmf_stop(handle, KCDS_PMF_TYPE_FM, 0, kFaultMonitorStopSignal,
                         kFaultMonitorStopTimeout);
  if (rc != KC_OK) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to stop fault monitor.");
    return rc;
  }
  kcds_syslog(KCDS_LOG_INFO, "Stopped the fault monitor.");
  return KC_OK;
}

int ds_monitor_start_main(int argc, char *argv[], const char *probe_name) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != KC_OK) return 1;
  return mon_start(handle.get(), probe_name);
}

int ds_monitor_stop_main(int argc, char *argv[]) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != KC_OK) return 1;
  return mon_stop(handle.get());
}

int ds_update_main(int argc, char *argv[]) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != KC_OK) return 1;
  if (kcds_pmf_restart_fm(handle.get(), 0) != KC_OK) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to restart fault monitor.");
    return 1;
  }
  kcds_syslog(KCDS_LOG_INFO, "Completed successfully.");
  return 0;
}

}  // extern "C"
