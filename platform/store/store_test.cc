// Tests of the state store: transactions and many writer processes at once.
#include "db.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentkit.h"
#include "fault.h"
#include "log.h"
#include "kc_errors.h"
#include "kcha.h"
#include "testkit/testkit.h"

namespace {

using kc::testkit::ScratchCluster;

const char kCounterSchema[] =
    "CREATE TABLE IF NOT EXISTS test_counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO test_counter(id, value) VALUES (1, 0);";

int read_counter(kc::Store &store, int64_t *out) {
  return store.read([out](kc::Store &s) -> int {
    kc::Stmt st;
    int r = s.prepare("SELECT value FROM test_counter WHERE id=1", &st);
    if (r != 0) return r;
    if (st.step() != SQLITE_ROW) return KC_ENOSTORE;
    *out = st.column_int(0);
    return 0;
  });
}

// The shared connection with the counter table, read once, so that the connection has mapped the
// shared state its memo token comes from.
void open_counted(kc::Store *s) {
  ASSERT_EQ(s->open_shared(), 0);
  ASSERT_EQ(kc::ensure_schema(*s, kCounterSchema), 0);
  int64_t v = 0;
  ASSERT_EQ(read_counter(*s, &v), 0);
}

// Read-modify-write in one transaction: a lost update would show as a short count.
int increment(kc::Store &store) {
  return store.write([](kc::Store &s) -> int {
    kc::Stmt sel;
    int r = s.prepare("SELECT value FROM test_counter WHERE id=1", &sel);
    if (r != 0) return r;
    r = sel.step();
    if (r != SQLITE_ROW) return kc::Store::failure(r);
    int64_t v = sel.column_int(0);
    kc::Stmt up;
    r = s.prepare("UPDATE test_counter SET value=?1 WHERE id=1", &up);
    if (r != 0) return r;
    up.bind(1, v + 1);
    return up.run();
  });
}

// Another program that holds the store locked for writing: sqlite3 in BEGIN EXCLUSIVE, until
// release() ends its input.
class Locker {
 public:
  explicit Locker(const std::string &db) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("sqlite3", "sqlite3", db.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    const char cmd[] = "BEGIN EXCLUSIVE;\nINSERT INTO faults VALUES('held', 1, 0);\n.print locked\n";
    if (write(in_, cmd, sizeof cmd - 1) != static_cast<ssize_t>(sizeof cmd - 1)) return;
    char buf[16] = {0};
    size_t got = 0;
    while (got < 7) {
      ssize_t n = read(out[0], buf + got, 7 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(out[0]);
    locked_ = std::string(buf, got) == "locked\n";
  }
  ~Locker() { release(); }
  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // The holder ends, its transaction undone.
  void release() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool locked_ = false;
};

void emit(const char *format, ...) __attribute__((format(printf, 1, 2)));
void emit(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  kc::log_emit("kcds_syslog", false, KCDS_LOG_NOTICE, format, ap);
  va_end(ap);
}

// Log lines of a process while another program holds the store: each holds the caller a short
// while only, and they are written, in order and with their own times, once the store is free.
TEST(StoreLocked, LogLinesWaitBrieflyAndAreWrittenLater) {
  ScratchCluster c;
  c.must({"init", "--nodes", "1"});
  Locker lock(c.state_dir() + "/cluster.db");
  ASSERT_TRUE(lock.locked());
  const auto start = std::chrono::steady_clock::now();
  const int64_t first_us = kc::now_us();
  for (int i = 0; i < 5; ++i) emit("line %d", i);
  const auto took = std::chrono::steady_clock::now() - start;
  // A line used to wait a minute for the store; five lines take a few tenths of a second now.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(kc::log_kept_lines(), 5u);
  lock.release();
  emit("after");
  EXPECT_EQ(kc::log_kept_lines(), 0u);
  kc::Store store;
  ASSERT_EQ(store.open(), 0);
  std::vector<kc::LogLine> lines;
  ASSERT_EQ(kc::log_read(store, kc::LogFilter{}, &lines), 0);
  std::vector<std::string> messages;
  for (const kc::LogLine &l : lines) messages.push_back(l.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4",
                                                "after"}));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_LT(lines[0].time_us - first_us, 1000000);  // the time it was written, not the later one
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].time_us, lines[i].time_us);
}

