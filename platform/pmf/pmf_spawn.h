// Starting one shell command for the process monitor and for timed runs: /bin/sh -c in its own
// process group, with the identity rule, default signal handling and no descriptor beyond the
// standard three.
#ifndef KC_PLATFORM_PMF_SPAWN_H
#define KC_PLATFORM_PMF_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "pmf_identity.h"

namespace kc {

// Environment block for execve that lives as long as the object.
class EnvBlock {
 public:
  // The calling process's environment without the entries of the names in drop, plus the extra
  // entries.
  EnvBlock(const std::vector<std::string> &drop, const std::vector<std::string> &extra);
  EnvBlock(const EnvBlock &) = delete;
  EnvBlock &operator=(const EnvBlock &) = delete;

  char *const *envp() const { return ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char *> ptrs_;
};

struct SpawnError {
  int err = 0;            // errno value
  const char *what = "";  // the step that failed: "fork", "pipe", "identity", "exec"
};

// Forks and runs /bin/sh -c command in a new process group led by the child. Returns the child's
// pid once the shell is running, or -1 with *error filled (the child, if any, is already reaped).
pid_t spawn_shell(const std::string &command, const Identity &id, char *const *envp,
                  SpawnError *error);

// Exit code as a shell reports it: the exit status, or 128 + the signal that ended the process.
int exit_code_of(int wait_status);

}  // namespace kc

#endif  // KC_PLATFORM_PMF_SPAWN_H
