// kcds_timerun: one shell command under a time limit.
#include "timerun.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "agentkit.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace kc {

namespace {

// A signal the command may catch or ignore still ends the run: after this many milliseconds the
// group gets SIGKILL, so a timed run never leaves its command behind.
constexpr int kGraceMs = 2000;

// Waits until pid ends or deadline_ms (monotonic; negative: no limit) passes. True with *status
// when it ended.
bool wait_until(pid_t pid, int pidfd, int64_t deadline_ms, int *status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      // Someone else reaped it (a SIGCHLD set to ignore): the run is over, its status unknown.
      *status = 0;
      return true;
    }
    int wait_ms = 50;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - mono_ms();
      if (left <= 0) return false;
      if (pidfd >= 0 || left < wait_ms) wait_ms = static_cast<int>(left > 1000000 ? 1000000 : left);
    } else if (pidfd >= 0) {
      wait_ms = -1;
    }
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, wait_ms);
    } else {
      struct timespec ts = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
}

}  // namespace

int timerun(const char *command, int timeout, int sig, int *exit_status, std::string *why) {
  if (command == nullptr || exit_status == nullptr) {
    *why = "no command or no place for the exit status";
    return kTimerunLaunchError;
  }
  if (sig <= 0 || sig >= NSIG) {
    *why = "invalid signal " + std::to_string(sig);
    return kTimerunLaunchError;
  }
  Identity id;
  if (capture_identity(&id) != 0) {
    *why = "out of memory";
    return kTimerunLaunchError;
  }
  EnvBlock env({}, {});
  SpawnError err;
  const int64_t start = mono_ms();
  pid_t pid = spawn_shell(command, id, env.envp(), &err);
  if (pid < 0) {
    *why = std::string(err.what) + ": " + strerror(err.err);
    return kTimerunLaunchError;
  }
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  const int64_t deadline = timeout < 0 ? -1 : start + static_cast<int64_t>(timeout) * 1000;
  if (wait_until(pid, pidfd.get(), deadline, &status)) {
    int code = exit_code_of(status);
    *exit_status = code;
    return (WIFEXITED(status) && (code == 126 || code == 127)) ? kTimerunNoExec : kTimerunDone;
  }
  kill(-pid, sig);
  if (!wait_until(pid, pidfd.get(), mono_ms() + kGraceMs, &status)) {
    kill(-pid, SIGKILL);
    wait_until(pid, pidfd.get(), -1, &status);
  }
  return kTimerunTimedOut;
}

}  // namespace kc

static int kcds_timerun_impl(kcds_hdl_t handle, const char *command, int timeout, int signal,
                             int *exit_status) {
  {
    // Only the fault check uses the store; the command runs in the caller's identity as it is.
    kc::FrameworkPrivilege privilege;
    if (int f = kc_fault_check("kcds_timerun")) return f;
  }
  (void)handle;
  std::string why;
  int rc = kc::timerun(command, timeout, signal, exit_status, &why);
  if (rc == kc::kTimerunLaunchError) {
    kc::pmf_log(KCDS_LOG_ERR, "Cannot launch the command <%s>: %s.", command ? command : "",
                why.c_str());
  }
  return rc;
}

extern "C" int kcds_timerun(kcds_hdl_t handle, const char *command, int timeout, int signal,
                            int *exit_status) {
  // Whatever failed by throwing did so before the command ran.
  return kc::c_guarded(kc::kTimerunLaunchError, [&] {
    return kcds_timerun_impl(handle, command, timeout, signal, exit_status);
  });
}