// A transaction that gives up on a locked store says so, and names the process holding it.
TEST(StoreLocked, GivingUpNamesTheLockAndItsHolder) {
  ScratchCluster c;
  c.must({"init", "--nodes", "1"});
  Locker lock(c.state_dir() + "/cluster.db");
  ASSERT_TRUE(lock.locked());
  EXPECT_EQ(kc::store_lock_holder(c.state_dir() + "/cluster.db"),
            "pid " + std::to_string(lock.pid()) + " (sqlite3)");
  kc::Store store;
  ASSERT_EQ(store.open(), 0);
  kc::clear_store_failure();
  EXPECT_EQ(store.append_within(300, [](kc::Store &s) { return kc::bump_config_seq(s); }),
            KC_ETIMEDOUT);
  const kc::StoreFailure f = kc::last_store_failure();
  EXPECT_EQ(f.code, kc::kStoreLockedCode);
  const std::string head = "the cluster store is locked by another process (pid " +
                           std::to_string(lock.pid()) + " (sqlite3)) and stayed locked for ";
  EXPECT_EQ(f.text.substr(0, head.size()), head) << f.text;
  EXPECT_EQ(f.text.substr(f.text.size() - 3), " ms") << f.text;
  lock.release();
  EXPECT_EQ(kc::store_lock_holder(c.state_dir() + "/cluster.db"), "");
  EXPECT_EQ(store.append_within(300, [](kc::Store &s) { return kc::bump_config_seq(s); }), 0);
}

TEST(Store, MissingStoreIsReported) {
  ScratchCluster c;  // no init: nothing exists yet
  kc::Store s;
  EXPECT_EQ(s.open(), KC_ENOSTORE);
  EXPECT_EQ(s.write([](kc::Store &) -> int { return 0; }), KC_ENOSTORE);
}

TEST(Store, BodyFailureRollsBackAndCommitKeeps) {
  ScratchCluster c;
  c.must({"init", "--nodes", "1"});
  kc::Store s;
  ASSERT_EQ(s.open(), 0);
  ASSERT_EQ(kc::ensure_schema(s, kCounterSchema), 0);
  int rc = s.write([](kc::Store &st) -> int {
    EXPECT_EQ(st.exec("UPDATE test_counter SET value=41 WHERE id=1"), 0);
    return KC_EINVAL;
  });
  EXPECT_EQ(rc, KC_EINVAL);
  int64_t v = -1;
  ASSERT_EQ(read_counter(s, &v), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(increment(s), 0);
  ASSERT_EQ(read_counter(s, &v), 0);
  EXPECT_EQ(v, 1);
}

TEST(Store, SequenceAdvancesOnConfigurationOnly) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  int64_t before = 0, after_state = 0, after_config = 0;
  ASSERT_EQ(kc::read_config_seq(&before), 0);
  c.must({"rg", "create", "g", "--nodelist", "node1,node2"});
  c.must({"state", "rg", "g", "node1", "Online"});
  ASSERT_EQ(kc::read_config_seq(&after_state), 0);
  EXPECT_EQ(after_state, before + 1);  // the group creation only
  c.must({"node", "down", "node2"});
  c.must({"state", "rg", "g", "node2", "offline"});
  ASSERT_EQ(kc::read_config_seq(&after_config), 0);
  EXPECT_EQ(after_config, after_state);
}

