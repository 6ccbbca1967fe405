// Fault-monitor sleep and decisions: kcds_fm_sleep, kcds_fm_action and their tables.
#include "fm.h"

#include <errno.h>
#include <stdarg.h>
#include <time.h>

#include "agentkit.h"
#include "kc_errors.h"
#include "kcha.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace kc {

namespace {

const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS fm_probes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  resource TEXT NOT NULL COLLATE NOCASE,
  rg TEXT NOT NULL,
  node TEXT NOT NULL COLLATE NOCASE,
  time_us INTEGER NOT NULL,
  result INTEGER NOT NULL,
  elapsed_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS fm_probes_rs ON fm_probes (resource, node, id);
CREATE TABLE IF NOT EXISTS fm_decisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  resource TEXT NOT NULL COLLATE NOCASE,
  rg TEXT NOT NULL,
  node TEXT NOT NULL COLLATE NOCASE,
  time_us INTEGER NOT NULL,
  action TEXT NOT NULL,
  failures INTEGER NOT NULL,
  restarts INTEGER NOT NULL,
  probe_id INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS fm_decisions_rs ON fm_decisions (resource, node, id);
CREATE TABLE IF NOT EXISTS fm_marks (
  resource TEXT NOT NULL COLLATE NOCASE,
  node TEXT NOT NULL COLLATE NOCASE,
  time_us INTEGER NOT NULL,
  allowance_us INTEGER NOT NULL,
  PRIMARY KEY (resource, node)
);
)sql";

// Reverses fm_action_name(), whose texts are what the action column holds. The two must change
// together, since a text not known here reads back as kNone.
FmAction action_of(const std::string &name) {
  if (name == "restart") return FmAction::kRestart;
  if (name == "failover") return FmAction::kFailover;
  return FmAction::kNone;
}

// read_decision() fetches these by position, 0 to 9, so a column added or moved here must be moved
// there as well.
const char kDecisionColumns[] =
    "id, time_us, resource, rg, node, action, failures, restarts, probe_id, done";

void read_decision(const Stmt &st, FmDecision *d) {
  d->id = st.column_int(0);
  d->time_us = st.column_int(1);
  d->resource = st.column_text(2);
  d->group = st.column_text(3);
  d->node = st.column_text(4);
  d->action = action_of(st.column_text(5));
  d->failures = static_cast<int>(st.column_int(6));
  d->restarts = static_cast<int>(st.column_int(7));
  d->probe_id = st.column_int(8);
  d->done = st.column_int(9) != 0;
}

int failure_code(int r) { return Store::failure(r); }

// The probe version of collect() reads these by position, 0 to 3.
const char kProbeColumns[] = "id, time_us, result, elapsed_ms";

// Every row of a prepared query of kDecisionColumns (or kProbeColumns) appended to out; 0 or the
// store's failure.
int collect(Stmt &st, std::vector<FmDecision> *out) {
  int r;
  while ((r = st.step()) == SQLITE_ROW) {
    FmDecision d;
    read_decision(st, &d);
    out->push_back(std::move(d));
  }
  // Rows read before a failure stay in out, so its content counts only when the result is 0.
  return r == SQLITE_DONE ? 0 : failure_code(r);
}

int collect(Stmt &st, std::vector<FmProbe> *out) {
  int r;
  while ((r = st.step()) == SQLITE_ROW) {
    FmProbe p;
    p.id = st.column_int(0);
    p.time_us = st.column_int(1);
    p.result = static_cast<int>(st.column_int(2));
    p.elapsed_ms = static_cast<uint32_t>(st.column_int(3));
    out->push_back(p);
  }
  return r == SQLITE_DONE ? 0 : failure_code(r);
}

int64_t window_start_us(int64_t now_us, int retry_interval_s) {
  // A negative interval is treated as 0. The cast comes before the multiplication because 3600
  // seconds is already 3,600,000,000 microseconds, more than a 32-bit int holds.
  return now_us - static_cast<int64_t>(retry_interval_s < 0 ? 0 : retry_interval_s) * 1000000;
}

}  // namespace

const char *fm_action_name(FmAction action) {
  switch (action) {
    case FmAction::kRestart:
      return "restart";
    case FmAction::kFailover:
      return "failover";
    case FmAction::kNone:
      break;
  }
  return "none";
}

