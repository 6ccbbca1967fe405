// Shell command start shared by the process monitor's supervisor and kcds_timerun.
#include "pmf_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "pmf_fd.h"

extern char **environ;

namespace kc {

EnvBlock::EnvBlock(const std::vector<std::string> &drop, const std::vector<std::string> &extra) {
  for (char **e = environ; e != nullptr && *e != nullptr; e++) {
    bool dropped = false;
    for (const std::string &name : drop) {
      dropped = dropped || (!name.empty() && strncmp(*e, name.c_str(), name.size()) == 0 &&
                            (*e)[name.size()] == '=');
    }
    if (!dropped) entries_.emplace_back(*e);
  }
  for (const std::string &x : extra) entries_.push_back(x);
  for (std::string &s : entries_) ptrs_.push_back(s.data());
  ptrs_.push_back(nullptr);
}

namespace {

// Steps of the child that can fail, as the report names them.
const char *const kSteps[] = {"identity", "chdir", "exec", "fork"};

// Closes every descriptor above 2 but a and b.
void close_all_but(int a, int b) {
  if (a > b) std::swap(a, b);
  unsigned next = 3;
  for (int keep : {a, b}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) close_range(next, static_cast<unsigned>(keep) - 1, 0);
    next = static_cast<unsigned>(keep) + 1;
  }
  close_range(next, ~0U, 0);
}

// Tells the parent which step failed (with errno) and ends the child.
[[noreturn]] void report_and_exit(int report_fd, int step) {
  int msg[2] = {errno, step};
  ssize_t n = write(report_fd, msg, sizeof msg);
  (void)n;
  _exit(127);
}

// Child side: everything here runs between fork and exec, so only system calls. argv and the
// path were made before the fork.
[[noreturn]] void run_child(const SpawnSpec &spec, const char *path, char *const *argv,
                            int report_fd) {
  int err = 0;
  auto fail = [report_fd](int which) { report_and_exit(report_fd, which); };
  if (spec.detach) {
    // A session of its own, and its parent leaves at once: nobody waits for the daemon.
    setsid();
    pid_t daemon = fork();
    if (daemon < 0) fail(3);
    if (daemon > 0) _exit(0);
  }
  if (spec.default_signals) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; s++) {
      if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    }
  } else if (spec.mask != nullptr) {
    sigprocmask(SIG_SETMASK, spec.mask, nullptr);
  }
  if (spec.own_group) setpgid(0, 0);
  if (spec.real_identity) {
    const uid_t ruid = getuid();
    const gid_t rgid = getgid();
    if (setresuid(ruid, ruid, ruid) != 0 || setresgid(rgid, rgid, rgid) != 0) fail(0);
  }
  if (spec.identity != nullptr && (err = apply_identity(*spec.identity)) != 0) {
    errno = err;
    fail(0);
  }
  if (spec.dir != nullptr && chdir(spec.dir) != 0) fail(1);
  // The standard three from where the spec says; a source among them moves out of the way
  // first, so that no dup2 overwrites another's.
  int from[3] = {spec.in, spec.out, spec.err};
  for (int &f : from) {
    if (f >= 0 && f < 3) f = fcntl(f, F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (from[i] >= 0) dup2(from[i], i);
  }
  close_all_but(spec.keep, report_fd);
  if (spec.keep >= 0) fcntl(spec.keep, F_SETFD, 0);
  char *const *envp = spec.envp != nullptr ? spec.envp : environ;
  if (spec.search_path)
    execvpe(path, argv, envp);
  else
    execve(path, argv, envp);
  report_and_exit(report_fd, 2);
}

}  // namespace

pid_t spawn(const SpawnSpec &spec, SpawnError *error) {
  if (spec.argv.empty() || (spec.keep >= 0 && spec.keep < 3)) {
    *error = {EINVAL, "exec"};
    return -1;
  }
  std::vector<char *> argv;
  for (const std::string &a : spec.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = {errno, "pipe"};
    return -1;
  }
  Fd rd(fds[0]);
  Fd wr(fds[1]);
  if (wr.get() < 3) {
    // The child keeps only 0 to 2 and this one open, so it must lie above them.
    wr.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, 3));
    if (!wr.valid()) {
      *error = {errno, "pipe"};
      return -1;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = {errno, "fork"};
    return -1;
  }
  if (pid == 0)
    run_child(spec, spec.path.empty() ? argv[0] : spec.path.c_str(), argv.data(), wr.get());
  // Both sides set the group, so a signal to it right after the return cannot miss the child.
  if (spec.own_group && !spec.detach) setpgid(pid, pid);
  wr.reset();
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = read(rd.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (spec.detach) {
    // The intermediate child has left (or is leaving) once the daemon runs or failed.
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
  }
  if (n == static_cast<ssize_t>(sizeof msg)) {
    if (pid > 0) {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    const int step = msg[1] >= 0 && msg[1] < 4 ? msg[1] : 2;
    *error = {msg[0], kSteps[step]};
    return -1;
  }
  return pid;
}

pid_t spawn_shell(const std::string &command, const Identity &id, char *const *envp,
                  SpawnError *error) {
  SpawnSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", command};
  spec.envp = envp;
  spec.own_group = true;
  spec.default_signals = true;
  spec.identity = &id;
  return spawn(spec, error);
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

}  // namespace kc
