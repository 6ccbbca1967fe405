// Helpers of the fuzz targets: the input as a C string, and the input written to a file of its
// own for parsers that read a file.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace fuzz {

// The input up to its first NUL, as the parsers see a line.
inline std::string text(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size);
  size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
  return s;
}

// The input cut at every NUL into words, as an argv is (at least one, possibly empty, word).
inline std::vector<std::string> words(const uint8_t *data, size_t size) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0')
      out.emplace_back();
    else
      out.back().push_back(static_cast<char>(data[i]));
  }
  return out;
}

// A new directory in the temporary directory, named after what it is for; aborts without one.
inline std::string scratch_dir(const char *what) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kcfuzz-" +
                    what + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) abort();
  return dir;
}

// A file in the temporary directory holding the input; removed by the destructor.
class InputFile {
 public:
  InputFile(const uint8_t *data, size_t size) {
    const char *tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kcfuzz-XXXXXX";
    int fd = mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }
  ~InputFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace fuzz

#endif  // FUZZ_FUZZ_INPUT_H
