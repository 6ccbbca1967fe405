// Process monitor tags in the store, supervisor launch, stops, and the kcds_pmf_* calls.
#include "pmf.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "agentkit.h"
#include "kc_errors.h"
#include "pmf_fd.h"
#include "pmf_identity.h"
#include "pmf_spawn.h"
#include "pmf_util.h"
#include "store/store.h"

#ifndef KC_PMFD_BUILD_PATH
#define KC_PMFD_BUILD_PATH ""
#endif

namespace kc {

namespace {

// One row per tag. NOCASE on resource and node makes the UNIQUE key and the lookups treat "DB" and
// "db" as the same tag. AUTOINCREMENT keeps SQLite from reusing the id of a deleted row, so a
// supervisor launched for an old id cannot find a newer tag under it. Process ids are stored
// together with start values, because a pid alone may be reused by an unrelated process.
const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS pmf_tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  resource TEXT NOT NULL COLLATE NOCASE,
  node TEXT NOT NULL COLLATE NOCASE,
  program_type INTEGER NOT NULL,
  instance INTEGER NOT NULL,
  rg TEXT NOT NULL,
  rtype TEXT NOT NULL,
  command TEXT NOT NULL,
  resolved TEXT NOT NULL,
  child_mon_level INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  gid INTEGER NOT NULL,
  groups TEXT NOT NULL,
  retry_count INTEGER NOT NULL,
  retry_interval INTEGER NOT NULL,
  token TEXT NOT NULL,
  state TEXT NOT NULL,
  supervisor_pid INTEGER NOT NULL DEFAULT 0,
  supervisor_start INTEGER NOT NULL DEFAULT 0,
  pid INTEGER NOT NULL DEFAULT 0,
  pid_start INTEGER NOT NULL DEFAULT 0,
  restarts INTEGER NOT NULL DEFAULT 0,
  last_exit INTEGER NOT NULL DEFAULT -1,
  started_us INTEGER NOT NULL,
  updated_us INTEGER NOT NULL,
  UNIQUE (resource, node, program_type, instance)
);
)sql";

// The order here is the column numbering read_row relies on: id is 0, token is 15, updated_us is
// 24. A new column has to be added in both places, or later fields are filled from the wrong
// column.
const char kColumns[] =
    "id, resource, node, program_type, instance, rg, rtype, command, resolved, child_mon_level, "
    "uid, gid, groups, retry_count, retry_interval, token, state, supervisor_pid, "
    "supervisor_start, pid, pid_start, restarts, last_exit, started_us, updated_us";

void read_row(const Stmt &st, PmfTag *t) {
  t->id = st.column_int(0);
  t->resource = st.column_text(1);
  t->node = st.column_text(2);
  t->program_type = static_cast<int>(st.column_int(3));
  t->instance = static_cast<int>(st.column_int(4));
  t->group = st.column_text(5);
  t->rtype = st.column_text(6);
  t->command = st.column_text(7);
  t->resolved = st.column_text(8);
  t->child_mon_level = static_cast<int>(st.column_int(9));
  t->uid = static_cast<uid_t>(st.column_int(10));
  t->gid = static_cast<gid_t>(st.column_int(11));
  t->groups = st.column_text(12);
  t->retry_count = static_cast<int>(st.column_int(13));
  t->retry_interval = static_cast<int>(st.column_int(14));
  t->token = st.column_text(15);
  t->state = st.column_text(16);
  t->supervisor = static_cast<pid_t>(st.column_int(17));
  t->supervisor_start = static_cast<uint64_t>(st.column_int(18));
  t->pid = static_cast<pid_t>(st.column_int(19));
  t->pid_start = static_cast<uint64_t>(st.column_int(20));
  t->restarts = static_cast<int>(st.column_int(21));
  t->last_exit = static_cast<int>(st.column_int(22));
  t->started_us = st.column_int(23);
  t->updated_us = st.column_int(24);
}

// Steps a prepared query once and turns the outcome into the codes used here: a row fills *out,
// the end of the rows becomes KC_ENOTAG, and anything else goes through Store::failure.
// pmf_list_in_tx calls it repeatedly and takes KC_ENOTAG as the end of its list.
int step_one(Stmt &st, PmfTag *out) {
  int r = st.step();
  if (r == SQLITE_ROW) {
    read_row(st, out);
    return KC_OK;
  }
  if (r == SQLITE_DONE) return KC_ENOTAG;
  return Store::failure(r);
}

// The tag of (resource, node, program type, instance) inside a transaction the caller holds: 0,
// KC_ENOTAG, or the store's failure.
int select_tag(Store &s, const std::string &resource, const std::string &node, int program_type,
               int instance, PmfTag *out) {
  Stmt st;
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM pmf_tags WHERE resource=?1 AND node=?2 AND program_type=?3 AND "
                    "instance=?4";
  int r = s.prepare(sql.c_str(), &st);
  if (r != 0) return r;
  st.bind(1, resource).bind(2, node).bind(3, program_type).bind(4, instance);
  return step_one(st, out);
}

