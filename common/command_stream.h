// Commands run through the shell (/bin/sh -c) for the data services, each one bounded.
//
// CommandStream reads a command's standard output line by line as fgets would cut it, through a
// 64 KiB buffer of its own: a listing of thousands of lines then costs a few reads of the pipe
// instead of one per 4 KiB, and a line costs one search and one copy. Its standard error is kept
// (the first 4 KiB) so that a failing command can be reported with what it said. run_command runs
// a command with the caller's standard output and standard error.
//
// A time limit (set_command_time_limit, for every command started after it; 0 for none) bounds
// the whole run of a command, and a deadline (set_command_deadline_in) the runs of all commands
// started before it passes. A command under a limit runs in a process group of its own; when the
// limit passes, the group and every descendant of the command are killed with SIGKILL and the run
// counts as timed out. Without a limit the command stays in the caller's process group, so that
// whoever ends the caller's group ends the command with it.
#ifndef COMMON_COMMAND_STREAM_H
#define COMMON_COMMAND_STREAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace ds {

// Seconds every command started from now on may take; 0 (the default): no limit.
void set_command_time_limit(int seconds);
int command_time_limit();
// The commands started from now on end, all together, within seconds from now (each has at
// least a second); 0: no such bound (the default).
void set_command_deadline_in(int seconds);

// The time limit of each command for the life of the object, the one before it afterwards.
class ScopedTimeLimit {
 public:
  explicit ScopedTimeLimit(int seconds) : saved_(command_time_limit()) {
    set_command_time_limit(seconds);
  }
  ~ScopedTimeLimit() { set_command_time_limit(saved_); }
  ScopedTimeLimit(const ScopedTimeLimit &) = delete;
  ScopedTimeLimit &operator=(const ScopedTimeLimit &) = delete;

 private:
  int saved_;
};

enum class CommandEnd {
  not_started,  // the shell could not be started; error holds errno
  exited,       // code holds the exit code
  signalled,    // code holds the signal that ended the shell
  timed_out,    // killed, with its descendants, when the time limit passed
};

struct CommandStatus {
  CommandEnd end = CommandEnd::not_started;
  int code = 0;
  int error = 0;
  int limit = 0;           // the time limit the command ran under (seconds; 0 none)
  std::string error_text;  // its standard error, at most kErrorTextLimit bytes of it

  bool succeeded() const { return end == CommandEnd::exited && code == 0; }
};

inline constexpr size_t kErrorTextLimit = 4096;

class CommandStream {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit CommandStream(const char *command);
  // finish() when the caller has not.
  ~CommandStream();
  CommandStream(const CommandStream &) = delete;
  CommandStream &operator=(const CommandStream &) = delete;

  // False when the command could not be started, with errno set as the start left it.
  bool started() const { return pid_ > 0; }
  // True once a read has found the end of the output (or the time limit passed).
  bool at_end() const { return at_end_; }

  // The next line into line[size] (size at least 2): at most size - 1 characters, up to and
  // including the newline, then a string end; a longer line arrives in pieces, and the last
  // line may lack its newline. The number of characters stored; 0 at the end of the output
  // (also when the time limit passed: finish() tells); -1 on a read error, with errno set.
  ptrdiff_t read_line(char *line, size_t size);

  // Reads (and drops) what is left of the output, waits for the command and tells how it
  // ended. A second call answers the same.
  const CommandStatus &finish();

 private:
  bool fill();
  // Waits until the output has data or ends; false at the time limit (the command is killed).
  bool wait_for_output();
  void read_error_output();
  void kill_command();

  std::unique_ptr<char[]> heap_;
  char fallback_[4096];  // when the large buffer cannot be had
  char *buffer_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  bool finished_ = false;
  bool killed_ = false;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int64_t deadline_ms_ = -1;  // monotonic; -1: none
  CommandStatus status_;
};

// Runs the command with the caller's standard output and standard error and waits for it, under
// the time limit.
CommandStatus run_command(const char *command);

// SIGKILLs process group pgid (when above 1) and every descendant of pid (when above 1), also
// those that left the group, until none is left (at most a few rounds).
void kill_process_tree(pid_t pid, pid_t pgid);

// The text on one line: every run of line ends and tabs becomes "; ", a trailing one is dropped.
std::string one_line(const std::string &text);

}  // namespace ds

// Starts /bin/sh -c command with out_fd and err_fd (each -1: the caller's) as its standard
// output and error, no signal blocked, SIGPIPE at its default and, with own_group, in a process
// group of its own. The pid, or -1 with errno set.
extern "C" pid_t ds_spawn_shell(const char *command, int out_fd, int err_fd, int own_group);

#endif  // COMMON_COMMAND_STREAM_H
