// Validation of the management agent resource, port discovery and the process table scan.
#include "ma_validate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ds_utils.h"
#include "frame.h"
#include "ds_resource.h"
#include "proc_table.h"

namespace {

using ds::Dir;
using ds::Fd;
using ds::File;
using ds::HeapString;

class Regex {
 public:
  Regex() = default;
  ~Regex() {
    if (compiled_) regfree(&re_);
  }
  Regex(const Regex &) = delete;
  Regex &operator=(const Regex &) = delete;
  int compile(const char *pattern, int flags) {
    int rc = regcomp(&re_, pattern, flags);
    compiled_ = rc == 0;
    return rc;
  }
  bool matches(const char *text) const { return regexec(&re_, text, 0, nullptr, 0) == 0; }

 private:
  regex_t re_{};
  bool compiled_ = false;
};

// Checks one installed file in the permission class its owner puts it in: the agent user's
// own bits when the user owns it, the group bits when the agent's group does, else others.
// The ownership probes only pick the class; their complaints stay in the system log.
int check_installed_file(const ma_extensions_t *ext, int print_errors, unsigned int type_bits,
                         unsigned int owner_bits, const char *path_format, ...)
    __attribute__((format(printf, 5, 6)));

int check_installed_file(const ma_extensions_t *ext, int print_errors, unsigned int type_bits,
                         unsigned int owner_bits, const char *path_format, ...) {
  va_list ap;
  va_start(ap, path_format);
  HeapString path(ds_string_format_v(path_format, ap));
  va_end(ap);
  if (!path) {
    if (print_errors) ds_print_error_text("Out of memory.\n");
    return 1;
  }
  unsigned int bits;
  if (ds_validate_file_owner(0, static_cast<int>(ext->ma_uid), -1, "%s", path.get()) == 0) {
    bits = owner_bits;
  } else if (ds_validate_file_owner(0, -1, static_cast<int>(ext->ma_gid), "%s", path.get()) == 0) {
    bits = owner_bits >> 3;
  } else {
    bits = owner_bits >> 6;
  }
  return ds_validate_file(print_errors, type_bits | bits, "%s", path.get());
}

int validate_steps(kcds_hdl_t handle, ma_extensions_t *ext, int print_errors) {
  if (kcds_get_rg_desired_primaries(handle) != kcds_get_rg_maximum_primaries(handle)) {
    kcds_syslog(KCDS_LOG_ERR, "Desired_primaries must equal Maximum_primaries.");
    if (print_errors) ds_print_error_text("Desired_primaries must equal Maximum_primaries.\n");
    return 1;
  }
  if (validate_ma_user(ext, print_errors) != 0) return 1;

  const char *root = ma_text(ext->nimbo_root);
  if (root[0] == '\0') {
    kcds_syslog(KCDS_LOG_ERR, "Property %s is not set.", "NIMBO_ROOT");
    if (print_errors) ds_print_error("Property %s is not set.\n", "NIMBO_ROOT");
    return 1;
  }
  if (root[0] != '/') {
    kcds_syslog(KCDS_LOG_ERR, "%s is not an absolute path.", "NIMBO_ROOT");
    if (print_errors) ds_print_error("%s is not an absolute path.\n", "NIMBO_ROOT");
    return 1;
  }

  constexpr unsigned int kDirectory = 040000;
  constexpr unsigned int kRegular = 0100000;
  if (check_installed_file(ext, print_errors, kDirectory, 0500, "%s", root) != 0) return 1;
  if (check_installed_file(ext, print_errors, kRegular, 0100, "%s/bin/ma", root) != 0) return 1;
  if (check_installed_file(ext, print_errors, kRegular, 0100, "%s/bin/nimbom", root) != 0) {
    return 1;
  }
  if (check_installed_file(ext, print_errors, kRegular, 0100, "%s", ma_text(ext->ma_initd_start)) !=
      0) {
    return 1;
  }
  if (check_installed_file(ext, print_errors, kRegular, 0400, "%s", ma_text(ext->ma_cfg)) != 0) {
    return 1;
  }
  const char *password_file = ma_text(ext->nimbom_passwordfile);
  if (password_file[0] == '\0') {
    kcds_syslog(KCDS_LOG_NOTICE, "The %s extension property is not set.", "NIMBOM_PASSWORDFILE");
  } else if (check_installed_file(ext, print_errors, kRegular, 0400, "%s", password_file) != 0) {
    return 1;
  }

  // Discovery always speaks on standard error: a port that cannot be read is worth telling
  // whoever runs the method, even though the default keeps the resource usable.
  if (get_ma_server_port(ma_text(ext->ma_cfg), &ext->ma_port, 1) == 0) {
    kcds_syslog_debug(9, "Got Port no %d from %s", ext->ma_port, ma_text(ext->ma_cfg));
  } else {
    ext->ma_port = kMaDefaultPort;
    kcds_syslog(KCDS_LOG_ERR, "default port:<%d> will be used to probe ma", kMaDefaultPort);
  }
  return 0;
}

// The port is the decimal number that follows the key: the first digit after the text
// jmxmp.port, so that digits inside the key itself (ma2.jmxmp.port) are not taken for it.
// 0 with *port set; 1 when no digit follows or the number does not fit an int.
int port_from_line(const char *line, int *port) {
  const char *key = strstr(line, "jmxmp.port");
  if (key == nullptr) return 1;
  const char *p = key + strlen("jmxmp.port");
  while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
  if (*p == '\0') return 1;
  long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return 1;
  }
  *port = static_cast<int>(value);
  return 0;
}

}  // namespace