// Works on its arguments alone and needs decisions in ascending id order, because the last element
// is taken as the latest. With a retry_count of 2, probes of 50 and 50 reach 100 and ask for a
// restart. Once two restarts lie in the window, the next 100 asks for a fail-over.
FmVerdict fm_decide(const std::vector<FmProbe> &probes, const std::vector<FmDecision> &decisions,
                    int retry_count, int retry_interval_s, int64_t now_us) {
  FmVerdict v;
  const int64_t window_start = window_start_us(now_us, retry_interval_s);
  // What was decided on has been acted upon: only later failures count again.
  const int64_t after_probe = decisions.empty() ? 0 : decisions.back().probe_id;
  for (const FmProbe &p : probes) {
    // A result of 0 adds nothing but does not clear the sum either: 60, 0 and 40 within the window
    // still make 100.
    if (p.id > after_probe && p.time_us >= window_start && p.result > 0) v.failures += p.result;
  }
  // Below the threshold the sum is still returned, since the caller logs it.
  if (v.failures < 100) return v;
  // A fail-over starts the restart count again, so restart, restart, fail-over, restart counts as
  // 1. This too depends on the order of the decisions.
  for (const FmDecision &d : decisions) {
    if (d.action == FmAction::kFailover)
      v.restarts = 0;
    else if (d.action == FmAction::kRestart && d.time_us >= window_start)
      v.restarts++;
  }
  // A negative retry_count means restarts without limit, and 0 means a fail-over at the first time
  // the threshold is reached.
  v.action =
      (retry_count >= 0 && v.restarts >= retry_count) ? FmAction::kFailover : FmAction::kRestart;
  return v;
}

// The statements all say IF NOT EXISTS, so running them again leaves existing rows alone.
int fm_ensure_schema(Store &store) { return ensure_schema(store, kSchema); }

