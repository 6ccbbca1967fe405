// The simulated system log: every kcds_syslog line is a row of the store's log table, read back
// by `kcsim log` in syslog form. A process whose context says so (the Pacemaker backend's, or one
// started with KC_SYSLOG=1) also sends every line it writes to syslog(3): facility daemon, the
// program's name as ident, the line's priority, and "[TYPE,GROUP,RESOURCE] LEVEL: MESSAGE".
//
// Line format (stable; tests and the README rely on it):
//   MON DD HH:MM:SS NODE PROGRAM[PID]: [TYPE,GROUP,RESOURCE] LEVEL: MESSAGE
// e.g. "Dec 22 05:01:02 node1 nimbo_probe[1234]: [KVRL.nimbo,nimbo-rg,nimbo-rs] NOTICE: started"
// with local time, "-" for a missing node, type, group or resource, LEVEL one of EMERG ALERT CRIT
// ERROR WARNING NOTICE INFO DEBUG, and "DEBUG(n)" for a debug line of level n.
#ifndef KC_PLATFORM_LOG_H
#define KC_PLATFORM_LOG_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kc {

class Store;

// Who is logging: set by kcds_initialize for the rest of the process.
struct LogContext {
  std::string program;
  std::string type;
  std::string group;
  std::string resource;
  int debug_level = 0;
  bool system_log = false;  // lines also go to syslog(3); initially KC_SYSLOG is "1"
};
void set_log_context(const LogContext &ctx);
LogContext log_context();
// Whether a debug line of this level is dropped, the context's Debug_level being below it. Asked
// without a lock or a store access: parsers log a debug line per input line.
bool log_drops_debug(int level);

// Appends one line from this process; debug_level 0 for a line with a priority, else the line's
// debug level (priority 7). Lines above the context's Debug_level are dropped. 0 or an error.
int log_write(int priority, int debug_level, const std::string &message);
// Appends one line of this process about what ctx and node name, inside a transaction the caller
// holds (the line is kept only with the change it reports). 0 or a store error.
// time_us is when the line was written (-1: now).
int log_insert(Store &s, const LogContext &ctx, const std::string &node, int priority,
               int debug_level, const std::string &message, int64_t time_us = -1);
// What the kcds_syslog family does: call is the operation's name for the fault seam; a debug line
// (is_debug) carries priority 7 and priority_or_level as its level. Errors are not reported.
// A store locked by another process holds the caller for at most kLogWaitMs: the line is then
// kept in this process, with its time, and written before the next line that gets through (at
// the latest when the process exits, waiting kLogExitWaitMs more; a process killed by a signal
// loses them). While lines are kept, a new line does not wait at all. At most kLogKeptLines are
// kept, and a line written afterwards says how many were lost.
void log_emit(const char *call, bool is_debug, int priority_or_level, const char *format,
              va_list ap) __attribute__((format(printf, 4, 0)));

inline constexpr int kLogWaitMs = 200;
inline constexpr int kLogExitWaitMs = 5000;
inline constexpr size_t kLogKeptLines = 10000;
// The lines log_emit keeps for a later write (tests and benchmarks look at it).
size_t log_kept_lines();

struct LogLine {
  int64_t id = 0;
  int64_t time_us = 0;
  std::string node;
  std::string program;
  int64_t pid = 0;
  std::string type;
  std::string group;
  std::string resource;
  int priority = 0;
  int debug_level = 0;
  std::string message;
};

struct LogFilter {
  std::string node;      // empty: any
  std::string resource;  // empty: any
  std::string program;   // empty: any
  int64_t after_id = 0;  // lines with a larger id only
  int64_t since_us = 0;  // lines written at this time or later only
  int max_priority = 7;  // lines of this priority or a more urgent one (smaller number) only
  int64_t last = -1;     // >= 0: only the last this many of the matching lines
};

// Lines matching the filter in the order they were written.
int log_read(Store &store, const LogFilter &filter, std::vector<LogLine> *out);
std::string format_log_line(const LogLine &line);
// Writes the lines, formatted or (raw) their messages alone, each ended by one newline.
void print_log_lines(FILE *out, const std::vector<LogLine> &lines, bool raw);
const char *priority_name(int priority);

}  // namespace kc

#endif  // KC_PLATFORM_LOG_H
