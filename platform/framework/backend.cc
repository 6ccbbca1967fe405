// The choice of the process's backend, made once.
#include "backend.h"

#include <cstdlib>
#include <cstring>

namespace kc {

namespace {

std::unique_ptr<Backend> choose() {
#ifdef KC_WITH_PCMK
  const char *name = getenv("KC_BACKEND");
  if (name != nullptr && strcmp(name, "pacemaker") == 0) return make_pacemaker_backend();
#endif
  return make_store_backend();
}

}  // namespace

Backend &backend() {
  // Never freed: method programs log and query from exit handlers and other threads.
  static Backend *const chosen = choose().release();
  return *chosen;
}

}  // namespace kc
