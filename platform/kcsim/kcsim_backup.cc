// kcsim backup and kcsim restore: a consistent copy of the cluster's store taken while the cluster
// runs (SQLite's online backup), and the store replaced whole by such a copy.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kcha.h"
#include "kcsim.h"
#include "kcsim_cli.h"
#include "pmf/pmf.h"
#include "rgm/rgm.h"
#include "store/store.h"

namespace kcsim {

namespace {

// How long a copy waits for writers that hold the store, in all.
constexpr int kCopyBudgetMs = 30000;

// A raw SQLite connection, closed by its destructor.
class Db {
 public:
  Db() = default;
  ~Db() {
    if (db_ != nullptr) sqlite3_close(db_);
  }
  Db(const Db &) = delete;
  Db &operator=(const Db &) = delete;
  int open(const std::string &path, int flags) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(db_, 1);
      sqlite3_busy_timeout(db_, 2000);
    }
    return rc;
  }
  sqlite3 *get() const { return db_; }
  std::string error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"; }
  // First column of the first row of sql, as text; false when there is none.
  bool one(const char *sql, std::string *out) const {
    sqlite3_stmt *st = nullptr;
    bool ok = false;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(st, 0);
      *out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
      ok = true;
    }
    sqlite3_finalize(st);
    return ok;
  }
  bool exec(const char *sql) const {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3 *db_ = nullptr;
};

// Copies the whole of from into to with SQLite's online backup: one consistent state of from,
// taken again from the start when another connection writes to it meanwhile. SQLITE_OK or the
// failing code, with *why set.
int copy_db(sqlite3 *from, sqlite3 *to, std::string *why) {
  sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) {
    *why = sqlite3_errmsg(to);
    return sqlite3_extended_errcode(to);
  }
  int rc;
  int waited = 0;
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (waited >= kCopyBudgetMs) break;
    sqlite3_sleep(20);
    waited += 20;
  }
  const int done = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE) rc = done;
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    *why = "the store stayed locked by another process for " +
           std::to_string(kCopyBudgetMs / 1000) + " seconds";
  } else if (rc != SQLITE_OK) {
    *why = sqlite3_errstr(rc);
  }
  return rc;
}

// What makes a database file a cluster store that can take the cluster's place: SQLite finds it
// whole, and it holds the configuration number and the nodes. "" when it is one.
std::string not_a_store(const Db &db) {
  std::string check;
  if (!db.one("PRAGMA quick_check", &check)) return db.error();
  if (check != "ok") return "it fails SQLite's check (" + check + ")";
  std::string seq, nodes;
  if (!db.one("SELECT value FROM meta WHERE key='config_seq'", &seq) ||
      !db.one("SELECT count(*) FROM nodes", &nodes))
    return "it is no cluster store";
  return "";
}

bool sync_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

int verb_backup(int argc, char **argv) {
  const std::string verb = "backup";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {{"--force", false}}, &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 1) return usage_error(verb, "usage: kcsim backup FILE [--force]");
  const std::string file = p.positional[0];
  if (file.empty()) return usage_error(verb, "FILE must not be empty");
  struct stat st;
  if (lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return usage_error(verb, "%s exists and is not a regular file", file.c_str());
    if (!p.has("--force"))
      return usage_error(verb, "%s exists already (use --force to replace it)", file.c_str());
  }
  kc::Store store;
  if (int rc = open_store(verb, &store, StoreUse::kRead)) return rc;
  struct stat live;
  if (stat(kc::store_path().c_str(), &live) == 0 && stat(file.c_str(), &st) == 0 &&
      st.st_dev == live.st_dev && st.st_ino == live.st_ino)
    return usage_error(verb, "%s is the cluster's store itself", file.c_str());

  // Written beside FILE under a name of its own and renamed over it once whole and on disk.
  const std::string part = file + ".part." + std::to_string(getpid());
  unlink(part.c_str());
  int rc;
  std::string why;
  std::string seq;
  {
    Db to;
    rc = to.open(part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (rc != SQLITE_OK) {
      why = to.error();
    } else {
      rc = copy_db(store.raw(), to.get(), &why);
      // One file that needs nothing beside it.
      if (rc == SQLITE_OK && !to.exec("PRAGMA journal_mode=DELETE")) {
        why = to.error();
        rc = SQLITE_ERROR;
      }
      if (rc == SQLITE_OK) to.one("SELECT value FROM meta WHERE key='config_seq'", &seq);
    }
  }
  if (rc == SQLITE_OK && !sync_file(part)) {
    why = strerror(errno);
    rc = SQLITE_IOERR;
  }
  if (rc == SQLITE_OK && rename(part.c_str(), file.c_str()) != 0) {
    why = strerror(errno);
    rc = SQLITE_IOERR;
  }
  if (rc != SQLITE_OK) {
    for (const char *suffix : {"", "-journal"}) unlink((part + suffix).c_str());
    return runtime_error(verb, "cannot write %s: %s", file.c_str(), why.c_str());
  }
  if (printf("backup of the cluster in %s written to %s (configuration %s)\n",
             kc::state_dir().c_str(), file.c_str(), seq.c_str()) < 0 ||
      fflush(stdout) != 0)
    return kExitFail;
  return kExitOk;
}

