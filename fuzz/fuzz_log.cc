// Stand-ins for the framework's log calls in the fuzz targets: each message is formatted in full
// (so a bad format or argument still shows under the sanitizers) and then dropped.
#include <stdarg.h>
#include <stdio.h>

extern "C" {

void __wrap_kcds_vsyslog(int priority, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void __wrap_kcds_syslog(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void __wrap_kcds_vsyslog_debug(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void __wrap_kcds_syslog_debug(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void __wrap_kcds_vsyslog(int, const char *format, va_list ap) {
  char buf[8192];
  vsnprintf(buf, sizeof buf, format, ap);
}

void __wrap_kcds_syslog(int priority, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  __wrap_kcds_vsyslog(priority, format, ap);
  va_end(ap);
}

void __wrap_kcds_vsyslog_debug(int level, const char *format, va_list ap) {
  __wrap_kcds_vsyslog(level, format, ap);
}

void __wrap_kcds_syslog_debug(int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  __wrap_kcds_vsyslog(level, format, ap);
  va_end(ap);
}

}  // extern "C"
