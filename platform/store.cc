// State store of the simulated cluster: SQLite connection, statements, transactions, schema.
#include "store.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "kc_errors.h"

namespace kc {

namespace {

// Long enough that 16 busy writers never give up; short enough that a wedged store surfaces.
constexpr int kBusyTimeoutMs = 30000;
// Total time in microseconds that run_tx spends restarting a busy transaction, on top of the
// waiting SQLite does inside each attempt.
constexpr int64_t kRetryBudgetUs = 60LL * 1000 * 1000;

// Each statement is idempotent, so running the script on an existing store keeps its rows,
// config_seq included. NOCASE columns make names match in any ASCII case while keeping the
// spelling first stored. In rs_props, node_id 0 marks a value that applies to all nodes.
const char kCoreSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO meta(key, value) VALUES ('config_seq', 1);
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

// The pause grows by 1 ms per attempt and wraps after eight. With pid 1234, attempt 0 sleeps 1000
// + 658 = 1658 us and attempt 9 sleeps 2000 + 567 = 2567 us.
int sleep_backoff(int attempt) {
  // A little jitter keeps 16 retrying writers from moving in lock step.
  long us = 1000L * (1 + (attempt % 8)) + (static_cast<long>(getpid()) * 37 + attempt * 101) % 1000;
  // us is at most 8999, so tv_nsec stays below the one-second limit nanosleep accepts and tv_sec
  // can stay 0.
  struct timespec ts = {0, us * 1000};
  return nanosleep(&ts, nullptr);
}

}  // namespace

// The environment is read on each call, so a changed KC_STATE_DIR takes effect at the next open.
// An empty value counts as unset.
std::string state_dir() {
  const char *d = getenv("KC_STATE_DIR");
  if (d == nullptr || *d == '\0') return "/var/run/kcsim";
  return d;
}

std::string store_path() { return state_dir() + "/cluster.db"; }

int64_t now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- Stmt -------------------------------------------------------------------------------------

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// A recorded bind error travels with the statement, so it still surfaces at step() after a move.
Stmt::Stmt(Stmt &&other) noexcept : stmt_(other.stmt_), bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
}

Stmt &Stmt::operator=(Stmt &&other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    bind_error_ = other.bind_error_;
    other.stmt_ = nullptr;
  }
  return *this;
}

// Bind errors are recorded instead of returned so that calls can be chained; step() reports them.
// Indexes start at 1, and a later successful bind does not clear an earlier error.
Stmt &Stmt::bind(int index, int64_t value) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt &Stmt::bind(int index, std::string_view value) {
  if (stmt_ == nullptr) return *this;
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's buffer may go
  // away. The explicit length means the view needs no terminating NUL.
  int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt &Stmt::bind(int index, const char *value) {
  // A string_view must not be built from a null pointer, so null becomes SQL NULL here.
  if (value == nullptr) return bind_null(index);
  return bind(index, std::string_view(value));
}

Stmt &Stmt::bind_null(int index) {
  if (stmt_ == nullptr) return *this;
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) bind_error_ = rc;
  return *this;
}

// Returns raw SQLite codes, unlike run(). A failed bind stops the query here, before it could run
// with a parameter missing.
int Stmt::step() {
  if (stmt_ == nullptr) return SQLITE_MISUSE;
  if (bind_error_ != SQLITE_OK) return bind_error_;
  return sqlite3_step(stmt_);
}

// Steps to the end and discards any rows. A busy step comes back as kStoreBusy, which a
// transaction body must pass up for run_tx to retry.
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
  // sqlite3_reset alone keeps the old bindings; after this, parameters not bound again are NULL.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

