// Fault knobs of the simulated installation: lines of ROOT/etc/knobs (and of the NIMBOM_KNOBS
// environment variable) that make a command fail, wait or print something odd.
#ifndef TESTBED_KNOBS_H
#define TESTBED_KNOBS_H

#include <string>
#include <vector>

namespace tb {

// One line "[count=N] COMMAND KNOB [VALUE...]"; count 0 means for ever.
struct KnobLine {
  int count = 0;
  std::string command;
  std::string name;
  std::string value;
};

bool parse_knob_line(const std::string& line, KnobLine* out);
std::string format_knob_line(const KnobLine& knob);

// The knobs that apply to one run.
class Knobs {
 public:
  bool has(const std::string& name) const;
  // Value of the last knob of that name, or fallback.
  std::string get(const std::string& name, const std::string& fallback = "") const;
  std::vector<std::string> all(const std::string& name) const;
  void add(const KnobLine& k) { lines_.push_back(k); }

 private:
  std::vector<KnobLine> lines_;
};

// Knobs of the file whose command is one of keys. With consume, a counted knob that fires is
// counted down in the file (and removed at zero) under the file's lock, so two concurrent runs
// never both take the last firing. env_text: knob lines separated by ';' (no counts), or null.
Knobs take_knobs(const std::string& path, const std::vector<std::string>& keys, bool consume,
                 const char* env_text);

}  // namespace tb

#endif  // TESTBED_KNOBS_H
