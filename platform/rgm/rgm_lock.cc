// The lock of one resource group's operations: a file per group in the state directory, held with
// flock so that a process that dies lets go of it.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kc_errors.h"
#include "rgm.h"
#include "store/store.h"

namespace kc {

namespace {

struct Held {
  int fd = -1;
  int count = 0;
};

// The locks this process holds, by lower-case group name.
std::mutex held_mutex;
std::map<std::string, Held> &held() {
  static std::map<std::string, Held> map;
  return map;
}

std::string read_holder(int fd) {
  char buf[32] = {0};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string rgm_group_lock_path(const std::string &group) {
  return state_dir() + "/rg-locks/" + lower(group);
}

GroupLock::GroupLock(const std::string &group) : key_(lower(group)) {
  std::lock_guard<std::mutex> guard(held_mutex);
  auto it = held().find(key_);
  if (it != held().end()) {
    ++it->second.count;
    rc_ = 0;
    return;
  }
  const std::string dir = state_dir() + "/rg-locks";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error_ = dir + ": " + strerror(errno);
    rc_ = KC_ENOSTORE;
    return;
  }
  const std::string path = rgm_group_lock_path(key_);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error_ = path + ": " + strerror(errno);
    rc_ = KC_ENOSTORE;
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      error_ = path + ": " + strerror(errno);
      close(fd);
      rc_ = KC_ENOSTORE;
      return;
    }
    const std::string holder = read_holder(fd);
    fprintf(stderr, "kcsim: resource group %s is busy (process %s); waiting for it\n",
            group.c_str(), holder.empty() ? "?" : holder.c_str());
    // The holder's work is bounded by its methods' time-outs; a holder that dies lets go.
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = path + ": " + strerror(errno);
        close(fd);
        rc_ = KC_ENOSTORE;
        return;
      }
    }
  }
  const std::string me = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) < 0) {
    // Only the waiting message reads it; the lock holds all the same.
  }
  held()[key_] = Held{fd, 1};
  rc_ = 0;
}

GroupLock::~GroupLock() {
  if (rc_ != 0) return;
  std::lock_guard<std::mutex> guard(held_mutex);
  auto it = held().find(key_);
  if (it == held().end() || --it->second.count > 0) return;
  if (ftruncate(it->second.fd, 0) != 0) {
    // A stale pid in the file is only shown in a waiting message.
  }
  close(it->second.fd);  // releases the flock
  held().erase(it);
}

}  // namespace kc