// Column readers are valid only after step() returned SQLITE_ROW. SQL NULL reads as 0 here and as
// an empty string in column_text(); column_is_null() tells them apart.
int64_t Stmt::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Stmt::column_text(int col) const {
  const unsigned char *t = sqlite3_column_text(stmt_, col);
  if (t == nullptr) return std::string();
  // The byte count is taken after sqlite3_column_text, which may convert the value, and it
  // preserves embedded NULs.
  return std::string(reinterpret_cast<const char *>(t),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- Store ------------------------------------------------------------------------------------

namespace {

// The per-thread connection behind Store::open_shared().
struct SharedConn {
  sqlite3 *db = nullptr;
  std::string path;
  // Device and inode reveal a store file that was deleted and recreated under the same path.
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
  ~SharedConn();
};
// One connection per thread fits SQLITE_OPEN_NOMUTEX, under which two threads must not use a
// connection at the same time.
thread_local SharedConn t_shared;

// Connections inherited over fork() belong to the parent; the child must not close them (that
// would disturb the parent's locks), so they stay here, reachable, until the child exits.
std::vector<sqlite3 *> *g_inherited = nullptr;

void keep_inherited(sqlite3 *db) {
  if (g_inherited == nullptr) g_inherited = new std::vector<sqlite3 *>;
  g_inherited->push_back(db);
}

SharedConn::~SharedConn() {
  if (db == nullptr) return;
  // After a fork, pid still names the parent, so the child parks the handle instead of closing it.
  if (pid == getpid())
    sqlite3_close_v2(db);
  else
    keep_inherited(db);
}

}  // namespace

// A borrowed handle belongs to t_shared and is merely dropped. sqlite3_close_v2 tolerates
// statements still alive and frees the connection once the last one is finalized.
void Store::release() {
  if (db_ != nullptr && !borrowed_) sqlite3_close_v2(db_);
  db_ = nullptr;
  borrowed_ = false;
}

Store::~Store() { release(); }

Store::Store(Store &&other) noexcept : db_(other.db_), borrowed_(other.borrowed_) {
  other.db_ = nullptr;
  other.borrowed_ = false;
}

Store &Store::operator=(Store &&other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    borrowed_ = other.borrowed_;
    other.db_ = nullptr;
    other.borrowed_ = false;
  }
  return *this;
}

// Lends out this thread's cached connection, opening or replacing it first when needed. The Store
// must not use the handle after the thread ends or after a later call replaces the cached
// connection.
int Store::open_shared() {
  release();
  const std::string path = store_path();
  SharedConn &c = t_shared;
  // This has to precede the identity check below, which would close a handle inherited from the
  // parent.
  if (c.db != nullptr && c.pid != getpid()) {
    keep_inherited(c.db);
    c.db = nullptr;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A process that switched its effective user may no longer reach the state directory; the
    // connection it opened before still works, and logging must not stop for that.
    if (c.db != nullptr && c.path == path && errno == EACCES) {
      db_ = c.db;
      borrowed_ = true;
      return 0;
    }
    // A missing file is an error even with a connection cached; the cache entry is kept for the
    // next call.
    return KC_ENOSTORE;
  }
  if (c.db != nullptr && (c.path != path || c.dev != st.st_dev || c.ino != st.st_ino)) {
    sqlite3_close_v2(c.db);
    c.db = nullptr;
  }
  if (c.db == nullptr) {
    // Opening through a temporary Store leaves the cache empty if the open fails, and the
    // temporary's destructor closes any handle.
    Store fresh;
    int rc = fresh.open_path(path, false);
    if (rc != 0) return rc;
    c.db = fresh.db_;
    // Ownership moves to the cache; without this, fresh would close the handle at the end of the
    // block.
    fresh.db_ = nullptr;
    c.path = path;
    // The identity comes from the stat before the open. If the file was replaced in between, the
    // next call sees a mismatch and reopens.
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.pid = getpid();
  }
  db_ = c.db;
  borrowed_ = true;
  return 0;
}

// Extended codes carry the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool Store::is_busy(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

int Store::failure(int code) { return is_busy(code) ? kStoreBusy : KC_ENOSTORE; }

int Store::open() { return open_path(store_path(), false); }

int Store::open_path(const std::string &path, bool create) {
  release();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails, and it still has to be closed.
    if (db != nullptr) sqlite3_close_v2(db);
    return KC_ENOSTORE;
  }
  // The Store owns the handle from here, so an error return below leaves the closing to release().
  db_ = db;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  if (create) {
    // journal_mode is persistent in the file: setting it once at creation serves every later open.
    if (exec("PRAGMA journal_mode=WAL") != 0) return KC_ENOSTORE;
    if (create_core_schema() != 0) return KC_ENOSTORE;
  }
  // NORMAL is durable enough for a simulation and keeps each commit free of fsync in WAL mode.
  if (exec("PRAGMA synchronous=NORMAL") != 0) return KC_ENOSTORE;
  return 0;
}

