// Method program of the kill -9 storm: logs "round N" and sets the resource's status message to
// "round N" on its node (N from STORM_ROUND), as every method program writes to the store. Exit 0
// only once the status is stored: that is the change the storm counts as acknowledged.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agentkit.h"
#include "kcha.h"

int main(int argc, char **argv) {
  const char *round = getenv("STORM_ROUND");
  if (round == nullptr) return 2;
  kcds_hdl_t h = nullptr;
  if (kcds_initialize(&h, argc, argv) != 0) return 1;
  const std::string message = std::string("round ") + round;
  kcds_syslog(KCDS_LOG_NOTICE, "%s", message.c_str());
  int rc = kcha_resource_setstatus(kcds_get_resource_name(h), kcds_get_resource_group_name(h),
                                   KCHA_RSSTATUS_ONLINE, message.c_str());
  kcds_close(&h);
  return rc == 0 ? 0 : 1;
}
