// Fuzzes kcsim's property values: kc::normalize_value for every property type, the first byte
// choosing the type.
#include <stdlib.h>

#include "fuzz_input.h"
#include "kc_errors.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static const kcds_prop_type_t types[] = {KCDS_PROP_STRING, KCDS_PROP_INT, KCDS_PROP_BOOLEAN,
                                           KCDS_PROP_STRINGARRAY};
  kcds_prop_type_t type = types[data[0] % 4];
  std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string out, error;
  int rc = kc::normalize_value(type, in, &out, &error);
  if (rc == 0) {
    // A normalized value is a fixed point.
    std::string again, why;
    if (kc::normalize_value(type, out, &again, &why) != 0 || again != out) abort();
  } else if (rc != KC_ETYPE || error.empty()) {
    abort();
  }
  return 0;
}
