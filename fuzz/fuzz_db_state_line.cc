// Fuzzes the database state line of "nimbom status --quiet": get_nimbo_status reads the input
// as the output of a fake nimbom that prints the file it is given as the database name.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fuzz_input.h"
#include "site_model.h"

namespace {

// The fake tool in a directory of its own, removed when the fuzzer exits.
struct FakeTool {
  std::string dir, path;
  ~FakeTool() {
    if (!path.empty()) unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};
FakeTool fake;

bool known_state(const char *state) {
  for (const char *s : {NIMBO_DB_HAFAULTTOLERANT, NIMBO_DB_FAULTTOLERANT, NIMBO_DB_OPERATIONAL,
                        NIMBO_DB_STOPPED, NIMBO_DB_NONOPERATIONAL, NIMBO_DB_UNKNOWN,
                        NIMBO_DB_KC_UNKNOWN, NIMBO_DB_KC_ERROR}) {
    if (state == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string dir = fuzz::scratch_dir("nimbom");
  fake.dir = dir;
  fake.path = dir + "/nimbom";
  {
    std::ofstream script(fake.path, std::ios::trunc);
    script << "#!/bin/sh\nexec cat -- \"$3\"\n";
    if (!script) abort();
  }
  chmod(fake.path.c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::InputFile file(data, size);
  if (!file.ok()) return 0;
  site_info.nimbom_path = const_cast<char *>(fake.path.c_str());
  site_info.db_name = const_cast<char *>(file.path().c_str());
  int rc = get_nimbo_status(nullptr, &site_info);
  if ((rc != 0 && rc != 1 && rc != 3 && rc != 9) || !known_state(site_info.db_state)) abort();
  // A recognised state and result 0 go together.
  bool recognised = site_info.db_state != NIMBO_DB_KC_UNKNOWN && site_info.db_state != NIMBO_DB_KC_ERROR;
  if ((rc == 0) != recognised) abort();
  site_info.nimbom_path = nullptr;
  site_info.db_name = nullptr;
  return 0;
}
