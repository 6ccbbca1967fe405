// Fuzzes the method arguments of kcds_initialize: kc::parse_method_args on an argv made of the
// input's NUL-separated words. Checked: the result, that every word is kept, and that a success
// means each of -R, -T and -G appeared exactly once with the value the handle holds.
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "kc_errors.h"
#include "store/store.h"

namespace {

// The (option, value) pairs of an argv that parses: each word after the program is "-X VALUE"
// as two words, or "-XVALUE" as one.
std::vector<std::pair<char, std::string>> pairs_of(const std::vector<std::string> &words) {
  std::vector<std::pair<char, std::string>> out;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (w.size() < 2 || w[0] != '-') abort();  // not an option where one must be
    if (w.size() > 2) {
      out.emplace_back(w[1], w.substr(2));
    } else {
      if (i + 1 >= words.size()) abort();
      out.emplace_back(w[1], words[++i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> words = fuzz::words(data, size);
  if (words.size() > 64) return 0;
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  kcds_handle h;
  const int rc = kc::parse_method_args(static_cast<int>(words.size()), argv.data(), &h);
  if (rc != 0 && rc != KC_EINVAL) abort();
  if (h.args != words) abort();
  if (rc != 0) return 0;
  const struct {
    char option;
    const std::string &value;
  } got[] = {{'R', h.resource}, {'T', h.type}, {'G', h.group}};
  const std::vector<std::pair<char, std::string>> pairs = pairs_of(words);
  if (pairs.size() != 3) abort();
  for (const auto &g : got) {
    int count = 0;
    for (const auto &[option, value] : pairs) {
      if (option == g.option) {
        ++count;
        if (value != g.value) abort();
      }
    }
    if (g.value.empty() || count != 1) abort();
  }
  return 0;
}
