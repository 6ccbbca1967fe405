// Fuzzes the key/value configuration line split and lookup: split_corvo_line on the input as
// one line, and ds_get_corvo_value on the input as a whole file.
#include <string.h>

#include <vector>

#include "ds_utils.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz::text(data, size);
  std::vector<char> line(text.begin(), text.end());
  line.push_back('\0');
  char name[DS_CORVO_NAME_LEN];
  char value[DS_CORVO_VALUE_LEN];
  int rc = split_corvo_line(line.data(), name, value);
  if ((rc != 0 && rc != 1) || strlen(name) >= DS_CORVO_NAME_LEN ||
      strlen(value) >= DS_CORVO_VALUE_LEN)
    abort();

  fuzz::InputFile file(data, size);
  if (!file.ok()) return 0;
  for (const char *key : {"ma.server.jmxmp.port", "database", "x"}) {
    rc = ds_get_corvo_value(file.path().c_str(), key, value);
    if (rc != 0 && rc != 1 && rc != 3 && rc != 6 && rc != 18) abort();
    if (rc == 0 && strlen(value) >= DS_CORVO_VALUE_LEN) abort();
  }
  return 0;
}
