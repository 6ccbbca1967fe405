// Fuzzes the per-node line of "nimbom status --quiet --nodes": parse_node_status_line.
#include <stdlib.h>

#include "fuzz_input.h"
#include "site_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line = fuzz::text(data, size);
  int nodeid = 0, port = 0, mirror = 0;
  char *host = nullptr, *role = nullptr, *state = nullptr;
  int rc = parse_node_status_line(line.c_str(), &nodeid, &host, &port, &role, &state, &mirror);
  if (rc == 0) {
    // A parsed line has its three texts and numbers that the grammar allows.
    if (host == nullptr || role == nullptr || state == nullptr || nodeid < 0 || port < 0 ||
        mirror < -1)
      abort();
  } else if (rc != 1 && rc != 3) {
    abort();
  }
  free(host);
  free(role);
  free(state);
  return 0;
}
