// File and owner checks, heap-formatted strings, internal errors and the key lookup.
#include "ds_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <memory>
#include <string>

#include "agentkit.h"
#include "ds_resource.h"
#include "frame.h"

// Marks a standard-error text for the catalog template where it sits in a table; the
// lookup itself happens in ds_print_error.
#define N_(text) text

namespace {

// Includes the terminating NUL, so results of up to 127 characters stay in the first allocation of
// ds_string_format_v.
constexpr size_t kFormatBufferSize = 128;
// fgets stores at most 2050 characters in a buffer of this size. The longest line that splits
// without a cut needs 1023 for the name, 1 separator, 1024 for the value and 1 newline, 2049 in
// all.
constexpr int kCorvoLineSize = 2051;

using ds::File;
using ds::HeapString;

// Checked in this order so that an administrator sees the permission problems before the
// type problems, each one on its own line.
const struct {
  // One permission or file-type bit per entry, in the encoding of st_mode, so the same mask tests
  // the demanded mode and the actual one. The log text has no newline; the error text carries one
  // and is also the key of the catalog lookup.
  unsigned int bit;
  const char *log_text;
  const char *error_text;
} kModeChecks[] = {
    {0400, "No permission for owner to read %s.", N_("No permission for owner to read %s.\n")},
    {0200, "No permission for owner to write %s.", N_("No permission for owner to write %s.\n")},
    {0100, "No permission for owner to execute %s.",
     N_("No permission for owner to execute %s.\n")},
    {040, "No permission for group to read %s.", N_("No permission for group to read %s.\n")},
    {020, "No permission for group to write %s.", N_("No permission for group to write %s.\n")},
    {010, "No permission for group to execute %s.",
     N_("No permission for group to execute %s.\n")},
    {040000, "%s is not a directory.", N_("%s is not a directory.\n")},
    {0100000, "%s is not an ordinary file.", N_("%s is not an ordinary file.\n")},
};

// The error number is passed by value, so the errno of the failed call is captured before logging
// or printing can change it.
void report_access_failure(int print_errors, const char *path, int error) {
  // Copied: logging may itself ask for error texts before the second message is written.
  const std::string reason = strerror(error);
  kcds_syslog(KCDS_LOG_ERR, "Cannot access file: %s (%s)", path, reason.c_str());
  if (print_errors) ds_print_error("Cannot access file: %s (%s)\n", path, reason.c_str());
}

// Formats the path of a file check; null after reporting that it could not be done.
HeapString format_checked_path(int print_errors, const char *path_format, va_list ap)
    __attribute__((format(printf, 2, 0)));
// The caller starts and ends the argument list. Why the formatting failed is already in the log by
// then, so only standard error is served here.
HeapString format_checked_path(int print_errors, const char *path_format, va_list ap) {
  HeapString path(ds_string_format_v(path_format, ap));
  if (!path && print_errors) ds_print_error_text("Out of memory.\n");
  return path;
}

// statvfs comes first so that an unmounted or unreachable file system is reported as such
// even when nothing about the file itself is demanded.
int stat_checked_path(int print_errors, const char *path, bool want_file, struct stat *st) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) {
    report_access_failure(print_errors, path, errno);
    return KC_EACCESS;
  }
  // The structure behind st is left untouched on this path; callers may read it only if they asked
  // for the file and got KC_OK.
  if (!want_file) return KC_OK;
  if (stat(path, st) != 0) {
    report_access_failure(print_errors, path, errno);
    return KC_EACCESS;
  }
  return KC_OK;
}

}  // namespace

