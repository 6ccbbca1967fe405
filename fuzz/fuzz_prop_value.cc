// Fuzzes kcsim's property values: kc::normalize_value for every property type, the first byte
// choosing the type. A normalized value is a fixed point, and it round-trips through the typed
// value a method handle hands out (an int, TRUE/FALSE, the elements of an array).
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "kc_errors.h"
#include "store/store.h"

namespace {

// The normalized text as the handle's typed value, written back as text.
std::string through_handle(kcds_prop_type_t type, const std::string &text) {
  switch (type) {
    case KCDS_PROP_INT: {
      long long n;
      if (!kc::parse_int(text, -2147483647LL - 1, 2147483647LL, &n)) abort();
      return std::to_string(static_cast<int>(n));
    }
    case KCDS_PROP_BOOLEAN:
      return text == "TRUE" ? "TRUE" : "FALSE";
    case KCDS_PROP_STRINGARRAY: {
      std::string joined;
      for (const std::string &e : kc::split_array(text)) {
        if (e.empty()) abort();  // a normalized array has no empty element
        joined += (joined.empty() ? "" : ",") + e;
      }
      return joined;
    }
    case KCDS_PROP_STRING:
      break;
  }
  return text;
}

}  // namespace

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
    if (through_handle(type, out) != out) abort();
  } else if (rc != KC_ETYPE || error.empty()) {
    abort();
  }
  return 0;
}