bool safe_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("_./:@%+=,-", c) != nullptr;
}

// Returns the word unchanged when it consists of harmless characters, otherwise puts it in single
// quotes. A single quote inside closes the quoting, adds an escaped quote and opens it again, so
// it's becomes 'it'\''s'. An empty word becomes '' because it would otherwise vanish from the
// command line.
std::string shell_quote(const std::string &v) {
  bool plain = !v.empty();
  for (char c : v) plain = plain && safe_word_char(c);
  if (plain) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Makes 16 bytes into 32 hexadecimal digits, two per byte, high half first: the byte 175 gives
// "af". The token becomes the value of the marker variable by which a tag's processes are
// recognised, so two live tags must not share one.
std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // getrandom may deliver fewer bytes than asked for, so the loop continues after those already
    // filled.
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // Without the random source, time and pid still keep tokens of live tags apart.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t a = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + ts.tv_nsec;
    uint64_t b = static_cast<uint64_t>(getpid());
    memcpy(bytes, &a, 8);
    memcpy(bytes + 8, &b, 8);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Follows symbolic links and accepts a regular file with an execute bit set for owner, group or
// others. It does not test whether the current user may run it.
bool is_exec_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// How long a start may take before its supervisor has recorded itself.
constexpr int64_t kStartGraceUs = 60LL * 1000000;

// A tag counts as held while its supervisor or any of its processes lives, and for a minute after
// a start began (the supervisor may not have recorded itself yet).
bool tag_held(const PmfTag &t) {
  // The grace of 60 seconds is measured from updated_us, which the insert sets. A row inserted 10
  // seconds ago is held even with supervisor pid 0; after 60 seconds the process checks below
  // decide.
  if (t.state == kPmfStarting && now_us() - t.updated_us < kStartGraceUs) return true;
  // A supervisor that has recorded the end of its command has already ended what was left of
  // it and is only on its way out: it no longer holds the tag.
  const bool finished = t.state == kPmfExited || t.state == kPmfGivenUp;
  if (!finished && proc_alive(t.supervisor, t.supervisor_start)) return true;
  // Even after the supervisor is gone or finished, surviving processes of the tag keep it held, so
  // a second copy of the service is not started beside them.
  return !tag_members(pmf_tag_procs(t)).empty();
}

// Launches kcpmfd for the row id and waits for its report that the command runs.
int launch_supervisor(const std::string &store_file, int64_t id, std::string *why) {
  const std::string exe = pmf_supervisor_path();
  if (exe.empty()) {
    *why = "the supervisor program kcpmfd was not found";
    return KC_EINTERNAL;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return KC_EINTERNAL;
  }
  Fd rd(fds[0]);
  Fd wr(fds[1]);
  // If the caller runs with a standard descriptor closed, the pipe may land on 0, 1 or 2, where
  // the child's /dev/null is to go. Duplicating it to 3 or higher keeps the report channel apart
  // from them.
  if (wr.get() < 3) wr.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, 3));
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!wr.valid() || !devnull.valid()) {
    *why = std::string("descriptors: ") + strerror(errno);
    return KC_EINTERNAL;
  }
  const std::string id_text = std::to_string(id);
  const std::string fd_text = std::to_string(wr.get());
  // The supervisor must not carry the marker of a tag its caller may belong to, or a stop of that
  // tag would take this one's supervisor with it; it carries the marker of its own cluster, which
  // need not be the caller's.
  EnvBlock env({kPmfMarkerVar, kPmfClusterVar}, {pmf_cluster_marker(store_file)});
  SpawnSpec spec;
  spec.path = exe;
  // The supervisor learns what to do from its arguments: the store file, the row id and the number
  // of the descriptor to report on. That number is valid in the child because spec.keep names the
  // same descriptor.
  spec.argv = {"kcpmfd", store_file, id_text, fd_text};
  spec.envp = env.envp();
  spec.in = spec.out = spec.err = devnull.get();
  spec.keep = wr.get();
  // Out of the method's process group and session, with no parent: a method killed at its
  // time-out must not take the supervisor with it. Nothing of the caller's signal handling
  // carries over. The supervisor keeps the framework's (real) identity; only the command gets
  // the caller's effective one, which kcpmfd applies per start.
  spec.detach = true;
  spec.default_signals = true;
  spec.real_identity = true;
  SpawnError failed;
  if (spawn(spec, &failed) < 0) {
    *why =
        std::string("start of the supervisor failed: ") + failed.what + ": " + strerror(failed.err);
    return KC_EINTERNAL;
  }
  // The parent's copy of the write end must be closed before reading. While it stayed open, the
  // death of the supervisor would not show as end of file, and the loop would wait out the full
  // 120 seconds.
  wr.reset();
  int msg[2] = {0, 0};
  size_t got = 0;
  const int64_t deadline = mono_ms() + 120000;
  while (got < sizeof msg) {
    int64_t left = deadline - mono_ms();
    if (left <= 0) {
      *why = "the supervisor did not report its start";
      return KC_EINTERNAL;
    }
    struct pollfd p = {rd.get(), POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out or failed goes back to the top, where the deadline check ends the
    // wait.
    if (pr <= 0) continue;
    ssize_t n = read(rd.get(), reinterpret_cast<char *>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "the supervisor ended before the command ran";
      return KC_EINTERNAL;
    }
    // The report may arrive in pieces, so bytes are gathered until both integers are complete.
    got += static_cast<size_t>(n);
  }
  // Stage 4 is not a system error but a stop that overtook the start, so it gets its own text and
  // its number is not passed to strerror.
  if (msg[0] != 0 && msg[1] == 4) {
    *why = "the tag was stopped while its command was being started";
    return KC_EINTERNAL;
  }
  if (msg[0] != 0) {
    static const char *const stages[] = {"identity", "exec", "fork", "store"};
    // The stage indexes the table, and a number outside 0 to 3 falls back to "start". A report of
    // ENOENT with stage 1 reads "exec: No such file or directory".
    const char *stage = (msg[1] >= 0 && msg[1] < 4) ? stages[msg[1]] : "start";
    *why = std::string(stage) + ": " + strerror(msg[0]);
    return KC_EINTERNAL;
  }
  return KC_OK;
}

