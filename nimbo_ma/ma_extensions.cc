// Extension record of the management agent resource: property reads and the run-as user.
#include "ma_extensions.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include "ds_utils.h"
#include "frame.h"

namespace {

// getpwnam_r is given exactly this much room; an entry that needs more is reported, not
// retried with a larger buffer.
constexpr size_t kUserDataBufferSize = 1024;

}  // namespace

// Fills the extension record from the resource's properties and resolves the run-as user to
// numeric ids. nimbo_ma_get_extensions calls get_string_ext_property for each field, and
// validate_ma_user then works from the stored ma_user, so the record has to be read first.
// print_errors only adds text on standard error and does not change a result. Null string fields
// are legal, so they pass through ma_text before they are formatted or looked up.
const char *ma_text(const char *field) { return field != nullptr ? field : ""; }

int get_string_ext_property(kcds_hdl_t handle, const char *name, char **out, int print_errors) {
  kcds_property_value_t *value = nullptr;
  int rc = kcds_get_ext_property(handle, name, KCDS_PROP_STRING, &value);
  // An answer of 0 without a value counts as a failure too and is returned as KC_EINVAL, so a
  // caller that tests only for nonzero does not miss it.
  if (rc != 0 || value == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve the property %s: %s.", name,
                kcds_error_string(rc));
    if (print_errors) {
      ds_print_error("Failed to retrieve the property %s: %s.", name, kcds_error_string(rc));
    }
    *out = nullptr;
    return rc != 0 ? rc : KC_EINVAL;
  }
  // A property without a string is a success with a null field, not an error.
  if (value->val.val_str == nullptr) {
    kcds_syslog(KCDS_LOG_INFO, "Extension property <%s> has a value of <%s>", name, "NULL");
    *out = nullptr;
    return 0;
  }
  *out = strdup(value->val.val_str);
  if (*out == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Out of memory.");
    if (print_errors) ds_print_error_text("Out of memory.");
    return KC_ENOMEM;
  }
  kcds_syslog(KCDS_LOG_INFO, "Extension property <%s> has a value of <%s>", name, *out);
  return 0;
}

int nimbo_ma_get_extensions(kcds_hdl_t handle, ma_extensions_t *ext, int print_errors) {
  const struct {
    const char *name;
    char **field;
  } reads[] = {
      {"NIMBO_ROOT", &ext->nimbo_root},        {"NIMBO_MA_START", &ext->ma_initd_start},
      {"NIMBO_MA_START", &ext->ma_initd_stop}, {"NIMBO_MA_USER", &ext->ma_user},
      {"NIMBO_MA_CFG", &ext->ma_cfg},          {"NIMBOM_PASSWORDFILE", &ext->nimbom_passwordfile},
  };
  // The first failure stops the loop: earlier fields keep their copies and later ones are not
  // touched.
  for (const auto &r : reads) {
    if (get_string_ext_property(handle, r.name, r.field, print_errors) != 0) return 1;
  }
  kcds_syslog_debug(9,
                    "nimbo root <%s> ma initd <%s> ma uid <%s> ma cfg <%s> nimbom admin "
                    "password file <%s>",
                    ma_text(ext->nimbo_root), ma_text(ext->ma_initd_start), ma_text(ext->ma_user),
                    ma_text(ext->ma_cfg), ma_text(ext->nimbom_passwordfile));
  return 0;
}

int validate_ma_user(ma_extensions_t *ext, int print_errors) {
  const char *user = ma_text(ext->ma_user);
  struct passwd entry;
  struct passwd *found = nullptr;
  char buffer[kUserDataBufferSize];
  int rc = getpwnam_r(user, &entry, buffer, sizeof buffer, &found);
  // The pointer decides, not rc, because getpwnam_r can return 0 for a user that does not exist.
  if (found != nullptr) {
    ext->ma_uid = found->pw_uid;
    ext->ma_gid = found->pw_gid;
    return 0;
  }
  // ERANGE means that the entry did not fit the buffer, so the user may well exist and gets a
  // different message from an unknown one.
  if (rc == ERANGE) {
    ds_internal_error("Data buffer for user %s is not big enough", user);
    if (print_errors) ds_print_error("Data buffer for user %s is not big enough.\n", user);
    return 1;
  }
  kcds_syslog(KCDS_LOG_ERR, "Failed to retrieve information for user %s.", user);
  if (print_errors) ds_print_error("Failed to retrieve user information for <%s>.\n", user);
  return 1;
}

int strmin(const char *a, const char *b) {
  size_t la = strlen(a);
  size_t lb = strlen(b);
  // The cast comes before the subtraction, so a length of 0 gives -1 instead of wrapping round as
  // size_t. "abc" and "abd" give 3 - 1 = 2.
  return static_cast<int>(la < lb ? la : lb) - 1;
}
