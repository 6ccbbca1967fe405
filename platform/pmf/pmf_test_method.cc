// Method program for the process monitor's scenario tests, run by `kcsim run` under the name of the
// link it is called through: pmf_start and pmf_stop manage the resource's service, pmf_monstart,
// pmf_monstop and pmf_update its fault monitor "probe". The service command comes from the
// extension property Command, its child monitor level from Level; with User set, pmf_start asks
// for the start with that user's effective ids, as a data service that runs its service as another
// user does.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agentkit.h"

namespace {

std::string ext_string(kcds_hdl_t h, const char *name) {
  kcds_property_value_t *v = nullptr;
  if (kcds_get_ext_property(h, name, KCDS_PROP_STRING, &v) != 0 || v == nullptr ||
      v->val.val_str == nullptr) {
    return "";
  }
  return v->val.val_str;
}

int ext_int(kcds_hdl_t h, const char *name, int fallback) {
  kcds_property_value_t *v = nullptr;
  if (kcds_get_ext_property(h, name, KCDS_PROP_INT, &v) != 0 || v == nullptr) return fallback;
  return v->val.val_int;
}

int start_service(kcds_hdl_t h) {
  const std::string command = ext_string(h, "Command");
  const int level = ext_int(h, "Level", -1);
  const std::string user = ext_string(h, "User");
  if (user.empty()) return kcds_pmf_start(h, KCDS_PMF_TYPE_SVC, 0, command.c_str(), level);
  struct passwd *pw = getpwnam(user.c_str());
  if (pw == nullptr) return 1;
  if (setegid(pw->pw_gid) != 0) return 1;
  if (seteuid(pw->pw_uid) != 0) return 1;
  int rc = kcds_pmf_start(h, KCDS_PMF_TYPE_SVC, 0, command.c_str(), level);
  if (seteuid(0) != 0 || setegid(0) != 0) return 1;
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  kcds_hdl_t h = nullptr;
  if (kcds_initialize(&h, argc, argv) != 0) return 1;
  const char *slash = strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  int rc = 1;
  if (name == "pmf_start") rc = start_service(h);
  if (name == "pmf_stop") rc = kcds_pmf_stop(h, KCDS_PMF_TYPE_SVC, 0, 9, -1);
  if (name == "pmf_monstart") rc = kcds_pmf_start(h, KCDS_PMF_TYPE_FM, 0, "probe", 0);
  if (name == "pmf_monstop") rc = kcds_pmf_stop(h, KCDS_PMF_TYPE_FM, 0, 9, 2147483647);
  if (name == "pmf_update") rc = kcds_pmf_restart_fm(h, 0) == 0 ? 0 : 1;
  kcds_close(&h);
  return rc;
}
