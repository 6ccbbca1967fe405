// Fault injection seam of the framework stand-in: `kcsim fault CALL RESULT --count N` makes the
// next N calls of the named operation answer RESULT instead of doing their work.
#ifndef KC_PLATFORM_FAULT_H
#define KC_PLATFORM_FAULT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called first by every public operation of libkcha and libagentkit, with the operation's own
 * name (e.g. "kcha_resourcegroup_get"). Answers the injected result (non-zero) and counts the call
 * when a fault is pending for that name; otherwise 0, also when the store cannot be read.
 * Operations that answer a pointer answer null on a fault; those that answer a plain number
 * answer the injected result as that number. */
int kc_fault_check(const char *call);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "db.h"

namespace kc {
// The same on an open store (saves an open when the caller has one). Not inside a transaction.
int fault_check(Store &store, const char *call);
// Inside a transaction of the caller's: whether a fault is pending for call, and (any, when not
// null) whether one is pending for any operation. 0, or kStoreBusy when the transaction must be
// retried; an unreadable fault table counts as no fault.
int fault_pending(Store &store, const char *call, bool *pending, bool *any = nullptr);
// Counts one call of a pending fault in a write transaction of its own: the injected result, or 0
// when another process took the last count first (or the store cannot be written).
int fault_take(Store &store, const char *call);
// A pending-fault answer of "none" stays true until the next commit of any process: these record
// and consult it, so that calls between two commits skip the fault table. none records that no
// operation had a fault pending, which answers for every call; before is the store's memo_token()
// taken before the read that found no fault.
bool fault_known_clear(Store &store, const char *call);
void fault_note_clear(Store &store, const char *call, bool none, const Store::Token &before);
// The same across commits: that no operation had a fault pending while the fault sequence number
// (store_seqs()) was fault_seq; it holds for as long as the number does.
void fault_note_none(Store &store, int64_t fault_seq);
bool fault_none_known(const Store &store, int64_t fault_seq);
// True when name is an operation that `kcsim fault` accepts.
bool fault_call_known(const char *name);
// While one lives, the calls this thread makes find no fault pending and count none: for what the
// framework asks by itself inside another operation, so that a fault injected for the caller's
// own calls stays theirs.
class FaultSeamPause {
 public:
  FaultSeamPause();
  ~FaultSeamPause();
  FaultSeamPause(const FaultSeamPause &) = delete;
  FaultSeamPause &operator=(const FaultSeamPause &) = delete;
};
}  // namespace kc
#endif

#endif /* KC_PLATFORM_FAULT_H */
