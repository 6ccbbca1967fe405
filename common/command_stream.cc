// Line reader over a command's output.
#include "command_stream.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace ds {

CommandStream::CommandStream(const char *command)
    : heap_(new (std::nothrow) char[kBufferSize]),
      buffer_(heap_ != nullptr ? heap_.get() : fallback_),
      capacity_(heap_ != nullptr ? kBufferSize : sizeof fallback_),
      fp_(popen(command, "r")) {}

CommandStream::~CommandStream() {
  if (fp_ != nullptr) pclose(fp_);
}

// The output is read from the stream's descriptor into the buffer here; the stream's own
// buffer stays unused, and pclose only closes and waits.
bool CommandStream::fill() {
  ssize_t n;
  do {
    n = read(fileno(fp_), buffer_, capacity_);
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
      if (at_end_ || fp_ == nullptr) break;
      if (!fill()) {
        line[stored] = '\0';
        return -1;
      }
      if (at_end_) break;
    }
    const char *from = buffer_ + begin_;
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

}  // namespace ds