int delete_row(Store &store, int64_t id) {
  return store.write([&](Store &s) {
    Stmt st;
    int r = s.prepare("DELETE FROM pmf_tags WHERE id=?1", &st);
    if (r != 0) return r;
    st.bind(1, id);
    return st.run();
  });
}

}  // namespace

std::string pmf_tag_name(const PmfTag &tag) {
  return tag.resource + "/" + tag.node + "/" +
         (tag.program_type == KCDS_PMF_TYPE_FM ? "fm" : "svc") + "/" + std::to_string(tag.instance);
}

// Collects what identifies the processes of a tag: the marker with its token, the supervisor, and
// the root process of the command. The marker stays unset for an empty token, since "NAME=" with
// nothing behind it would not single out one tag.
TagProcs pmf_tag_procs(const PmfTag &tag) {
  TagProcs p;
  p.level = tag.child_mon_level;
  if (!tag.token.empty()) p.marker = std::string(kPmfMarkerVar) + "=" + tag.token;
  p.supervisor = tag.supervisor;
  p.supervisor_start = tag.supervisor_start;
  p.root = tag.pid;
  p.root_start = tag.pid_start;
  return p;
}

// Asks SQLite for the file actually open, so that the supervisor and the cluster marker refer to
// the same store as the caller. A database without a file name falls back to the configured path.
std::string pmf_store_file(Store &store) {
  const char *file = sqlite3_db_filename(store.raw(), "main");
  return file != nullptr && *file != '\0' ? file : store_path();
}

std::string pmf_cluster_marker(const std::string &store_file) {
  return std::string(kPmfClusterVar) + "=" + store_file;
}

int pmf_ensure_schema(Store &store) { return ensure_schema(store, kSchema); }

int pmf_load(Store &store, const std::string &resource, const std::string &node, int program_type,
             int instance, PmfTag *out) {
  int result = KC_ENOTAG;
  // A missing tag is an answer, not a failed read, so the callback reports 0 to the store and
  // keeps KC_ENOTAG in result. Store errors pass through as they are.
  int rc = store.read([&](Store &s) {
    result = select_tag(s, resource, node, program_type, instance, out);
    return result == KC_ENOTAG ? 0 : result;
  });
  return rc != 0 ? rc : result;
}

// For callers already inside a transaction; pmf_load_id is the variant that opens its own read.
int pmf_load_id_in_tx(Store &store, int64_t id, PmfTag *out) {
  Stmt st;
  std::string sql = std::string("SELECT ") + kColumns + " FROM pmf_tags WHERE id=?1";
  int r = store.prepare(sql.c_str(), &st);
  if (r != 0) return r;
  st.bind(1, id);
  return step_one(st, out);
}

int pmf_load_id(Store &store, int64_t id, PmfTag *out) {
  int result = KC_ENOTAG;
  int rc = store.read([&](Store &s) {
    result = pmf_load_id_in_tx(s, id, out);
    return result == KC_ENOTAG ? 0 : result;
  });
  return rc != 0 ? rc : result;
}

