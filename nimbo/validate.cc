// Validation of a NIMBO database resource and the mirror pair placement check.
#include "validate.h"

#include <errno.h>
#include <libgen.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>

#include "cluster_queries.h"
#include "discovery.h"
#include "ds_utils.h"
#include "frame.h"
#include "site_model.h"

// Marks a text that also goes to standard error, for the catalog template.
#define N_(text) text

namespace {

const char kServiceName[] = "Kavrel ONE NIMBO";

// One heap text of a property read, freed when the validation ends.
class property_text {
 public:
  property_text() = default;
  ~property_text() { free(text_); }
  // A copy would hold the same pointer, and the text would be freed twice.
  property_text(const property_text &) = delete;
  property_text &operator=(const property_text &) = delete;
  // Hands the reader the slot to store its text in. Use it once per object, since a second read
  // would overwrite the pointer to the first text.
  char **out() { return &text_; }
  const char *get() const { return text_; }
  // A property that was never filled in and one set to "" are treated alike, as not set.
  bool empty() const { return text_ == nullptr || text_[0] == '\0'; }

 private:
  char *text_ = nullptr;
};

// The system log line and, with the flag, its standard-error twin; the two formats differ
// only where the messages say so (the trailing newline, one extra blank).
__attribute__((format(printf, 2, 4))) __attribute__((format(printf, 3, 4))) void report(
    int print_errors_flag, const char *log_format, const char *stderr_format, ...) {
  va_list ap;
  va_start(ap, stderr_format);
  kcds_vsyslog(KCDS_LOG_ERR, log_format, ap);
  va_end(ap);
  if (print_errors_flag) {
    // The first pass has used up the argument list, so it has to be started again before the
    // second format can read it.
    va_start(ap, stderr_format);
    ds_vprint_error(stderr_format, ap);
    va_end(ap);
  }
}

bool absolute(const char *path) { return path != nullptr && path[0] == '/'; }

// Returns the failure result, so that a check can report and leave in one statement; not_absolute
// does the same.
int not_set(int flag, const char *name) {
  report(flag, "Property %s is not set.", N_("Property %s is not set.\n"), name);
  return 1;
}

int not_absolute(int flag, const char *name) {
  report(flag, "%s is not an absolute path.", N_("%s is not an absolute path.\n"), name);
  return 1;
}

// Accepts an even list of at least two nodes with both primaries settings equal to its length:
// four nodes need 4 and 4, while three are refused whatever the settings.
int check_nodelist(kcds_hdl_t handle, int flag) {
  kcha_str_array_t *nodelist = kcds_get_rg_nodelist(handle);
  if (nodelist == nullptr || nodelist->array_cnt == 0) return not_set(flag, "Nodelist");
  if (nodelist->array_cnt < 2) {
    report(flag, "Nodelist must contain two or more nodes.",
           N_("Nodelist must contain two or more nodes.\n"));
    return 1;
  }
  if (nodelist->array_cnt % 2 != 0) {
    report(flag, "Nodelist must contain an even number of nodes.",
           N_("Nodelist must contain an even number of nodes.\n"));
    return 1;
  }
  int desired = kcds_get_rg_desired_primaries(handle);
  if (desired != kcds_get_rg_maximum_primaries(handle)) {
    report(flag, "Desired_primaries must equal Maximum_primaries.",
           N_("Desired_primaries must equal Maximum_primaries.\n"));
    return 1;
  }
  // The sign is tested before the cast, as -1 would turn into 4294967295 when compared as
  // unsigned.
  if (desired < 0 || static_cast<uint32_t>(desired) != nodelist->array_cnt) {
    report(flag, "Desired_primaries must equal the number of nodes in Nodelist.",
           N_("Desired_primaries must equal the number of nodes in Nodelist.\n"));
    return 1;
  }
  return 0;
}

// The first and only Confdir_list value, or null after the report.
const char *check_confdir(kcds_hdl_t handle, int flag) {
  kcha_str_array_t *confdirs = kcds_get_ext_confdir_list(handle);
  if (confdirs == nullptr || confdirs->array_cnt == 0 || confdirs->array[0] == nullptr) {
    not_set(flag, "Confdir_list");
    return nullptr;
  }
  if (confdirs->array_cnt > 1) {
    report(flag, "%s data services must have exactly one value for extension property %s.",
           N_("%s data services must have exactly one value for extension property %s.\n"),
           kServiceName, "Confdir_list");
    return nullptr;
  }
  const char *confdir = confdirs->array[0];
  if (!absolute(confdir)) {
    not_absolute(flag, "Confdir_list");
    return nullptr;
  }
  if (ds_validate_file(flag, 0400, "%s/cfg", confdir) != 0) return nullptr;
  if (ds_validate_file(flag, 0400, "%s/def", confdir) != 0) return nullptr;
  // The text still belongs to the property list, so the caller must not free it.
  return confdir;
}

// A mismatch is worth telling the administrator but is no reason to refuse the resource.
int check_db_name_against_confdir(int flag, const char *db_name, const char *confdir) {
  // basename may change the text it is given and may return a pointer into it. It therefore works
  // on a copy, which is freed only after the last use of the result.
  char *copy = strdup(confdir);
  if (copy == nullptr) return 1;
  const char *last = basename(copy);
  // Case is ignored: a DB_name of "nimbodb" matches a path that ends in "/NimboDB".
  if (strcasecmp(db_name, last) != 0) {
    report(flag, "DB_name, %s, does not match last component of Confdir_list, %s.",
           N_("DB_name, %s, does not match last component of Confdir_list, %s.\n"), db_name,
           confdir);
  }
  free(copy);
  return 0;
}

int check_auto_recovery_command(kcds_hdl_t handle, int flag) {
  property_text command;
  if (get_string_ext_property(handle, "Auto_recovery_command", command.out()) != 0) return 1;
  if (command.empty()) return 0;
  return check_recovery_command_file(command.get(), flag);
}

int check_password_file(kcds_hdl_t handle, int flag) {
  property_text file;
  if (get_string_ext_property(handle, "DB_password_file", file.out()) != 0) return 1;
  // In contrast to the recovery command, an empty value is refused here, because this check runs
  // only when Auto_recovery is on.
  if (file.empty()) {
    kcds_syslog(KCDS_LOG_ERR, "DB_password_file must be set when Auto_recovery is set to true.");
    return 1;
  }
  if (!absolute(file.get())) return not_absolute(flag, "DB_password_file");
  if (ds_validate_file(flag, 0400, "%s", file.get()) != 0) return 1;
  struct stat st;
  if (stat(file.get(), &st) != 0) {
    const char *why = strerror(errno);
    report(flag, "Cannot access file: %s (%s)", N_("Cannot access file: %s (%s)\n"), file.get(),
           why);
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    report(flag, "DB_password_file should be a regular file: %s",
           N_("DB_password_file should be a regular file: %s\n"), file.get());
    return 1;
  }
  return 0;
}

// The checks run in order and the first failure ends the validation, so one run reports one
// blocking problem at most. A mismatch between the database name and the directory is the
// exception: it is reported and the checks go on.
int validate(kcds_hdl_t handle, int flag) {
  if (check_nodelist(handle, flag) != 0) return 1;
  const char *confdir = check_confdir(handle, flag);
  if (confdir == nullptr) return 1;

  property_text root;
  if (get_string_ext_property(handle, "NIMBO_ROOT", root.out()) != 0) return 1;
  if (root.empty()) return not_set(flag, "NIMBO_ROOT");
  if (!absolute(root.get())) return not_absolute(flag, "NIMBO_ROOT");
  if (ds_validate_file(flag, 0100, "%s/lib/server/dru_nsup_srv", root.get()) != 0) return 1;
  if (ds_validate_file(flag, 0100, "%s/bin/nimbom", root.get()) != 0) return 1;

  property_text db_name;
  if (get_string_ext_property(handle, "DB_Name", db_name.out()) != 0) return 1;
  if (db_name.empty()) return not_set(flag, "db_name");
  if (check_db_name_against_confdir(flag, db_name.get(), confdir) != 0) return 1;

  int auto_recovery = 0;
  if (get_boolean_ext_property(handle, "Auto_recovery", &auto_recovery) != 0) return 1;
  // With Auto_recovery off, neither of the two properties is read, so wrong values in them do not
  // stop the resource.
  if (auto_recovery) {
    if (check_auto_recovery_command(handle, flag) != 0) return 1;
    if (check_password_file(handle, flag) != 0) return 1;
  }

  // Without the flag the property checks alone decide. With it, the configuration must also be
  // retrievable, and any failure there becomes 1.
  if (!flag) return 0;
  return get_nimbo_config_info(handle, flag) == 0 ? 0 : 1;
}

}  // namespace

