// Fuzzes kcsim's resource type file parser: kc::parse_rt_file on the input as the file. What it
// accepts must be valid (every default normalizes to itself) and must round-trip: written back
// as a type file, it parses to the same methods and declarations.
#include <stdlib.h>

#include <string>

#include "fuzz_input.h"
#include "kc_errors.h"
#include "store/store.h"

namespace {

bool same(const kc::RtFile &a, const kc::RtFile &b) {
  if (a.methods != b.methods || a.props.size() != b.props.size()) return false;
  for (size_t i = 0; i < a.props.size(); ++i) {
    const kc::PropDecl &x = a.props[i], &y = b.props[i];
    if (x.name != y.name || x.standard != y.standard || x.type != y.type ||
        x.has_default != y.has_default || x.default_value != y.default_value)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputFile file(data, size);
  if (!file.ok()) return 0;
  kc::RtFile rt;
  std::string error;
  int rc = kc::parse_rt_file(file.path(), &rt, &error);
  if (rc != 0 && error.empty()) abort();  // every refusal says why
  if (rc != 0) return 0;
  // What was accepted must itself be valid: every default normalizes to itself.
  for (const kc::PropDecl &d : rt.props) {
    if (!d.has_default) continue;
    std::string again, why;
    if (kc::normalize_value(d.type, d.default_value, &again, &why) != 0 ||
        again != d.default_value)
      abort();
  }
  const std::string text = kc::format_rt_file(rt);
  fuzz::InputFile written(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  if (!written.ok()) return 0;
  kc::RtFile back;
  if (kc::parse_rt_file(written.path(), &back, &error) != 0 || !same(rt, back)) abort();
  return 0;
}
