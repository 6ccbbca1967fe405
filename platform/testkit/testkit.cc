// Test helpers: temp dirs, captured program runs, scratch clusters.
#include "testkit/testkit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// Runs programs for tests and gathers what they print. ScratchCluster builds kcsim command lines
// and passes them to run with KC_STATE_DIR set to its own directory; must, log_messages and json
// then read the RunResult. Output travels through files in a ScopedTempDir, so the child is waited
// for before they are read. KC_STATE_DIR also changes for the whole process, so clusters whose
// lives overlap must be destroyed in reverse order of construction.
extern char **environ;

namespace kc::testkit {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedTempDir::ScopedTempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kctest.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string bin(const std::string &program) { return std::string(KC_TEST_BIN_DIR) + "/" + program; }

bool write_file(const std::string &path, const std::string &content, bool executable) {
  {
    // The inner block closes the stream, flushing its buffer, before the mode is set. Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    if (!out) return false;
  }
  return chmod(path.c_str(), executable ? 0755 : 0644) == 0;
}

RunResult run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
  RunResult res;
  ScopedTempDir io;
  const std::string out_path = io.path() + "/out", err_path = io.path() + "/err";
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // Inherited variables that env overrides are left out, so the child does not see the same name
    // twice.
    if (env.count(key) == 0) envs.push_back(kv);
  }
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char *> cenv, cargv;
  // Pointers are taken once envs is complete, since a later push_back could move the strings and
  // leave cenv dangling.
  for (std::string &s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (std::string &s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // With files instead of pipes, the child can fill either stream without blocking on a reader.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno. On
  // failure code keeps its initial -1.
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    res.err = std::string("spawn failed: ") + strerror(rc);
    return res;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137, the same as one that exits with 137.
  res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  res.out = read_file(out_path);
  res.err = read_file(err_path);
  return res;
}

ScratchCluster::ScratchCluster() {
  const char *old = getenv("KC_STATE_DIR");
  had_state_dir_ = old != nullptr;
  if (old != nullptr) saved_state_dir_ = old;
  setenv("KC_STATE_DIR", state_dir().c_str(), 1);
}

ScratchCluster::~ScratchCluster() {
  // Whatever the process monitor still runs for this cluster goes with it.
  kcsim({"down"});
  // This comes after the down run. The directory itself goes later still, when tmp_ is destroyed
  // after this body.
  if (had_state_dir_)
    setenv("KC_STATE_DIR", saved_state_dir_.c_str(), 1);
  else
    unsetenv("KC_STATE_DIR");
}

RunResult ScratchCluster::kcsim(const std::vector<std::string> &args,
                                const std::map<std::string, std::string> &env) const {
  std::vector<std::string> argv = {bin("kcsim")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> e = env;
  // Assigned after copying env, so it replaces a KC_STATE_DIR given by the caller.
  e["KC_STATE_DIR"] = state_dir();
  return run(argv, e);
}

void ScratchCluster::must(const std::vector<std::string> &args) const {
  RunResult r = kcsim(args);
  std::string line;
  for (const std::string &a : args) line += " " + a;
  // ASSERT_EQ returns from must alone; the calling test carries on unless it checks for a fatal
  // failure.
  ASSERT_EQ(r.code, 0) << "kcsim" << line << "\n" << r.out << r.err;
}

void ScratchCluster::register_type(const std::string &type, const std::string &rtfile) const {
  const std::string base = dir() + "/" + type;
  mkdir(base.c_str(), 0755);
  const std::string file = dir() + "/" + type + ".rt";
  ASSERT_TRUE(write_file(file, rtfile));
  must({"rt", "register", type, "--basedir", base, "--file", file});
}

std::vector<std::string> ScratchCluster::log_messages(const std::string &resource) const {
  std::vector<std::string> args = {"log", "--raw"};
  if (!resource.empty()) {
    args.push_back("--resource");
    args.push_back(resource);
  }
  RunResult r = kcsim(args);
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

nlohmann::json ScratchCluster::json(const std::vector<std::string> &args, bool lines) const {
  RunResult r = kcsim(args);
  std::string line;
  for (const std::string &a : args) line += " " + a;
  // With lines, empty output gives an empty array and no failure; without, empty output is a parse
  // failure.
  nlohmann::json out = lines ? nlohmann::json::array() : nlohmann::json();
  std::vector<std::string> texts;
  if (lines) {
    std::stringstream ss(r.out);
    std::string text;
    while (std::getline(ss, text)) texts.push_back(text);
  } else {
    texts.push_back(r.out);
  }
  for (const std::string &text : texts) {
    // The false argument turns off exceptions, so bad text comes back as a discarded value. A
    // blank line among JSON lines counts as bad text.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
      ADD_FAILURE() << "kcsim" << line << " wrote no JSON: " << text << r.err;
      return doc;
    }
    if (!lines) return doc;
    out.push_back(std::move(doc));
  }
  return out;
}

// Names compare without regard to case, and -p and -x share one set of names. For
// {"-p","A=1","r1","-p","a=2"} the first pair finds the key "a" again at index 3 and is dropped,
// giving {"r1","-p","a=2"}. A final "-p" with no word after it is copied as an ordinary word.
std::vector<std::string> last_setting_wins(const std::vector<std::string> &args) {
  auto key = [&](size_t i) {
    const std::string &v = args[i + 1];
    std::string name = v.substr(0, v.find('='));
    for (char &ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return name;
  };
  auto setting = [&](size_t i) {
    return i + 1 < args.size() && (args[i] == "-p" || args[i] == "-x");
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!setting(i)) {
      out.push_back(args[i]);
      continue;
    }
    bool later = false;
    for (size_t j = i + 2; j + 1 < args.size(); ++j) {
      if (setting(j) && key(j) == key(i)) later = true;
    }
    if (!later) {
      out.push_back(args[i]);
      out.push_back(args[i + 1]);
    }
    // Steps over the value, which was either copied or dropped together with its flag.
    ++i;
  }
  return out;
}

}  // namespace kc::testkit
