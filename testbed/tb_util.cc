// Shared pieces of the simulated installation's programs.
#include "tb_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "cli/cli.h"

namespace tb {

// Wraps the system calls that the simulated programs share: whole-file reads and writes, flocks,
// text splitting, /proc lookups, and starting or ending processes. Fd closes its descriptor on
// whichever path a function returns, and FileLock, the file helpers and the pipes in
// spawn_detached build on that. The process checks go through proc_stat_fields, so a zombie counts
// as gone, and end_process identifies its target by pid and start time together. Failures are
// reported through return values, not exceptions.
void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

FileLock::FileLock(const std::string& path, bool exclusive) {
  // The descriptor stays local until flock succeeds, so ok() means the lock is held and not merely
  // that the file opened.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.ok()) return;
  int rc;
  do {
    rc = flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) fd_ = std::move(fd);
}

// Reads to end of file instead of trusting a file size, because /proc files report size 0. A
// failed open leaves *text untouched; a failed read leaves it partly filled.
bool read_file(const std::string& path, std::string* text) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  text->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
  }
}

// write may take fewer bytes than offered, so the loop resumes at done. Empty text succeeds
// without a write.
static bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Readers see the old content or the new, never a mix, because rename swaps the name in one step.
// The pid in the temporary name keeps two processes that write the same path apart, and fsync
// comes before rename so that the new name does not point at data still unwritten.
bool write_file_atomic(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.ok()) return false;
  // The umask must not narrow the mode a test relies on.
  if (fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text) || fsync(fd.get()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  fd.reset();
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// O_APPEND places each write at the current end, so writers in several processes do not overwrite
// each other. The mode counts only when the file is created, and here the umask does narrow it.
bool append_file(const std::string& path, const std::string& text, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  return fd.ok() && write_all(fd.get(), text);
}

// A newline ends a line and does not separate two: "a\n\nb\n" gives "a", "" and "b", with no empty
// line at the end.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // j equals i only when the line ends in blanks; the test keeps an empty word out.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

// *out is written only on success. Since lo and hi are longs, a value between them fits the cast.
bool parse_int(const std::string& s, long lo, long hi, long* out) {
  long long v;
  if (!kc::cli::parse_int(s, lo, hi, &v)) return false;
  *out = static_cast<long>(v);
  return true;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so a dangling link exists here, whereas is_dir follows links.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Works upwards first: with only /a present, "/a/b/c" makes /a/b and then /a/b/c. A directory that
// already exists returns early and keeps its mode.
bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (is_dir(path)) return true;
  std::string up = parent(path);
  if (up != path && !up.empty() && !make_dirs(up, mode)) return false;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  // mkdir narrows the mode by the umask, so chmod sets it in full. A directory that refuses the
  // chmod, as one owned by another user does, still counts.
  return chmod(path.c_str(), mode) == 0 || is_dir(path);
}

// Trailing and doubled slashes do not count as components: "/a//b/" gives "/a". A bare "x" gives
// ".", and "/a" gives "/".
std::string parent(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

// Returns the path of the executable file itself, so callers apply parent() to reach its
// directory. readlink adds no terminator, hence the byte kept free in buf.
std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

std::string absolute(const std::string& path) {
  std::string p = path;
  if (p.empty() || p[0] != '/') {
    char cwd[4096];
    // Without a readable working directory the path goes back as given, still relative.
    if (!getcwd(cwd, sizeof cwd)) return path;
    p = std::string(cwd) + "/" + p;
  }
  // Drop "." components and doubled or trailing slashes; ".." is kept as it stands.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  return "/" + join(parts, "/");
}

// Only the single quote is special inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string now_iso() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// Fields of /proc/PID/stat after the command name: [0] is the state, [19] the start time.
static bool proc_stat_fields(pid_t pid, std::vector<std::string>* fields) {
  std::string text;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  // The command name may itself contain blanks and parentheses, so only the last ')' surely ends
  // it.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return false;
  *fields = split_words(trim(text.substr(close_paren + 1)));
  // More than 19 fields makes the index used by proc_start_time valid. Zombies and dead processes
  // fail here, which is how the callers come to see them as ended.
  return fields->size() > 19 && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

bool proc_cmdline(pid_t pid, std::vector<std::string>* argv) {
  std::vector<std::string> fields;
  if (!proc_stat_fields(pid, &fields)) return false;
  std::string text;
  // An empty command line belongs to a kernel thread or to a program still being loaded;
  // spawn_detached waits out the second case.
  if (!read_file("/proc/" + std::to_string(pid) + "/cmdline", &text) || text.empty()) return false;
  argv->clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t nul = text.find('\0', start);
    if (nul == std::string::npos) nul = text.size();
    argv->push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return true;
}

unsigned long long proc_start_time(pid_t pid) {
  std::vector<std::string> fields;
  if (!proc_stat_fields(pid, &fields)) return 0;
  return strtoull(fields[19].c_str(), nullptr, 10);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The list is a snapshot: a pid in it may have ended by the time the caller looks. Names in /proc
// that are not numbers fail parse_int and drop out.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc"));
  if (!dir) return pids;
  while (struct dirent* e = readdir(dir.get())) {
    long v;
    if (parse_int(e->d_name, 1, 1L << 30, &v)) pids.push_back(static_cast<pid_t>(v));
  }
  return pids;
}

// End of file before len bytes also returns false; spawn_detached reads that as a successful exec.
static bool read_exact(int fd, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<char*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& log_path, pid_t* pid,
                    std::string* error) {
  // Everything the grandchild needs is prepared before fork: only async-signal-safe calls
  // follow it.
  std::vector<char*> args;
  // The pointers refer to the caller's strings. argv[0] must be a path, as execve does not search
  // PATH.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char path_var[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path_var, nullptr};
  int pid_pipe[2], exec_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  Fd pid_r(pid_pipe[0]), pid_w(pid_pipe[1]);
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  Fd exec_r(exec_pipe[0]), exec_w(exec_pipe[1]);
  pid_t middle = fork();
  if (middle < 0) {
    *error = strerror(errno);
    return false;
  }
  if (middle == 0) {
    // The new session cuts the ties to the caller's terminal. The leaf is not the session leader,
    // so it cannot gain a controlling terminal by opening one.
    setsid();
    pid_t leaf = fork();
    if (leaf != 0) {
      // The middle process reports the leaf and leaves, so nobody waits for the leaf and
      // it is adopted like a daemon.
      ssize_t ignored = write(pid_w.get(), &leaf, sizeof leaf);
      (void)ignored;
      _exit(leaf > 0 ? 0 : 1);
    }
    // Blocked and ignored signals survive exec, so both are reset, or the new program might never
    // see a SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0) log = ::open("/dev/null", O_WRONLY);
    // Descriptor 3 carries a failed exec's errno to the parent. dup2 clears close-on-exec on its
    // copy, so the flag is set again; otherwise the parent would wait until the program ends.
    int status_fd = exec_w.get();
    if (devnull < 0 || log < 0 || dup2(devnull, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0 ||
        dup2(status_fd, 3) < 0 || fcntl(3, F_SETFD, FD_CLOEXEC) != 0) {
      _exit(127);
    }
    syscall(SYS_close_range, 4U, ~0U, 0U);
    // A fresh environment: nothing of the caller (such as a process monitor's marker) follows
    // the process into its own life.
    execve(args[0], args.data(), env);
    int e = errno;
    ssize_t ignored = write(3, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  // The parent must drop its own write ends, or its reads below would never reach end of file.
  pid_w.reset();
  exec_w.reset();
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t leaf = -1;
  // leaf is -1 when the second fork failed, since the middle process reports its result either
  // way.
  if (!read_exact(pid_r.get(), &leaf, sizeof leaf) || leaf <= 0) {
    *error = "cannot start a process";
    return false;
  }
  int exec_errno = 0;
  // End of file without data: the exec succeeded and closed the pipe.
  if (read_exact(exec_r.get(), &exec_errno, sizeof exec_errno)) {
    *error = strerror(exec_errno);
    return false;
  }
  // The kernel closes the status pipe before it has set up the new image's arguments, so for a
  // moment /proc shows no command line: a caller that recognises the process by it right away
  // would take it for ended. Wait for the image (or the end of a program that quit at once).
  std::vector<std::string> image;
  for (int waited = 0; waited < 10000 && proc_start_time(leaf) != 0 && !proc_cmdline(leaf, &image);
       ++waited)
    sleep_ms(1);
  *pid = leaf;
  return true;
}

// A start_time of 0 means the process was already gone when it was looked up, so this returns true
// without a signal. The start time is compared again before SIGKILL, because the pid may have been
// reused during the wait.
bool end_process(pid_t pid, unsigned long long start_time, int sig, int wait_ms) {
  auto alive = [&] { return proc_start_time(pid) == start_time && start_time != 0; };
  if (!alive()) return true;
  kill(pid, sig);
  for (int waited = 0; waited < wait_ms && alive(); waited += 20) sleep_ms(20);
  if (!alive()) return true;
  kill(pid, SIGKILL);
  for (int waited = 0; waited < 5000 && alive(); waited += 20) sleep_ms(20);
  return !alive();
}

void sleep_ms(long ms) {
  // 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the time left in ts, so an interrupted
  // sleep resumes without growing longer.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace tb