int pmf_list_in_tx(Store &store, std::vector<PmfTag> *out) {
  out->clear();
  Stmt st;
  std::string sql = std::string("SELECT ") + kColumns +
                    " FROM pmf_tags ORDER BY resource, node, program_type, instance";
  int r = store.prepare(sql.c_str(), &st);
  // A busy store must be told apart from a missing table: it is returned as an error, so callers
  // do not mistake a locked store for one without tags.
  if (r == kStoreBusy) return r;
  // Before the first tag was ever started the table may not exist: no tags.
  if (r != 0) return 0;
  for (;;) {
    PmfTag t;
    r = step_one(st, &t);
    if (r == KC_ENOTAG) return 0;
    if (r != 0) return r;
    out->push_back(std::move(t));
  }
}

int pmf_list(Store &store, std::vector<PmfTag> *out) {
  return store.read([&](Store &s) { return pmf_list_in_tx(s, out); });
}

int pmf_set_state(Store &store, int64_t id, const char *state) {
  int changed = 0;
  int rc = store.write([&](Store &s) {
    Stmt st;
    int r = s.prepare("UPDATE pmf_tags SET state=?2, updated_us=?3 WHERE id=?1", &st);
    if (r != 0) return r;
    st.bind(1, id).bind(2, state).bind(3, now_us());
    r = st.run();
    // The count of changed rows tells a successful update from an id that no longer exists. It is
    // taken inside the transaction, before another statement on this connection can alter it.
    changed = sqlite3_changes(s.raw());
    return r;
  });
  if (rc != 0) return rc;
  return changed > 0 ? KC_OK : KC_ENOTAG;
}

// Turns a bare program name into its full path under basedir when an executable file exists there;
// any other command comes back untouched. With basedir /opt/db/bin, "probe" becomes
// /opt/db/bin/probe, while "probe -v" stays as written because of the space. A fault monitor found
// this way also gets its resource, type and group as -R, -T and -G.
std::string pmf_resolve_command(const std::string &command, const std::string &basedir,
                                int program_type, const std::string &resource,
                                const std::string &rtype, const std::string &group) {
  // "." and ".." consist of permitted characters but name directories, so they are excluded by
  // hand.
  bool bare = !command.empty() && command != "." && command != ".." && !basedir.empty();
  for (char c : command) {
    bare = bare && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '+');
  }
  if (!bare) return command;
  const std::string path = basedir + "/" + command;
  if (!is_exec_file(path)) return command;
  std::string out = shell_quote(path);
  if (program_type == KCDS_PMF_TYPE_FM) {
    out +=
        " -R " + shell_quote(resource) + " -T " + shell_quote(rtype) + " -G " + shell_quote(group);
  }
  return out;
}

void pmf_log(int priority, const char *format, ...) {
  FrameworkPrivilege privilege;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log_write(priority, 0, buf);
}

// Looks for kcpmfd beside the running executable first and then at the path set at build time. The
// result is empty when neither is an executable file, which launch_supervisor reports as an error.
std::string pmf_supervisor_path() {
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept free for the terminator added
  // below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      std::string p = dir.substr(0, slash) + "/kcpmfd";
      if (is_exec_file(p)) return p;
    }
  }
  std::string built = KC_PMFD_BUILD_PATH;
  if (!built.empty() && is_exec_file(built)) return built;
  return "";
}

