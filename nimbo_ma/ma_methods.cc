// The five method programs of the management agent resource type, as main sequences.
#include "ma_methods.h"

#include <libintl.h>

#include "agentkit.h"
#include "ds_config.h"
#include "frame.h"
#include "kcha.h"
#include "ma_extensions.h"
#include "ma_probe.h"
#include "ma_start_stop.h"
#include "ma_validate.h"

namespace {

// Runs the management agent's validate, monitor-check, start, stop and probe programs. Each main
// opens one framework handle through MethodHandle, which closes it on return, and works on the
// process-wide extensions record. That record must be read before svc_validate, which completes it
// with the user ids and the port that starting and probing need. Start and stop share prepare for
// these two steps and end by publishing a resource status that matches their exit code.
class MethodHandle {
 public:
  MethodHandle() = default;
  ~MethodHandle() {
    if (handle_ != nullptr) kcds_close(&handle_);
  }
  MethodHandle(const MethodHandle &) = delete;
  MethodHandle &operator=(const MethodHandle &) = delete;
  int initialize(int argc, char *argv[]) { return kcds_initialize(&handle_, argc, argv); }
  kcds_hdl_t get() const { return handle_; }

 private:
  kcds_hdl_t handle_ = nullptr;
};

// The record lives as long as the process; being static keeps its copies reachable.
ma_extensions_t extensions;

// Steps shared by START and STOP before they act: the record, then a silent validation.
int prepare(kcds_hdl_t handle) {
  if (nimbo_ma_get_extensions(handle, &extensions, 1) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve extension properties.");
    return 1;
  }
  // The 0 keeps validation errors off standard error, while the property read above passes 1, so a
  // property that cannot be read is still reported there.
  int rc = svc_validate(handle, &extensions, 0);
  if (rc != 0) kcds_syslog(KCDS_LOG_ERR, "Failed to validate configuration.");
  return rc;
}

}  // namespace

int ma_validate_main(int argc, char *argv[]) {
  ds_setup_message_catalog(NIMBO_MA_LOCALE_DIR);
  MethodHandle handle;
  int rc = handle.initialize(argc, argv);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve the resource handle: %s", kcds_error_string(rc));
    ds_print_error("Failed to retrieve the resource handle: %s\n", gettext(kcds_error_string(rc)));
    return 1;
  }
  if (nimbo_ma_get_extensions(handle.get(), &extensions, 1) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve extension properties.");
    ds_print_error_text("Failed to retrieve extension properties.\n");
    return 1;
  }
  rc = svc_validate(handle.get(), &extensions, 1);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to validate configuration.");
    ds_print_error_text("Failed to validate configuration.\n");
  } else {
    kcds_syslog(KCDS_LOG_INFO, "Completed successfully.");
  }
  return rc;
}

int ma_monitor_check_main(int argc, char *argv[]) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != 0) return 1;
  if (nimbo_ma_get_extensions(handle.get(), &extensions, 1) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve extension properties.");
    return 1;
  }
  int rc = svc_validate(handle.get(), &extensions, 0);
  kcds_syslog_debug(9, "monitor_check method was called and returned <%d>.", rc);
  return rc;
}

int ma_svc_start_main(int argc, char *argv[]) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != 0) return 1;
  ma_note_method_start();
  const char *resource = kcds_get_resource_name(handle.get());
  const char *group = kcds_get_resource_group_name(handle.get());
  int rc = prepare(handle.get());
  // Each step runs only while rc is 0, so the first failure decides the exit code. If svc_start
  // gives 3, svc_wait is skipped and the program exits with 3.
  if (rc == 0) rc = svc_start(handle.get(), &extensions);
  if (rc == 0) {
    kcds_syslog_debug(9, "Done with svc_start, calling svc_wait.");
    rc = svc_wait(handle.get(), &extensions);
    kcds_syslog_debug(9, "Done with svc_wait which returned <%d>.", rc);
  }
  // A failed start does not leave behind the agent it started under the framework's tag.
  if (rc != 0) ma_undo_failed_start(handle.get());
  // The undo above leaves rc alone: a start that failed is reported as faulted even when its agent
  // was cleaned up.
  if (rc == 0) {
    kcha_resource_setstatus(resource, group, KCHA_RSSTATUS_ONLINE, "Successfully started nimbo ma");
  } else {
    kcha_resource_setstatus(resource, group, KCHA_RSSTATUS_FAULTED, "Failed to start nimbo ma");
  }
  return rc;
}

int ma_svc_stop_main(int argc, char *argv[]) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != 0) return 1;
  const char *resource = kcds_get_resource_name(handle.get());
  const char *group = kcds_get_resource_group_name(handle.get());
  // Without a valid configuration the agent is still ended: the process monitor's kill needs
  // none of it.
  int rc = prepare(handle.get());
  // This replaces the result of prepare, so a configuration that fails validation does not by
  // itself fail the stop. If the unvalidated stop gives 0, the resource goes offline and the exit
  // code is 0.
  rc = rc == 0 ? svc_stop(handle.get(), &extensions) : svc_stop_unvalidated(handle.get());
  if (rc == 0) {
    kcha_resource_setstatus(resource, group, KCHA_RSSTATUS_OFFLINE,
                            "Successfully stopped the nimbo ma.");
  } else {
    kcha_resource_setstatus(resource, group, KCHA_RSSTATUS_FAULTED, "Failed to stop the nimbo ma.");
  }
  return rc;
}

int ma_probe_main(int argc, char *argv[]) {
  MethodHandle handle;
  if (handle.initialize(argc, argv) != 0) return 1;
  // The loop reads and validates the record itself, both without printing, so prepare is not
  // called first.
  return ma_probe_loop(handle.get(), &extensions);
}