// Both numbers in one read: the fault number moves with every change of the fault table (an
// injection, a removal, a fault counted by a call), and only then.
TEST(Store, FaultSequenceAdvancesWithTheFaultTableOnly) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  kc::Store s;
  ASSERT_EQ(s.open(), 0);
  auto seqs = [&](int64_t *config, int64_t *faults) {
    ASSERT_EQ(s.read([&](kc::Store &r) -> int { return kc::store_seqs(r, config, faults); }), 0);
  };
  int64_t config = 0, faults = 0, config_now = 0, faults_now = 0;
  seqs(&config, &faults);
  c.must({"rg", "create", "g", "--nodelist", "node1,node2"});
  c.must({"state", "rg", "g", "node1", "Online"});
  seqs(&config_now, &faults_now);
  EXPECT_EQ(config_now, config + 1);
  EXPECT_EQ(faults_now, faults);
  c.must({"fault", "kcha_cluster_open", "5", "--count", "2"});
  seqs(&config, &faults);
  EXPECT_EQ(config, config_now);
  EXPECT_EQ(faults, faults_now + 1);
  EXPECT_EQ(kc::fault_check(s, "kcha_cluster_open"), 5);
  seqs(&config, &faults_now);
  EXPECT_EQ(faults_now, faults + 1);
  EXPECT_EQ(kc::fault_check(s, "kcha_resource_open"), 0);  // nothing pending there: no count
  c.must({"fault", "kcha_cluster_open", "0"});
  seqs(&config, &faults);
  EXPECT_EQ(faults, faults_now + 1);
}

// Sixteen processes, each on its own node, write the resource status and bump a shared counter
// at the same time; every write must be there at the end.
TEST(Store, SixteenConcurrentWritersLoseNothing) {
  constexpr int kWriters = 16;
  constexpr int kRounds = 40;
  ScratchCluster c;
  c.must({"init", "--nodes", std::to_string(kWriters)});
  std::string nodes;
  for (int i = 1; i <= kWriters; ++i)
    nodes += (i > 1 ? "," : "") + std::string("node") + std::to_string(i);
  c.must({"rg", "create", "g", "--nodelist", nodes});
  c.register_type("T", "method START start\n");
  c.must({"rs", "create", "r", "--group", "g", "--type", "T"});
  {
    kc::Store s;
    ASSERT_EQ(s.open(), 0);
    ASSERT_EQ(kc::ensure_schema(s, kCounterSchema), 0);
  }
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("KC_NODE", ("node" + std::to_string(w + 1)).c_str(), 1);
      kc::Store s;
      int bad = s.open() != 0;
      for (int k = 0; k < kRounds && !bad; ++k) {
        std::string msg = "writer " + std::to_string(w) + " round " + std::to_string(k);
        bad |= kcha_resource_setstatus("r", "g", k % 4, msg.c_str()) != 0;
        bad |= increment(s) != 0;
      }
      _exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  kc::Store s;
  ASSERT_EQ(s.open(), 0);
  int64_t v = 0;
  ASSERT_EQ(read_counter(s, &v), 0);
  EXPECT_EQ(v, kWriters * kRounds);
  ASSERT_EQ(s.read([&](kc::Store &st) -> int {
    kc::Stmt q;
    int r = st.prepare(
        "SELECT node_id, status, message FROM rs_state WHERE rs='r' ORDER BY node_id", &q);
    if (r != 0) return r;
    int n = 0;
    while (q.step() == SQLITE_ROW) {
      int w = static_cast<int>(q.column_int(0)) - 1;
      EXPECT_EQ(w, n);
      EXPECT_EQ(q.column_int(1), (kRounds - 1) % 4);
      EXPECT_EQ(q.column_text(2),
                "writer " + std::to_string(w) + " round " + std::to_string(kRounds - 1));
      ++n;
    }
    EXPECT_EQ(n, kWriters);
    return 0;
  }),
            0);
}

