// A command run through the shell (popen with mode "r") whose standard output is read line by
// line as fgets would cut it, through a 64 KiB buffer of its own: a listing of thousands of
// lines then costs a few reads of the pipe instead of one per 4 KiB, and a line costs one
// search and one copy.
#ifndef COMMON_COMMAND_STREAM_H
#define COMMON_COMMAND_STREAM_H

#include <stddef.h>
#include <stdio.h>

#include <memory>

namespace ds {

class CommandStream {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  explicit CommandStream(const char *command);
  // pclose: the command is waited for.
  ~CommandStream();
  CommandStream(const CommandStream &) = delete;
  CommandStream &operator=(const CommandStream &) = delete;

  // False when the command could not be started, with errno as popen left it.
  bool started() const { return fp_ != nullptr; }
  // True once a read has found the end of the output.
  bool at_end() const { return at_end_; }

  // The next line into line[size] (size at least 2): at most size - 1 characters, up to and
  // including the newline, then a string end; a longer line arrives in pieces, and the last
  // line may lack its newline. The number of characters stored; 0 at the end of the output;
  // -1 on a read error, with errno set.
  ptrdiff_t read_line(char *line, size_t size);

 private:
  bool fill();

  std::unique_ptr<char[]> heap_;
  char fallback_[4096];  // when the large buffer cannot be had
  char *buffer_;
  size_t capacity_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
  FILE *fp_;
};

}  // namespace ds

#endif  // COMMON_COMMAND_STREAM_H
