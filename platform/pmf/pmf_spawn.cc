// Shell command start shared by the process monitor's supervisor and kcds_timerun.
#include "pmf_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Child side: everything here runs between fork and exec, so only system calls.
[[noreturn]] void run_child(const char *command, const Identity &id, char *const *envp,
                            int report_fd) {
  int err = 0;
  const char *what = "identity";
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s = 1; s < NSIG; s++) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  setpgid(0, 0);
  err = apply_identity(id);
  if (err == 0) {
    // Nothing of the caller's (store connection, pipes) may reach the command.
    if (report_fd > 3) close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
    what = "exec";
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(command), nullptr};
    execve("/bin/sh", argv, envp);
    err = errno;
  }
  int msg[2] = {err, what[0] == 'i' ? 0 : 1};
  ssize_t n = write(report_fd, msg, sizeof msg);
  (void)n;
  _exit(127);
}

}  // namespace

pid_t spawn_shell(const std::string &command, const Identity &id, char *const *envp,
                  SpawnError *error) {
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
  if (pid == 0) run_child(command.c_str(), id, envp, wr.get());
  // Both sides set the group, so a signal to it right after the return cannot miss the child.
  setpgid(pid, pid);
  wr.reset();
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = read(rd.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    *error = {msg[0], msg[1] == 0 ? "identity" : "exec"};
    return -1;
  }
  return pid;
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

}  // namespace kc
