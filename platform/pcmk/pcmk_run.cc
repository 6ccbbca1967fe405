// fork/exec with a pipe: no shell sees resource or node names, so none can turn into a command.
#include "pcmk_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pmf/pmf.h"

namespace kc::pcmk {

namespace {

// Reaps the child on every way out, so no tool is left a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_status();
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  int wait_status() {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    pid_ = -1;
    if (r < 0) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  }

 private:
  pid_t pid_;
};

}  // namespace

int run_tool(const std::vector<std::string> &argv, std::string *out) {
  out->clear();
  if (argv.empty()) return -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  Fd rd(p[0]), wr(p[1]);
  Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return -1;
  SpawnSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  spec.in = spec.err = devnull.get();
  spec.out = wr.get();
  SpawnError failed;
  pid_t pid = spawn(spec, &failed);
  if (pid < 0) return -1;
  Child child(pid);
  wr.reset();
  char buf[8192];
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  return child.wait_status();
}

}  // namespace kc::pcmk
