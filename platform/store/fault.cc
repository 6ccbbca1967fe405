// Fault injection seam: pending faults live in the store's faults table, one counter per operation.
#include "fault.h"

#include <cstring>
#include <string>

#include "db.h"
#include "kc_errors.h"

namespace kc {

namespace {

const char *const kKnownCalls[] = {
    "kcha_cluster_open",
    "kcha_cluster_get",
    "kcha_cluster_close",
    "kcha_cluster_getnodename",
    "kcha_resourcegroup_open",
    "kcha_resourcegroup_get",
    "kcha_resourcegroup_close",
    "kcha_resource_open",
    "kcha_resource_get",
    "kcha_resource_close",
    "kcha_resource_setstatus",
    "kcha_control",
    "kcds_initialize",
    "kcds_close",
    "kcds_syslog",
    "kcds_vsyslog",
    "kcds_syslog_debug",
    "kcds_vsyslog_debug",
    "kcds_get_resource_name",
    "kcds_get_resource_group_name",
    "kcds_get_resource_type_name",
    "kcds_get_rg_nodelist",
    "kcds_get_ext_confdir_list",
    "kcds_get_rg_desired_primaries",
    "kcds_get_rg_maximum_primaries",
    "kcds_get_rs_on_off_switch",
    "kcds_get_rs_start_timeout",
    "kcds_get_rs_stop_timeout",
    "kcds_get_rs_thorough_probe_interval",
    "kcds_get_ext_probe_timeout",
    "kcds_get_rt_rt_basedir",
    "kcds_get_ext_property",
    "kcds_pmf_start",
    "kcds_pmf_stop",
    "kcds_pmf_stop_monitoring",
    "kcds_pmf_restart_fm",
    "kcds_svc_wait",
    "kcds_timerun",
    "kcds_fm_sleep",
    "kcds_fm_action",
};

}  // namespace

bool fault_call_known(const char *name) {
  if (name == nullptr) return false;
  for (const char *c : kKnownCalls) {
    if (strcmp(c, name) == 0) return true;
  }
  return false;
}

int fault_pending(Store &store, const char *call, bool *pending, bool *any) {
  *pending = false;
  if (any != nullptr) *any = false;
  Stmt st;
  int r = store.prepare("SELECT call FROM faults WHERE remaining>0", &st);
  if (r != 0) return r == kStoreBusy ? r : 0;
  // The table holds a row per operation with faults injected: a handful at most.
  while ((r = st.step()) == SQLITE_ROW) {
    if (any != nullptr) *any = true;
    if (st.column_text(0) == call) *pending = true;
  }
  if (r != SQLITE_DONE && Store::is_busy(r)) return kStoreBusy;
  return 0;
}

int fault_take(Store &store, const char *call) {
  int result = 0;
  int rc = store.write([&](Store &s) -> int {
    result = 0;
    Stmt st;
    int r = s.prepare(
        "UPDATE faults SET remaining=remaining-1 WHERE call=?1 AND remaining>0 RETURNING result",
        &st);
    if (r != 0) return r;
    st.bind(1, call);
    r = st.step();
    if (r == SQLITE_ROW) {
      result = static_cast<int>(st.column_int(0));
      r = st.step();
    }
    if (r != SQLITE_DONE) return Store::failure(r);
    st.reset();
    return result != 0 ? bump_fault_seq(s) : 0;
  });
  return rc == 0 ? result : 0;
}

namespace {

std::string clear_key(const char *call) { return std::string("no fault: ") + call; }

// Kept when no fault is pending for any operation, as while nobody injects faults.
const std::string &none_key() {
  static const std::string key = "no fault pending";
  return key;
}

}  // namespace

namespace {
// FaultSeamPause scopes of this thread.
thread_local int t_seam_paused = 0;
}  // namespace

FaultSeamPause::FaultSeamPause() { ++t_seam_paused; }
FaultSeamPause::~FaultSeamPause() { --t_seam_paused; }

bool fault_known_clear(Store &store, const char *call) {
  // Paused, the memo is still brought up to date: what others committed meanwhile counts.
  if (t_seam_paused > 0) {
    store.memo_fresh();
    return true;
  }
  return store.memo_fresh() &&
         (store.memo_no_faults() || store.memo_find(clear_key(call), nullptr));
}

void fault_note_clear(Store &store, const char *call, bool none, const Store::Token &before) {
  if (none) {
    store.memo_note_no_faults(before);
  } else {
    store.memo_put(clear_key(call), std::string(), before);
  }
}

void fault_note_none(Store &store, int64_t fault_seq) {
  store.memo_keep(Store::Tier::kFaults, fault_seq, none_key(), std::string());
}

bool fault_none_known(const Store &store, int64_t fault_seq) {
  return store.memo_kept(Store::Tier::kFaults, fault_seq, none_key()) != nullptr;
}

int fault_check(Store &store, const char *call) {
  if (call == nullptr || !store.is_open()) return 0;
  if (fault_known_clear(store, call)) return 0;
  const Store::Token before = store.memo_token();
  // Most calls find no fault: a plain read decides that without taking the write lock.
  // The one SELECT is its own read transaction; a BEGIN/COMMIT pair around it would only add cost.
  bool pending = false, any = false;
  int rc = fault_pending(store, call, &pending, &any);
  if (rc == kStoreBusy)
    rc = store.read([&](Store &s) -> int { return fault_pending(s, call, &pending, &any); });
  if (rc != 0) return 0;
  if (!pending) {
    fault_note_clear(store, call, !any, before);
    return 0;
  }
  return fault_take(store, call);
}

}  // namespace kc

extern "C" int kc_fault_check(const char *call) {
  try {
    kc::Store store;
    if (store.open_shared() != 0) return 0;
    return kc::fault_check(store, call);
  } catch (...) {
    return 0;  // nothing may unwind into a C caller; no fault is injected then
  }
}
