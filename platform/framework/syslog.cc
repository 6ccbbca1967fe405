// The kcds_syslog family of libagentkit: every line goes through the store's log.
#include <cstdarg>

#include "agentkit.h"
#include "store/store.h"

extern "C" {

void kcds_vsyslog(int priority, const char *format, va_list ap) {
  try {
    kc::log_emit("kcds_vsyslog", false, priority, format, ap);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return;
  }
}

void kcds_syslog(int priority, const char *format, ...) {
  try {
    va_list ap;
    va_start(ap, format);
    kc::log_emit("kcds_syslog", false, priority, format, ap);
    va_end(ap);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return;
  }
}

void kcds_vsyslog_debug(int level, const char *format, va_list ap) {
  if (kc::log_drops_debug(level > 0 ? level : 0)) return;
  try {
    kc::log_emit("kcds_vsyslog_debug", true, level, format, ap);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return;
  }
}

void kcds_syslog_debug(int level, const char *format, ...) {
  // Most debug lines are dropped: that costs one comparison.
  if (kc::log_drops_debug(level > 0 ? level : 0)) return;
  try {
    va_list ap;
    va_start(ap, format);
    kc::log_emit("kcds_syslog_debug", true, level, format, ap);
    va_end(ap);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return;
  }
}

}  // extern "C"
