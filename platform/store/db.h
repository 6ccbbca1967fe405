// State store of the simulated cluster: one SQLite database shared by every process on the machine.
//
// The database is $KC_STATE_DIR/cluster.db; when KC_STATE_DIR is unset or empty the directory is
// /var/run/kcsim. It runs in WAL mode with a busy time-out, so readers never block writers and
// writers queue behind each other instead of failing.
//
// Rules for every user of the store:
//   * Every change is one write transaction: Store::write() runs the body inside BEGIN IMMEDIATE
//   ...
//     COMMIT and retries the whole body while SQLite answers SQLITE_BUSY / SQLITE_LOCKED, so the
//     body must have no effect outside the database before it returns (it may run more than once).
//   * A body returns 0 to commit or a framework error number (kc_errors.h) to roll back.
//   * Configuration changes (nodes, types, groups, resources and their properties) call
//     bump_config_seq() inside their transaction; state changes (group/resource states, status
//     messages, process monitor records, log lines, fault counters) do not.
//   * A module that needs tables of its own creates them with "CREATE TABLE IF NOT EXISTS ..."
//   through
//     Store::exec() or ensure_schema(); the core tables exist once `kcsim init` has run.
// Nothing here throws; results are framework error numbers. A Store is used by one thread at a time
// and must not be carried across fork(): a child opens its own.
//
// Statements are cached per connection: prepare() hands out a reset statement kept from an earlier
// call with the same SQL text, and a Stmt returns it to the cache when it dies. The cache dies with
// the connection; a Stmt that outlives its connection finalizes its statement itself.
#ifndef KC_PLATFORM_STORE_DB_H
#define KC_PLATFORM_STORE_DB_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kc {

struct StmtSlot;
struct Conn;

// Result of a store operation that found the database busy. Distinct from every framework error
// number: a transaction body returns it unchanged so that Store::write()/read() retry the body.
constexpr int kStoreBusy = -1;

// Directory of the state store: $KC_STATE_DIR, or /var/run/kcsim.
std::string state_dir();
// Path of the database file inside state_dir().
std::string store_path();

// What the last failed SQLite call of this process said, for messages: its extended result code
// and text, with the system's reason where the file system refused (disk full, read-only). Every
// Store records its failures here; code SQLITE_OK and an empty text when none was recorded since
// clear_store_failure().
struct StoreFailure {
  int code = SQLITE_OK;
  std::string text;
};
StoreFailure last_store_failure();
void clear_store_failure();
// The process that holds the store of path locked for writing, as the kernel's table of file
// locks shows it: "pid N (program)"; "" when none is seen. Opens no file of the store (closing
// one would drop the locks SQLite holds on it in this process).
std::string store_lock_holder(const std::string &path);
// Code and text of the failure a transaction records when it gives up on a store that stays
// locked: "the cluster store is locked by another process (pid N (sqlite3)) and stayed locked
// for 60 seconds".
constexpr int kStoreLockedCode = SQLITE_BUSY;