// Records the tag as starting, launches its supervisor, and waits until the command runs. The row
// has to be committed first because the supervisor gets just its id. The check for a running tag,
// the removal of a stale row and the insert share one write transaction, so two concurrent starts
// of the same tag cannot both succeed.
int pmf_start_tag(Store &store, PmfTag *tag, std::string *why) {
  int rc = pmf_ensure_schema(store);
  if (rc != 0) {
    *why = "the process monitor's table cannot be created";
    return KC_ENOSTORE;
  }
  tag->token = random_token();
  tag->state = kPmfStarting;
  bool held = false;
  rc = store.write([&](Store &s) -> int {
    // Reset here as well, so that a result from an earlier run of this callback cannot survive if
    // the store runs it again.
    held = false;
    PmfTag old;
    int r = select_tag(s, tag->resource, tag->node, tag->program_type, tag->instance, &old);
    if (r == 0) {
      if (tag_held(old)) {
        held = true;
        return KC_EINVAL;
      }
      Stmt del;
      // An old row that nothing holds is replaced, not updated. The new start gets a fresh id and
      // token, and the counters return to their defaults.
      r = s.prepare("DELETE FROM pmf_tags WHERE id=?1", &del);
      if (r != 0) return r;
      del.bind(1, old.id);
      if ((r = del.run()) != 0) return r;
    } else if (r != KC_ENOTAG) {
      return r;
    }
    Stmt ins;
    r = s.prepare(
        "INSERT INTO pmf_tags (resource, node, program_type, instance, rg, rtype, command, "
        "resolved, child_mon_level, uid, gid, groups, retry_count, retry_interval, token, state, "
        "started_us, updated_us) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,"
        "?17,?17)",
        &ins);
    if (r != 0) return r;
    ins.bind(1, tag->resource).bind(2, tag->node).bind(3, tag->program_type);
    ins.bind(4, tag->instance).bind(5, tag->group).bind(6, tag->rtype).bind(7, tag->command);
    ins.bind(8, tag->resolved).bind(9, tag->child_mon_level);
    ins.bind(10, static_cast<int64_t>(tag->uid)).bind(11, static_cast<int64_t>(tag->gid));
    ins.bind(12, tag->groups).bind(13, tag->retry_count).bind(14, tag->retry_interval);
    ins.bind(15, tag->token).bind(16, kPmfStarting).bind(17, now_us());
    if ((r = ins.run()) != 0) return r;
    tag->id = sqlite3_last_insert_rowid(s.raw());
    return 0;
  });
  // Checked before rc, because the callback's KC_EINVAL also makes the write fail and would
  // otherwise be reported as a store problem.
  if (held) {
    *why = "the tag is already running";
    return KC_EINVAL;
  }
  if (rc != 0) {
    *why = "the tag cannot be recorded";
    return KC_ENOSTORE;
  }
  rc = launch_supervisor(pmf_store_file(store), tag->id, why);
  if (rc != 0) {
    // Without this removal the failed start would leave a "starting" row behind, which blocks
    // another attempt for the grace period.
    delete_row(store, tag->id);
    return rc;
  }
  PmfTag now;
  // Picks up what was recorded during the launch, such as the process ids. If the reload fails,
  // the start still counts as successful and the caller keeps its own values.
  if (pmf_load_id(store, tag->id, &now) == 0) *tag = now;
  return KC_OK;
}

namespace {

// The row says a supervisor watches the command, but none lives.
bool supervisor_lost(const PmfTag &t) {
  const bool watched = t.state == kPmfRunning || t.state == kPmfUnmonitored ||
                       (t.state == kPmfStarting && now_us() - t.updated_us >= kStartGraceUs);
  return watched && !proc_alive(t.supervisor, t.supervisor_start);
}

// Whether the node of that name is marked down; a node unknown to the store counts as up.
int node_down(Store &s, const std::string &node, bool *down) {
  Stmt st;
  int r = s.prepare("SELECT up FROM nodes WHERE name=?1", &st);
  if (r != 0) return r;
  st.bind(1, node);
  r = st.step();
  *down = r == SQLITE_ROW && st.column_int(0) == 0;
  return r == SQLITE_ROW || r == SQLITE_DONE ? 0 : Store::failure(r);
}

}  // namespace

// Shows a lost supervisor at once without writing to the store; pmf_notice_lost_supervisors makes
// the change lasting.
std::string pmf_shown_state(const PmfTag &tag) {
  return supervisor_lost(tag) ? kPmfUnsupervised : tag.state;
}

// Looks for lost supervisors with a plain read first, so the usual case takes no write
// transaction. When one is found, the list is read again inside the write, since a tag may have
// been restarted or stopped in between.
int pmf_notice_lost_supervisors(Store &store) {
  std::vector<PmfTag> tags;
  int rc = pmf_list(store, &tags);
  if (rc != 0) return rc;
  bool any = false;
  for (const PmfTag &t : tags) any = any || supervisor_lost(t);
  if (!any) return 0;
  return store.write([&](Store &s) -> int {
    std::vector<PmfTag> now;
    int r = pmf_list_in_tx(s, &now);
    if (r != 0) return r;
    for (const PmfTag &t : now) {
      bool down = false;
      if (!supervisor_lost(t)) continue;
      if ((r = node_down(s, t.node, &down)) != 0) return r;
      // A tag on a node marked down keeps its state and gets no log entry.
      if (down) continue;
      Stmt st;
      r = s.prepare("UPDATE pmf_tags SET state=?2, updated_us=?3 WHERE id=?1", &st);
      if (r != 0) return r;
      st.bind(1, t.id).bind(2, kPmfUnsupervised).bind(3, now_us());
      if ((r = st.run()) != 0) return r;
      LogContext ctx = log_context();
      ctx.type = t.rtype;
      ctx.group = t.group;
      ctx.resource = t.resource;
      const std::string message = "The supervisor of tag <" + pmf_tag_name(t) + "> (pid " +
                                  std::to_string(t.supervisor) +
                                  ") is gone; the process monitor no longer restarts its command.";
      // The message is inserted through the same transaction as the state change. A failure here
      // returns an error from the callback, as a failed update does.
      if ((r = log_insert(s, ctx, t.node, KCDS_LOG_ERR, 0, message)) != 0) return r;
    }
    return 0;
  });
}

