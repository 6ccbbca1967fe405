// The method arguments of a method handle.
#include <cstring>

#include "handle.h"
#include "kc_errors.h"

namespace kc {

// Fills h as it goes, so KC_EINVAL can leave it partly set; args is appended to, never cleared
// first.
int parse_method_args(int argc, char *argv[], kcds_handle *h) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return KC_EINVAL;
  const char *base = strrchr(argv[0], '/');
  h->program = base != nullptr ? base + 1 : argv[0];
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return KC_EINVAL;
    h->args.emplace_back(argv[i]);
  }
  bool seen_r = false, seen_t = false, seen_g = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    // A lone "-" fails here on its terminating NUL, so a[2] below never reads past the word.
    if (a[0] != '-' || (a[1] != 'R' && a[1] != 'T' && a[1] != 'G')) return KC_EINVAL;
    const char *value = nullptr;
    if (a[2] != '\0') {
      value = a + 2;
    } else {
      if (i + 1 >= argc) return KC_EINVAL;
      // The next word is taken whatever it looks like: "-R -T" makes the resource "-T", and ++i
      // keeps it from being parsed as an option.
      value = argv[++i];
    }
    if (*value == '\0') return KC_EINVAL;
    bool *seen = a[1] == 'R' ? &seen_r : a[1] == 'T' ? &seen_t : &seen_g;
    if (*seen) return KC_EINVAL;
    *seen = true;
    (a[1] == 'R' ? h->resource : a[1] == 'T' ? h->type : h->group) = value;
  }
  return seen_r && seen_t && seen_g ? 0 : KC_EINVAL;
}

}  // namespace kc