extern "C" {

int ds_validate_file(int print_errors, unsigned int required_mode, const char *path_format,
                     ...) {
  va_list ap;
  va_start(ap, path_format);
  HeapString path = format_checked_path(print_errors, path_format, ap);
  va_end(ap);
  if (!path) return KC_ENOMEM;

  kcds_syslog_debug(9, "Validating file %s with mode %03o", path.get(), required_mode);
  struct stat st;
  int rc = stat_checked_path(print_errors, path.get(), required_mode != 0, &st);
  // A demanded mode of 0 has to leave here, because st was never filled for it.
  if (rc != KC_OK || required_mode == 0) return rc;
  // Every demanded bit must be present, and extra bits do no harm: a directory of mode 0700 has
  // st_mode 040700, which satisfies 040500.
  if ((st.st_mode & required_mode) == required_mode) return KC_OK;
  ds_report_mode_mismatch(print_errors, path.get(), st.st_mode, required_mode);
  return KC_EACCESS;
}

int ds_validate_file_owner(int print_errors, int uid, int gid, const char *path_format, ...) {
  va_list ap;
  va_start(ap, path_format);
  HeapString path = format_checked_path(print_errors, path_format, ap);
  va_end(ap);
  if (!path) return KC_ENOMEM;

  kcds_syslog_debug(9, "Validating file %s", path.get());
  struct stat st;
  int rc = stat_checked_path(print_errors, path.get(), true, &st);
  if (rc != KC_OK) return rc;
  // The user is compared before the group and a mismatch returns at once, so a file with both
  // wrong is reported for its user alone.
  if (uid != -1 && static_cast<uid_t>(uid) != st.st_uid) {
    kcds_syslog(KCDS_LOG_ERR, "File %s is not owned by user (UID) %d", path.get(), uid);
    if (print_errors) ds_print_error("File %s is not owned by user (UID) %d\n", path.get(), uid);
    return KC_EACCESS;
  }
  if (gid != -1 && static_cast<gid_t>(gid) != st.st_gid) {
    kcds_syslog(KCDS_LOG_ERR, "File %s is not owned by group (GID) %d", path.get(), gid);
    if (print_errors) ds_print_error("File %s is not owned by group (GID) %d\n", path.get(), gid);
    return KC_EACCESS;
  }
  return KC_OK;
}

void ds_report_mode_mismatch(int print_errors, const char *path, unsigned int file_mode,
                             unsigned int required_mode) {
  int reported = 0;
  for (const auto &check : kModeChecks) {
    // Only bits that are demanded and absent are reported. With 040100 demanded of a regular file
    // of mode 0644, that leaves the owner-execute and the directory entry.
    if ((required_mode & check.bit) == 0 || (file_mode & check.bit) != 0) continue;
    kcds_syslog(KCDS_LOG_ERR, check.log_text, path);
    if (print_errors) ds_print_error(check.error_text, path);
    ++reported;
  }
  // The table has no entries for other users or for set-ID bits. If only such bits are missing, as
  // with 0604 demanded and 0600 present, this general line names the whole demanded mode.
  if (reported == 0) {
    kcds_syslog(KCDS_LOG_ERR, "Mode for file %s needs to be %03o", path, required_mode);
    if (print_errors) ds_print_error("Mode for file %s needs to be %03o\n", path, required_mode);
  }
}

void ds_internal_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  HeapString message(ds_string_format_v(format, ap));
  va_end(ap);
  // ds_string_format_v keeps errno intact across its own logging, so strerror can still name the
  // cause here. The log then holds two lines, one from each function.
  if (!message) {
    // A stack buffer, since the heap may be what has just failed.
    char fallback[kFormatBufferSize];
    snprintf(fallback, sizeof fallback, "ds_internal_error (%s)", strerror(errno));
    kcds_syslog(KCDS_LOG_ERR, "INTERNAL ERROR: %s.", fallback);
    return;
  }
  kcds_syslog(KCDS_LOG_ERR, "INTERNAL ERROR: %s.", message.get());
}

char *ds_string_format(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *s = ds_string_format_v(format, ap);
  va_end(ap);
  return s;
}

// Formats into a small buffer first and repeats the work once at the exact size if the result did
// not fit. On success the caller owns the string; on failure errno still holds the cause after the
// logging.
char *ds_string_format_v(const char *format, va_list ap) {
  HeapString buffer(static_cast<char *>(malloc(kFormatBufferSize)));
  if (!buffer) {
    int saved = errno;
    kcds_syslog(KCDS_LOG_ERR, "Out of memory.");
    errno = saved;
    return nullptr;
  }

  // vsnprintf uses up the list it is given. Working on a copy leaves ap unread for the second
  // pass.
  va_list pass;
  va_copy(pass, ap);
  int length = vsnprintf(buffer.get(), kFormatBufferSize, format, pass);
  va_end(pass);

  // The returned length excludes the NUL: 127 fits, while 128 needs a buffer of 129. The constant
  // is cast to int so that a negative error result compares as small and falls through to the
  // check below.
  if (length >= static_cast<int>(kFormatBufferSize)) {
    kcds_syslog_debug(9, "ds_string_format_v(): growing string");
    size_t size = static_cast<size_t>(length) + 1;
    char *grown = static_cast<char *>(realloc(buffer.get(), size));
    if (!grown) {
      int saved = errno;
      kcds_syslog(KCDS_LOG_ERR, "Out of memory.");
      errno = saved;
      return nullptr;  // buffer still owns the first allocation and frees it
    }
    (void)buffer.release();
    // realloc has already disposed of the old block, so the old pointer was released rather than
    // freed before the new one is taken over.
    buffer.reset(grown);
    va_copy(pass, ap);
    length = vsnprintf(buffer.get(), size, format, pass);
    va_end(pass);
  }

  // Covers a failure of either pass. The buffer holds at least kFormatBufferSize bytes in both
  // cases and is reused for the log text.
  if (length < 0) {
    int saved = errno;
    snprintf(buffer.get(), kFormatBufferSize, "ds_string_format_v (%s)", strerror(saved));
    kcds_syslog(KCDS_LOG_ERR, "INTERNAL ERROR: %s.", buffer.get());
    errno = saved;
    return nullptr;
  }
  return buffer.release();
}

