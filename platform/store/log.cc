// The simulated system log: lines into the store and back out in syslog form.
#include "log.h"

#include <errno.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "agentkit.h"
#include "db.h"
#include "fault.h"

namespace kc {

namespace {

std::mutex g_ctx_mu;
LogContext *g_ctx = nullptr;  // never freed: logging may run during static destruction
// The context's Debug_level, readable without the lock: every dropped debug line asks it.
std::atomic<int> g_debug_level{0};

LogContext &ctx_locked() {
  if (g_ctx == nullptr) {
    g_ctx = new LogContext;
    g_ctx->program = program_invocation_short_name;
    const char *sys = getenv("KC_SYSLOG");
    g_ctx->system_log = sys != nullptr && strcmp(sys, "1") == 0;
  }
  return *g_ctx;
}

std::string level_text(int priority, int debug_level) {
  return debug_level > 0 ? "DEBUG(" + std::to_string(debug_level) + ")"
                         : std::string(priority_name(priority));
}

// "[TYPE,GROUP,RESOURCE] LEVEL: MESSAGE", the part of a line after the program.
std::string line_body(const std::string &type, const std::string &group,
                      const std::string &resource, int priority, int debug_level,
                      const std::string &message) {
  auto dash = [](const std::string &s) { return s.empty() ? std::string("-") : s; };
  return "[" + dash(type) + "," + dash(group) + "," + dash(resource) + "] " +
         level_text(priority, debug_level) + ": " + message;
}

// The line also to syslog(3), when the process's context asks for it.
void to_system_log(const LogContext &ctx, int priority, int debug_level,
                   const std::string &message) {
  if (!ctx.system_log) return;
  static std::mutex mu;
  static char ident[64];  // openlog keeps the pointer
  std::lock_guard<std::mutex> lock(mu);
  if (strncmp(ident, ctx.program.c_str(), sizeof ident - 1) != 0 || ident[0] == '\0') {
    snprintf(ident, sizeof ident, "%s", ctx.program.c_str());
    openlog(ident, LOG_PID, LOG_DAEMON);
  }
  std::string text = line_body(ctx.type, ctx.group, ctx.resource, priority, debug_level, message);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  syslog(LOG_DAEMON | (priority & LOG_PRIMASK), "%s", text.c_str());
}

std::string vformat(const char *format, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

int insert_line(Store &store, const LogContext &ctx, int priority, int debug_level,
                const std::string &message) {
  const char *node = getenv("KC_NODE");
  const std::string node_s = node != nullptr ? node : "";
  // A log line changes no answer the connection remembers.
  return store.append([&](Store &s) -> int {
    return log_insert(s, ctx, node_s, priority, debug_level, message);
  });
}

// A line of log_emit that the store did not take yet.
struct KeptLine {
  int64_t time_us;
  std::string node;
  LogContext ctx;
  int priority;
  int level;
  std::string message;
};
std::mutex g_kept_mu;
std::deque<KeptLine> *g_kept = nullptr;  // never freed, like the context
size_t g_lost = 0;                       // lines dropped from a full g_kept
bool g_flush_at_exit = false;

// Writes the kept lines (with a note of the lost ones) in one transaction, waiting at most
// wait_ms for a locked store. Called with g_kept_mu held; 0 once they are in.
int write_kept(Store &store, int wait_ms) {
  if (g_kept == nullptr || (g_kept->empty() && g_lost == 0)) return 0;
  int rc = store.append_within(wait_ms, [&](Store &s) -> int {
    for (const KeptLine &k : *g_kept) {
      int r = log_insert(s, k.ctx, k.node, k.priority, k.level, k.message, k.time_us);
      if (r != 0) return r;
    }
    if (g_lost == 0) return 0;
    const KeptLine &last = g_kept->back();
    return log_insert(s, last.ctx, last.node, KCDS_LOG_ERR, 0,
                      std::to_string(g_lost) +
                          " log lines of this process were lost while the cluster store was "
                          "locked.");
  });
  if (rc == 0) {
    g_kept->clear();
    g_lost = 0;
  }
  return rc;
}

void flush_kept_at_exit() {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  if (g_kept == nullptr || g_kept->empty()) return;
  Store store;
  if (store.open_shared() != 0 || write_kept(store, kLogExitWaitMs) == 0) return;
  // The last resort: the lines go where the process's errors go.
  for (const KeptLine &k : *g_kept)
    fprintf(stderr, "%s: log line not written (the cluster store stayed locked): %s\n",
            k.ctx.program.c_str(), k.message.c_str());
}

// Writes line after the lines kept before it; keeps it when the store stays locked.
void write_or_keep(Store &store, KeptLine line) {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  if (g_kept == nullptr) g_kept = new std::deque<KeptLine>;
  // Behind already: the store was locked a moment ago, so this line does not wait again; lines
  // of a fault monitor at a high debug level would otherwise add up to seconds a cycle.
  const bool behind = !g_kept->empty() || g_lost > 0;
  if (g_kept->size() >= kLogKeptLines) {
    g_kept->pop_front();
    ++g_lost;
  }
  g_kept->push_back(std::move(line));
  const int rc = write_kept(store, behind ? 0 : kLogWaitMs);
  if (rc == 0) return;
  if (rc != KC_ETIMEDOUT) {
    // Not a lock but a failure of the store (a full disk): the line is lost, as before.
    g_kept->pop_back();
    return;
  }
  if (!g_flush_at_exit) {
    g_flush_at_exit = true;
    atexit(flush_kept_at_exit);
  }
}

}  // namespace

size_t log_kept_lines() {
  std::lock_guard<std::mutex> lock(g_kept_mu);
  return g_kept != nullptr ? g_kept->size() : 0;
}

int log_insert(Store &s, const LogContext &ctx, const std::string &node, int priority,
               int debug_level, const std::string &message, int64_t time_us) {
  Stmt st;
  int r = s.prepare(
      "INSERT INTO log(time_us, node, program, pid, rtype, rg, rs, priority, debug_level, "
      "message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      &st);
  if (r != 0) return r;
  st.bind(1, time_us >= 0 ? time_us : now_us())
      .bind(2, node)
      .bind(3, ctx.program)
      .bind(4, process_id())
      .bind(5, ctx.type)
      .bind(6, ctx.group)
      .bind(7, ctx.resource)
      .bind(8, static_cast<int64_t>(priority))
      .bind(9, static_cast<int64_t>(debug_level))
      .bind(10, message);
  return st.run();
}

// The one road of every logging call: fault seam, debug filter, formatting, one insert.
// is_debug lines carry priority 7 and their level.
void log_emit(const char *call, bool is_debug, int priority_or_level, const char *format,
              va_list ap) {
  int saved = errno;  // a caller may format %m right after us
  int level = is_debug ? (priority_or_level > 0 ? priority_or_level : 0) : 0;
  // A debug line the resource's Debug_level drops costs neither a store access nor a copy of
  // the context: parsers log one per input line, and a fault monitor on a large site would
  // otherwise spend its time here.
  if (is_debug && log_drops_debug(level)) {
    errno = saved;
    return;
  }
  LogContext ctx = log_context();
  Store store;
  const bool opened = store.open_shared() == 0;
  // An injected failure of the call loses the line everywhere; a store that cannot be opened
  // loses only its copy.
  if (format != nullptr && !(opened && fault_check(store, call) != 0)) {
    const int priority = is_debug ? 7 : priority_or_level;
    const std::string message = vformat(format, ap);
    if (opened) {
      const char *node = getenv("KC_NODE");
      write_or_keep(store,
                    KeptLine{now_us(), node != nullptr ? node : "", ctx, priority, level, message});
    }
    to_system_log(ctx, priority, level, message);
  }
  errno = saved;
}

void set_log_context(const LogContext &ctx) {
  std::lock_guard<std::mutex> lock(g_ctx_mu);
  ctx_locked() = ctx;
  g_debug_level.store(ctx.debug_level, std::memory_order_relaxed);
}

bool log_drops_debug(int level) { return g_debug_level.load(std::memory_order_relaxed) < level; }

LogContext log_context() {
  std::lock_guard<std::mutex> lock(g_ctx_mu);
  return ctx_locked();
}

int log_write(int priority, int debug_level, const std::string &message) {
  LogContext ctx = log_context();
  if (debug_level > 0 && ctx.debug_level < debug_level) return 0;
  to_system_log(ctx, priority, debug_level, message);
  Store store;
  int rc = store.open_shared();
  if (rc != 0) return rc;
  return insert_line(store, ctx, priority, debug_level, message);
}

int log_read(Store &store, const LogFilter &filter, std::vector<LogLine> *out) {
  out->clear();
  return store.read([&](Store &s) -> int {
    out->clear();
    Stmt st;
    // The last N are the first N backwards, put in order again below.
    const std::string sql =
        std::string(
            "SELECT id, time_us, node, program, pid, rtype, rg, rs, priority, debug_level, "
            "message FROM log WHERE id > ?1 AND (?2 = '' OR node = ?2 COLLATE NOCASE) "
            "AND (?3 = '' OR rs = ?3 COLLATE NOCASE) AND (?4 = '' OR program = ?4) "
            "AND time_us >= ?5 AND priority <= ?6 ") +
        (filter.last >= 0 ? "ORDER BY id DESC LIMIT ?7" : "ORDER BY id");
    int r = s.prepare(sql.c_str(), &st);
    if (r != 0) return r;
    st.bind(1, filter.after_id)
        .bind(2, filter.node)
        .bind(3, filter.resource)
        .bind(4, filter.program)
        .bind(5, filter.since_us)
        .bind(6, static_cast<int64_t>(filter.max_priority));
    if (filter.last >= 0) st.bind(7, filter.last);
    while ((r = st.step()) == SQLITE_ROW) {
      LogLine l;
      l.id = st.column_int(0);
      l.time_us = st.column_int(1);
      l.node = st.column_text(2);
      l.program = st.column_text(3);
      l.pid = st.column_int(4);
      l.type = st.column_text(5);
      l.group = st.column_text(6);
      l.resource = st.column_text(7);
      l.priority = static_cast<int>(st.column_int(8));
      l.debug_level = static_cast<int>(st.column_int(9));
      l.message = st.column_text(10);
      out->push_back(std::move(l));
    }
    if (filter.last >= 0) std::reverse(out->begin(), out->end());
    return r == SQLITE_DONE ? 0 : Store::failure(r);
  });
}

const char *priority_name(int priority) {
  static const char *const names[] = {"EMERG",   "ALERT",  "CRIT", "ERROR",
                                      "WARNING", "NOTICE", "INFO", "DEBUG"};
  return priority >= 0 && priority <= 7 ? names[priority] : "UNKNOWN";
}

std::string format_log_line(const LogLine &l) {
  time_t secs = static_cast<time_t>(l.time_us / 1000000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char when[32];
  strftime(when, sizeof when, "%b %e %H:%M:%S", &tm);
  auto dash = [](const std::string &s) { return s.empty() ? std::string("-") : s; };
  return std::string(when) + " " + dash(l.node) + " " + dash(l.program) + "[" +
         std::to_string(l.pid) +
         "]: " + line_body(l.type, l.group, l.resource, l.priority, l.debug_level, l.message);
}

void print_log_lines(FILE *out, const std::vector<LogLine> &lines, bool raw) {
  for (const LogLine &l : lines) {
    const std::string text = raw ? l.message : format_log_line(l);
    fputs(text.c_str(), out);
    if (text.empty() || text.back() != '\n') fputc('\n', out);
  }
  fflush(out);
}

}  // namespace kc
