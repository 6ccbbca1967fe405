// The entry point of the Pacemaker backend module (kcpcmk.so): the framework loads the module
// when KC_BACKEND is "pacemaker" and makes the backend through this one exported symbol.
#include <new>

#include "pcmk.h"

extern "C" __attribute__((visibility("default"))) kc::Backend *kc_pcmk_backend_new() {
  return new (std::nothrow) kc::PacemakerBackend;
}
