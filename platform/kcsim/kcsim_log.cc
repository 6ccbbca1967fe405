// kcsim log: the simulated cluster's system log as syslog lines, bare messages or JSON lines,
// filtered by node, resource, program, time and level, and followed as it grows.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kcsim.h"
#include "kcsim_cli.h"
#include "store/store.h"

namespace kcsim {

namespace {

// The handler only sets this flag, of the type that C lets a signal handler write; the loop in
// verb_log tests it and leaves in its own time.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// strptime of the whole text with one of the formats, as local time.
bool local_time(const std::string &text, const char *format, struct tm *tm) {
  // strptime returns the first character it did not use, so "2024-05-01 12:30" does not pass as a
  // bare date: the time left over makes the match fail.
  const char *end = strptime(text.c_str(), format, tm);
  return end != nullptr && *end == '\0';
}

}  // namespace

namespace {

// A date and time that the calendar and the clock have: strptime takes February 30 and a 60th
// second, which mktime would roll into the next month or minute.
bool real_time(const struct tm &tm) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = tm.tm_year + 1900;
  // Every fourth year is a leap year except full centuries not divisible by 400: 2000 has a
  // February 29, 1900 has none.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month has to be checked before it indexes days.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1) return false;
  if (tm.tm_mday > days[tm.tm_mon] + (tm.tm_mon == 1 && leap ? 1 : 0)) return false;
  return tm.tm_hour >= 0 && tm.tm_hour <= 23 && tm.tm_min >= 0 && tm.tm_min <= 59 &&
         tm.tm_sec >= 0 && tm.tm_sec <= 59;
}

}  // namespace

