// Fuzzes one line of the database's stopstate file: split_stopstate_line.
#include <stdlib.h>

#include "fuzz_input.h"
#include "start.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line = fuzz::text(data, size);
  int nodeid = -1, field2 = -1;
  char *field3 = nullptr, *state = nullptr;
  int rc = split_stopstate_line(line.c_str(), &nodeid, &field2, &field3, &state);
  if (rc == 0) {
    if (field3 == nullptr || state == nullptr || nodeid < 0 || field2 < 0) abort();
  } else if (rc != 3 || field3 != nullptr || state != nullptr) {
    // A refused line leaves both texts null.
    abort();
  }
  free(field3);
  free(state);
  return 0;
}