namespace {

// What runs in the cluster of store: the manager, process monitor tags and their processes,
// groups that are not Offline somewhere. Empty when nothing does.
std::vector<std::string> what_runs(kc::Store &store) {
  std::vector<std::string> out;
  kc::ManagerInfo info;
  if (kc::rgm_manager_status(&info) == 0 && info.running)
    out.push_back("the manager (pid " + std::to_string(info.pid) + ")");
  std::vector<kc::PmfTag> tags;
  if (kc::pmf_list(store, &tags) == 0 && !tags.empty())
    out.push_back(std::to_string(tags.size()) + " process monitor tag(s), " +
                  kc::pmf_tag_name(tags[0]) + " first");
  const size_t procs =
      kc::procs_with_env(kc::pmf_cluster_marker(kc::pmf_store_file(store))).size();
  if (procs > 0) out.push_back(std::to_string(procs) + " process(es) of the process monitor");
  std::string where;
  store.read([&](kc::Store &s) -> int {
    kc::Stmt st;
    int r = s.prepare(
        "SELECT g.rg, n.name FROM rg_state g JOIN nodes n ON n.id = g.node_id "
        "WHERE g.state NOT IN (?1, ?2) ORDER BY g.rg, n.id LIMIT 1",
        &st);
    if (r != 0) return r;
    st.bind(1, static_cast<int64_t>(KCHA_RGSTATE_OFFLINE));
    st.bind(2, static_cast<int64_t>(KCHA_RGSTATE_UNMANAGED));
    where.clear();
    if (st.step() == SQLITE_ROW) where = st.column_text(0) + " on " + st.column_text(1);
    return 0;
  });
  if (!where.empty()) out.push_back("resource group " + where + " is not Offline");
  return out;
}

}  // namespace

