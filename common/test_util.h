// Helpers for the tests of common/: a temporary directory that cleans up, standard-error
// capture, a child-process runner and a simulated cluster driven through kcsim.
#ifndef COMMON_TEST_UTIL_H
#define COMMON_TEST_UTIL_H

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ds_test {

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ds_test.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(
          path_.c_str(),
          [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// mkdir -p.
inline bool make_dirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    std::string prefix = path.substr(0, at);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expected log lines in the form Cluster::log_messages() gives them.
inline std::string error_line(const std::string &text) { return "ERROR: " + text; }
inline std::string info_line(const std::string &text) { return "INFO: " + text; }
inline std::string debug_line(const std::string &text) { return "DEBUG(9): " + text; }

inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Redirects this process's standard error into a file for its lifetime; text() ends it.
class StderrCapture {
 public:
  StderrCapture() : file_(tmpfile()) {
    fflush(stderr);
    saved_ = dup(2);
    if (file_) dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    if (file_) fclose(file_);
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  std::string text() {
    restore();
    std::string out;
    if (!file_) return out;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE *file_;
  int saved_ = -1;
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, the environment of the test plus env ("NAME=value"; a
// value-less "NAME" removes it), and collects both output streams. The child is always reaped.
inline RunResult run_program(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env = {}) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    for (const auto &e : env) {
      size_t eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
      }
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto &f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

inline std::string bin_path(const std::string &program) {
  return std::string(KC_BIN_DIR) + "/" + program;
}

inline bool program_exists(const std::string &program) {
  return access(bin_path(program).c_str(), X_OK) == 0;
}

// A simulated cluster in a state directory of its own, driven through kcsim; `kcsim down`
// ends whatever it still runs when the test is over.
class Cluster {
 public:
  Cluster() = default;
  ~Cluster() {
    if (initialized_) kcsim({"down"});
  }
  Cluster(const Cluster &) = delete;
  Cluster &operator=(const Cluster &) = delete;

  const TempDir &dir() const { return dir_; }
  std::string state_dir() const { return dir_.file("state"); }
  std::vector<std::string> env() const { return {"KC_STATE_DIR=" + state_dir()}; }

  RunResult kcsim(std::vector<std::string> args) const {
    args.insert(args.begin(), bin_path("kcsim"));
    return run_program(args, env());
  }

  // kcsim init with the given nodes; false when that failed.
  bool init(int nodes) {
    initialized_ = true;
    if (mkdir(state_dir().c_str(), 0755) != 0) return false;
    return kcsim({"init", "--nodes", std::to_string(nodes)}).exit_code == 0;
  }

  // The log lines, oldest first, optionally of one resource only.
  std::vector<std::string> log_lines(const std::string &resource = "") const {
    std::vector<std::string> args = {"log"};
    if (!resource.empty()) {
      args.push_back("--resource");
      args.push_back(resource);
    }
    return split_lines(kcsim(args).out);
  }

  // "LEVEL: MESSAGE" of the log lines, oldest first, optionally of one resource only.
  std::vector<std::string> log_messages(const std::string &resource = "") const {
    std::vector<std::string> messages;
    for (const auto &line : log_lines(resource)) messages.push_back(message_of(line));
    return messages;
  }

  // Of a line "MON DD HH:MM:SS NODE PROGRAM[PID]: [TYPE,GROUP,RESOURCE] LEVEL: MESSAGE", the
  // level and the text as the program passed it ...
  static std::string message_of(const std::string &line) {
    size_t context = line.find("]: [");
    if (context == std::string::npos) return line;
    size_t level = line.find("] ", context + 4);
    return level == std::string::npos ? line : line.substr(level + 2);
  }

  // ... and the program that wrote it.
  static std::string program_of(const std::string &line) {
    size_t context = line.find("]: [");
    if (context == std::string::npos) return "";
    size_t pid = line.rfind('[', context);
    size_t blank = line.rfind(' ', pid);
    if (pid == std::string::npos || blank == std::string::npos) return "";
    return line.substr(blank + 1, pid - blank - 1);
  }

 private:
  TempDir dir_;
  bool initialized_ = false;
};

}  // namespace ds_test

#endif  // COMMON_TEST_UTIL_H