namespace {

// True when someone other than root and owner may change what path names: it belongs to
// another user, or its group or others may write it. A directory with the sticky bit is the
// exception for the write bits: there nobody but an entry's owner renames or removes it.
bool writable_by_others(const struct stat &st, uid_t owner) {
  if (st.st_uid != 0 && st.st_uid != owner) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0);
}

// The first of path and the directories above it (as written, symbolic links not followed)
// that writable_by_others; empty when none.
std::string first_open_component(const char *path, uid_t owner) {
  std::string p = path;
  for (;;) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || writable_by_others(st, owner)) return p;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || p == "/") return "";
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
}

}  // namespace

int check_recovery_command_file(const char *path, int flag) {
  if (!absolute(path)) return not_absolute(flag, "Auto_recovery_command");
  if (ds_validate_file(flag, 0100, "%s", path) != 0) return 1;
  struct stat st;
  if (stat(path, &st) != 0) {
    const char *why = strerror(errno);
    report(flag, "Cannot access file: %s (%s)", N_("Cannot access file: %s (%s) \n"), path, why);
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    report(flag, "Auto_recovery_command should be a regular file: %s",
           N_("Auto_recovery_command should be a regular file: %s\n"), path);
    return 1;
  }
  // The command runs as root: neither the file nor a directory on its way, as written or
  // after its symbolic links, may be open to anyone but root and the file's owner.
  char *real = realpath(path, nullptr);
  if (real == nullptr) {
    const char *why = strerror(errno);
    report(flag, "Cannot access file: %s (%s)", N_("Cannot access file: %s (%s) \n"), path, why);
    return 1;
  }
  std::string open_part = first_open_component(path, st.st_uid);
  if (open_part.empty()) open_part = first_open_component(real, st.st_uid);
  free(real);
  if (!open_part.empty()) {
    report(flag,
           "Auto_recovery_command %s is refused: %s may be changed by users other than root "
           "and the owner of the file.",
           N_("Auto_recovery_command %s is refused: %s may be changed by users other than root "
              "and the owner of the file.\n"),
           path, open_part.c_str());
    return 1;
  }
  return 0;
}