// On failure *out is an empty Stmt, whose step() gives SQLITE_MISUSE. Just the first statement in
// sql is compiled; use exec() for scripts.
int Store::prepare(const char *sql, Stmt *out) {
  *out = Stmt();
  if (db_ == nullptr) return KC_ENOSTORE;
  sqlite3_stmt *s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s != nullptr) sqlite3_finalize(s);
    return failure(rc);
  }
  *out = Stmt(s);
  return 0;
}

int Store::exec(const char *sql) {
  if (db_ == nullptr) return KC_ENOSTORE;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return 0;
  return failure(rc);
}

const char *Store::errmsg() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "store not open";
}

// One write transaction covers the whole script, so another process sees the complete schema or
// none of it.
int Store::create_core_schema() {
  return write([](Store &s) -> int { return s.exec(kCoreSchema); });
}

// The body may run several times, so it must rebuild its results on each run and have no effects
// that a rollback cannot undo. It must not begin a transaction itself, because SQLite does not
// nest BEGIN. A nonzero result skips the commit and rolls back.
int Store::run_tx(const char *begin, const std::function<int(Store &)> &body) {
  if (db_ == nullptr) return KC_ENOSTORE;
  int64_t deadline = now_us() + kRetryBudgetUs;
  for (int attempt = 0;; ++attempt) {
    int rc;
    {
      // The inner scope ends the transaction before the sleep, so no lock is held while waiting.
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
    // The deadline is checked after an attempt, so the body gets at least one chance, and a long
    // busy wait can carry the total past the budget.
    if (now_us() > deadline) return KC_ETIMEDOUT;
    sleep_backoff(attempt);
  }
}

// BEGIN IMMEDIATE takes the write lock up front, so a body that reads and then writes cannot lose
// its snapshot to another writer halfway.
int Store::write(const std::function<int(Store &)> &body) {
  return run_tx("BEGIN IMMEDIATE", body);
}

// A plain BEGIN takes its snapshot at the first read, so all queries in the body see the same
// state.
int Store::read(const std::function<int(Store &)> &body) { return run_tx("BEGIN", body); }

// ---- Transaction ------------------------------------------------------------------------------

Transaction::Transaction(Store &store, const char *begin)
    : store_(store),
      begin_rc_(sqlite3_exec(store.raw(), begin, nullptr, nullptr, nullptr)),
      active_(begin_rc_ == SQLITE_OK) {}

// Undoes the work when the body failed or threw, or when commit() did not succeed.
Transaction::~Transaction() {
  if (active_) sqlite3_exec(store_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

int Transaction::commit() {
  if (!active_) return SQLITE_MISUSE;
  int rc = sqlite3_exec(store_.raw(), "COMMIT", nullptr, nullptr, nullptr);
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
  // A missing config_seq row ends in SQLITE_DONE, which failure() turns into KC_ENOSTORE; *out is
  // left untouched.
  return Store::failure(rc);
}

// The increment happens inside SQL, so concurrent writers cannot overwrite each other's step.
// Called within the write() body that changes the configuration, it commits or rolls back together
// with that change.
int bump_config_seq(Store &store) {
  Stmt st;
  int rc = store.prepare("UPDATE meta SET value = value + 1 WHERE key='config_seq'", &st);
  if (rc != 0) return rc;
  return st.run();
}

// Uses a private connection that is closed on return, for callers without a Store of their own.
int read_config_seq(int64_t *out) {
  Store s;
  int rc = s.open();
  if (rc != 0) return rc;
  return s.read([out](Store &st) -> int { return config_seq(st, out); });
}

}  // namespace kc