// The name ends at the first blank, tab or newline, and exactly one separator is dropped after it.
// Further blanks belong to the value: "port  1186" gives "port" and " 1186".
int split_corvo_line(char *line, char name[DS_CORVO_NAME_LEN], char value[DS_CORVO_VALUE_LEN]) {
  name[0] = '\0';
  value[0] = '\0';

  char *p = line;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  const char *name_start = p;
  while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;

  // Stays null when the line ends right after the name; the value is then the empty string set
  // above.
  const char *value_start = nullptr;
  if (*p != '\0') {
    *p++ = '\0';
    while (*p == '\n') ++p;
    value_start = p;
    while (*p != '\0' && *p != '\n') ++p;
    *p = '\0';
  }

  // snprintf returns the length it would have needed, so a result equal to the buffer size already
  // means a lost character: a name of 1023 fits, one of 1024 is cut.
  bool cut = snprintf(name, DS_CORVO_NAME_LEN, "%s", name_start) >= DS_CORVO_NAME_LEN;
  if (value_start &&
      snprintf(value, DS_CORVO_VALUE_LEN, "%s", value_start) >= DS_CORVO_VALUE_LEN) {
    cut = true;
  }
  return cut ? 1 : 0;
}

FILE *ds_open_regular_file(const char *path, const char **why) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  ds::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  // fstat runs only if open succeeded, so errno belongs to whichever call failed.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *why = strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    // fstat succeeded, so errno says nothing about this refusal and is set explicitly.
    errno = EINVAL;
    return nullptr;
  }
  // The flag was needed only for the open itself; it is cleared so that reads through the stream
  // are ordinary blocking ones.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = strerror(errno);
    return nullptr;
  }
  FILE *stream = fdopen(fd.get(), "r");
  if (stream == nullptr) {
    *why = strerror(errno);
    return nullptr;
  }
  // The stream owns the descriptor from here on and fclose will close it, so the guard has to let
  // go.
  fd.release();
  return stream;
}

int ds_get_corvo_value(const char *path, const char *key, char value[DS_CORVO_VALUE_LEN]) {
  const char *why = nullptr;
  File file(ds_open_regular_file(path, &why));
  if (!file) {
    kcds_syslog(KCDS_LOG_ERR, "File %s is not readable: %s.", path, why);
    return KC_EACCESS;
  }

  char line[kCorvoLineSize];
  char name[DS_CORVO_NAME_LEN];
  for (;;) {
    if (!fgets(line, sizeof line, file.get())) {
      // fgets returns null both at the end of the file and on a read error; ferror tells them
      // apart.
      if (ferror(file.get())) return KC_ENOMEM;
      kcds_syslog(KCDS_LOG_ERR, "Configuration file <%s> does not configure %s.", path, key);
      return KC_EINVAL;
    }
    int cut = split_corvo_line(line, name, value);
    // Names compare without regard to case and the first match ends the search. This comes before
    // the cut check, so an overlong line of another key is passed over.
    if (strcasecmp(name, key) != 0) continue;
    if (cut) {
      ds_internal_error(
          "String handling error getting value of %s from %s. The value may be too long.", key,
          path);
      return KC_EINTERNAL;
    }
    kcds_syslog_debug(9, "Configuration file <%s> has %s set as %s", path, key, value);
    return KC_OK;
  }
}

int os_newer_than_rel10(void) { return 0; }

int disable_pctl_services(void) { return 0; }

int check_disabled_pctl_services(void) { return 0; }

}  // extern "C"
