// Owned file descriptor and directory stream for the process monitor's code: closed on every way
// out.
#ifndef KC_PLATFORM_PMF_FD_H
#define KC_PLATFORM_PMF_FD_H

#include <dirent.h>
#include <unistd.h>

namespace kc {

// Sole owner of one descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice; a move empties its source through release().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes what is held before storing fd, so fd must not be the descriptor already held.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A failed opendir leaves a null stream, so get() has to be checked before readdir.
class Dir {
 public:
  explicit Dir(const char *path) : dir_(opendir(path)) {}
  ~Dir() {
    if (dir_ != nullptr) closedir(dir_);
  }
  Dir(const Dir &) = delete;
  Dir &operator=(const Dir &) = delete;

  DIR *get() const { return dir_; }

 private:
  DIR *dir_;
};

}  // namespace kc

#endif  // KC_PLATFORM_PMF_FD_H