int fm_record(Store &store, const std::string &resource, const std::string &group,
              const std::string &node, int result, uint32_t elapsed_ms, int retry_count,
              int retry_interval_s, FmVerdict *verdict) {
  int rc = fm_ensure_schema(store);
  if (rc != 0) return rc;
  // The verdict is reset first, so an early error return does not leave the caller with an older
  // one.
  return store.write([&](Store &s) -> int {
    *verdict = FmVerdict{};
    // One clock reading serves the probe, the window and the decision. Even with an interval of 0
    // the new probe counts, because its time equals the start of the window.
    const int64_t now = now_us();
    const int64_t window_start = window_start_us(now, retry_interval_s);
    Stmt ins;
    int r = s.prepare(
        "INSERT INTO fm_probes (resource, rg, node, time_us, result, elapsed_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        &ins);
    if (r != 0) return r;
    ins.bind(1, resource).bind(2, group).bind(3, node).bind(4, now).bind(5, result);
    ins.bind(6, static_cast<int64_t>(elapsed_ms));
    if ((r = ins.run()) != 0) return r;
    // Read straight after the insert, because a later insert on the same connection would replace
    // it. The decision stores it as the last probe it used up.
    const int64_t probe_id = sqlite3_last_insert_rowid(s.raw());

    // The latest decision of all times bounds the failures; those within the window count restarts.
    std::vector<FmDecision> decisions;
    Stmt q;
    // Without earlier decisions MAX(id) is null, which matches no row, so the list is simply
    // empty.
    std::string sql = std::string("SELECT ") + kDecisionColumns +
                      " FROM fm_decisions WHERE resource=?1 AND node=?2 AND (time_us>=?3 OR id="
                      "(SELECT MAX(id) FROM fm_decisions WHERE resource=?1 AND node=?2)) "
                      "ORDER BY id";
    if ((r = s.prepare(sql.c_str(), &q)) != 0) return r;
    // The resource and node columns are declared NOCASE, so these names match whatever their case.
    q.bind(1, resource).bind(2, node).bind(3, window_start);
    if ((r = collect(q, &decisions)) != 0) return r;

    std::vector<FmProbe> probes;
    Stmt p;
    sql = std::string("SELECT ") + kProbeColumns +
          " FROM fm_probes WHERE resource=?1 AND node=?2 AND time_us>=?3 AND id>?4 ORDER BY id";
    if ((r = s.prepare(sql.c_str(), &p)) != 0) return r;
    p.bind(1, resource).bind(2, node).bind(3, window_start);
    // Ids start at 1, so 0 lets through all probes of the window when nothing was decided before.
    p.bind(4, decisions.empty() ? int64_t{0} : decisions.back().probe_id);
    if ((r = collect(p, &probes)) != 0) return r;

    *verdict = fm_decide(probes, decisions, retry_count, retry_interval_s, now);
    // The probe stays stored without a decision, so later calls can add it up.
    if (verdict->action == FmAction::kNone) return 0;
    Stmt dec;
    r = s.prepare(
        "INSERT INTO fm_decisions (resource, rg, node, time_us, action, failures, restarts, "
        "probe_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        &dec);
    if (r != 0) return r;
    dec.bind(1, resource).bind(2, group).bind(3, node).bind(4, now);
    dec.bind(5, fm_action_name(verdict->action)).bind(6, verdict->failures);
    // If probes 7 and 8 led to this decision, probe_id is 8 and the next sum starts at probe 9.
    // The done column is left to its default of 0, which makes the decision pending.
    dec.bind(7, verdict->restarts).bind(8, probe_id);
    return dec.run();
  });
}

// Covers all resources and nodes, oldest decision first.
int fm_pending_decisions(Store &store, std::vector<FmDecision> *out) {
  return store.read([&](Store &s) {
    out->clear();
    Stmt st;
    std::string sql =
        std::string("SELECT ") + kDecisionColumns + " FROM fm_decisions WHERE done=0 ORDER BY id";
    int r = s.prepare(sql.c_str(), &st);
    // A busy store is reported as such, or the caller would take it for a store with nothing
    // pending.
    if (r == kStoreBusy) return r;
    // No table yet: nothing was ever decided.
    if (r != 0) return 0;
    return collect(st, out);
  });
}

int fm_mark_decision_done(Store &store, int64_t id) {
  int changed = 0;
  int rc = store.write([&](Store &s) {
    Stmt st;
    int r = s.prepare("UPDATE fm_decisions SET done=1 WHERE id=?1", &st);
    // The table may not exist yet, and then no decision can have this id.
    if (r != 0) return r == kStoreBusy ? r : KC_ENOOBJ;
    st.bind(1, id);
    r = st.run();
    // SQLite counts the rows an UPDATE matches even if their values stay the same, so marking a
    // decision twice still succeeds. Only an unknown id gives KC_ENOOBJ.
    changed = sqlite3_changes(s.raw());
    return r;
  });
  if (rc != 0) return rc;
  return changed > 0 ? KC_OK : KC_ENOOBJ;
}

// Returns the entire stored history, oldest first, not just the probes within the retry interval.
int fm_probe_history(Store &store, const std::string &resource, const std::string &node,
                     std::vector<FmProbe> *out) {
  return store.read([&](Store &s) {
    out->clear();
    Stmt st;
    std::string sql = std::string("SELECT ") + kProbeColumns +
                      " FROM fm_probes WHERE resource=?1 AND node=?2 ORDER BY id";
    int r = s.prepare(sql.c_str(), &st);
    if (r == kStoreBusy) return r;
    // No table yet: nothing was ever probed.
    if (r != 0) return 0;
    st.bind(1, resource).bind(2, node);
    return collect(st, out);
  });
}

namespace {
constexpr int kMarkBudgetMs = 200;
}  // namespace

int fm_leave_mark(Store &store, const std::string &resource, const std::string &node,
                  int64_t allowance_us) {
  // A store another program holds must not hold the fault monitor up: a mark that cannot be
  // written soon is left for the next one (nothing remembered reads the marks). The schema is
  // made in the same bounded transaction.
  return store.append_within(kMarkBudgetMs, [&](Store &s) -> int {
    if (int r = s.exec(kSchema)) return r;
    Stmt st;
    int r = s.prepare(
        "INSERT INTO fm_marks (resource, node, time_us, allowance_us) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (resource, node) DO UPDATE SET time_us=?3, allowance_us=?4",
        &st);
    if (r != 0) return r;
    st.bind(1, resource).bind(2, node).bind(3, now_us()).bind(4, allowance_us);
    return st.run();
  });
}

int fm_last_mark_in_tx(Store &s, const std::string &resource, const std::string &node,
                       FmMark *out, bool *found) {
  *found = false;
  Stmt st;
  int r = s.prepare("SELECT time_us, allowance_us FROM fm_marks WHERE resource=?1 AND node=?2",
                    &st);
  if (r == kStoreBusy) return r;
  if (r != 0) return 0;  // no table yet: no mark was ever left
  st.bind(1, resource).bind(2, node);
  r = st.step();
  if (r == SQLITE_ROW) {
    out->time_us = st.column_int(0);
    out->allowance_us = st.column_int(1);
    *found = true;
    return 0;
  }
  return r == SQLITE_DONE ? 0 : failure_code(r);
}

int fm_last_mark(Store &store, const std::string &resource, const std::string &node, FmMark *out,
                 bool *found) {
  return store.read(
      [&](Store &s) -> int { return fm_last_mark_in_tx(s, resource, node, out, found); });
}

bool fm_mark_overdue(const FmMark &mark, int64_t since_us, int64_t now_us, int64_t *age_s) {
  // A mark left before the fault monitor's tag began belongs to an earlier one.
  if (mark.time_us < since_us) return false;
  int64_t age = now_us - mark.time_us;
  if (age_s != nullptr) *age_s = age / 1000000;
  return age > mark.allowance_us;
}

}  // namespace kc

namespace {

// The Probe_timeout of the handle, as kcds_get_ext_probe_timeout reads it (without counting as a
// call of it).
int handle_probe_timeout(kcds_hdl_t h) {
  auto it = h->ext.find(kc::lower(kc::kProbeTimeout));
  long long v;
  if (it != h->ext.end() && it->second.type == KCDS_PROP_INT && it->second.has_value &&
      kc::parse_int(it->second.value, 0, 2147483647LL, &v)) {
    return static_cast<int>(v);
  }
  return kc::kProbeTimeoutDefault;
}

// Each cycle of a fault monitor passes through its sleep: the mark it leaves there (when the
// sleep begins and when it ends) tells how long ago the fault monitor last made progress. The
// mark allows two intervals plus the time limits of the fault monitor's commands (Start_timeout
// for a cycle's commands, Probe_timeout for the one that may run past it) before the fault
// monitor counts as making none. A mark that cannot be written is logged; the sleep goes on.
void fm_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fm_log_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  kc::log_emit("kcds_fm_mark", false, KCDS_LOG_ERR, format, ap);
  va_end(ap);
}

void fm_leave_cycle_mark(kcds_hdl_t handle, int seconds) {
  if (handle == nullptr || handle->node.empty()) return;
  const int64_t allowance_s = 2 * static_cast<int64_t>(seconds) + handle->start_timeout +
                              handle_probe_timeout(handle);
  kc::Store store;
  int rc = store.open();
  if (rc == 0) rc = kc::fm_leave_mark(store, handle->resource, handle->node, allowance_s * 1000000);
  if (rc != 0) {
    // The data services' own path: a locked store holds this line back, not the monitor.
    fm_log_error("Cannot record the progress of the fault monitor of resource <%s>.",
                 handle->resource.c_str());
  }
}

void sleep_seconds(int seconds) {
  struct timespec left = {seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Whether the resource's group is Unmanaged on this node (Pacemaker's maintenance mode, a clone
// with is-managed=false; a group the stand-in shows as Unmanaged). A group that cannot be asked
// counts as managed: the fault monitor's own calls then fail as they would.
bool group_unmanaged(kcds_hdl_t handle) {
  if (handle == nullptr || handle->group.empty() || handle->node.empty()) return false;
  kc::FaultSeamPause quiet;  // the fault monitor's own group calls keep their injected faults
  kcha_resourcegroup_t *rg = nullptr;
  if (kcha_resourcegroup_open(handle->group.c_str(), &rg) != 0) return false;
  uint32_t state = KCHA_RGSTATE_ONLINE;
  int rc = kcha_resourcegroup_get(rg, "RG_state_Node", handle->node.c_str(), &state);
  kcha_resourcegroup_close(rg);
  return rc == 0 && state == KCHA_RGSTATE_UNMANAGED;
}

// While the group is Unmanaged the cluster touches nothing of it, and neither does its fault
// monitor: the sleep lasts until the group is managed again (looking every second), so that the
// fault monitor starts, stops, clears and recovers nothing meanwhile. One line when it begins to
// wait and one when it goes on.
void wait_while_unmanaged(kcds_hdl_t handle, int seconds) {
  if (!group_unmanaged(handle)) return;
  kc::pmf_log(KCDS_LOG_NOTICE,
              "Resource group <%s> is unmanaged on node <%s>: the fault monitor of resource <%s> "
              "acts on nothing until the group is managed again.",
              handle->group.c_str(), handle->node.c_str(), handle->resource.c_str());
  // The fault monitor waits, it does not hang: it goes on leaving its mark once an interval.
  int since_mark = 0;
  do {
    sleep_seconds(1);
    if (++since_mark >= seconds) {
      fm_leave_cycle_mark(handle, seconds);
      since_mark = 0;
    }
  } while (group_unmanaged(handle));
  kc::pmf_log(KCDS_LOG_NOTICE,
              "Resource group <%s> is managed again on node <%s>: the fault monitor of resource "
              "<%s> goes on.",
              handle->group.c_str(), handle->node.c_str(), handle->resource.c_str());
}

}  // namespace

static int kcds_fm_sleep_impl(kcds_hdl_t handle, int seconds) {
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_fm_sleep")) return f;
  if (seconds < 0) return KC_EINVAL;
  fm_leave_cycle_mark(handle, seconds);
  sleep_seconds(seconds);
  wait_while_unmanaged(handle, seconds);
  fm_leave_cycle_mark(handle, seconds);
  return KC_OK;
}

static int kcds_fm_action_impl(kcds_hdl_t handle, int probe_result, uint32_t elapsed_ms) {
  kc::FrameworkPrivilege privilege;
  if (int f = kc_fault_check("kcds_fm_action")) return f;
  // A result of 0 is a successful probe and is recorded like the others.
  if (handle == nullptr || probe_result < 0) return KC_EINVAL;
  if (handle->node.empty()) return KC_ENONODE;
  kc::Store store;
  if (int rc = store.open()) return rc;
  kc::FmVerdict v;
  // The retry settings come from the handle's snapshot, so a change in the cluster counts only for
  // a handle made afterwards.
  int rc = kc::fm_record(store, handle->resource, handle->group, handle->node, probe_result,
                         elapsed_ms, handle->retry_count, handle->retry_interval, &v);
  if (rc != 0) {
    kc::pmf_log(KCDS_LOG_ERR, "Cannot record the probe result %d of resource <%s>.", probe_result,
                handle->resource.c_str());
    return rc;
  }
  // The verdict reaches the log and the store but not the caller, who gets KC_OK whichever action
  // was chosen.
  switch (v.action) {
    case kc::FmAction::kRestart:
      kc::pmf_log(KCDS_LOG_NOTICE,
                  "Probe failures of resource <%s> add up to %d within %d seconds: restart of the "
                  "resource on node <%s> requested.",
                  handle->resource.c_str(), v.failures, handle->retry_interval,
                  handle->node.c_str());
      break;
    case kc::FmAction::kFailover:
      kc::pmf_log(KCDS_LOG_ERR,
                  "Resource <%s> was restarted %d times within %d seconds and fails again: "
                  "fail-over of resource group <%s> from node <%s> requested.",
                  handle->resource.c_str(), v.restarts, handle->retry_interval,
                  handle->group.c_str(), handle->node.c_str());
      break;
    case kc::FmAction::kNone:
      // Successful probes write no line, which keeps a healthy resource from filling the log.
      if (probe_result > 0) {
        kc::pmf_log(KCDS_LOG_INFO,
                    "Probe of resource <%s> reported %d; failures add up to %d of 100 within %d "
                    "seconds.",
                    handle->resource.c_str(), probe_result, v.failures, handle->retry_interval);
      }
      break;
  }
  return KC_OK;
}

extern "C" int kcds_fm_sleep(kcds_hdl_t handle, int seconds) {
  return kc::c_guarded(KC_ENOMEM, [&] { return kcds_fm_sleep_impl(handle, seconds); });
}

// The body builds strings and vectors, whose allocation can throw, and an exception must not cross
// into a C caller.
extern "C" int kcds_fm_action(kcds_hdl_t handle, int probe_result, uint32_t elapsed_ms) {
  return kc::c_guarded(KC_ENOMEM,
                       [&] { return kcds_fm_action_impl(handle, probe_result, elapsed_ms); });
}
