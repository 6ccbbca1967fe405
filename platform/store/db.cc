// State store of the simulated cluster: SQLite connection, statements, transactions, schema.
#include "db.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "kc_errors.h"

namespace kc {

namespace {

// Long enough that 16 busy writers never give up; short enough that a wedged store surfaces.
constexpr int kBusyTimeoutMs = 30000;
constexpr int64_t kRetryBudgetUs = 60LL * 1000 * 1000;

const char kCoreSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO meta(key, value) VALUES ('config_seq', 1);
INSERT OR IGNORE INTO meta(key, value) VALUES ('fault_seq', 1);
CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  privname TEXT NOT NULL,
  up INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS rtypes (
  name TEXT PRIMARY KEY COLLATE NOCASE,
  basedir TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rt_methods (
  rtype TEXT NOT NULL COLLATE NOCASE,
  method TEXT NOT NULL,
  program TEXT NOT NULL,
  PRIMARY KEY (rtype, method)
);
CREATE TABLE IF NOT EXISTS rt_props (
  rtype TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  standard INTEGER NOT NULL,
  ptype INTEGER NOT NULL,
  has_default INTEGER NOT NULL,
  default_value TEXT,
  PRIMARY KEY (rtype, name)
);
CREATE TABLE IF NOT EXISTS rgroups (
  name TEXT PRIMARY KEY COLLATE NOCASE,
  desired INTEGER NOT NULL,
  maximum INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS rg_nodes (
  rg TEXT NOT NULL COLLATE NOCASE,
  pos INTEGER NOT NULL,
  node_id INTEGER NOT NULL,
  PRIMARY KEY (rg, pos)
);
CREATE TABLE IF NOT EXISTS rg_state (
  rg TEXT NOT NULL COLLATE NOCASE,
  node_id INTEGER NOT NULL,
  state INTEGER NOT NULL,
  PRIMARY KEY (rg, node_id)
);
CREATE TABLE IF NOT EXISTS resources (
  name TEXT PRIMARY KEY COLLATE NOCASE,
  rg TEXT NOT NULL COLLATE NOCASE,
  rtype TEXT NOT NULL COLLATE NOCASE,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS rs_props (
  rs TEXT NOT NULL COLLATE NOCASE,
  name TEXT NOT NULL COLLATE NOCASE,
  node_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (rs, name, node_id)
);
CREATE TABLE IF NOT EXISTS rs_state (
  rs TEXT NOT NULL COLLATE NOCASE,
  node_id INTEGER NOT NULL,
  state INTEGER NOT NULL,
  status INTEGER NOT NULL,
  message TEXT NOT NULL,
  PRIMARY KEY (rs, node_id)
);
CREATE TABLE IF NOT EXISTS controls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_us INTEGER NOT NULL,
  tag TEXT NOT NULL,
  rg TEXT NOT NULL,
  rs TEXT NOT NULL,
  node TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS faults (
  call TEXT PRIMARY KEY,
  result INTEGER NOT NULL,
  remaining INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_us INTEGER NOT NULL,
  node TEXT NOT NULL,
  program TEXT NOT NULL,
  pid INTEGER NOT NULL,
  rtype TEXT NOT NULL,
  rg TEXT NOT NULL,
  rs TEXT NOT NULL,
  priority INTEGER NOT NULL,
  debug_level INTEGER NOT NULL,
  message TEXT NOT NULL
);
)sql";

int sleep_backoff(int attempt) {
  // A little jitter keeps 16 retrying writers from moving in lock step.
  long us = 1000L * (1 + (attempt % 8)) + (static_cast<long>(getpid()) * 37 + attempt * 101) % 1000;
  struct timespec ts = {0, us * 1000};
  return nanosleep(&ts, nullptr);
}

}  // namespace

std::string state_dir() {
  const char *d = getenv("KC_STATE_DIR");
  if (d == nullptr || *d == '\0') return "/var/run/kcsim";
  return d;
}

std::string store_path() { return state_dir() + "/cluster.db"; }

// ---- failures ---------------------------------------------------------------------------------

namespace {

std::mutex g_failure_mutex;
// Never destroyed: a thread may still fail a call while the process exits.
StoreFailure *g_failure = new StoreFailure;

bool file_system_code(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY ||
         primary == SQLITE_PERM;
}

// SQLite's text for a failed call on db, and for a refusal of the file system its reason. SQLite
// keeps the errno of its last attempt, which after a refused write is often the fallback's
// (a read-only open of a file that was never made); a directory that takes no writes says why.
std::string failure_text(sqlite3 *db, int code) {
  std::string text =
      db != nullptr && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (db == nullptr || !file_system_code(code)) return text;
  int why = sqlite3_system_errno(db);
  const char *file = sqlite3_db_filename(db, "main");
  if (file != nullptr && *file != '\0') {
    std::string dir(file);
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (access(dir.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES)) why = errno;
  }
  if (why != 0) text += std::string(" (") + strerror(why) + ")";
  return text;
}

void note_failure(sqlite3 *db, int code) {
  if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
  std::string text = failure_text(db, code);
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_failure->code = code;
  g_failure->text = std::move(text);
}

// The budget of the write() an append_within() runs; -1: the usual one.
thread_local int64_t t_append_budget_us = -1;

// Whether /proc/locks shows a write lock by another process on the file (dev, ino) that covers
// [start, end]; its pid, or 0.
pid_t lock_on(dev_t dev, ino_t ino, uint64_t start, uint64_t end) {
  FILE *f = fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  char line[512];
  pid_t found = 0;
  while (found == 0 && fgets(line, sizeof line, f) != nullptr) {
    char kind[16], mode[16], rw[16], until[32];
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0, from = 0;
    // "1: POSIX  ADVISORY  WRITE 9646 08:01:1234 120 120"; "-> " marks a waiter.
    if (strstr(line, "->") != nullptr) continue;
    if (sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu %llu %31s", kind, mode, rw, &pid, &maj,
               &min, &inode, &from, until) != 9)
      continue;
    if (strcmp(rw, "WRITE") != 0 || pid == getpid() || inode != ino) continue;
    if (makedev(maj, min) != dev) continue;
    const uint64_t to = strcmp(until, "EOF") == 0 ? UINT64_MAX : strtoull(until, nullptr, 10);
    if (from <= end && to >= start) found = static_cast<pid_t>(pid);
  }
  fclose(f);
  return found;
}

std::string program_of(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
  if (f == nullptr) return "";
  char name[64] = {0};
  if (fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
  fclose(f);
  std::string s(name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void note_locked(const char *path, int64_t waited_us) {
  std::string text = "the cluster store is locked by another process";
  const std::string holder = path != nullptr ? store_lock_holder(path) : "";
  if (!holder.empty()) text += " (" + holder + ")";
  text += " and stayed locked for " +
          (waited_us < 1000000 ? std::to_string(waited_us / 1000) + " ms"
                               : std::to_string((waited_us + 500000) / 1000000) + " seconds");
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  g_failure->code = kStoreLockedCode;
  g_failure->text = std::move(text);
}

}  // namespace

std::string store_lock_holder(const std::string &path) {
  struct stat st;
  pid_t pid = 0;
  // WAL mode: the writer's lock is byte 120 of the shared index; a rollback journal's writer
  // holds the reserved and pending bytes of the file itself.
  if (stat((path + "-shm").c_str(), &st) == 0) pid = lock_on(st.st_dev, st.st_ino, 120, 120);
  if (pid == 0 && stat(path.c_str(), &st) == 0)
    pid = lock_on(st.st_dev, st.st_ino, 0x40000000ULL, 0x40000001ULL);
  if (pid == 0) return "";
  const std::string name = program_of(pid);
  return "pid " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

StoreFailure last_store_failure() {
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  return *g_failure;
}

void clear_store_failure() {
  std::lock_guard<std::mutex> lock(g_failure_mutex);
  *g_failure = StoreFailure();
}

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- connection and statement cache ------------------------------------------------------------

// A cached statement. A slot whose connection closed while its statement was handed out is an
// orphan: the Stmt holding it finalizes the statement and frees the slot.
struct StmtSlot {
  sqlite3_stmt *stmt = nullptr;
  bool in_use = false;
  bool orphan = false;
};

// One SQLite connection with the statements prepared on it.
struct Conn {
  explicit Conn(sqlite3 *d) : db(d) {}
  ~Conn();
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  sqlite3 *db;
  std::unordered_map<std::string, StmtSlot *> stmts;
  // The connection's view of the WAL index header in shared memory; null until mapped.
  const volatile unsigned char *wal_index = nullptr;
  bool wal_checked = false;
  bool is_wal = false;
  Store::Token memo_token;
  std::unordered_map<std::string, std::string> memo;
  bool no_faults = false;  // remembered: no operation had a fault pending

  // Forgets every remembered answer: they held at another state than `now`.
  void forget(const Store::Token &now) {
    memo.clear();
    no_faults = false;
    memo_token = now;
  }
  // Answers kept across commits, by tier (Store::Tier), under the tag they were read with.
  struct Tagged {
    int64_t tag = -1;
    Store::Token confirmed;  // the store's state when the tag was last read to be the same
    std::unordered_map<std::string, std::string> answers;
  };
  Tagged tagged[2];
};

namespace {

// The stand-in's own SQL is a few dozen fixed texts; a caller that builds SQL on the fly must not
// grow the cache without bound, so statements beyond this many are prepared uncached.
constexpr size_t kMaxCachedStmts = 128;
constexpr size_t kMaxMemo = 4096;

}  // namespace

Conn::~Conn() {
  for (auto &entry : stmts) {
    StmtSlot *slot = entry.second;
    if (slot->in_use) {
      slot->orphan = true;
    } else {
      sqlite3_finalize(slot->stmt);
      delete slot;
    }
  }
  // close_v2 keeps the connection as a zombie until the orphaned statements are finalized.
  sqlite3_close_v2(db);
}

// ---- Stmt -------------------------------------------------------------------------------------

void Stmt::release() {
  if (stmt_ == nullptr) return;
  if (slot_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else if (slot_->orphan) {
    sqlite3_finalize(stmt_);
    delete slot_;
  } else {
    // Back to the cache reset: a statement left mid-result would pin the reader's snapshot.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  bind_error_ = SQLITE_OK;
}

Stmt::~Stmt() { release(); }

Stmt::Stmt(Stmt &&other) noexcept
    : stmt_(other.stmt_), slot_(other.slot_), bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
  other.slot_ = nullptr;
  other.bind_error_ = SQLITE_OK;
}

Stmt &Stmt::operator=(Stmt &&other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    slot_ = other.slot_;
    bind_error_ = other.bind_error_;
    other.stmt_ = nullptr;
    other.slot_ = nullptr;
    other.bind_error_ = SQLITE_OK;
  }
  return *this;
}

Stmt &Stmt::bind(int index, int64_t value) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt &Stmt::bind(int index, std::string_view value) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt &Stmt::bind(int index, const char *value) {
  if (value == nullptr) return bind_null(index);
  return bind(index, std::string_view(value));
}

Stmt &Stmt::bind_null(int index) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

int Stmt::step() {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  int rc = bind_error_ != SQLITE_OK ? bind_error_ : sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) note_failure(sqlite3_db_handle(stmt_), rc);
  return rc;
}

int Stmt::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) return 0;
  return Store::failure(rc);
}

void Stmt::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

int64_t Stmt::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::column_text(int col) const {
  const unsigned char *t = sqlite3_column_text(stmt_, col);
  if (t == nullptr) return std::string();
  return std::string(reinterpret_cast<const char *>(t),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- Store ------------------------------------------------------------------------------------

namespace {

// The per-thread connection behind Store::open_shared().
struct SharedConn {
  Conn *conn = nullptr;
  std::string path;
  std::string state_dir_env;  // KC_STATE_DIR ("" when unset) as path was worked out from it
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
  // The store's state (its memo token) when the file at path was last found to be the one the
  // connection reads, and when that was (monotonic nanoseconds).
  Store::Token identity;
  int64_t identity_ns = 0;
};

// How long a connection is taken on trust while nobody commits: a store removed and made anew
// (not by `kcsim init --force`, which commits to the old store once the new one is in place)
// is found within this time.
constexpr int64_t kIdentityTrustNs = 1000LL * 1000 * 1000;

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool same_token(const Store::Token &a, const Store::Token &b) {
  return a.valid && b.valid && memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// The process id, refreshed in a child after fork(): getpid() is a system call, and every shared
// open asks whether the connection was inherited.
std::atomic<pid_t> g_pid{0};
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }
pid_t current_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_pid);
    (void)registered;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Connections inherited over fork() belong to the parent; the child must not close them (that
// would disturb the parent's locks), so they stay here, reachable, until the child exits.
std::vector<Conn *> *g_inherited = nullptr;

void keep_inherited(Conn *conn) {
  if (g_inherited == nullptr) g_inherited = new std::vector<Conn *>;
  g_inherited->push_back(conn);
}

void drop_shared(SharedConn *c) {
  if (c->conn == nullptr) return;
  if (c->pid == current_pid())
    delete c->conn;
  else
    keep_inherited(c->conn);
  c->conn = nullptr;
}

// Only trivially destructible thread-locals are read on the hot path: an exit handler may log or
// close a handle after the thread's destructors ran, and must then find "gone", not a dead object.
thread_local SharedConn *t_shared = nullptr;
thread_local bool t_shared_gone = false;

struct SharedReaper {
  ~SharedReaper() {
    if (t_shared != nullptr) {
      drop_shared(t_shared);
      delete t_shared;
      t_shared = nullptr;
    }
    t_shared_gone = true;
  }
  // Touching the object registers its destructor for this thread.
  void arm() { armed = true; }
  bool armed = false;
};
thread_local SharedReaper t_reaper;

}  // namespace

int64_t process_id() { return current_pid(); }

sqlite3 *Store::raw() const { return conn_ != nullptr ? conn_->db : nullptr; }

void Store::release() {
  if (conn_ != nullptr && !borrowed_) delete conn_;
  conn_ = nullptr;
  borrowed_ = false;
}

Store::~Store() { release(); }

Store::Store(Store &&other) noexcept : conn_(other.conn_), borrowed_(other.borrowed_) {
  other.conn_ = nullptr;
  other.borrowed_ = false;
}

Store &Store::operator=(Store &&other) noexcept {
  if (this != &other) {
    release();
    conn_ = other.conn_;
    borrowed_ = other.borrowed_;
    other.conn_ = nullptr;
    other.borrowed_ = false;
  }
  return *this;
}

int Store::open_shared() {
  release();
  // After this thread's destructors ran there is no cache to borrow from: a connection of its own
  // serves the late caller.
  if (t_shared_gone) return open();
  if (t_shared == nullptr) {
    t_shared = new (std::nothrow) SharedConn;
    if (t_shared == nullptr) return open();
    t_reaper.arm();
  }
  SharedConn &c = *t_shared;
  if (c.conn != nullptr && c.pid != current_pid()) {
    keep_inherited(c.conn);
    c.conn = nullptr;
  }
  // The file is looked at again only when KC_STATE_DIR changed, somebody committed since it was
  // last looked at, or a while has passed: a call between two commits costs no system call.
  const char *dir_env = getenv("KC_STATE_DIR");
  if (c.conn != nullptr && c.state_dir_env == (dir_env != nullptr ? dir_env : "")) {
    conn_ = c.conn;
    borrowed_ = true;
    if (same_token(memo_token(), c.identity) && monotonic_ns() - c.identity_ns < kIdentityTrustNs)
      return 0;
    conn_ = nullptr;
    borrowed_ = false;
  }
  const std::string path = store_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A process that switched its effective user may no longer reach the state directory; the
    // connection it opened before still works, and logging must not stop for that.
    if (c.conn != nullptr && c.path == path && errno == EACCES) {
      conn_ = c.conn;
      borrowed_ = true;
      return 0;
    }
    return KC_ENOSTORE;
  }
  if (c.conn != nullptr && (c.path != path || c.dev != st.st_dev || c.ino != st.st_ino))
    drop_shared(&c);
  if (c.conn == nullptr) {
    Store fresh;
    int rc = fresh.open_path(path, false);
    if (rc != 0) return rc;
    c.conn = fresh.conn_;
    fresh.conn_ = nullptr;
    c.path = path;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.pid = current_pid();
  }
  c.state_dir_env = dir_env != nullptr ? dir_env : "";
  conn_ = c.conn;
  borrowed_ = true;
  c.identity = memo_token();
  c.identity_ns = monotonic_ns();
  return 0;
}

bool Store::is_busy(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

int Store::failure(int code) { return is_busy(code) ? kStoreBusy : KC_ENOSTORE; }

int Store::open() { return open_path(store_path(), false); }

int Store::connect(const char *name, int flags) {
  release();
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    note_failure(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return KC_ENOSTORE;
  }
  conn_ = new (std::nothrow) Conn(db);
  if (conn_ == nullptr) {
    sqlite3_close_v2(db);
    return KC_ENOMEM;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return 0;
}

int Store::open_path(const std::string &path, bool create) {
  int rc = connect(path.c_str(), SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
  if (rc != 0) return rc;
  if (create) {
    // journal_mode is persistent in the file: setting it once at creation serves every later open.
    if (exec("PRAGMA journal_mode=WAL") != 0) return KC_ENOSTORE;
    if (create_core_schema() != 0) return KC_ENOSTORE;
  }
  // NORMAL is durable enough for a simulation and keeps each commit free of fsync in WAL mode.
  if (exec("PRAGMA synchronous=NORMAL") != 0) return KC_ENOSTORE;
  return 0;
}

namespace {

// A path as the file name of an SQLite URI.
std::string uri_path(const std::string &path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || strchr("/._~-", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

int Store::open_snapshot() {
  release();
  const std::string path = store_path();
  struct stat st;
  if (stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0) return KC_ENOSTORE;
  // Immutable: SQLite neither locks the file nor looks for its log or shared index.
  const std::string uri = "file:" + uri_path(path) + "?immutable=1";
  return connect(uri.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

namespace {

int prepare_raw(sqlite3 *db, const char *sql, unsigned flags, sqlite3_stmt **out) {
  *out = nullptr;
  int rc = sqlite3_prepare_v3(db, sql, -1, flags, out, nullptr);
  if (rc != SQLITE_OK) {
    note_failure(db, rc);
    if (*out != nullptr) sqlite3_finalize(*out);
    *out = nullptr;
  }
  return rc;
}

}  // namespace

int Store::prepare(const char *sql, Stmt *out) {
  *out = Stmt();
  if (conn_ == nullptr) return KC_ENOSTORE;
  auto it = conn_->stmts.find(sql);
  if (it != conn_->stmts.end() && !it->second->in_use) {
    it->second->in_use = true;
    *out = Stmt(it->second->stmt, it->second);
    return 0;
  }
  // The same text still in use (a nested query) or a full cache: a statement of its own.
  const bool cache = it == conn_->stmts.end() && conn_->stmts.size() < kMaxCachedStmts;
  sqlite3_stmt *s = nullptr;
  int rc = prepare_raw(conn_->db, sql, cache ? SQLITE_PREPARE_PERSISTENT : 0, &s);
  if (rc != SQLITE_OK) return failure(rc);
  StmtSlot *slot = nullptr;
  if (cache) {
    slot = new (std::nothrow) StmtSlot;
    if (slot != nullptr) {
      slot->stmt = s;
      slot->in_use = true;
      conn_->stmts.emplace(sql, slot);
    }
  }
  *out = Stmt(s, slot);
  return 0;
}

namespace {

// The WAL index header as SQLite has laid it out since the format's version 3007000: version
// (u32), unused (u32), change counter (u32), initialized flag (u8), checksum byte order (u8), page
// size (u16), frame count, page count (u32 each), frame checksum and salts (2 x u32 each), and a
// checksum of the 40 bytes before it (2 x u32) in this machine's byte order. A header of another
// version, not yet initialized, or whose checksum does not add up (a torn read) proves nothing.
constexpr uint32_t kWalIndexVersion = 3007000;

bool wal_header_sound(const unsigned char *h) {
  uint32_t words[12];
  memcpy(words, h, sizeof words);
  if (words[0] != kWalIndexVersion || h[12] != 1) return false;
  uint32_t s1 = 0, s2 = 0;
  for (int i = 0; i < 10; i += 2) {
    s1 += words[i] + s2;
    s2 += words[i + 1] + s1;
  }
  return s1 == words[10] && s2 == words[11];
}

}  // namespace

// Every commit of any connection rewrites the WAL index header (its frame count, checksums or, on
// a restart of the log, its salts), and the header is mapped shared by every process that uses the
// database. Two equal header copies that match a saved one thus prove that nothing was committed.
// Only readable in WAL mode once the connection has read the database.
Store::Token Store::memo_token() {
  Token t;
  // Inside a transaction of this connection its own uncommitted changes leave the header alone.
  if (conn_ == nullptr || sqlite3_get_autocommit(conn_->db) == 0) return t;
  constexpr size_t kHeader = sizeof t.bytes;
  if (conn_->wal_index == nullptr) {
    // Mapping the index of a database in another journal mode would create a stray file.
    if (!conn_->wal_checked) {
      Stmt st;
      if (prepare("PRAGMA journal_mode", &st) != 0 || st.step() != SQLITE_ROW) return t;
      conn_->is_wal = st.column_text(0) == "wal";
      conn_->wal_checked = true;
    }
    if (!conn_->is_wal) return t;
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(conn_->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr)
      return t;
    void volatile *region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || region == nullptr)
      return t;
    conn_->wal_index = static_cast<const volatile unsigned char *>(region);
  }
  // Read as SQLite reads it: both copies, a barrier between them.
  const auto *header = const_cast<const unsigned char *>(conn_->wal_index);
  unsigned char second[kHeader];
  memcpy(t.bytes, header, kHeader);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  memcpy(second, header + kHeader, kHeader);
  // A writer updates the second copy first; unequal copies mean a change in progress.
  if (memcmp(t.bytes, second, kHeader) != 0) return t;
  t.valid = wal_header_sound(t.bytes);
  return t;
}

bool Store::memo_fresh() {
  if (conn_ == nullptr) return false;
  Token now = memo_token();
  if (same_token(now, conn_->memo_token)) return true;
  conn_->forget(now);
  return false;
}

void Store::memo_note_no_faults(const Token &before) {
  if (conn_ == nullptr || !before.valid) return;
  if (!same_token(before, conn_->memo_token)) conn_->forget(before);
  conn_->no_faults = true;
}

bool Store::memo_no_faults() const { return conn_ != nullptr && conn_->no_faults; }

const std::string *Store::memo_at(const std::string &key) const {
  if (conn_ == nullptr) return nullptr;
  auto it = conn_->memo.find(key);
  return it == conn_->memo.end() ? nullptr : &it->second;
}

bool Store::memo_find(const std::string &key, std::string *value) const {
  const std::string *known = memo_at(key);
  if (known == nullptr) return false;
  if (value != nullptr) *value = *known;
  return true;
}

bool Store::memo_get(const std::string &key, std::string *value) {
  return memo_fresh() && memo_find(key, value);
}

void Store::memo_put(const std::string &key, const std::string &value, const Token &before) {
  if (conn_ == nullptr || !before.valid) return;
  if (!conn_->memo_token.valid ||
      memcmp(before.bytes, conn_->memo_token.bytes, sizeof before.bytes) != 0) {
    conn_->forget(before);
  }
  // A site has at most 64 nodes and a handful of objects; the bound only guards odd callers.
  if (conn_->memo.size() < kMaxMemo) conn_->memo[key] = value;
}

void Store::memo_keep(Tier tier, int64_t tag, const std::string &key, const std::string &value) {
  if (conn_ == nullptr) return;
  Conn::Tagged &t = conn_->tagged[static_cast<int>(tier)];
  if (t.tag != tag) {
    t.answers.clear();
    t.tag = tag;
    t.confirmed = Token();
  }
  if (t.answers.size() < kMaxMemo) t.answers[key] = value;
}

const std::string *Store::memo_kept(Tier tier, int64_t tag, const std::string &key) const {
  if (conn_ == nullptr) return nullptr;
  const Conn::Tagged &t = conn_->tagged[static_cast<int>(tier)];
  if (t.tag != tag) return nullptr;
  auto it = t.answers.find(key);
  return it == t.answers.end() ? nullptr : &it->second;
}

void Store::memo_confirm(Tier tier, int64_t tag, const Token &before) {
  if (conn_ == nullptr) return;
  Conn::Tagged &t = conn_->tagged[static_cast<int>(tier)];
  if (t.tag == tag) t.confirmed = before;
}

const std::string *Store::memo_held(Tier tier, const std::string &key, int64_t *tag) const {
  if (conn_ == nullptr) return nullptr;
  const Conn::Tagged &t = conn_->tagged[static_cast<int>(tier)];
  if (!same_token(t.confirmed, conn_->memo_token)) return nullptr;
  auto it = t.answers.find(key);
  if (it == t.answers.end()) return nullptr;
  *tag = t.tag;
  return &it->second;
}

int Store::exec(const char *sql) {
  if (conn_ == nullptr) return KC_ENOSTORE;
  int rc = sqlite3_exec(conn_->db, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return 0;
  note_failure(conn_->db, rc);
  return failure(rc);
}

int Store::exec_cached(const char *sql) {
  if (conn_ == nullptr) return SQLITE_MISUSE;
  Stmt st;
  if (prepare(sql, &st) != 0) {
    int rc = sqlite3_errcode(conn_->db);
    return rc == SQLITE_OK ? SQLITE_ERROR : rc;
  }
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

const char *Store::errmsg() const {
  return conn_ != nullptr ? sqlite3_errmsg(conn_->db) : "store not open";
}

int Store::create_core_schema() {
  return write([](Store &s) -> int { return s.exec(kCoreSchema); });
}

int Store::run_tx(const char *begin, const std::function<int(Store &)> &body,
                  int64_t budget_us) {
  if (conn_ == nullptr) return KC_ENOSTORE;
  const int64_t started = now_us();
  const int64_t budget = budget_us >= 0 ? budget_us : kRetryBudgetUs;
  int64_t deadline = started + budget;
  for (int attempt = 0;; ++attempt) {
    int rc;
    {
      Transaction tx(*this, begin);
      rc = tx.begin_result();
      if (rc == SQLITE_OK) {
        rc = body(*this);
        if (rc == 0) {
          int c = tx.commit();
          rc = c == SQLITE_OK ? 0 : failure(c);
        }
      } else {
        rc = failure(rc);
      }
    }
    // A body that hit a busy step passes kStoreBusy up; every other result is final.
    if (rc != kStoreBusy) return rc;
    if (now_us() > deadline) {
      note_locked(sqlite3_db_filename(conn_->db, "main"), now_us() - started);
      return KC_ETIMEDOUT;
    }
    sleep_backoff(attempt);
  }
}

int Store::append_within(int budget_ms, const std::function<int(Store &)> &body) {
  if (conn_ == nullptr) return KC_ENOSTORE;
  // SQLite's own wait for a lock is bounded the same way; the connection's usual wait comes back
  // afterwards (it may be the thread's shared one).
  sqlite3_busy_timeout(conn_->db, budget_ms);
  const int64_t saved = t_append_budget_us;
  t_append_budget_us = static_cast<int64_t>(budget_ms) * 1000;
  int rc = append(body);
  t_append_budget_us = saved;
  sqlite3_busy_timeout(conn_->db, kBusyTimeoutMs);
  return rc;
}

int Store::write(const std::function<int(Store &)> &body) {
  return run_tx("BEGIN IMMEDIATE", body, t_append_budget_us);
}

int Store::read(const std::function<int(Store &)> &body) { return run_tx("BEGIN", body); }

namespace {

// The header's change counter, advanced by every commit.
uint32_t change_counter(const Store::Token &t) {
  uint32_t c;
  memcpy(&c, t.bytes + 8, sizeof c);
  return c;
}

}  // namespace

int Store::append(const std::function<int(Store &)> &body) {
  if (conn_ == nullptr) return KC_ENOSTORE;
  const Token before = memo_token();
  const bool current = same_token(before, conn_->memo_token);
  int rc = write(body);
  if (rc != 0 || !current) return rc;
  // One commit since the answers were last known to hold, and that one was this one: neither the
  // answers nor the store file changed for it.
  const Token after = memo_token();
  if (!after.valid || change_counter(after) != change_counter(before) + 1) return rc;
  conn_->memo_token = after;
  for (Conn::Tagged &t : conn_->tagged) {
    if (same_token(t.confirmed, before)) t.confirmed = after;
  }
  if (t_shared != nullptr && t_shared->conn == conn_ && same_token(t_shared->identity, before))
    t_shared->identity = after;
  return rc;
}

// ---- Transaction ------------------------------------------------------------------------------

Transaction::Transaction(Store &store, const char *begin)
    : store_(store), begin_rc_(store.exec_cached(begin)), active_(begin_rc_ == SQLITE_OK) {}

Transaction::~Transaction() {
  // After some failures (a full disk, an I/O error) SQLite has rolled back already.
  if (active_ && sqlite3_get_autocommit(store_.raw()) == 0) store_.exec_cached("ROLLBACK");
}

int Transaction::commit() {
  if (!active_) return SQLITE_MISUSE;
  int rc = store_.exec_cached("COMMIT");
  // A busy COMMIT leaves the transaction open; the destructor rolls it back so the caller's retry
  // starts clean.
  if (rc == SQLITE_OK) active_ = false;
  return rc;
}

// ---- helpers ----------------------------------------------------------------------------------

int ensure_schema(Store &store, const char *ddl) {
  return store.write([ddl](Store &s) -> int { return s.exec(ddl); });
}

int config_seq(Store &store, int64_t *out) {
  Stmt st;
  int rc = store.prepare("SELECT value FROM meta WHERE key='config_seq'", &st);
  if (rc != 0) return rc;
  rc = st.step();
  if (rc == SQLITE_ROW) {
    *out = st.column_int(0);
    return 0;
  }
  return Store::failure(rc);
}

int store_seqs(Store &store, int64_t *config, int64_t *faults) {
  // The table holds these two rows: a scan reads one page, a lookup by key two.
  Stmt st;
  int rc = store.prepare("SELECT key, value FROM meta", &st);
  if (rc != 0) return rc;
  bool found = false;
  *faults = 0;
  while ((rc = st.step()) == SQLITE_ROW) {
    const unsigned char *key = sqlite3_column_text(st.raw(), 0);
    if (key == nullptr) continue;
    if (strcmp(reinterpret_cast<const char *>(key), "config_seq") == 0) {
      *config = st.column_int(1);
      found = true;
    } else if (strcmp(reinterpret_cast<const char *>(key), "fault_seq") == 0) {
      *faults = st.column_int(1);
    }
  }
  if (rc != SQLITE_DONE) return Store::failure(rc);
  return found ? 0 : KC_ENOSTORE;
}

int bump_fault_seq(Store &store) {
  Stmt st;
  int rc = store.prepare(
      "INSERT INTO meta(key, value) VALUES ('fault_seq', 1) "
      "ON CONFLICT(key) DO UPDATE SET value = value + 1",
      &st);
  if (rc != 0) return rc;
  return st.run();
}

int bump_config_seq(Store &store) {
  Stmt st;
  int rc = store.prepare("UPDATE meta SET value = value + 1 WHERE key='config_seq'", &st);
  if (rc != 0) return rc;
  return st.run();
}

int read_config_seq(int64_t *out) {
  Store s;
  int rc = s.open();
  if (rc != 0) return rc;
  return s.read([out](Store &st) -> int { return config_seq(st, out); });
}

}  // namespace kc
