// Single-quoting of values for shell command lines.
#include "shell_word.h"

#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "agentkit.h"

namespace {

// ASCII only on purpose: the locale must not widen what the shell sees as a plain word. No
// "=": a bare NAME=value word in command position is an assignment, and the next word would
// be run in its place (PATH=/x: status runs /x/status).
bool is_plain_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return strchr("_./:@%+,-", c) != nullptr && c != '\0';
}

bool is_plain_word(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (!is_plain_char(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" char *ds_shell_word(const char *value) {
  std::string_view text = value ? value : "";
  static constexpr std::string_view kQuoteEscape = "'\\''";

  size_t size = text.size() + 1;
  bool plain = is_plain_word(text);
  if (!plain) {
    size += 2;
    for (char c : text) {
      if (c == '\'') size += kQuoteEscape.size() - 1;
    }
  }

  char *word = static_cast<char *>(malloc(size));
  if (!word) {
    kcds_syslog(KCDS_LOG_ERR, "Out of memory.");
    return nullptr;
  }
  char *out = word;
  if (plain) {
    out = static_cast<char *>(mempcpy(out, text.data(), text.size()));
  } else {
    *out++ = '\'';
    for (char c : text) {
      if (c == '\'') {
        out = static_cast<char *>(mempcpy(out, kQuoteEscape.data(), kQuoteEscape.size()));
      } else {
        *out++ = c;
      }
    }
    *out++ = '\'';
  }
  *out = '\0';
  return word;
}
