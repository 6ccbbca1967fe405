// Groups left Pending that nothing brings to an end: the health rule `kcsim status` applies to the
// group states the resource group manager leaves behind.
#include <string>
#include <vector>

#include "kcha.h"
#include "kcsim.h"
#include "pmf/pmf.h"
#include "rgm/rgm.h"
#include "store/store.h"

namespace {

// Seconds the methods of group's resources on the node may take, by their time-outs: START and
// MONITOR_START of every enabled resource to come online, MONITOR_STOP and STOP of every resource
// to go offline; methods the type lacks take nothing.
int allowed_seconds(kc::Store &s, const std::string &group, uint32_t node_id,
                    const std::string &node, bool online, int64_t *out) {
  struct Row {
    std::string name, type;
    bool enabled;
  };
  // The rows are read to the end before the loop below, which queries the same store again for
  // each resource.
  std::vector<Row> rows;
  kc::Stmt st;
  int r = s.prepare("SELECT name, rtype, enabled FROM resources WHERE rg=?1", &st);
  if (r != 0) return r;
  st.bind(1, group);
  while ((r = st.step()) == SQLITE_ROW)
    rows.push_back({st.column_text(0), st.column_text(1), st.column_int(2) != 0});
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  int64_t total = 0;
  for (const Row &row : rows) {
    // Only the way up skips disabled resources; on the way down their MONITOR_STOP and STOP count
    // as well.
    if (online && !row.enabled) continue;
    kcds_handle h;
    h.resource = row.name;
    h.group = group;
    h.type = row.type;
    h.node = node;
    h.node_id = node_id;
    if ((r = kc::find_type(s, h.type, nullptr, &h.basedir)) != 0) return r;
    if ((r = kc::load_resource_snapshot(s, &h)) != 0) return r;
    const char *const up[] = {"START", "MONITOR_START"};
    const char *const down[] = {"MONITOR_STOP", "STOP"};
    for (const char *m : online ? up : down) {
      const kc::StandardProp *tp = kc::method_timeout_prop(m);
      // The time-outs are added as if the methods ran one after another: two resources with START
      // at 300 s and MONITOR_START at 60 s allow 720 s. The field pointer picks the resource's own
      // value out of its snapshot.
      if (tp != nullptr && h.methods.count(m) != 0) total += h.*(tp->field);
    }
  }
  *out = total;
  return 0;
}

}  // namespace

// Reports a group on a node for one of two reasons: the process working on it is gone, or it has
// been Pending longer than its methods' time-outs plus a grace period. Returns 0 with out empty
// when nothing is stuck.
int kcsim_stuck_groups(kc::Store &s, int64_t now_us, std::vector<KcsimStuckGroup> *out) {
  out->clear();
  kc::Stmt probe;
  // Preparing a query on a table that does not exist fails in SQLite, so the catalogue is asked
  // first and a missing table counts as no stuck groups.
  int r = s.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='rg_progress'",
                    &probe);
  if (r != 0) return r;
  r = probe.step();
  if (r == SQLITE_DONE) return 0;  // no group was ever Pending through the manager
  if (r != SQLITE_ROW) return kc::Store::failure(r);
  // The start time goes with the pid because the system can give the number of a dead process to a
  // new one.
  struct Pending {
    std::string group, node;
    uint32_t node_id;
    int state;
    int64_t since_us, pid, pid_start;
    std::string step;
  };
  std::vector<Pending> rows;
  kc::Stmt st;
  // The join on rg_state drops progress rows whose group is no longer Pending on that node. Rows
  // are per group and node, so one group can be reported for several nodes.
  r = s.prepare(
      "SELECT p.rg, n.name, p.node_id, g.state, p.since_us, p.pid, p.pid_start, p.step "
      "FROM rg_progress p JOIN rg_state g ON g.rg = p.rg AND g.node_id = p.node_id "
      "JOIN nodes n ON n.id = p.node_id WHERE g.state IN (?1, ?2) ORDER BY p.rg, p.node_id",
      &st);
  if (r != 0) return r;
  st.bind(1, static_cast<int64_t>(KCHA_RGSTATE_PENDING_ONLINE));
  st.bind(2, static_cast<int64_t>(KCHA_RGSTATE_PENDING_OFFLINE));
  while ((r = st.step()) == SQLITE_ROW) {
    rows.push_back({st.column_text(0), st.column_text(1), static_cast<uint32_t>(st.column_int(2)),
                    static_cast<int>(st.column_int(3)), st.column_int(4), st.column_int(5),
                    st.column_int(6), st.column_text(7)});
  }
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  for (const Pending &p : rows) {
    const bool online = p.state == KCHA_RGSTATE_PENDING_ONLINE;
    int64_t allowed = 0;
    // An error for one group ends the whole check; out then holds only the groups found before it.
    if ((r = allowed_seconds(s, p.group, p.node_id, p.node, online, &allowed)) != 0) return r;
    const int64_t for_s = (now_us - p.since_us) / 1000000;
    const std::string head = std::string(kc::rg_state_name(p.state)) + " for " +
                             std::to_string(for_s) + " s";
    const std::string during = p.step.empty() ? "" : " during " + p.step;
    std::string reason;
    // The process is tested first, so a dead one is reported at once, without waiting for the
    // time-outs. A live one is reported only when for_s exceeds the sum; being equal to it is not
    // enough.
    if (!kc::proc_alive(static_cast<pid_t>(p.pid), static_cast<uint64_t>(p.pid_start))) {
      reason = head + ", but the process that was bringing it there (pid " +
               std::to_string(p.pid) + ") is gone; it ended" + during;
    } else if (for_s > allowed + kcsim_pending_grace_s) {
      reason = head + ", longer than its methods' time-outs allow (" + std::to_string(allowed) +
               " s)" + (p.step.empty() ? "" : "; it runs " + p.step);
    } else {
      continue;
    }
    out->push_back({p.group, p.node, reason});
  }
  return 0;
}