// Prepared statement; finalized by its destructor. Bind indexes start at 1, column indexes at 0.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;
  Stmt(Stmt &&other) noexcept;
  Stmt &operator=(Stmt &&other) noexcept;

  bool valid() const { return stmt_ != nullptr; }

  Stmt &bind(int index, int64_t value);
  Stmt &bind(int index, std::string_view value);
  Stmt &bind(int index, const char *value);  // null binds SQL NULL
  Stmt &bind_null(int index);

  // One step: SQLITE_ROW, SQLITE_DONE or an SQLite error code.
  int step();
  // Runs the statement to completion, ignoring rows: 0, kStoreBusy or KC_ENOSTORE.
  int run();
  void reset();

  int64_t column_int(int col) const;
  std::string column_text(int col) const;  // "" for NULL
  bool column_is_null(int col) const;

  sqlite3_stmt *raw() const { return stmt_; }

 private:
  friend class Store;
  Stmt(sqlite3_stmt *s, StmtSlot *slot) : stmt_(s), slot_(slot) {}
  void release();
  sqlite3_stmt *stmt_ = nullptr;
  StmtSlot *slot_ = nullptr;  // the cache entry the statement came from; null when uncached
  int bind_error_ = SQLITE_OK;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  Store(Store &&other) noexcept;
  Store &operator=(Store &&other) noexcept;

  // Opens the existing store of state_dir(). KC_ENOSTORE when there is none (cluster not set up)
  // or it cannot be opened.
  int open();
  // Like open(), but borrows the calling thread's cached connection to the current store instead of
  // opening a new one (the framework libraries' hot paths use it: a new connection costs a schema
  // parse). The cache follows KC_STATE_DIR changes, a store file replaced by `kcsim init --force`
  // and fork(); the file itself is looked at again only after a commit (or a second without one),
  // so `init --force` commits to the old store once the new one is in place. Two shared Stores of
  // one thread are one connection: never start a transaction on one inside a transaction body of
  // the other.
  int open_shared();
  // Opens the store at an explicit path; create makes the file (and the core schema) when missing.
  int open_path(const std::string &path, bool create);
  // Opens the store of state_dir() for reading only, as the file holds it, for when SQLite cannot
  // set up its shared index beside it (a full disk, a read-only file system): no file is created
  // and every write fails. KC_ENOSTORE when the write-ahead log holds changes that the file does
  // not (only a connection that can use the log may read them).
  int open_snapshot();

  bool is_open() const { return conn_ != nullptr; }
  sqlite3 *raw() const;

  // Prepares sql; on failure the statement is invalid and the result kStoreBusy or KC_ENOSTORE.
  int prepare(const char *sql, Stmt *out);
  // Runs one or more statements without results.
  int exec(const char *sql);
  // Runs one statement through the statement cache; the SQLite result (SQLITE_OK when done).
  int exec_cached(const char *sql);

  // Runs body in one write transaction (BEGIN IMMEDIATE), commits when it returns 0, rolls back
  // otherwise, and retries the whole body while the database is busy. Result: body's result,
  // KC_ENOSTORE on a database failure, KC_ETIMEDOUT when the database stayed busy too long.
  int write(const std::function<int(Store &)> &body);
  // Runs body in one read transaction (a consistent snapshot); retried like write().
  int read(const std::function<int(Store &)> &body);
  // write() for a change that no remembered answer reads (a log line): when no other commit comes
  // between, the connection's remembered answers (below) outlive it.
  int append(const std::function<int(Store &)> &body);
  // append() that waits for a store locked by another process for at most budget_ms in all,
  // instead of the minute write() waits; KC_ETIMEDOUT after that.
  int append_within(int budget_ms, const std::function<int(Store &)> &body);

  // Answers known to hold while nobody commits. memo_token() captures the state of the database
  // (any commit by any process changes it); memo_put() records the answer for key as read at that
  // state, and memo_get() finds it only while no commit has happened since. Take the token before
  // the transaction that read the answer: a commit in between then only costs a miss.
  struct Token {
    unsigned char bytes[48];
    bool valid = false;
  };
  Token memo_token();
  bool memo_get(const std::string &key, std::string *value);
  void memo_put(const std::string &key, const std::string &value, const Token &before);
  // memo_get() in two steps, for a call that looks up several answers: memo_fresh() tells whether
  // the remembered answers still hold (and forgets them when not), memo_find() looks one up
  // without asking again.
  bool memo_fresh();
  bool memo_find(const std::string &key, std::string *value) const;
  // memo_find() without the copy: the remembered answer, valid until the memo next changes, or
  // null.
  const std::string *memo_at(const std::string &key) const;
  // A remembered answer of its own, the one every call asks: no operation has a fault pending.
  void memo_note_no_faults(const Token &before);
  bool memo_no_faults() const;

  // Answers that outlive commits: each is kept under a tag, a number the caller reads in the
  // transaction that read the answer, and found only under the same tag. kConfig answers depend
  // on the configuration alone (names, ids, which groups and resources exist) and are tagged with
  // the configuration sequence number; kFaults answers depend on the fault table alone and are
  // tagged with the fault sequence number (store_seqs() reads both). A commit that changes only
  // states thus leaves them standing. Keeping an answer under a new tag forgets the tier's others.
  enum class Tier { kConfig = 0, kFaults = 1 };
  void memo_keep(Tier tier, int64_t tag, const std::string &key, const std::string &value);
  const std::string *memo_kept(Tier tier, int64_t tag, const std::string &key) const;
  // The tier's tag was read to be `tag` in a transaction that began at the state `before` (a
  // memo_token()): until the next commit its answers hold without a read, and memo_held() finds
  // them, with the tag, after memo_fresh() found the remembered answers still holding.
  void memo_confirm(Tier tier, int64_t tag, const Token &before);
  const std::string *memo_held(Tier tier, const std::string &key, int64_t *tag) const;

  // Last SQLite error text of this connection, for messages.
  const char *errmsg() const;

  // Creates the core tables when they are missing (kcsim init and open_path(..., true) call it).
  int create_core_schema();

  // True for the SQLite codes that mean "try the transaction again".
  static bool is_busy(int sqlite_code);
  // Result for a failed SQLite call: kStoreBusy for the busy codes, else KC_ENOSTORE.
  static int failure(int sqlite_code);

 private:
  // Opens a connection to name (a path or URI) with the SQLite flags; 0, KC_ENOSTORE, KC_ENOMEM.
  int connect(const char *name, int flags);
  int run_tx(const char *begin, const std::function<int(Store &)> &body,
             int64_t budget_us = -1);
  void release();
  Conn *conn_ = nullptr;
  bool borrowed_ = false;
};

// Transaction guard: rolls back in its destructor unless commit() succeeded. Store::write() and
// Store::read() use it; direct use is for code that manages its own retries.
class Transaction {
 public:
  // begin is "BEGIN IMMEDIATE" for writers, "BEGIN" for readers.
  Transaction(Store &store, const char *begin);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;

  // SQLite result of the BEGIN.
  int begin_result() const { return begin_rc_; }
  // SQLite result of the COMMIT; the transaction is finished either way unless the result is busy.
  int commit();

 private:
  Store &store_;
  int begin_rc_;
  bool active_;
};

// Runs a CREATE TABLE/INDEX IF NOT EXISTS script in its own write transaction.
int ensure_schema(Store &store, const char *ddl);

// Configuration sequence number: advanced by every configuration change, never by state changes.
// Read it inside a transaction when it must match other reads.
int config_seq(Store &store, int64_t *out);
// Advances the number; call inside the write transaction of the change.
int bump_config_seq(Store &store);
// Fault sequence number: advanced by every change of the fault table (`kcsim fault`, a fault
// counted by a call). Both numbers in one read, inside a transaction; the fault number is 0 in
// a store made before it existed.
int store_seqs(Store &store, int64_t *config, int64_t *faults);
int bump_fault_seq(Store &store);
// Convenience: opens the store and reads the number.
int read_config_seq(int64_t *out);

// Wall-clock time in microseconds since the epoch, as stored in the log.
int64_t now_us();
// This process's id without a system call (refreshed in a child after fork()).
int64_t process_id();

}  // namespace kc

#endif  // KC_PLATFORM_STORE_DB_H
