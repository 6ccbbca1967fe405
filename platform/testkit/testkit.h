// Test helpers for scenario tests against the framework stand-in: a private temporary directory,
// a scratch cluster whose state lives in it, and running programs with their output captured.
#ifndef KC_PLATFORM_TESTKIT_H
#define KC_PLATFORM_TESTKIT_H

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kc::testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it by the destructor.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir &) = delete;
  ScopedTempDir &operator=(const ScopedTempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int code = -1;  // exit code, 128+N when killed by signal N
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) with extra environment settings, capturing stdout and stderr.
RunResult run(const std::vector<std::string> &argv,
              const std::map<std::string, std::string> &env = {});

// Path of a program built into the build tree's bin directory.
std::string bin(const std::string &program);

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string &path);

// Writes a file (mode 0755 when executable); false on failure.
bool write_file(const std::string &path, const std::string &content, bool executable = false);

// kcsim refuses a property given twice in one command. A fixture that puts its defaults first and
// a test's own settings after them gets, from this, each setting ("-p NAME=VALUE",
// "-x NAME{NODE}=VALUE") only where it is last given; other words stay in their order.
std::vector<std::string> last_setting_wins(const std::vector<std::string> &args);

// A cluster of its own: KC_STATE_DIR points into a private temp dir for this process (and the
// programs it starts) for the fixture's life.
class ScratchCluster {
 public:
  ScratchCluster();
  ~ScratchCluster();
  ScratchCluster(const ScratchCluster &) = delete;
  ScratchCluster &operator=(const ScratchCluster &) = delete;

  const std::string &dir() const { return tmp_.path(); }
  std::string state_dir() const { return tmp_.path() + "/state"; }

  // kcsim with the given arguments.
  RunResult kcsim(const std::vector<std::string> &args,
                  const std::map<std::string, std::string> &env = {}) const;
  // Runs kcsim and fails the current test unless it exits 0.
  void must(const std::vector<std::string> &args) const;

  // Registers type `type` with base directory dir()/type and the given resource type file text.
  void register_type(const std::string &type, const std::string &rtfile) const;

  // Messages of the log in order (kcsim log --raw), optionally for one resource.
  std::vector<std::string> log_messages(const std::string &resource = "") const;

  // kcsim with the given arguments (--json among them), its output read by a strict decoder;
  // a discarded value (is_discarded()) when kcsim did not write exactly one JSON value per line
  // (the test fails then). lines: the output is JSON lines, answered as an array of them.
  nlohmann::json json(const std::vector<std::string> &args, bool lines = false) const;

 private:
  ScopedTempDir tmp_;
  std::string saved_state_dir_;
  bool had_state_dir_ = false;
};

}  // namespace kc::testkit

#endif  // KC_PLATFORM_TESTKIT_H