int verb_restore(int argc, char **argv) {
  const std::string verb = "restore";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {{"--force", false}}, &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 1) return usage_error(verb, "usage: kcsim restore FILE [--force]");
  const std::string file = p.positional[0];
  struct stat st;
  if (file.empty() || stat(file.c_str(), &st) != 0)
    return usage_error(verb, "cannot read %s: %s", file.c_str(),
                       file.empty() ? "no file named" : strerror(errno));
  if (!S_ISREG(st.st_mode)) return usage_error(verb, "%s is not a regular file", file.c_str());
  const std::string dir = kc::state_dir();
  const std::string path = kc::store_path();
  struct stat live;
  const bool exists = stat(path.c_str(), &live) == 0;
  if (exists && live.st_dev == st.st_dev && live.st_ino == st.st_ino)
    return usage_error(verb, "%s is the cluster's store itself", file.c_str());
  Db from;
  if (from.open(file, SQLITE_OPEN_READONLY) != SQLITE_OK)
    return usage_error(verb, "cannot read %s: %s", file.c_str(), from.error().c_str());
  const std::string bad = not_a_store(from);
  if (!bad.empty()) return usage_error(verb, "%s cannot be restored: %s", file.c_str(), bad.c_str());
  std::string seq_text;
  from.one("SELECT value FROM meta WHERE key='config_seq'", &seq_text);

  // The cluster that is there: nothing of it may be running, unless forced, which ends it.
  kc::Store old;
  int64_t old_seq = 0;
  std::vector<std::unique_ptr<kc::GroupLock>> locks;
  if (exists) {
    if (int rc = open_store(verb, &old)) return rc;
    const std::vector<std::string> running = what_runs(old);
    if (!running.empty() && !p.has("--force")) {
      std::string list;
      for (const std::string &r : running) list += (list.empty() ? "" : ", ") + r;
      return runtime_error(verb,
                           "the cluster in %s is running (%s); stop it first or use --force",
                           dir.c_str(), list.c_str());
    }
    if (!running.empty()) {
      int rc = kc::rgm_manager_stop(60);
      if (rc == 0) rc = stop_cluster_processes(old);
      if (rc != 0)
        return runtime_error(verb, "cannot stop the cluster in %s (%s); it was kept", dir.c_str(),
                             error_text(rc).c_str());
    }
    // An operation on a group that is still under way (an online whose methods run) would go on
    // writing into the restored store: each group's lock is taken and held to the end.
    std::vector<std::string> groups;
    old.read([&](kc::Store &s) -> int {
      groups.clear();
      kc::Stmt st;
      int r = s.prepare("SELECT name FROM rgroups ORDER BY name", &st);
      if (r != 0) return r;
      while (st.step() == SQLITE_ROW) groups.push_back(st.column_text(0));
      return 0;
    });
    for (const std::string &g : groups) {
      locks.push_back(std::make_unique<kc::GroupLock>(g));
      if (locks.back()->result() != 0)
        return runtime_error(verb, "the lock of resource group %s cannot be taken: %s; the store "
                             "was kept", g.c_str(), locks.back()->error().c_str());
    }
    old.read([&](kc::Store &s) { return kc::config_seq(s, &old_seq); });
    // Everything committed moves from the log into the file, so that the old store stays whole
    // however the replacement below ends.
    old.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } else if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return runtime_error(verb, "cannot create %s: %s", dir.c_str(), strerror(errno));
  }

  // Built beside the live store as `kcsim init` builds one (the same name, so the leftovers of a
  // killed restore are removed like those of a killed init), then renamed over it.
  remove_init_leftovers();
  const std::string tmp = path + kStoreBuildInfix + std::to_string(getpid());
  kc::Fd lock(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lock.valid() || flock(lock.get(), LOCK_EX) != 0) {
    const int e = errno;
    if (lock.valid()) unlink(tmp.c_str());
    return runtime_error(verb, "cannot create the store in %s: %s", dir.c_str(), strerror(e));
  }
  std::string why;
  int rc;
  {
    Db to;
    rc = to.open(tmp, SQLITE_OPEN_READWRITE);
    if (rc != SQLITE_OK) {
      why = to.error();
    } else {
      rc = copy_db(from.get(), to.get(), &why);
      // The store's journal mode, and a configuration number beyond both stores' so that no
      // process takes an answer it remembers from the old store for one of this store.
      const std::string bump = "UPDATE meta SET value=max(value, " + std::to_string(old_seq) +
                               ")+1 WHERE key='config_seq'";
      if (rc == SQLITE_OK && (!to.exec("PRAGMA journal_mode=WAL") || !to.exec(bump.c_str()))) {
        why = to.error();
        rc = SQLITE_ERROR;
      }
      if (rc == SQLITE_OK) to.one("SELECT value FROM meta WHERE key='config_seq'", &seq_text);
    }
  }
  if (rc == SQLITE_OK) {
    // The old store's log was emptied into its file above; its leftovers must not pair with the
    // new file.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      why = strerror(errno);
      rc = SQLITE_IOERR;
    }
  }
  if (rc != SQLITE_OK) {
    for (const char *suffix : {"-wal", "-shm", "-journal", ""}) unlink((tmp + suffix).c_str());
    return runtime_error(verb, "cannot restore %s: %s; the store was kept", file.c_str(),
                         why.c_str());
  }
  // Processes that hold the old store look at the file again after a commit: the old store's last
  // one sends them to the restored store.
  if (old.is_open()) old.write([](kc::Store &s) -> int { return kc::bump_config_seq(s); });
  if (printf("cluster store of %s restored from %s (configuration %s)\n", dir.c_str(),
             file.c_str(), seq_text.c_str()) < 0 ||
      fflush(stdout) != 0)
    return kExitFail;
  return kExitOk;
}

}  // namespace kcsim
