// Fuzzes the /proc entry reader of the agent check: read_proc_entry on a directory whose stat
// and cmdline files hold the input (each may be missing). Checked against what the kernel's
// format means: the pid, the name between the first '(' and the last ')' cut to 15 characters,
// the arguments joined by blanks cut to 79; a refused entry is left untouched.
// Input: a byte of flags (1 stat present, 2 cmdline present), two bytes of the stat file's length
// (big-endian), the stat file, then the cmdline file.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "fuzz_input.h"
#include "proc_table.h"

namespace {

std::string g_dir;

void put(const std::string &name, bool present, const std::string &bytes) {
  const std::string path = g_dir + "/" + name;
  unlink(path.c_str());
  if (!present) return;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_dir = fuzz::scratch_dir("proc");
  atexit([] {
    unlink((g_dir + "/stat").c_str());
    unlink((g_dir + "/cmdline").c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool has_stat = (data[0] & 1) != 0;
  const bool has_cmdline = (data[0] & 2) != 0;
  const size_t stat_size = std::min(size - 3, (static_cast<size_t>(data[1]) << 8) | data[2]);
  const char *bytes = reinterpret_cast<const char *>(data + 3);
  const std::string stat(bytes, stat_size);
  const std::string cmdline(bytes + stat_size, size - 3 - stat_size);
  put("stat", has_stat, stat);
  put("cmdline", has_cmdline, cmdline);
  const int fd = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) abort();
  proc_entry_t entry;
  entry.pid = -7;
  entry.command_name = "untouched";
  entry.argument_line = "untouched";
  const bool ok = read_proc_entry(fd, &entry);
  close(fd);
  if (!ok) {
    if (entry.pid != -7 || entry.command_name != "untouched" || entry.argument_line != "untouched")
      abort();
    return 0;
  }
  // What the reader may see of the files: their first 4096 bytes.
  const std::string s = stat.substr(0, 4096);
  std::string args = cmdline.substr(0, 4096);
  const size_t open_paren = s.find('('), close_paren = s.rfind(')');
  if (!has_stat || !has_cmdline || open_paren == std::string::npos ||
      close_paren == std::string::npos || close_paren < open_paren)
    abort();
  errno = 0;
  char *end = nullptr;
  const long pid = strtol(s.c_str(), &end, 10);
  if (entry.pid <= 0 || entry.pid != static_cast<pid_t>(pid) || end == s.c_str()) abort();
  const std::string name = s.substr(open_paren + 1, close_paren - open_paren - 1);
  if (entry.command_name != name.substr(0, kProcCommandNameMax)) abort();
  if (!args.empty() && args.back() == '\0') args.pop_back();
  for (char &c : args) c = c == '\0' ? ' ' : c;
  if (entry.argument_line != args.substr(0, kProcArgumentLineMax)) abort();
  return 0;
}
