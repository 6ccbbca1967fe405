// The background manager process: its record in the store, its start and stop, and its loop that
// carries out the fault monitors' decisions.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "framework/framework.h"
#include "kc_errors.h"
#include "pmf/pmf.h"
#include "rgm.h"
#include "rgm_internal.h"

namespace kc {

using namespace rgm;

namespace {

// Keeps one long-lived process per cluster that polls the store and acts on what it finds. The row
// with id 1 in rgm_manager is the only link between that process and the callers that start, stop
// or query it: a starter spawns the program and waits for a live row, the process claims the row
// in a transaction, and a stopper sets its stop flag. Each turn of the loop checks whether to end,
// joins finished jobs, fails resources whose fault monitor is lost, then starts one thread per
// resource and node with a pending decision.
const char kManagerSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS rgm_manager (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  pid INTEGER NOT NULL,
  pid_start INTEGER NOT NULL,
  started_us INTEGER NOT NULL,
  stop INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr int kPollMs = 200;

std::atomic<bool> g_term{false};

// Only stores an atomic flag, which is all a signal handler may safely do here; the loop looks at
// it at the start of its next turn.
extern "C" void on_term(int) { g_term.store(true); }

struct Record {
  bool present = false;
  pid_t pid = 0;
  // Start time of the process. Together with the pid it tells the manager from a later process
  // that was given the same pid.
  uint64_t pid_start = 0;
  int64_t started_us = 0;
  bool stop = false;
};

int read_record(Store &store, Record *out) {
  return store.read([&](Store &s) -> int {
    *out = Record();
    Stmt st;
    int r = s.prepare("SELECT pid, pid_start, started_us, stop FROM rgm_manager WHERE id=1", &st);
    // Busy is passed on, so that a store locked for a moment is not taken for one without a
    // manager.
    if (r == kStoreBusy) return r;
    if (r != 0) return 0;  // no table: no manager was ever started
    r = st.step();
    if (r == SQLITE_ROW) {
      out->present = true;
      out->pid = static_cast<pid_t>(st.column_int(0));
      out->pid_start = static_cast<uint64_t>(st.column_int(1));
      out->started_us = st.column_int(2);
      out->stop = st.column_int(3) != 0;
      return 0;
    }
    return r == SQLITE_DONE ? 0 : Store::failure(r);
  });
}

bool record_alive(const Record &r) { return r.present && proc_alive(r.pid, r.pid_start); }

// Matching on the pid keeps a caller with an old record from deleting the row of a manager that
// has since taken its place.
int delete_record(Store &store, pid_t pid) {
  return store.write([&](Store &s) -> int {
    Stmt st;
    int r = s.prepare("DELETE FROM rgm_manager WHERE id=1 AND pid=?1", &st);
    if (r != 0) return r == kStoreBusy ? r : 0;
    st.bind(1, static_cast<int64_t>(pid));
    return st.run();
  });
}

uint64_t own_start() {
  ProcEntry e;
  return read_proc(getpid(), &e) ? e.start : 0;
}

std::string canonical_state_dir() {
  char buf[PATH_MAX];
  const std::string dir = state_dir();
  if (realpath(dir.c_str(), buf) != nullptr) return buf;
  return dir;
}

// Compares device and inode rather than the path, since a store that was removed and created again
// has the same path but is another file. A store that is gone counts as not the same.
bool same_store(dev_t dev, ino_t ino) {
  struct stat st;
  return stat(store_path().c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// One decision being carried out.
struct Job {
  // Lower-case "resource/node", built the same way wherever it is compared, so that names
  // differing only in case meet in one job.
  std::string key;
  // Shared with the thread, so the flag stays at one address while the vector moves its jobs
  // about.
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;
};

// A fault monitor that the process monitor no longer runs: given up on, or ended after its
// supervisor was lost. Its reason for the log; null while it counts as running.
const char *fault_monitor_failure(const PmfTag &t) {
  if (t.program_type != KCDS_PMF_TYPE_FM) return nullptr;
  if (t.state == kPmfGivenUp) return "the process monitor gave up on it";
  // A monitor that lost its supervisor but still runs is not a failure; only once its process has
  // ended too does it count.
  if (pmf_shown_state(t) == kPmfUnsupervised && !pmf_tag_up(t))
    return "it ended after its supervisor was lost";
  return nullptr;
}

// Fails the resource of every fault monitor that failed where the resource is Online, as a
// failed MONITOR_START does: Monitor Failed, and the group Online: Faulted there. Resources that
// a decision being carried out (busy) restarts are left to it.
void fail_lost_fault_monitors(Store &store, const std::vector<std::string> &busy) {
  std::vector<PmfTag> tags;
  if (pmf_list(store, &tags) != 0) return;
  for (const PmfTag &t : tags) {
    const char *why = fault_monitor_failure(t);
    const std::string key = lower(t.resource) + "/" + lower(t.node);
    if (why == nullptr || std::find(busy.begin(), busy.end(), key) != busy.end()) continue;
    bool failed = false;
    int rc = store.write([&](Store &s) -> int {
      // Cleared inside the body, so the flag tells only what the last run of the transaction did.
      failed = false;
      // Looked at again in the transaction: a stop or restart may have replaced the tag since.
      PmfTag now;
      int r = pmf_load_id_in_tx(s, t.id, &now);
      if (r == KC_ENOTAG) return 0;
      if (r != 0) return r;
      if (fault_monitor_failure(now) == nullptr) return 0;
      uint32_t node_id = 0;
      bool up = false;
      int state = 0;
      if ((r = find_node(s, t.node, &node_id, nullptr)) != 0) return r == KC_ENOOBJ ? 0 : r;
      if ((r = node_is_up(s, node_id, &up)) != 0) return r;
      if ((r = rs_state(s, t.resource, node_id, &state)) != 0) return r;
      // Since the write below leaves Online, the next poll stops here for the same tag, and the
      // failure is logged once.
      if (!up || state != KCHA_RSSTATE_ONLINE) return 0;
      if ((r = put_rs_state(s, t.resource, node_id, KCHA_RSSTATE_MONITOR_FAILED)) != 0) return r;
      if ((r = rg_state(s, t.group, node_id, &state)) != 0) return r;
      // Only a group that is plainly Online becomes faulted; a pending or already faulted state
      // stays as it is.
      if (state == KCHA_RGSTATE_ONLINE &&
          (r = put_rg_state(s, t.group, node_id, KCHA_RGSTATE_ONLINE_FAULTED)) != 0)
        return r;
      failed = true;
      return 0;
    });
    if (rc == 0 && failed) {
      log_line(KCDS_LOG_ERR,
               "The fault monitor of resource <%s> on node <%s> failed (%s); the resource is "
               "Monitor Failed there.",
               t.resource.c_str(), t.node.c_str(), why);
    }
  }
}

}  // namespace

int rgm_manager_status(ManagerInfo *info) {
  *info = ManagerInfo();
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  Record r;
  if ((rc = read_record(store, &r)) != 0) return rc;
  // A record left by a dead manager is reported as not running, with return value 0.
  if (record_alive(r)) {
    info->running = true;
    info->pid = r.pid;
    info->started_us = r.started_us;
  }
  return 0;
}

int rgm_manager_start(bool *already, ManagerInfo *info) {
  *already = false;
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  if ((rc = ensure_schema(store, kManagerSchema)) != 0) return rc;
  if ((rc = rgm_manager_status(info)) != 0) return rc;
  if (info->running) {
    *already = true;
    return 0;
  }
  const std::string exe = kcsim_path();
  const std::string dir = canonical_state_dir();
  std::vector<std::string> args = {"kcsim", "manager", "run"};
  // The manager's environment: this one, with the state directory made absolute (it runs from /)
  // and without a node, since it belongs to none.
  EnvBlock env({"KC_STATE_DIR", "KC_NODE"}, {"KC_STATE_DIR=" + dir});
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  // A session of its own and no parent waiting: the manager outlives this kcsim.
  SpawnSpec spec;
  spec.path = exe;
  spec.argv = args;
  spec.envp = env.envp();
  spec.in = spec.out = spec.err = devnull.get();
  spec.detach = true;
  spec.dir = "/";
  SpawnError failed;
  if (!devnull.valid() || spawn(spec, &failed) < 0) return KC_EINTERNAL;
  // A successful spawn does not yet mean a working manager, so this waits for its live record: up
  // to 200 looks 50 ms apart, about 10 seconds. When two starters race, both may spawn, but one
  // process claims the row and both callers then see that one.
  for (int waited = 0; waited < 10000; waited += 50) {
    if ((rc = rgm_manager_status(info)) != 0) return rc;
    if (info->running) return 0;
    sleep_ms(50);
  }
  return KC_ETIMEDOUT;
}

int rgm_manager_stop(int timeout_s) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  Record r;
  if ((rc = read_record(store, &r)) != 0) return rc;
  if (!r.present) return 0;
  if (!record_alive(r)) return delete_record(store, r.pid);
  rc = store.write([&](Store &s) {
    Stmt st;
    int e = s.prepare("UPDATE rgm_manager SET stop=1 WHERE id=1", &st);
    if (e != 0) return e;
    return st.run();
  });
  if (rc != 0) return rc;
  kill(r.pid, SIGTERM);
  // A negative time-out counts as 0, which goes to SIGKILL without a wait; 2 gives 2000 ms, or 40
  // looks.
  const int limit_ms = (timeout_s < 0 ? 0 : timeout_s) * 1000;
  for (int waited = 0; waited < limit_ms && proc_alive(r.pid, r.pid_start); waited += 50) {
    sleep_ms(50);
  }
  if (proc_alive(r.pid, r.pid_start)) {
    kill(r.pid, SIGKILL);
    for (int waited = 0; waited < 5000 && proc_alive(r.pid, r.pid_start); waited += 50) {
      sleep_ms(50);
    }
  }
  // A manager that was killed could not remove its own row; after an orderly end this deletes
  // nothing.
  delete_record(store, r.pid);
  return proc_alive(r.pid, r.pid_start) ? KC_ETIMEDOUT : 0;
}

int rgm_manager_run() {
  Store store;
  if (store.open() != 0) return 1;
  if (ensure_schema(store, kManagerSchema) != 0) return 1;
  struct stat st;
  if (stat(store_path().c_str(), &st) != 0) return 1;
  // Remembers which file this manager belongs to; the loop ends when the path leads to another
  // one.
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;
  const pid_t me = getpid();
  bool other = false;
  // Looking for a live manager and claiming the row happen in one write transaction, so two
  // processes starting at once cannot both claim it. A row with this process's own pid must stem
  // from an earlier process and is replaced.
  int rc = store.write([&](Store &s) -> int {
    other = false;
    Record cur;
    Stmt q;
    int r = s.prepare("SELECT pid, pid_start FROM rgm_manager WHERE id=1", &q);
    if (r != 0) return r;
    if ((r = q.step()) == SQLITE_ROW) {
      cur.present = true;
      cur.pid = static_cast<pid_t>(q.column_int(0));
      cur.pid_start = static_cast<uint64_t>(q.column_int(1));
    } else if (r != SQLITE_DONE) {
      return Store::failure(r);
    }
    if (cur.present && cur.pid != me && record_alive(cur)) {
      other = true;
      return 0;
    }
    Stmt ins;
    r = s.prepare(
        "INSERT OR REPLACE INTO rgm_manager(id, pid, pid_start, started_us, stop) "
        "VALUES (1, ?1, ?2, ?3, 0)",
        &ins);
    if (r != 0) return r;
    ins.bind(1, static_cast<int64_t>(me)).bind(2, static_cast<int64_t>(own_start()));
    ins.bind(3, now_us());
    return ins.run();
  });
  if (rc != 0 || other) return 1;

  struct sigaction sa = {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  log_line(KCDS_LOG_NOTICE, "Resource group manager started (pid %d).", static_cast<int>(me));

  std::vector<Job> jobs;
  // Without all, joins only jobs whose thread has set its flag as its last act, so the loop is not
  // held up by running methods.
  auto reap = [&jobs](bool all) {
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (all || it->finished->load()) {
        it->thread.join();
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  };
  for (;;) {
    if (g_term.load() || !same_store(dev, ino)) break;
    Record r;
    // A failed read does not end the manager; a missing row, another pid or a stop request does.
    if (read_record(store, &r) == 0 && (!r.present || r.pid != me || r.stop)) break;
    reap(false);
    pmf_notice_lost_supervisors(store);
    std::vector<std::string> busy;
    for (const Job &j : jobs) busy.push_back(j.key);
    fail_lost_fault_monitors(store, busy);
    std::vector<FmDecision> pending;
    if (fm_pending_decisions(store, &pending) == 0) {
      // The newest decision per resource and node stands for the older ones: one restart
      // answers every failure reported before it.
      std::map<std::string, FmDecision> newest;
      std::map<std::string, std::vector<int64_t>> ids;
      for (const FmDecision &d : pending) {
        const std::string key = lower(d.resource) + "/" + lower(d.node);
        newest[key] = d;
        ids[key].push_back(d.id);
      }
      for (const auto &[key, d] : newest) {
        bool busy = false;
        for (const Job &j : jobs) busy = busy || j.key == key;
        // Left unmarked, so the decision is still pending when a later turn finds the running job
        // gone.
        if (busy) continue;
        // Marked before the thread starts, so the next poll does not pick them up again. With
        // decisions 4, 5 and 7 for one resource and node, 7 is carried out and all three are
        // marked.
        for (int64_t id : ids[key]) fm_mark_decision_done(store, id);
        Job job;
        job.key = key;
        job.finished = std::make_shared<std::atomic<bool>>(false);
        auto flag = job.finished;
        // The thread needs its own copy, because the map that d refers to ends with this turn.
        FmDecision copy = d;
        job.thread = std::thread([copy, flag] {
          rgm_carry_out(copy);
          flag->store(true);
        });
        jobs.push_back(std::move(job));
      }
    }
    sleep_ms(kPollMs);
  }
  // Waits for decisions still being carried out, since destroying a joinable thread would
  // terminate the process. A stop can therefore take as long as their methods, up to the stopper's
  // time-out.
  reap(true);
  if (same_store(dev, ino)) {
    log_line(KCDS_LOG_NOTICE, "Resource group manager stopped.");
    delete_record(store, me);
  }
  return 0;
}

}  // namespace kc
