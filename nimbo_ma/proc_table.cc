// Reading one process's identity out of its /proc directory.
#include "proc_table.h"

#include "ds_resource.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace {

using ds::Fd;

// Reads at most limit bytes of a /proc file; proc files are read in one go per chunk and a
// process that exits half-way simply gives a short or failed read.
bool read_proc_file(int dir_fd, const char *name, size_t limit, std::string *out) {
  Fd fd(openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  out->clear();
  char buf[4096];
  while (out->size() < limit) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  if (out->size() > limit) out->resize(limit);
  return true;
}

}  // namespace

bool read_proc_entry(int dir_fd, proc_entry_t *entry) {
  // stat: "PID (COMM) STATE ...". The name may itself hold blanks and parentheses, so it
  // runs from the first '(' to the last ')'.
  std::string stat;
  if (!read_proc_file(dir_fd, "stat", 4096, &stat)) return false;
  size_t open = stat.find('(');
  size_t close_paren = stat.rfind(')');
  if (open == std::string::npos || close_paren == std::string::npos || close_paren < open) {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  long pid = strtol(stat.c_str(), &end, 10);
  // A pid that pid_t cannot hold is no process's: refused rather than cut to another number.
  if (errno != 0 || end == stat.c_str() || pid <= 0 || pid > INT_MAX) return false;

  // cmdline: the arguments, each ended by a NUL byte. Enough is read to fill the cut line.
  std::string cmdline;
  if (!read_proc_file(dir_fd, "cmdline", 4096, &cmdline)) return false;
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  for (char &c : cmdline) {
    if (c == '\0') c = ' ';
  }
  if (cmdline.size() > kProcArgumentLineMax) cmdline.resize(kProcArgumentLineMax);

  entry->pid = static_cast<pid_t>(pid);
  entry->command_name = stat.substr(open + 1, close_paren - open - 1);
  if (entry->command_name.size() > kProcCommandNameMax) {
    entry->command_name.resize(kProcCommandNameMax);
  }
  entry->argument_line = std::move(cmdline);
  return true;
}
