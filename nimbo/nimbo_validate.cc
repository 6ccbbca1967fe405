// VALIDATE method of the NIMBO database resource type.
#include <libintl.h>

#include "agentkit.h"
#include "ds_config.h"
#include "frame.h"
#include "validate.h"

int main(int argc, char *argv[]) {
  ds_setup_message_catalog(NIMBO_LOCALE_DIR);
  kcds_hdl_t handle = nullptr;
  int rc = kcds_initialize(&handle, argc, argv);
  if (rc != 0) {
    // The log gets the framework's text as it stands, while the copy printed for the caller goes
    // through gettext. That is why the message catalog is set up before the first call that can
    // fail.
    const char *why = kcds_error_string(rc);
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve the resource handle: %s", why);
    ds_print_error("Failed to retrieve the resource handle: %s\n", gettext(why));
    return 1;
  }
  // Second argument 1, where MONITOR_CHECK passes 0 for its silent check.
  rc = svc_validate(handle, 1);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to validate configuration.");
    ds_print_error_text("Failed to validate configuration.\n");
  } else {
    kcds_syslog(KCDS_LOG_INFO, "Completed successfully.");
  }
  kcds_close(&handle);
  return rc;
}