// Turns the text of --since into microseconds since the epoch. It tries @SECONDS, then -N with a
// unit, then a local date or time. On failure out is left alone, and impossible, which may be
// null, tells a well-formed time that does not exist from text in no known form.
bool parse_log_since(const std::string &text, int64_t now, int64_t *out, bool *impossible) {
  if (impossible != nullptr) *impossible = false;
  long long n;
  if (text.size() > 1 && text[0] == '@') {
    // The upper bound also keeps the multiplication by 1000000 well inside 64 bits.
    if (!kc::parse_int(text.substr(1), 0, 253402300799LL, &n)) return false;
    *out = n * 1000000;
    return true;
  }
  if (text.size() > 2 && text[0] == '-') {
    static const struct {
      char unit;
      int64_t seconds;
    } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    for (const auto &u : units) {
      if (text.back() != u.unit) continue;
      // Dividing the limit by the unit gives each unit the same reach of 36500 days, so hours go
      // up to 876000. For "-15m" the text between sign and unit is "15", and out becomes now less
      // 900 seconds.
      if (!kc::parse_int(text.substr(1, text.size() - 2), 0, 36500LL * 86400 / u.seconds, &n))
        return false;
      *out = now - n * u.seconds * 1000000;
      return true;
    }
    return false;
  }
  struct tm tm = {};
  const time_t now_s = static_cast<time_t>(now / 1000000);
  bool ok = false;
  for (const char *format :
       {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M", "%Y-%m-%d"}) {
    // strptime sets only the fields its format names, and a failed try may leave some behind.
    // Clearing tm each time makes a bare date mean midnight.
    tm = {};
    if ((ok = local_time(text, format, &tm))) break;
  }
  if (!ok) {
    // A time of day alone is today's.
    for (const char *format : {"%H:%M:%S", "%H:%M"}) {
      tm = {};
      if (!local_time(text, format, &tm)) continue;
      // Only the date is filled in, so a time of day still to come stays today's and is not moved
      // to yesterday.
      struct tm today;
      localtime_r(&now_s, &today);
      tm.tm_year = today.tm_year;
      tm.tm_mon = today.tm_mon;
      tm.tm_mday = today.tm_mday;
      ok = true;
      break;
    }
  }
  if (!ok) return false;
  // mktime rewrites tm in place, so this copy keeps what was typed. If clocks jump from 02:00 to
  // 03:00, a typed 02:30 comes back changed and the comparison below catches it.
  struct tm wanted = tm;
  if (!real_time(wanted)) {
    if (impossible != nullptr) *impossible = true;
    return false;
  }
  // A negative value makes mktime work out itself whether summer time applies on that date; the
  // zero left by clearing would claim that it does not.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  // A local time that a change to summer time skips is moved by mktime: none such was written.
  if (tm.tm_hour != wanted.tm_hour || tm.tm_min != wanted.tm_min || tm.tm_mday != wanted.tm_mday) {
    if (impossible != nullptr) *impossible = true;
    return false;
  }
  *out = static_cast<int64_t>(t) * 1000000;
  return true;
}

// Takes a number from 0 to 7 or a name in any case, so "4", "warn" and "WARNING" all give 4. Lower
// numbers are more severe. On failure out is unchanged.
bool parse_log_level(const std::string &text, int *out) {
  static const struct {
    const char *name;
    int priority;
  } names[] = {{"EMERG", 0},   {"ALERT", 1}, {"CRIT", 2},   {"ERROR", 3}, {"ERR", 3},
               {"WARNING", 4}, {"WARN", 4},  {"NOTICE", 5}, {"INFO", 6},  {"DEBUG", 7}};
  long long n;
  if (kc::parse_int(text, 0, 7, &n)) {
    *out = static_cast<int>(n);
    return true;
  }
  for (const auto &l : names) {
    if (strcasecmp(text.c_str(), l.name) == 0) {
      *out = l.priority;
      return true;
    }
  }
  return false;
}

namespace {

nlohmann::ordered_json line_json(const kc::LogLine &l) {
  using Json = nlohmann::ordered_json;
  // Empty text becomes null, so a JSON reader sees a missing value rather than an empty name.
  auto or_null = [](const std::string &s) { return s.empty() ? Json(nullptr) : Json(s); };
  const time_t secs = static_cast<time_t>(l.time_us / 1000000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char when[64];
  // strftime returns the length it wrote, and the microseconds are appended there, padded to six
  // digits: a time_us of 1500000 gives 1970-01-01T00:00:01.500000Z, in UTC.
  const size_t n = strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(when + n, sizeof when - n, ".%06lldZ", static_cast<long long>(l.time_us % 1000000));
  return {{"schema_version", kJsonSchemaVersion},
          {"id", l.id},
          {"time", when},
          {"time_us", l.time_us},
          {"node", or_null(l.node)},
          {"program", or_null(l.program)},
          {"pid", l.pid},
          {"type", or_null(l.type)},
          {"group", or_null(l.group)},
          {"resource", or_null(l.resource)},
          {"level", kc::priority_name(l.priority)},
          {"priority", l.priority},
          {"debug_level", l.debug_level},
          {"message", l.message}};
}

enum class Form { kSyslog, kRaw, kJson };

void print_lines(const std::vector<kc::LogLine> &lines, Form form) {
  for (const kc::LogLine &l : lines) {
    if (form == Form::kJson) {
      print_json(line_json(l));
      continue;
    }
    const std::string text = form == Form::kRaw ? l.message : kc::format_log_line(l);
    fputs(text.c_str(), stdout);
    // Adds a newline only where the text lacks one; an empty raw message still prints as an empty
    // line.
    if (text.empty() || text.back() != '\n') fputc('\n', stdout);
  }
  kc::cli::output_ok();
}

// The id of the newest line of the log, 0 for none.
int newest_id(kc::Store &store, int64_t *id) {
  // Only the count is set, so the newest line is found whatever node, level or program the user
  // asked for.
  kc::LogFilter any;
  any.last = 1;
  std::vector<kc::LogLine> lines;
  int rc = kc::log_read(store, any, &lines);
  *id = lines.empty() ? 0 : lines.back().id;
  return rc;
}

}  // namespace

// Checks the options before opening the store, so a mistake in them is reported even without a
// cluster. Then it prints once, or with --follow keeps polling until a signal, closed output, an
// error or a replaced store ends it.
int verb_log(int argc, char **argv) {
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1,
                  {{"--follow", false},
                   {"--raw", false},
                   {"--json", false},
                   {"-n", true},
                   {"--lines", true},
                   {"--since", true},
                   {"--level", true},
                   {"--node", true},
                   {"--resource", true},
                   {"--program", true}},
                  &p, &err))
    return usage_error("log", "%s", err.c_str());
  if (!p.positional.empty())
    return usage_error("log", "unexpected argument \"%s\"", p.positional[0].c_str());
  if (p.has("--raw") && p.has("--json"))
    return usage_error("log", "give --raw or --json, not both");
  if (p.has("-n") && p.has("--lines")) return usage_error("log", "give -n or --lines, not both");
  kc::LogFilter f;
  const std::string count = p.has("-n") ? p.get("-n") : p.get("--lines");
  const bool counted = p.has("-n") || p.has("--lines");
  long long n = 0;
  if (counted && !kc::parse_int(count, 0, INT32_MAX, &n))
    return usage_error("log", "-n needs a number of lines, not \"%s\"", count.c_str());
  if (counted) f.last = n;
  bool impossible = false;
  // The parser writes straight into the filter, and only on success. The limit stays in force for
  // the later reads of --follow too.
  if (p.has("--since") && !parse_log_since(p.get("--since"), now_us(), &f.since_us, &impossible))
    return impossible
               ? usage_error("log", "--since \"%s\": no such date or time (local time)",
                             p.get("--since").c_str())
               : usage_error(
                     "log",
                     "--since needs YYYY-MM-DD [HH:MM[:SS]], HH:MM[:SS], @SECONDS or -N[smhd], "
                     "not \"%s\"",
                     p.get("--since").c_str());
  if (p.has("--level") && !parse_log_level(p.get("--level"), &f.max_priority))
    return usage_error("log",
                       "unknown level \"%s\" (EMERG ALERT CRIT ERROR WARNING NOTICE INFO "
                       "DEBUG, or 0-7)",
                       p.get("--level").c_str());
  kc::Store store;
  int rc = open_store("log", &store, StoreUse::kRead);
  if (rc != 0) return rc;
  f.node = p.get("--node");
  f.resource = p.get("--resource");
  f.program = p.get("--program");
  // The name is looked up so that a mistyped node gives an error instead of a log that merely
  // looks empty. The resource gets the same check below; the program is passed on as given.
  if (!f.node.empty()) {
    rc =
        store.read([&](kc::Store &s) -> int { return kc::find_node(s, f.node, nullptr, nullptr); });
    if (rc == KC_ENOOBJ) return usage_error("log", "unknown node \"%s\"", f.node.c_str());
  }
  if (!f.resource.empty()) {
    kc::ResourceRow row;
    rc = store.read([&](kc::Store &s) -> int { return kc::find_resource(s, f.resource, &row); });
    if (rc == KC_ENOOBJ) return usage_error("log", "unknown resource \"%s\"", f.resource.c_str());
  }
  const Form form = p.has("--json") ? Form::kJson : p.has("--raw") ? Form::kRaw : Form::kSyslog;
  const bool follow = p.has("--follow");
  // The open connection would keep reading a store that `init --force` or a removal left behind.
  struct stat first;
  // If the store file cannot be examined now there is nothing to compare with later, and the check
  // in the loop stays off.
  const bool watch = stat(kc::store_path().c_str(), &first) == 0;
  int64_t top = 0;
  if (follow) {
    // The newest id is taken before any lines are read, so a line written in between has a higher
    // id and is not skipped.
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
    if ((rc = newest_id(store, &top)) != 0)
      return runtime_error("log", "%s", error_text(rc).c_str());
  }
  // Following starts at the end unless -n or --since pick lines to show first; what they pick
  // is read once, then every new line.
  bool history = !follow || counted || p.has("--since");
  // Without --follow this runs exactly once. With it, each round reads, prints, sleeps and then
  // checks that the store is still the same file.
  for (;;) {
    if (history) {
      std::vector<kc::LogLine> lines;
      rc = kc::log_read(store, f, &lines);
      if (rc != 0) return runtime_error("log", "%s", error_text(rc).c_str());
      print_lines(lines, form);
      // The next read starts after the last line printed, so none is shown twice; an empty read
      // leaves the position as it was.
      if (!lines.empty()) f.after_id = lines.back().id;
      // Nobody reads what is followed any more: the caller's check says so.
      if (follow && !kc::cli::output_ok()) break;
    }
    if (!follow || g_stop) break;
    // Moves past old lines that the first read did not show. If the filter matched last at id 40
    // and the log ended at 100, reading goes on after 100; with no history shown it also starts
    // there.
    if (f.after_id < top) f.after_id = top;
    // The count from -n applies to the first read only; kept on, it would drop lines whenever more
    // than that many arrived between two polls.
    f.last = -1;
    history = true;
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    // A signal cuts nanosleep short, and testing the flag again here ends the command without
    // another read.
    if (g_stop) break;
    // Device and inode identify the file itself, so a new store under the same path is noticed as
    // well as a missing one.
    struct stat now;
    if (watch && (stat(kc::store_path().c_str(), &now) != 0 || now.st_ino != first.st_ino ||
                  now.st_dev != first.st_dev))
      return runtime_error("log", "the cluster in %s was removed or replaced",
                           kc::state_dir().c_str());
  }
  // Ending by a signal or because the output was closed counts as success.
  return kExitOk;
}

}  // namespace kcsim
