// Timed runs of a shell command (kcds_timerun): the command runs in the caller's effective identity
// in a process group of its own, which is killed with the given signal when the time-out expires.
#ifndef KC_PLATFORM_TIMERUN_H
#define KC_PLATFORM_TIMERUN_H

#include <string>

namespace kc {

// Results as kcds_timerun answers them.
enum TimerunResult {
  kTimerunDone = 0,    // ran to its end; *exit_status set
  kTimerunNoExec = 3,  // the shell could not execute the command (126, 127); *exit_status set
  kTimerunLaunchError = 18,
  kTimerunTimedOut = 31
};

// Runs command through /bin/sh -c. timeout in seconds (a negative value means no limit, 0 kills
// at once unless the command already ended); sig is sent to the whole process group at the limit
// and, should the group outlive it by a grace period, SIGKILL follows. The exit status is the
// command's exit code, or 128 + the signal that ended it. *why names the failed step for 18.
int timerun(const char *command, int timeout, int sig, int *exit_status, std::string *why);

}  // namespace kc

#endif  // KC_PLATFORM_TIMERUN_H
