// Small pieces shared by the process monitor, timed runs and fault-monitor decisions: the
// monotonic clock, short sleeps, and the guard that keeps C++ exceptions from reaching C callers.
#ifndef KC_PLATFORM_PMF_UTIL_H
#define KC_PLATFORM_PMF_UTIL_H

#include <time.h>

#include <cstdint>

namespace kc {

// Milliseconds of the monotonic clock: for deadlines that a change of the wall clock must not move.
inline int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Runs body for an extern "C" entry point: whatever it throws (an allocation that fails) becomes
// the answer on_throw instead of crossing into the C caller.
template <typename F>
int c_guarded(int on_throw, F &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return on_throw;
  }
}

}  // namespace kc

#endif  // KC_PLATFORM_PMF_UTIL_H
