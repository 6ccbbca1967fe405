// Fuzzes kcsim's resource type file parser: kc::parse_rt_file on the input as the file.
#include <stdlib.h>

#include "fuzz_input.h"
#include "kc_errors.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputFile file(data, size);
  if (!file.ok()) return 0;
  kc::RtFile rt;
  std::string error;
  int rc = kc::parse_rt_file(file.path(), &rt, &error);
  if (rc != 0 && error.empty()) abort();  // every refusal says why
  if (rc == 0) {
    // What was accepted must itself be valid: every default normalizes to itself.
    for (const kc::PropDecl &d : rt.props) {
      if (!d.has_default) continue;
      std::string again, why;
      if (kc::normalize_value(d.type, d.default_value, &again, &why) != 0 ||
          again != d.default_value)
        abort();
    }
  }
  return 0;
}