// Statements come back from the cache reset and unbound; the same text twice at once gives two
// statements; a statement may outlive its connection.
TEST(Store, CachedStatementsAreResetAndIndependent) {
  ScratchCluster c;
  c.must({"init", "--nodes", "3"});
  kc::Stmt survivor;
  {
    kc::Store s;
    ASSERT_EQ(s.open(), 0);
    const char *sql = "SELECT name FROM nodes WHERE id>=?1 ORDER BY id";
    for (int round = 0; round < 2; ++round) {
      kc::Stmt outer, inner;
      ASSERT_EQ(s.prepare(sql, &outer), 0);
      ASSERT_EQ(s.prepare(sql, &inner), 0);
      EXPECT_NE(outer.raw(), inner.raw());
      outer.bind(1, int64_t{1});
      inner.bind(1, int64_t{3});
      ASSERT_EQ(outer.step(), SQLITE_ROW);  // left mid-result: the cache must reset it
      EXPECT_EQ(outer.column_text(0), "node1");
      ASSERT_EQ(inner.step(), SQLITE_ROW);
      EXPECT_EQ(inner.column_text(0), "node3");
      EXPECT_EQ(inner.step(), SQLITE_DONE);
    }
    ASSERT_EQ(s.prepare("SELECT count(*) FROM nodes WHERE id>?1", &survivor), 0);
    // Unbound parameters are NULL: a binding left from an earlier use would count rows here.
    kc::Stmt again;
    ASSERT_EQ(s.prepare("SELECT name FROM nodes WHERE id>=?1 ORDER BY id", &again), 0);
    EXPECT_EQ(again.step(), SQLITE_DONE);
  }
  survivor.bind(1, int64_t{1});
  ASSERT_EQ(survivor.step(), SQLITE_ROW);
  EXPECT_EQ(survivor.column_int(0), 2);
}

// A memo answer lives until the next commit, whether this process or another one makes it.
TEST(Store, MemoEndsWithAnyCommit) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  kc::Store s;
  ASSERT_EQ(s.open(), 0);
  ASSERT_EQ(kc::ensure_schema(s, kCounterSchema), 0);
  int64_t v = 0;
  ASSERT_EQ(read_counter(s, &v), 0);
  std::string got;
  kc::Store::Token t = s.memo_token();
  ASSERT_TRUE(t.valid);
  s.memo_put("k", "v1", t);
  ASSERT_TRUE(s.memo_get("k", &got));
  EXPECT_EQ(got, "v1");
  c.must({"node", "down", "node2"});  // another process commits
  EXPECT_FALSE(s.memo_get("k", &got));
  t = s.memo_token();
  s.memo_put("k", "v2", t);
  ASSERT_TRUE(s.memo_get("k", &got));
  ASSERT_EQ(increment(s), 0);  // and this connection's own commit
  EXPECT_FALSE(s.memo_get("k", &got));
  // An answer read before a commit is not taken as the answer after it.
  kc::Store::Token stale = s.memo_token();
  ASSERT_EQ(increment(s), 0);
  s.memo_put("k", "old", stale);
  EXPECT_FALSE(s.memo_get("k", &got));
}

