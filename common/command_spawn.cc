// Starting /bin/sh -c COMMAND for the bounded commands (a unit of its own, so that a test or
// fuzz build can put its own in place at link time).
#include <errno.h>
#include <signal.h>
#include <spawn.h>

#include "command_stream.h"

extern char **environ;

namespace {

class spawn_setup {
 public:
  spawn_setup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  spawn_setup(const spawn_setup &) = delete;
  spawn_setup &operator=(const spawn_setup &) = delete;

  // The child starts with no signal blocked and SIGPIPE at its default, as system() leaves them;
  // with own_group, in a process group of its own.
  bool prepare(bool own_group) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    return ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           (!own_group || posix_spawnattr_setpgroup(&attr_, 0) == 0) &&
           posix_spawnattr_setflags(&attr_, flags) == 0;
  }
  // fd becomes the child's target descriptor; a negative fd leaves the caller's in place.
  bool dup_to(int fd, int target) {
    return fd < 0 || posix_spawn_file_actions_adddup2(&actions_, fd, target) == 0;
  }
  // /bin/sh -c command; the pid, or -1 with errno set.
  pid_t spawn(const char *command) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions_, &attr_, argv, environ);
    if (rc != 0) {
      errno = rc;
      return -1;
    }
    return pid;
  }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

extern "C" pid_t ds_spawn_shell(const char *command, int out_fd, int err_fd, int own_group) {
  spawn_setup setup;
  if (!setup.prepare(own_group != 0) || !setup.dup_to(out_fd, 1) || !setup.dup_to(err_fd, 2)) {
    errno = ENOMEM;
    return -1;
  }
  return setup.spawn(command);
}