// Tells whether the service counts as up. Final and stopping states say no and starting says yes,
// before processes are looked at. A living supervisor also means yes, even if the command is just
// between two restarts.
bool pmf_tag_up(const PmfTag &tag) {
  if (tag.state == kPmfGivenUp || tag.state == kPmfExited || tag.state == kPmfStopping) {
    return false;
  }
  if (tag.state == kPmfStarting) return true;
  if (proc_alive(tag.supervisor, tag.supervisor_start)) return true;
  // The supervisor is gone (killed): what is left of the service is all there is.
  if (tag.child_mon_level == 0) return proc_alive(tag.pid, tag.pid_start);
  return !tag_members(pmf_tag_procs(tag)).empty();
}

// Stops a tag in a fixed order: mark the row, freeze the supervisor, end the processes, kill the
// supervisor, delete the row. The mark comes first so that a supervisor resumed after a time-out
// finds "stopping" and restarts nothing. A negative timeout or INT_MAX waits without limit; 0 sets
// the deadline to the present moment.
int pmf_stop_tag(Store &store, const PmfTag &tag, int sig, int timeout) {
  if (sig <= 0 || sig >= NSIG) return KC_EINVAL;
  int rc = pmf_set_state(store, tag.id, kPmfStopping);
  // A row that has already gone does not end the stop. The caller's copy of the tag still names
  // processes that may be alive.
  if (rc != 0 && rc != KC_ENOTAG) return rc;
  // Re-read: the supervisor may have restarted the command since the caller loaded the tag.
  PmfTag cur = tag;
  if (rc == 0) pmf_load_id(store, tag.id, &cur);
  const TagProcs procs = pmf_tag_procs(cur);
  // A stopped supervisor can neither restart nor reap, so everything it started stays visible
  // (as its children or zombies) until it is killed last.
  const bool sup_alive = proc_alive(cur.supervisor, cur.supervisor_start);
  if (sup_alive) kill(cur.supervisor, SIGSTOP);

  const bool unlimited = timeout < 0 || timeout == INT_MAX;
  // Widened before multiplying, as 3000000 seconds in milliseconds would overflow a 32-bit int.
  const int64_t deadline = unlimited ? -1 : mono_ms() + static_cast<int64_t>(timeout) * 1000;
  // A process whose parent died may no longer be found by its line of parents, but it was
  // signalled as the tag's and must be gone before the stop is: end_processes waits for it.
  if (!end_processes([&] { return tag_stop_procs(procs); }, sig, deadline)) {
    // The stop is left unfinished: the supervisor goes on but restarts nothing ("stopping").
    if (sup_alive) kill(cur.supervisor, SIGCONT);
    return KC_ETIMEDOUT;
  }
  if (sup_alive) {
    kill(cur.supervisor, SIGKILL);
    // Waits up to 500 times 10 milliseconds, about 5 seconds, for the killed supervisor to
    // disappear, then goes on to delete the row either way.
    for (int i = 0; i < 500 && proc_alive(cur.supervisor, cur.supervisor_start); i++) sleep_ms(10);
  }
  rc = delete_row(store, tag.id);
  return rc == 0 ? KC_OK : rc;
}

// Kills everything the process monitor runs for this cluster. A tag that cannot be stopped does
// not keep the others from being tried, and the first error is the one returned.
int pmf_stop_all(Store &store) {
  std::vector<PmfTag> tags;
  int rc = pmf_list(store, &tags);
  if (rc != 0) return rc;
  int first = 0;
  for (const PmfTag &t : tags) {
    int r = pmf_stop_tag(store, t, SIGKILL, -1);
    if (r != 0 && first == 0) first = r;
  }
  // What no tag reaches any more: the copy a killed wrapper shell left running, processes of a
  // level-0 tag outside the started one, those of a tag whose row is gone. A supervisor killed
  // here cannot restart anything, and a command it restarted just before is found next round.
  const std::string marker = pmf_cluster_marker(pmf_store_file(store));
  if (!end_processes([&] { return procs_with_env(marker); }, SIGKILL, mono_ms() + 60000)) {
    pmf_log(KCDS_LOG_ERR, "%s",
            "Processes of the process monitor outlived SIGKILL for 60 seconds.");
    if (first == 0) first = KC_ETIMEDOUT;
  }
  return first;
}

}  // namespace kc

// ---- kcds_pmf_* ---------------------------------------------------------------------------------

