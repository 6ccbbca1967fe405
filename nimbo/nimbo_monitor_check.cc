// MONITOR_CHECK method of the NIMBO database resource type: a silent validation.
#include "agentkit.h"
#include "validate.h"

int main(int argc, char *argv[]) {
  kcds_hdl_t handle = nullptr;
  if (kcds_initialize(&handle, argc, argv) != 0) return 1;
  int rc = svc_validate(handle, 0);
  kcds_syslog_debug(9, "monitor_check method was called and returned <%d>.", rc);
  kcds_close(&handle);
  return rc;
}
