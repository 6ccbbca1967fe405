// RAII holders for the C resources the method programs take (heap strings from
// ds_string_format, ds_shell_word or strdup; FILE and directory streams; descriptors), so
// that every way out of an operation releases what it took.
#ifndef COMMON_DS_RESOURCE_H
#define COMMON_DS_RESOURCE_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace ds {

struct FreeDeleter {
  void operator()(void *p) const noexcept { free(p); }
};
using HeapString = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
  void operator()(FILE *f) const noexcept { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *d) const noexcept { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up to a new owner.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace ds

#endif  // COMMON_DS_RESOURCE_H