// Commits that a frame count alone would not reveal still end the memo: a log restarted after a
// full checkpoint, a store replaced by a new one. Inside a transaction of its own the connection
// cannot know (its uncommitted writes leave the shared state alone), so no token is valid there;
// a rolled-back transaction changes nothing and keeps the answer.
TEST(Store, MemoEndsAcrossRestartReplacementAndOwnTransactions) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  kc::Store s;
  open_counted(&s);
  int64_t v = 0;
  std::string got;
  auto remember = [&](const char *value) {
    kc::Store::Token t = s.memo_token();
    ASSERT_TRUE(t.valid);
    s.memo_put("k", value, t);
    ASSERT_TRUE(s.memo_get("k", &got));
  };

  remember("before rollback");
  EXPECT_EQ(s.write([](kc::Store &w) -> int {
    EXPECT_FALSE(w.memo_token().valid);
    EXPECT_EQ(w.exec("UPDATE test_counter SET value=value+100 WHERE id=1"), 0);
    std::string inside;
    EXPECT_FALSE(w.memo_get("k", &inside));
    return KC_EINVAL;
  }),
            KC_EINVAL);
  ASSERT_EQ(read_counter(s, &v), 0);
  EXPECT_EQ(v, 0);

  remember("before restart");
  {
    kc::Store other;
    ASSERT_EQ(other.open(), 0);
    ASSERT_EQ(other.exec("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
    ASSERT_EQ(increment(other), 0);
  }
  EXPECT_FALSE(s.memo_get("k", &got));
  ASSERT_EQ(read_counter(s, &v), 0);
  EXPECT_EQ(v, 1);

  remember("before replacement");
  c.must({"init", "--force", "--nodes", "3"});
  kc::Store fresh;
  ASSERT_EQ(fresh.open_shared(), 0);
  EXPECT_FALSE(fresh.memo_get("k", &got));
  int nodes = 0;
  ASSERT_EQ(fresh.read([&](kc::Store &r) -> int {
    kc::Stmt st;
    int rc = r.prepare("SELECT count(*) FROM nodes", &st);
    if (rc != 0) return rc;
    if (st.step() != SQLITE_ROW) return KC_ENOSTORE;
    nodes = static_cast<int>(st.column_int(0));
    return 0;
  }),
            0);
  EXPECT_EQ(nodes, 3);
}

// A line of the connection's own log changes no remembered answer, so the answers outlive it;
// another process's commit before it still ends them.
TEST(Store, OwnLogLinesKeepTheMemoOtherCommitsEndIt) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  kc::Store s;
  open_counted(&s);
  auto log_line = [&] {
    return s.append([](kc::Store &w) -> int {
      return w.exec(
          "INSERT INTO log(time_us, node, program, pid, rtype, rg, rs, priority, debug_level, "
          "message) VALUES (0, '', 'test', 0, '', '', '', 6, 0, 'a line')");
    });
  };
  std::string got;
  int64_t tag = 0;
  s.memo_fresh();
  s.memo_put("k", "v", s.memo_token());
  s.memo_keep(kc::Store::Tier::kConfig, 3, "kept", "w");
  s.memo_confirm(kc::Store::Tier::kConfig, 3, s.memo_token());
  ASSERT_EQ(log_line(), 0);
  ASSERT_EQ(log_line(), 0);
  ASSERT_TRUE(s.memo_get("k", &got));
  EXPECT_EQ(got, "v");
  EXPECT_NE(s.memo_held(kc::Store::Tier::kConfig, "kept", &tag), nullptr);
  c.must({"node", "down", "node2"});
  ASSERT_EQ(log_line(), 0);
  EXPECT_FALSE(s.memo_get("k", &got));
  EXPECT_EQ(s.memo_held(kc::Store::Tier::kConfig, "kept", &tag), nullptr);
}

// Kept answers hold under their tag, tier by tier, across commits; once the tag is confirmed
// they are found without it until the next commit.
TEST(Store, KeptAnswersHoldWhileTheirTagDoes) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  kc::Store s;
  open_counted(&s);
  int64_t tag = 0;
  using Tier = kc::Store::Tier;
  s.memo_keep(Tier::kConfig, 5, "a", "1");
  ASSERT_NE(s.memo_kept(Tier::kConfig, 5, "a"), nullptr);
  EXPECT_EQ(*s.memo_kept(Tier::kConfig, 5, "a"), "1");
  EXPECT_EQ(s.memo_kept(Tier::kConfig, 6, "a"), nullptr);
  EXPECT_EQ(s.memo_kept(Tier::kFaults, 5, "a"), nullptr);
  EXPECT_EQ(s.memo_held(Tier::kConfig, "a", &tag), nullptr);  // not confirmed yet

  s.memo_fresh();
  s.memo_confirm(Tier::kConfig, 5, s.memo_token());
  ASSERT_TRUE(s.memo_fresh());
  ASSERT_NE(s.memo_held(Tier::kConfig, "a", &tag), nullptr);
  EXPECT_EQ(tag, 5);
  s.memo_confirm(Tier::kConfig, 4, s.memo_token());  // another tag confirms nothing
  EXPECT_NE(s.memo_held(Tier::kConfig, "a", &tag), nullptr);

  ASSERT_EQ(increment(s), 0);
  EXPECT_FALSE(s.memo_fresh());
  EXPECT_EQ(s.memo_held(Tier::kConfig, "a", &tag), nullptr);
  EXPECT_NE(s.memo_kept(Tier::kConfig, 5, "a"), nullptr);

  s.memo_keep(Tier::kConfig, 6, "b", "2");
  EXPECT_EQ(s.memo_kept(Tier::kConfig, 5, "a"), nullptr);
  EXPECT_NE(s.memo_kept(Tier::kConfig, 6, "b"), nullptr);
}