int svc_validate(kcds_hdl_t handle, ma_extensions_t *ext, int print_errors) {
  kcds_syslog_debug(9, "In svc_validate()....");
  int rc = validate_steps(handle, ext, print_errors);
  kcds_syslog_debug(9, "validation status is <%d>", rc);
  return rc;
}

int get_ma_server_port(const char *path, int *port, int print_errors) {
  kcds_syslog_debug(9, "in get_ma_server_port()...");
  Regex expression;
  if (expression.compile(MA_PORT_EXPRESSION, REG_EXTENDED | REG_NOSUB) != 0) {
    // Taken once: logging may itself change errno before the standard-error copy is written.
    int err = errno;
    kcds_syslog(KCDS_LOG_ERR, "Regular expression compile error %s: %s", MA_PORT_EXPRESSION,
                strerror(err));
    if (print_errors) {
      ds_print_error("Regular expression compile error %s: %s\n", MA_PORT_EXPRESSION,
                     strerror(err));
    }
    return 1;
  }
  const char *why = nullptr;
  File cfg(ds_open_regular_file(path, &why));
  if (cfg.get() == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Unable to open %s: %s.", path, why);
    if (print_errors) ds_print_error("Unable to open %s: %s.", path, why);
    return 1;
  }
  int rc = 1;
  char line[1024];
  // Every piece is examined, the last one too when the file does not end in a newline.
  while (fgets(line, sizeof line, cfg.get()) != nullptr) {
    if (!expression.matches(line)) continue;
    int found = 0;
    if (port_from_line(line, &found) == 0) {
      *port = found;
      kcds_syslog_debug(9, "port number from mgt.cfg is <%d>", found);
      rc = 0;
    }
    break;
  }
  kcds_syslog_debug(9, "Port retrival status <%d>", rc);
  return rc;
}

int is_process_running(const char *command_name, const char *arg_prefix, const char *second_prefix,
                       int print_errors) {
  return is_process_running_at("/proc", command_name, arg_prefix, second_prefix, print_errors);
}

int is_process_running_at(const char *proc_root, const char *command_name, const char *arg_prefix,
                          const char *second_prefix, int print_errors) {
  kcds_syslog_debug(9, "in is_process_running()...");
  Dir table(opendir(proc_root));
  if (table.get() == nullptr) {
    int err = errno;
    kcds_syslog(KCDS_LOG_ERR, "Unable to open %s: %s", proc_root, strerror(err));
    if (print_errors) ds_print_error("Unable to open %s: %s.\n", proc_root, strerror(err));
    return 6;
  }
  while (struct dirent *de = readdir(table.get())) {
    if (de->d_name[0] == '.') continue;
    Fd process(openat(dirfd(table.get()), de->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process.get() < 0) continue;
    proc_entry_t entry;
    if (!read_proc_entry(process.get(), &entry)) continue;
    if (entry.command_name != command_name) continue;
    const char *args = entry.argument_line.c_str();
    // A bound of -1 becomes the largest size: the whole texts are compared.
    if (strncmp(arg_prefix, args, static_cast<size_t>(strmin(arg_prefix, args))) != 0) continue;
    std::string words = entry.argument_line;
    char *save = nullptr;
    if (strtok_r(words.data(), " ", &save) == nullptr) continue;
    const char *second = strtok_r(nullptr, " ", &save);
    if (second == nullptr) continue;
    if (strncmp(second_prefix, second, static_cast<size_t>(strmin(second_prefix, second))) != 0) {
      continue;
    }
    kcds_syslog_debug(9, "<%s> is running pid = <%d> args = <%s> ", command_name,
                      static_cast<int>(entry.pid), second);
    if (print_errors) {
      ds_print_error("<%s> is running pid = <%d> args = <%s>.\n", command_name,
                     static_cast<int>(entry.pid), second);
    }
    return 1;
  }
  kcds_syslog_debug(9, "MA is not running ");
  return 0;
}
