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
namespace kc {
class Store;
// The same on an open store (saves an open when the caller has one).
int fault_check(Store &store, const char *call);
// True when name is an operation that `kcsim fault` accepts.
bool fault_call_known(const char *name);
}  // namespace kc
#endif

#endif /* KC_PLATFORM_FAULT_H */
