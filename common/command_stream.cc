// Bounded shell commands: the line reader over a command's output and the plain run.
#include "command_stream.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

namespace ds {

namespace {

// Both settings are read when a command starts: command_deadline turns them into one deadline for
// that command, so a later change leaves running commands as they are.
int g_time_limit = 0;
int64_t g_deadline_ms = -1;  // monotonic; -1 none

// The monotonic clock keeps deadlines right when the system's time of day is set forward or back.
int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The deadline of a command that starts now (-1 none) under the time limit and the deadline of
// all commands; *limit gets it in whole seconds (rounded up; 0 none).
int64_t command_deadline(int *limit) {
  const int64_t now = mono_ms();
  int64_t deadline = g_time_limit > 0 ? now + static_cast<int64_t>(g_time_limit) * 1000 : -1;
  if (g_deadline_ms >= 0) {
    // A command started after the shared deadline still gets a second. With now at 50000 and
    // g_deadline_ms at 48000, shared is 51000; a time limit of 30 would give 80000, so 51000 wins
    // and *limit becomes (1000 + 999) / 1000 = 1.
    int64_t shared = std::max(g_deadline_ms, now + 1000);
    deadline = deadline < 0 ? shared : std::min(deadline, shared);
  }
  *limit = deadline < 0 ? 0 : static_cast<int>((deadline - now + 999) / 1000);
  return deadline;
}

// Milliseconds left until the deadline for poll (-1 none, 0 passed).
int poll_wait(int64_t deadline) {
  if (deadline < 0) return -1;
  int64_t left = deadline - mono_ms();
  if (left <= 0) return 0;
  // The cap keeps the value within an int. A poll that ends at the cap reports nothing ready, and
  // the callers then loop and ask again.
  return static_cast<int>(std::min<int64_t>(left, 60000));
}

void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Waits for pid until the deadline; true with *status once it ended.
bool wait_until(pid_t pid, int64_t deadline, int *status) {
  for (;;) {
    // Without a deadline waitpid blocks; with one it only looks, every 10 ms. The clock is checked
    // after waitpid has said "still running", so a command that ended just in time is not taken
    // for a late one.
    pid_t r = waitpid(pid, status, deadline < 0 ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = 0;
      return true;
    }
    if (r == 0) {
      if (mono_ms() >= deadline) return false;
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

void decode(int wait_status, CommandStatus *out) {
  if (WIFSIGNALED(wait_status)) {
    out->end = CommandEnd::signalled;
    out->code = WTERMSIG(wait_status);
  } else {
    out->end = CommandEnd::exited;
    out->code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
  }
}

// Parent of every live process, from /proc.
std::unordered_map<pid_t, std::vector<pid_t>> children_table() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR *dir = opendir("/proc");
  if (dir == nullptr) return children;
  while (struct dirent *e = readdir(dir)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // The whole name must be a number, which skips entries such as "self" and "..".
    if (pid <= 0 || end == nullptr || *end != '\0') continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char *close_paren = strrchr(text, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long ppid = 0;
    // Starting at the last parenthesis, "7 (a) b) S 3" leaves " S 3", which gives state S and
    // parent 3.
    if (sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (state == 'Z' || state == 'X') continue;
    children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return children;
}

// Walks down from root through one snapshot of /proc. root itself is not in the result, and
// processes started after the snapshot are missing, which is why kill_process_tree asks
// repeatedly.
std::vector<pid_t> descendants(pid_t root) {
  std::unordered_map<pid_t, std::vector<pid_t>> children = children_table();
  std::vector<pid_t> out;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    pid_t p = pending.back();
    pending.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      out.push_back(c);
      pending.push_back(c);
    }
  }
  return out;
}

}  // namespace

void set_command_time_limit(int seconds) { g_time_limit = seconds > 0 ? seconds : 0; }
int command_time_limit() { return g_time_limit; }
void set_command_deadline_in(int seconds) {
  g_deadline_ms = seconds > 0 ? mono_ms() + static_cast<int64_t>(seconds) * 1000 : -1;
}

void kill_process_tree(pid_t pid, pid_t pgid) {
  // Stopped first, so that none of them starts another process meanwhile; then killed at once.
  std::set<pid_t> seen;
  // Each round looks for processes started since the last snapshot. insert() reports whether a pid
  // is new, and a round without a new one ends the search; the bound of eight keeps a fast-forking
  // tree from holding the caller here.
  for (int round = 0; round < 8 && pid > 1; round++) {
    bool fresh = false;
    for (pid_t d : descendants(pid)) {
      if (d > 1 && seen.insert(d).second) {
        kill(d, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  // A negative pid addresses a process group. The test for above 1 matters: kill(-1) would reach
  // every process the caller may signal, and kill(0) the caller's own group. SIGKILL also ends
  // stopped processes, so no SIGCONT is needed.
  if (pgid > 1) kill(-pgid, SIGKILL);
  for (pid_t d : seen) kill(d, SIGKILL);
  if (pid > 1) kill(pid, SIGKILL);
}

std::string one_line(const std::string &text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    // The separator is written only once another character follows, so runs at either end leave
    // nothing: "\na\n\tb\n" becomes "a; b".
    if (gap && !out.empty()) out += "; ";
    gap = false;
    out += c;
  }
  return out;
}

// buffer_ and capacity_ are set from heap_, so heap_ must stay declared before them in the class.
CommandStream::CommandStream(const char *command)
    : heap_(new (std::nothrow) char[kBufferSize]),
      buffer_(heap_ != nullptr ? heap_.get() : fallback_),
      capacity_(heap_ != nullptr ? kBufferSize : sizeof fallback_) {
  const int64_t deadline = command_deadline(&status_.limit);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    int saved = errno;
    close(out[0]);
    close(out[1]);
    errno = saved;
    return;
  }
  pid_t pid = ds_spawn_shell(command, out[1], err[1], status_.limit > 0 ? 1 : 0);
  int saved = errno;
  // The parent's copies of the write ends must go, or the pipes would never report their end.
  // errno is saved first because close may change it.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    status_.error = saved;
    errno = saved;
    return;
  }
  pid_ = pid;
  out_fd_ = out[0];
  err_fd_ = err[0];
  deadline_ms_ = deadline;
}

CommandStream::~CommandStream() { finish(); }

void CommandStream::kill_command() {
  // The command has not been waited for yet, so its pid cannot have passed to another process.
  // Under a limit it leads its own group, whose id is its pid; otherwise 0 spares the caller's
  // group.
  if (killed_ || pid_ <= 0) return;
  killed_ = true;
  kill_process_tree(pid_, status_.limit > 0 ? pid_ : 0);
}

void CommandStream::read_error_output() {
  char chunk[1024];
  ssize_t n;
  do {
    n = read(err_fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    close_fd(&err_fd_);
    return;
  }
  // Once the text is full, room is 0 but the pipe is still emptied, so the command cannot block on
  // it. With 4000 bytes held, a chunk of 1024 adds 96.
  size_t room = kErrorTextLimit - std::min(kErrorTextLimit, status_.error_text.size());
  status_.error_text.append(chunk, std::min(room, static_cast<size_t>(n)));
}

bool CommandStream::wait_for_output() {
  for (;;) {
    // Both pipes are watched together: a command stuck on a full error pipe would otherwise never
    // produce the output awaited here. A closed err_fd_ is left out by the count.
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int wait = poll_wait(deadline_ms_);
    if (deadline_ms_ >= 0 && wait == 0) {
      kill_command();
      return false;
    }
    int n = poll(fds, err_fd_ >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // the read that follows reports it
    }
    if (err_fd_ >= 0 && fds[1].revents != 0) read_error_output();
    // A hangup sets revents too, so the end of the output also returns true and the next read
    // finds 0 bytes.
    if (fds[0].revents != 0) return true;
  }
}

// The output is read from the pipe into the buffer here.
bool CommandStream::fill() {
  // The time limit is presented as the end of the output, not as a read error; only finish() tells
  // the two ends apart.
  if (!wait_for_output()) {
    at_end_ = true;
    begin_ = end_ = 0;
    return true;
  }
  ssize_t n;
  do {
    n = read(out_fd_, buffer_, capacity_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  begin_ = 0;
  end_ = static_cast<size_t>(n);
  if (n == 0) at_end_ = true;
  return true;
}

ptrdiff_t CommandStream::read_line(char *line, size_t size) {
  const size_t room = size - 1;
  size_t stored = 0;
  while (stored < room) {
    if (begin_ == end_) {
      if (at_end_ || out_fd_ < 0) break;
      if (!fill()) {
        line[stored] = '\0';
        return -1;
      }
      if (at_end_) break;
    }
    const char *from = buffer_ + begin_;
    // The newline is searched for only within what still fits, so with size 4 the line
    // "abcdefgh\n" arrives as "abc", "def" and "gh\n".
    size_t take = std::min(end_ - begin_, room - stored);
    const void *newline = memchr(from, '\n', take);
    if (newline != nullptr)
      take = static_cast<size_t>(static_cast<const char *>(newline) - from) + 1;
    memcpy(line + stored, from, take);
    stored += take;
    begin_ += take;
    if (newline != nullptr) break;
  }
  line[stored] = '\0';
  return static_cast<ptrdiff_t>(stored);
}

const CommandStatus &CommandStream::finish() {
  if (finished_ || pid_ <= 0) return status_;
  finished_ = true;
  // The rest of the output is read rather than cut off, so that the command ends as it would
  // have and its exit status says what it says of itself, not that its pipe was closed.
  while (!killed_ && out_fd_ >= 0) {
    begin_ = end_ = 0;
    if (!fill() || at_end_) break;
  }
  close_fd(&out_fd_);
  // The error pipe stays open until its last writer closes it, so this loop keeps to the deadline
  // as well.
  while (!killed_ && err_fd_ >= 0) {
    struct pollfd fd = {err_fd_, POLLIN, 0};
    int wait = poll_wait(deadline_ms_);
    if (deadline_ms_ >= 0 && wait == 0) {
      kill_command();
      break;
    }
    int n = poll(&fd, 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) read_error_output();
  }
  close_fd(&err_fd_);
  int wait_status = 0;
  // Reached with both pipes closed, as a command may close its output and run on. A kill here sets
  // killed_, which the next test relies on.
  if (!killed_ && !wait_until(pid_, deadline_ms_, &wait_status)) kill_command();
  if (killed_) {
    // After SIGKILL a blocking wait is enough; it reaps the shell, and its wait status is passed
    // over in favour of timed_out.
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status_.end = CommandEnd::timed_out;
    status_.code = 0;
  } else {
    decode(wait_status, &status_);
  }
  return status_;
}

// With no pipes to read there is only the wait, under the same deadline and kill rules as
// CommandStream.
CommandStatus run_command(const char *command) {
  CommandStatus status;
  const int64_t deadline = command_deadline(&status.limit);
  pid_t pid = ds_spawn_shell(command, -1, -1, status.limit > 0 ? 1 : 0);
  if (pid < 0) {
    status.error = errno;
    return status;
  }
  int wait_status = 0;
  if (!wait_until(pid, deadline, &wait_status)) {
    kill_process_tree(pid, status.limit > 0 ? pid : 0);
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    status.end = CommandEnd::timed_out;
    return status;
  }
  decode(wait_status, &status);
  return status;
}

}  // namespace ds