int svc_validate(kcds_hdl_t handle, int print_errors_flag) {
  set_print_errors(print_errors_flag);
  return validate(handle, print_errors_flag);
}

// Walks the filled site model and reports every misplaced mirror it meets instead of stopping at
// the first, so the log shows them all in one run.
int validate_nimbo_node_config(kcds_hdl_t) {
  const nimbo_node_index owners;
  int result = 0;
  for (int id = 1; id <= MAX_KC_NODES; id++) {
    const kc_node_t &node = kc_node[id];
    if (node.nodename == nullptr) continue;
    // Whether cluster node k bears this node's name, asked once per k: 0 unknown, 1, 2 no.
    unsigned char same_name[MAX_KC_NODES + 1] = {};
    for (const nimbo_node_t &n : node.nimbo_nodes) {
      if (n.nodeid < 0) break;
      if (n.mirror < 0) continue;
      int mirror_kc = owners.find(n.mirror);
      // An unknown owner is logged but leaves the result as it is: only a proven shared node makes
      // the check fail.
      if (mirror_kc < 0) {
        kcds_syslog(KCDS_LOG_ERR, "Unable to determine Kavrel Cluster node for NIMBO node %d.",
                    n.mirror);
        continue;
      }
      if (same_name[mirror_kc] == 0) {
        // Names are compared besides ids, so a cluster node entered under two ids, or with
        // different letter case, is still recognised as the same one.
        same_name[mirror_kc] =
            mirror_kc == id || strcasecmp(kc_node[mirror_kc].nodename, node.nodename) == 0 ? 1 : 2;
      }
      if (same_name[mirror_kc] == 1) {
        kcds_syslog(KCDS_LOG_ERR,
                    "NIMBO mirror nodes %d and %d are on the same Kavrel Cluster node: %s.",
                    n.nodeid, n.mirror, node.nodename);
        // Stays set for the rest of the walk. If database nodes 0 and 1 name each other as mirrors
        // on one cluster node, the pair is logged twice, once from each side.
        result = KC_ESTATE;
      }
    }
  }
  return result;
}
