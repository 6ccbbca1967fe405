// Test program with the frame of the VALIDATE programs: catalog of the database data service,
// then the handle; proves that its standard-error text comes through the catalog.
#include <libintl.h>

#include "agentkit.h"
#include "ds_config.h"
#include "frame.h"

int main(int argc, char *argv[]) {
  ds_setup_message_catalog(NIMBO_LOCALE_DIR);
  kcds_hdl_t handle = nullptr;
  int rc = kcds_initialize(&handle, argc, argv);
  if (rc != KC_OK) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve the resource handle: %s", kcds_error_string(rc));
    ds_print_error("Failed to retrieve the resource handle: %s\n", gettext(kcds_error_string(rc)));
    return 1;
  }
  kcds_close(&handle);
  return 0;
}