// The shared connection looks at the store file only after a commit or a while: a store removed
// and made anew behind its back, with no commit to the old one, is found within a second.
TEST(Store, AStoreMadeAnewIsFoundWithinASecond) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  auto nodes = [] {
    kc::Store s;
    int n = -1;
    if (s.open_shared() != 0) return n;
    s.read([&](kc::Store &r) -> int {
      kc::Stmt st;
      int rc = r.prepare("SELECT count(*) FROM nodes", &st);
      if (rc != 0) return rc;
      if (st.step() != SQLITE_ROW) return KC_ENOSTORE;
      n = static_cast<int>(st.column_int(0));
      return 0;
    });
    return n;
  };
  ASSERT_EQ(nodes(), 2);
  const std::string path = kc::store_path();
  for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  c.must({"init", "--nodes", "3"});
  usleep(1100 * 1000);
  EXPECT_EQ(nodes(), 3);
}

// A connection left over from a store that `kcsim init --force` replaced closes without touching
// the new store's log: commits made there survive it.
TEST(Store, ClosingAConnectionToAReplacedStoreKeepsTheNewStoresCommits) {
  ScratchCluster c;
  c.must({"init", "--nodes", "2"});
  auto old = std::make_unique<kc::Store>();
  ASSERT_EQ(old->open(), 0);
  ASSERT_EQ(kc::ensure_schema(*old, kCounterSchema), 0);
  c.must({"init", "--force", "--nodes", "3"});
  kc::Store live;
  ASSERT_EQ(live.open(), 0);
  ASSERT_EQ(kc::ensure_schema(live, kCounterSchema), 0);
  ASSERT_EQ(increment(live), 0);
  old.reset();
  kc::Store later;
  ASSERT_EQ(later.open(), 0);
  int64_t v = -1;
  ASSERT_EQ(read_counter(later, &v), 0);
  EXPECT_EQ(v, 1);
}

// The store's descriptors do not leak into programs the process runs.
TEST(Store, ConnectionIsNotInheritedAcrossExec) {
  ScratchCluster c;
  c.must({"init", "--nodes", "1"});
  kc::Store s;
  ASSERT_EQ(s.open_shared(), 0);
  int64_t seq = 0;
  ASSERT_EQ(s.read([&](kc::Store &st) { return kc::config_seq(st, &seq); }), 0);
  auto r = kc::testkit::run({"/bin/sh", "-c", "ls -l /proc/$$/fd"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("cluster.db"), std::string::npos) << r.out;
}

// A fault check from an exit handler, after the thread's shared connection is gone, still works
// and counts the fault.
TEST(Store, FaultCheckFromAnExitHandler) {
  ScratchCluster c;
  c.must({"init", "--nodes", "1"});
  c.must({"fault", "kcds_close", "18", "--count", "1"});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::thread([] {
      // A thread of its own: its connection dies with it, and the next open must not find it.
      kc::Store s;
      if (s.open_shared() != 0) _exit(3);
    }).join();
    kc::Store s;
    if (s.open_shared() != 0) _exit(3);
    atexit([] {
      kcds_hdl_t h = nullptr;
      int f = kc_fault_check("kcds_close");
      kcds_close(&h);
      _exit(f == 18 ? 0 : 4);
    });
    exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(kc_fault_check("kcds_close"), 0);  // the one count was taken
}

}  // namespace
