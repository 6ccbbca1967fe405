// Fuzzes the agent configuration's port line: get_ma_server_port on the input as the file.
#include <stdlib.h>

#include "fuzz_input.h"
#include "ma_validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputFile file(data, size);
  if (!file.ok()) return 0;
  int port = -12345;
  int rc = get_ma_server_port(file.path().c_str(), &port, 0);
  // No port leaves the caller's int untouched.
  if (rc == 1 && port != -12345) abort();
  if (rc != 0 && rc != 1) abort();
  return 0;
}
