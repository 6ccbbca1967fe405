/* Utilities every method program of both data services is built from: file and owner
 * checks with their messages, heap-formatted strings, internal-error reporting, the key
 * lookup in key/value configuration files and three fixed-result switches.
 * Each routine logs its own failures; with a true print-errors flag they also go to
 * standard error through the message catalog. */
#ifndef COMMON_DS_UTILS_H
#define COMMON_DS_UTILS_H

#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DS_CORVO_NAME_LEN 1024  /* name buffer of split_corvo_line */
#define DS_CORVO_VALUE_LEN 1025 /* value buffer of split_corvo_line and ds_get_corvo_value */

/* 0 ok, 1 the path could not be formatted, 6 unreachable or failing the mode check. */
int ds_validate_file(int print_errors, unsigned int required_mode, const char *path_format, ...)
    __attribute__((format(printf, 3, 4)));
/* uid/gid -1 mean any. 0, 1 or 6. */
int ds_validate_file_owner(int print_errors, int uid, int gid, const char *path_format, ...)
    __attribute__((format(printf, 4, 5)));
void ds_report_mode_mismatch(int print_errors, const char *path, unsigned int file_mode,
                             unsigned int required_mode);

/* Logs "INTERNAL ERROR: %s." with the formatted message. */
void ds_internal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Newly allocated string (free() it), or null after logging why. */
char *ds_string_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *ds_string_format_v(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

/* 0, or 1 when the name or the value was cut. The line is modified in place. */
int split_corvo_line(char *line, char name[DS_CORVO_NAME_LEN], char value[DS_CORVO_VALUE_LEN]);
/* 0 found, 1 read error, 3 no such key, 6 unreadable file, 18 value too long. */
int ds_get_corvo_value(const char *path, const char *key, char value[DS_CORVO_VALUE_LEN]);

/* Opens a file of the managed software for reading without waiting on it, and only when it is
 * a regular file: a FIFO, a device or a directory in its place is refused at once. The stream,
 * or null with *why set to the text for the log (the system error text, or "not a regular
 * file"). Writes no message of its own. */
FILE *ds_open_regular_file(const char *path, const char **why);

int os_newer_than_rel10(void);
int disable_pctl_services(void);
int check_disabled_pctl_services(void);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_DS_UTILS_H */
