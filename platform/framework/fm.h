// Fault-monitor decisions of the simulated cluster (kcds_fm_action): every probe result is recorded
// with its elapsed milliseconds, and a failure history decides on a restart of the resource on this
// node or a fail-over of its group. Decisions are recorded for the resource group manager, which
// reads them with fm_pending_decisions() and marks each carried out with fm_mark_decision_done().
//
// Rule, per resource and node, with the resource's Retry_count and Retry_interval:
//   * the results of the probes since the last decision that lie within Retry_interval add up;
//   * when they reach 100 (one complete failure, or partial ones together) a restart is asked for,
//     unless Retry_count restarts were already asked for within Retry_interval since the last
//     fail-over: then a fail-over of the group is asked for instead (a negative Retry_count never
//     fails over).
//
// Tables: fm_probes (resource, rg, node, time_us, result, elapsed_ms) and fm_decisions (resource,
// rg, node, time_us, action "restart" or "failover", failures, restarts, probe_id, done 0/1).
//
// Progress: kcds_fm_sleep leaves a mark (table fm_marks: resource, node, time_us, allowance_us)
// when it begins and when it ends. A fault monitor whose last mark is older than its allowance
// (two intervals plus Start_timeout and Probe_timeout) makes no progress: it is alive but hangs or
// is stopped, and both backends report it as failed.
#ifndef KC_PLATFORM_FM_H
#define KC_PLATFORM_FM_H

#include <cstdint>
#include <string>
#include <vector>

namespace kc {

class Store;

enum class FmAction { kNone = 0, kRestart = 1, kFailover = 2 };
// "none", "restart", "failover".
const char *fm_action_name(FmAction action);

struct FmProbe {
  int64_t id = 0;
  int64_t time_us = 0;
  int result = 0;
  uint32_t elapsed_ms = 0;
};

struct FmDecision {
  int64_t id = 0;
  int64_t time_us = 0;
  std::string resource, group, node;
  FmAction action = FmAction::kNone;
  int failures = 0;  // sum of the probe results that led to it
  int restarts = 0;  // restarts asked for within Retry_interval before it
  int64_t probe_id = 0;
  bool done = false;
};

struct FmVerdict {
  FmAction action = FmAction::kNone;
  int failures = 0;
  int restarts = 0;
};

// The rule above, on the history of one resource on one node: probes and decisions in the order
// they were recorded, the newest probe last; now_us is the time of the newest probe.
FmVerdict fm_decide(const std::vector<FmProbe> &probes, const std::vector<FmDecision> &decisions,
                    int retry_count, int retry_interval_s, int64_t now_us);

int fm_ensure_schema(Store &store);

// Records one probe result and decides, in one transaction; *verdict says what was decided.
int fm_record(Store &store, const std::string &resource, const std::string &group,
              const std::string &node, int result, uint32_t elapsed_ms, int retry_count,
              int retry_interval_s, FmVerdict *verdict);

// Decisions not yet carried out, oldest first (all nodes).
int fm_pending_decisions(Store &store, std::vector<FmDecision> *out);
// Marks a decision as carried out; KC_ENOOBJ when there is no such decision.
int fm_mark_decision_done(Store &store, int64_t id);
// Recorded probe results of a resource on a node, oldest first.
int fm_probe_history(Store &store, const std::string &resource, const std::string &node,
                     std::vector<FmProbe> *out);

struct FmMark {
  int64_t time_us = 0;
  int64_t allowance_us = 0;
};

// Leaves the progress mark of a resource's fault monitor on a node (now, with its allowance).
int fm_leave_mark(Store &store, const std::string &resource, const std::string &node,
                  int64_t allowance_us);
// The last mark; *found false when there is none.
int fm_last_mark(Store &store, const std::string &resource, const std::string &node, FmMark *out,
                 bool *found);
// The same inside a transaction the caller holds.
int fm_last_mark_in_tx(Store &store, const std::string &resource, const std::string &node,
                       FmMark *out, bool *found);
// True when the mark, left at since_us or later (the fault monitor's tag began then), is older
// than its allowance at now_us; *age_s gets its age in seconds.
bool fm_mark_overdue(const FmMark &mark, int64_t since_us, int64_t now_us, int64_t *age_s);

}  // namespace kc

#endif  // KC_PLATFORM_FM_H
