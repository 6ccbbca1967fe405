// Starting programs, the one way every room does it (spawn): what the child keeps and what it
// gets is said in a SpawnSpec, and a program that could not be started is reported as such, not
// as a child that exits 127. On top of it the process monitor's and the timed runs' shell
// command: /bin/sh -c in its own process group, with the identity rule, default signal handling
// and no descriptor beyond the standard three.
#ifndef KC_PLATFORM_PMF_SPAWN_H
#define KC_PLATFORM_PMF_SPAWN_H

#include <signal.h>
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
  const char *what = "";  // the step that failed: "fork", "pipe", "identity", "chdir", "exec"
};

// What spawn starts and how. Between fork and exec the child makes system calls only.
struct SpawnSpec {
  std::string path;               // the program: a path, or with search_path a name on PATH
  std::vector<std::string> argv;  // its arguments, argv[0] first ("" path: argv[0] is the program)
  bool search_path = false;       // look the program up on PATH (as execvp)
  char *const *envp = nullptr;    // its environment; nullptr: this process's
  int in = -1, out = -1, err = -1;  // what becomes its 0, 1 and 2; -1 keeps this process's
  int keep = -1;  // one more descriptor (above 2) it gets under the same number; all others close
  bool own_group = false;          // it leads a process group of its own
  bool detach = false;             // a daemon: a session of its own and no parent (pid answered: 0)
  bool default_signals = false;    // an empty signal mask and every signal's default action
  const sigset_t *mask = nullptr;  // else its signal mask (nullptr: this process's)
  const Identity *identity = nullptr;  // the identity rule applied before the exec
  bool real_identity = false;          // its effective ids become the real ones
  const char *dir = nullptr;           // its working directory
};
// Starts spec; the child's pid once the program runs (0 for a detached one), or -1 with *error
// filled (a child that failed is already reaped).
pid_t spawn(const SpawnSpec &spec, SpawnError *error);

// Forks and runs /bin/sh -c command in a new process group led by the child. Returns the child's
// pid once the shell is running, or -1 with *error filled (the child, if any, is already reaped).
pid_t spawn_shell(const std::string &command, const Identity &id, char *const *envp,
                  SpawnError *error);

// Exit code as a shell reports it: the exit status, or 128 + the signal that ended the process.
int exit_code_of(int wait_status);

}  // namespace kc

#endif  // KC_PLATFORM_PMF_SPAWN_H
