// The database tool as the benchmarks install it: a static program that prints a prepared
// output and does nothing else, so that one run costs what starting a program and copying its
// output costs, the bare price of the commands the data service runs.
//
//   <root>/bin/nimbom status --quiet --nodes <db>   prints <root>/nodes.out
//   <root>/bin/nimbom status ...                    prints <root>/status.out
//   anything else                                   exits 0 without output
//
// <root> is two levels above the running program. Exit code 2 when the output cannot be read
// or written.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

char buffer[1 << 16];

bool copy_to_stdout(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(1, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        close(fd);
        return false;
      }
      done += w;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || strcmp(argv[1], "status") != 0) return 0;
  bool nodes = false;
  for (int i = 2; i < argc; i++) nodes = nodes || strcmp(argv[i], "--nodes") == 0;

  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 32);
  if (n <= 0) return 2;
  path[n] = '\0';
  for (int up = 0; up < 2; up++) {
    char *slash = strrchr(path, '/');
    if (slash == nullptr) return 2;
    *slash = '\0';
  }
  strcat(path, nodes ? "/nodes.out" : "/status.out");
  return copy_to_stdout(path) ? 0 : 2;
}
