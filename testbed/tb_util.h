// Small pieces the simulated installation's programs share: owned descriptors, whole-file
// reads and atomic writes, file locks, process table checks and detached process starts.
#ifndef TESTBED_TB_UTIL_H
#define TESTBED_TB_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tb {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An exclusive or shared flock on a file, held until destruction.
class FileLock {
 public:
  // Creates the lock file when missing. ok() is false when it cannot be opened or locked.
  FileLock(const std::string& path, bool exclusive);
  bool ok() const { return fd_.ok(); }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

bool read_file(const std::string& path, std::string* text);
// Writes through a temporary file in the same directory and renames it into place.
bool write_file_atomic(const std::string& path, const std::string& text, mode_t mode);
bool append_file(const std::string& path, const std::string& text, mode_t mode);
std::vector<std::string> split_lines(const std::string& text);
std::vector<std::string> split_words(const std::string& line);
std::string trim(const std::string& s);
std::string join(const std::vector<std::string>& words, const std::string& sep);
// A whole decimal integer in [lo, hi], as every program of ours reads one (cli/cli.h).
bool parse_int(const std::string& s, long lo, long hi, long* out);
bool is_dir(const std::string& path);
bool exists(const std::string& path);
bool make_dirs(const std::string& path, mode_t mode);
// dirname of a path without touching the file system ("/a/b/c" -> "/a/b").
std::string parent(const std::string& path);
// The directory two levels above the running program (ROOT for ROOT/bin/x).
std::string self_path();
// Absolute form of a path, relative to the working directory; links are not resolved.
std::string absolute(const std::string& path);
std::string shell_quote(const std::string& s);
std::string now_iso();

// Process table. The argument vector of a live, non-zombie process, or false.
bool proc_cmdline(pid_t pid, std::vector<std::string>* argv);
// Start time (clock ticks after boot) of a live, non-zombie process, or 0.
unsigned long long proc_start_time(pid_t pid);
std::vector<pid_t> all_pids();

// Starts argv[0] detached: its own session, no parent waiting, stdin /dev/null, output
// appended to log_path, no inherited descriptors, an environment of PATH only. Returns once
// the program image runs.
bool spawn_detached(const std::vector<std::string>& argv, const std::string& log_path, pid_t* pid,
                    std::string* error);

// Sends sig to the process pid that started at start_time (so a reused pid is never hit),
// waits up to wait_ms for it to vanish, then sends SIGKILL and waits again. True when gone.
bool end_process(pid_t pid, unsigned long long start_time, int sig, int wait_ms);

void sleep_ms(long ms);

}  // namespace tb

#endif  // TESTBED_TB_UTIL_H