namespace {

bool valid_type(int t) { return t == KCDS_PMF_TYPE_SVC || t == KCDS_PMF_TYPE_FM; }

// Opens the store and makes sure the tag table exists, so the entry points can query it even
// before a first start. Failures are logged here, and callers just pass the code on.
int open_store(kc::Store *store) {
  int rc = store->open();
  if (rc == 0) rc = kc::pmf_ensure_schema(*store);
  if (rc != 0) kc::pmf_log(KCDS_LOG_ERR, "%s", "Cannot open the cluster state store.");
  return rc;
}

std::string handle_tag_name(kcds_hdl_t h, int program_type, int instance) {
  kc::PmfTag t;
  t.resource = h->resource;
  t.node = h->node;
  t.program_type = program_type;
  t.instance = instance;
  return kc::pmf_tag_name(t);
}

// Builds the tag from the handle and the given identity and starts it. The command is kept both as
// given and as resolved: a later restart resolves the original text again, against the basedir of
// the handle used then.
int start_for_handle(kcds_hdl_t h, kc::Store &store, int program_type, int instance,
                     const std::string &command, int level, const kc::Identity &id) {
  kc::PmfTag tag;
  tag.resource = h->resource;
  tag.node = h->node;
  tag.group = h->group;
  tag.rtype = h->type;
  tag.program_type = program_type;
  tag.instance = instance;
  tag.command = command;
  tag.resolved =
      kc::pmf_resolve_command(command, h->basedir, program_type, h->resource, h->type, h->group);
  tag.child_mon_level = level;
  tag.uid = id.uid;
  tag.gid = id.gid;
  tag.groups = kc::groups_text(id.groups);
  tag.retry_count = h->retry_count;
  tag.retry_interval = h->retry_interval;
  std::string why;
  int rc = kc::pmf_start_tag(store, &tag, &why);
  if (rc != 0) {
    kc::pmf_log(KCDS_LOG_ERR, "Cannot start <%s> under the process monitor as tag <%s>: %s.",
                command.c_str(), kc::pmf_tag_name(tag).c_str(), why.c_str());
  }
  return rc;
}

}  // namespace

static int kcds_pmf_start_impl(kcds_hdl_t handle, int program_type, int instance,
                               const char *command, int child_mon_level) {
  // The identity is the caller's as it stands, before the store is used with root's rights.
  kc::Identity id;
  // Has to run before FrameworkPrivilege is constructed, because afterwards the effective identity
  // may no longer be the caller's. Its result is examined after the argument checks, so a bad
  // request is reported as such first.
  const int id_rc = kc::capture_identity(&id);
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_pmf_start")) return f;
  if (handle == nullptr || !valid_type(program_type) || instance < 0 || command == nullptr ||
      *command == '\0' || child_mon_level < -1) {
    kc::pmf_log(KCDS_LOG_ERR, "Invalid process monitor request for <%s>.",
                command != nullptr ? command : "");
    return KC_EINVAL;
  }
  if (handle->node.empty()) return KC_ENONODE;
  if (id_rc != 0) return KC_ENOMEM;
  kc::Store store;
  if (int rc = open_store(&store)) return rc;
  return start_for_handle(handle, store, program_type, instance, command, child_mon_level, id);
}

static int kcds_pmf_stop_impl(kcds_hdl_t handle, int program_type, int instance, int signal,
                              int timeout) {
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_pmf_stop")) return f;
  if (handle == nullptr || !valid_type(program_type) || instance < 0 || signal <= 0 ||
      signal >= NSIG) {
    return KC_EINVAL;
  }
  if (handle->node.empty()) return KC_ENONODE;
  kc::Store store;
  if (int rc = open_store(&store)) return rc;
  kc::PmfTag tag;
  int rc = kc::pmf_load(store, handle->resource, handle->node, program_type, instance, &tag);
  if (rc == KC_ENOTAG) return KC_OK;  // nothing runs: it is gone
  if (rc != 0) return rc;
  rc = kc::pmf_stop_tag(store, tag, signal, timeout);
  if (rc == KC_ETIMEDOUT) {
    kc::pmf_log(KCDS_LOG_ERR, "Processes of tag <%s> are still running %d seconds after signal %d.",
                kc::pmf_tag_name(tag).c_str(), timeout, signal);
  }
  return rc;
}

// Leaves the processes alone and changes just the recorded state to unmonitored. The state
// condition in the UPDATE keeps a tag that is stopping, exited or given up from being moved back
// to a watched state.
static int kcds_pmf_stop_monitoring_impl(kcds_hdl_t handle, int program_type, int instance) {
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_pmf_stop_monitoring")) return f;
  if (handle == nullptr || !valid_type(program_type) || instance < 0) return KC_EINVAL;
  if (handle->node.empty()) return KC_ENONODE;
  kc::Store store;
  if (int rc = open_store(&store)) return rc;
  return store.write([&](kc::Store &s) {
    kc::Stmt st;
    int r = s.prepare(
        "UPDATE pmf_tags SET state=?5, updated_us=?6 WHERE resource=?1 AND node=?2 AND "
        "program_type=?3 AND instance=?4 AND state IN ('starting', 'running')",
        &st);
    if (r != 0) return r;
    st.bind(1, handle->resource).bind(2, handle->node).bind(3, program_type).bind(4, instance);
    st.bind(5, kc::kPmfUnmonitored).bind(6, kc::now_us());
    return st.run();
  });
}

