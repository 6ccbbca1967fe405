// Reading, matching and counting down fault knobs.
#include "knobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "tb_util.h"

namespace tb {

// Turns knob lines into the set that applies to one command run, and counts the limited ones down
// in their file. take_knobs holds a file lock while it reads, parses and, if a counted knob fired,
// rewrites the text, so concurrent runs see each other's counts. Knobs from the environment are
// added after those of the file, and as Knobs::get searches from the end, they win over file knobs
// of the same name.
bool parse_knob_line(const std::string& raw, KnobLine* out) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return false;
  KnobLine k;
  if (line.rfind("count=", 0) == 0) {
    // For "count=2 startnode:4 exit 2" the blank is at 7, so substr(6, 1) is the number 2. A count
    // of 0 is refused, as 0 in KnobLine marks a knob without limit.
    size_t sp = line.find_first_of(" \t");
    long n;
    if (sp == std::string::npos || !parse_int(line.substr(6, sp - 6), 1, 1000000, &n)) return false;
    k.count = static_cast<int>(n);
    line = trim(line.substr(sp));
  }
  size_t a = line.find_first_of(" \t");
  if (a == std::string::npos) return false;
  k.command = line.substr(0, a);
  std::string rest = trim(line.substr(a));
  size_t b = rest.find_first_of(" \t");
  k.name = rest.substr(0, b);
  if (k.name.empty()) return false;
  // The value keeps its inner blanks: an extra listing line is a value.
  if (b != std::string::npos) k.value = rest.substr(rest.find_first_not_of(" \t", b));
  *out = k;
  return true;
}

std::string format_knob_line(const KnobLine& k) {
  std::string line;
  if (k.count > 0) line = "count=" + std::to_string(k.count) + " ";
  line += k.command + " " + k.name;
  if (!k.value.empty()) line += " " + k.value;
  return line;
}

bool Knobs::has(const std::string& name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const KnobLine& k) { return k.name == name; });
}

std::string Knobs::get(const std::string& name, const std::string& fallback) const {
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
    if (it->name == name) return it->value;
  return fallback;
}

std::vector<std::string> Knobs::all(const std::string& name) const {
  std::vector<std::string> values;
  for (const KnobLine& k : lines_)
    if (k.name == name) values.push_back(k.value);
  return values;
}

Knobs take_knobs(const std::string& path, const std::vector<std::string>& keys, bool consume,
                 const char* env_text) {
  Knobs knobs;
  auto wanted = [&](const KnobLine& k) {
    return std::find(keys.begin(), keys.end(), k.command) != keys.end();
  };
  Fd fd(::open(path.c_str(), (consume ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!fd.ok() && consume && errno == EACCES) {
    // A user who may not write the file still gets its knobs, only nothing is counted down.
    consume = false;
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (fd.ok()) {
    int rc;
    do {
      rc = flock(fd.get(), consume ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    std::string text;
    // Reading through the descriptor's /proc entry gets the file that is locked, even if path
    // names another one by now.
    if (rc == 0 && read_file("/proc/self/fd/" + std::to_string(fd.get()), &text)) {
      std::string kept;
      bool changed = false;
      for (const std::string& line : split_lines(text)) {
        KnobLine k;
        if (!parse_knob_line(line, &k) || !wanted(k)) {
          kept += line + "\n";
          continue;
        }
        // Added before the count drops, so the last firing still applies: count=1 becomes 0 and
        // its line is not kept.
        knobs.add(k);
        if (consume && k.count > 0) {
          changed = true;
          if (--k.count == 0) continue;
          kept += format_knob_line(k) + "\n";
        } else {
          kept += line + "\n";
        }
      }
      if (changed) {
        // Rewritten in place: the lock belongs to this open file, not to a new one.
        if (ftruncate(fd.get(), 0) == 0) {
          ssize_t n = pwrite(fd.get(), kept.data(), kept.size(), 0);
          (void)n;
        }
      }
    }
  }
  if (env_text) {
    std::string text = env_text;
    size_t start = 0;
    // start may equal the size, which gives an empty last piece that parse_knob_line refuses; the
    // next step passes the end.
    while (start <= text.size()) {
      size_t semi = text.find(';', start);
      if (semi == std::string::npos) semi = text.size();
      KnobLine k;
      if (parse_knob_line(text.substr(start, semi - start), &k) && wanted(k)) {
        // There is no file to count an environment knob down in, so its count is dropped.
        k.count = 0;
        knobs.add(k);
      }
      start = semi + 1;
    }
  }
  return knobs;
}

}  // namespace tb
