// Fuzzes the Pacemaker backend's CIB reading: kc::pcmk::Cib::parse on the input as a CIB text
// (libxml2 with no DTD, no entities, no network), then every lookup the backend makes on what was
// accepted. The time and score readings get the input too.
#include <stdlib.h>

#include "fuzz_input.h"
#include "kc_errors.h"
#include "pcmk/pcmk_cib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::string line = fuzz::text(data, size);
  // Nothing below ".h" (no digits, read as -1 hour) exists.
  if (kc::pcmk::pacemaker_msec(line) < -3600000) abort();
  int score = kc::pcmk::pacemaker_score(line);
  if (score < -1000000 || score > 1000000) abort();
  kc::pcmk::timeout_seconds(line);
  kc::pcmk::milliseconds_to_seconds(line);

  kc::pcmk::Cib cib;
  std::string error;
  int rc = cib.parse(input, &error);
  if (rc != 0) {
    if (rc != KC_EINVAL || error.empty() || cib.root() != nullptr) abort();  // refusals say why
    return 0;
  }
  for (size_t i = 1; i < cib.nodes().size(); i++) {
    if (cib.nodes()[i - 1].id > cib.nodes()[i].id) abort();  // ascending ids
  }
  for (const kc::pcmk::Element *p : kc::pcmk::select(cib.root(), "//primitive")) {
    const std::string id = kc::pcmk::attr(p, "id");
    const std::string group = cib.group_of(*p);
    std::vector<std::string> nodes = cib.nodelist(group);
    if (nodes.size() > cib.nodes().size()) abort();
    int desired = 0, maximum = 0;
    cib.primaries(group, &desired, &maximum);
    cib.on_off(*p);
    cib.resource_meta(*p, "migration-threshold");
    for (const char *op : {"start", "stop", "reload"}) {
      if (cib.op_timeout(*p, op) < 0) abort();
    }
    cib.monitor_interval(*p);
    for (const kc::pcmk::CibNode &n : cib.nodes()) {
      cib.instance_attrs(*p, n.uname);
      if (cib.rs_state(id, n.uname) > 8 || cib.rg_state(group, n.uname) > 6) abort();
    }
  }
  return 0;
}