// Stops the fault monitor with SIGKILL and starts it again from its stored command, level and
// identity. Retry settings, group and type come from the handle instead. The old row is loaded
// before the stop because the stop deletes it.
static int kcds_pmf_restart_fm_impl(kcds_hdl_t handle, int instance) {
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_pmf_restart_fm")) return f;
  if (handle == nullptr || instance < 0) return KC_EINVAL;
  if (handle->node.empty()) return KC_ENONODE;
  kc::Store store;
  if (int rc = open_store(&store)) return rc;
  kc::PmfTag tag;
  int rc = kc::pmf_load(store, handle->resource, handle->node, KCDS_PMF_TYPE_FM, instance, &tag);
  if (rc == KC_ENOTAG) {
    kc::pmf_log(KCDS_LOG_ERR, "No fault monitor runs as tag <%s>.",
                handle_tag_name(handle, KCDS_PMF_TYPE_FM, instance).c_str());
    return rc;
  }
  if (rc != 0) return rc;
  // Waits without limit, since a start is refused as long as a process of the old tag lives.
  rc = kc::pmf_stop_tag(store, tag, SIGKILL, -1);
  if (rc != 0) return rc;
  // The fault monitor keeps the identity it was first started with, not that of the caller.
  kc::Identity id;
  id.uid = tag.uid;
  id.gid = tag.gid;
  id.groups = kc::parse_groups(tag.groups);
  // A tag without recorded supplementary groups gets its primary group as the single entry, so the
  // list passed on is not empty.
  if (id.groups.empty()) id.groups.push_back(id.gid);
  return start_for_handle(handle, store, KCDS_PMF_TYPE_FM, instance, tag.command,
                          tag.child_mon_level, id);
}

// Watches service instance 0 for the given time and returns KC_OK if it stays up throughout. It
// returns KC_ESTATE as soon as the tag is found down, and KC_ENOTAG if there is no such tag. Zero
// or a negative number of seconds makes a single check.
static int kcds_svc_wait_impl(kcds_hdl_t handle, int seconds) {
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_svc_wait")) return f;
  if (handle == nullptr) return KC_EINVAL;
  if (handle->node.empty()) return KC_ENONODE;
  kc::Store store;
  if (int rc = open_store(&store)) return rc;
  const int64_t deadline = kc::mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
  for (;;) {
    // Loaded afresh in each round, because a restart records new process ids that an older copy
    // would not know.
    kc::PmfTag tag;
    int rc = kc::pmf_load(store, handle->resource, handle->node, KCDS_PMF_TYPE_SVC, 0, &tag);
    if (rc != 0) return rc;
    if (!kc::pmf_tag_up(tag)) return KC_ESTATE;
    int64_t left = deadline - kc::mono_ms();
    if (left <= 0) return KC_OK;
    // Sleeps 100 milliseconds or whatever is left, so with 30 left it sleeps 30 and makes one last
    // check at the deadline.
    kc::sleep_ms(static_cast<int>(left < 100 ? left : 100));
  }
}

// The exported functions only forward to their _impl counterparts through c_guarded, so argument
// checks and behaviour belong in those.
extern "C" int kcds_pmf_start(kcds_hdl_t handle, int program_type, int instance,
                              const char *command, int child_mon_level) {
  return kc::c_guarded(KC_ENOMEM, [&] {
    return kcds_pmf_start_impl(handle, program_type, instance, command, child_mon_level);
  });
}

extern "C" int kcds_pmf_stop(kcds_hdl_t handle, int program_type, int instance, int signal,
                             int timeout) {
  return kc::c_guarded(KC_ENOMEM, [&] {
    return kcds_pmf_stop_impl(handle, program_type, instance, signal, timeout);
  });
}

extern "C" int kcds_pmf_stop_monitoring(kcds_hdl_t handle, int program_type, int instance) {
  return kc::c_guarded(
      KC_ENOMEM, [&] { return kcds_pmf_stop_monitoring_impl(handle, program_type, instance); });
}

extern "C" int kcds_pmf_restart_fm(kcds_hdl_t handle, int instance) {
  return kc::c_guarded(KC_ENOMEM, [&] { return kcds_pmf_restart_fm_impl(handle, instance); });
}

extern "C" int kcds_svc_wait(kcds_hdl_t handle, int seconds) {
  return kc::c_guarded(KC_ENOMEM, [&] { return kcds_svc_wait_impl(handle, seconds); });
}
