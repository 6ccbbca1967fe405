// Tests of the method frame: standard-error output through the message catalog, in this
// process and from real programs, and the fault-monitor control programs run through kcsim
// against a real fault monitor under the process monitor.
#include "frame.h"

#include <ctype.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ds_config.h"
#include "test_util.h"

namespace {

using ds_test::RunResult;
using ds_test::debug_line;
using ds_test::error_line;
using ds_test::info_line;
using ds_test::StderrCapture;

// Quotes a text as a PO string.
std::string po_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Framework error texts, each translated as "[lang] text".
const int kErrorNumbers[] = {KC_OK,      KC_ENOMEM,   KC_ENOSTORE, KC_EINVAL,    KC_EUNKNOWN_TAG,
                             KC_ENOOBJ,  KC_EACCESS,  KC_ESEQID,   KC_ENOPROP,   KC_ESTATE,
                             KC_ENONODE, KC_ENOTAG,   KC_ETYPE,    KC_EINTERNAL, KC_ETIMEDOUT};

// Compiles a translation into <locale_dir>/<lang>/LC_MESSAGES/KVRL_KC_NIMBO.mo; the language
// directory is removed again at the end of the test.
class Translation {
 public:
  Translation(const std::string &locale_dir, const std::string &lang)
      : lang_dir_(locale_dir + "/" + lang) {}
  ~Translation() {
    if (!created_) return;
    unlink((lang_dir_ + "/LC_MESSAGES/" DS_TEXT_DOMAIN ".mo").c_str());
    rmdir((lang_dir_ + "/LC_MESSAGES").c_str());
    rmdir(lang_dir_.c_str());
  }
  Translation(const Translation &) = delete;
  Translation &operator=(const Translation &) = delete;

  void add(const std::string &msgid, const std::string &msgstr) {
    po_ += "msgid " + po_string(msgid) + "\nmsgstr " + po_string(msgstr) + "\n\n";
  }

  // Writes the .po beside the catalog, compiles it with msgfmt; "" or why it failed.
  std::string compile() {
    if (std::string(MSGFMT).empty()) return "msgfmt was not found when the build was configured";
    std::string messages = lang_dir_ + "/LC_MESSAGES";
    created_ = true;
    if (!ds_test::make_dirs(messages)) return "cannot create " + messages;
    std::string po = messages + "/test.po";
    const std::string header =
        "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    if (!ds_test::write_file(po, header + po_)) return "cannot write " + po;
    RunResult r =
        ds_test::run_program({MSGFMT, "-o", messages + "/" DS_TEXT_DOMAIN ".mo", po});
    unlink(po.c_str());
    return r.exit_code == 0 ? "" : "msgfmt failed: " + r.err;
  }

 private:
  std::string lang_dir_;
  std::string po_ = "";
  bool created_ = false;
};

// A language name no real catalog has, unique to this process.
std::string test_language() { return "kcx" + std::to_string(getpid()); }

// glibc ignores LANGUAGE under the C locale; C.UTF-8 is the locale that is always there.
bool have_utf8_c_locale() {
  locale_t locale = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!locale) return false;
  freelocale(locale);
  return true;
}

TEST(PrintErrorTest, FormatsTheArgumentsNeverTheData) {
  StderrCapture capture;
  ds_print_error("Cannot access file: %s (%s)\n", "/a/%s%n", "No such file or directory");
  ds_print_error_text("100% done %s\n");
  EXPECT_EQ(capture.text(),
            "Cannot access file: /a/%s%n (No such file or directory)\n100% done %s\n");
}

TEST(PrintErrorTest, CatalogSetUpTranslatesStandardError) {
  if (!have_utf8_c_locale()) GTEST_SKIP() << "no C.UTF-8 locale";
  ds_test::TempDir dir;
  std::string lang = test_language();
  Translation translation(dir.path(), lang);
  translation.add("Cannot access file: %s (%s)\n", "[xx] no access to %s: %s\n");
  translation.add("Out of memory.\n", "[xx] memory is gone\n");
  ASSERT_EQ(translation.compile(), "");

  setenv("LANGUAGE", lang.c_str(), 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  ds_setup_message_catalog(dir.path().c_str());
  EXPECT_STREQ(textdomain(nullptr), DS_TEXT_DOMAIN);
  EXPECT_EQ(std::string(bindtextdomain(DS_TEXT_DOMAIN, nullptr)), dir.path());

  StderrCapture capture;
  ds_print_error("Cannot access file: %s (%s)\n", "/etc/x", "denied");
  ds_print_error_text("Out of memory.\n");
  ds_print_error("%s is not a directory.\n", "/etc/x");
  EXPECT_EQ(capture.text(), "[xx] no access to /etc/x: denied\n[xx] memory is gone\n"
                            "/etc/x is not a directory.\n");
}

// A real VALIDATE program run with bad method arguments writes its handle failure through
// the catalog compiled into it.
TEST(CatalogTest, RealProgramWritesTheTranslatedHandleFailure) {
  if (!have_utf8_c_locale()) GTEST_SKIP() << "no C.UTF-8 locale";
  static const struct {
    const char *program;
    const char *locale_dir;
  } programs[] = {
      {"nimbo_validate", NIMBO_LOCALE_DIR},
      {"nimbo_ma_validate", NIMBO_MA_LOCALE_DIR},
      {"test_validate", NIMBO_LOCALE_DIR},
  };
  std::string build_dir = std::string(KC_BUILD_DIR) + "/";
  int ran = 0;
  for (const auto &p : programs) {
    SCOPED_TRACE(p.program);
    if (!ds_test::program_exists(p.program)) continue;
    // The catalog is written where the program looks for it; only a test build's prefix
    // lies inside the build tree.
    if (std::string(p.locale_dir).rfind(build_dir, 0) != 0) {
      GTEST_SKIP() << "the install prefix lies outside the build tree: " << p.locale_dir;
    }
    std::string lang = test_language();
    Translation translation(p.locale_dir, lang);
    translation.add("Failed to retrieve the resource handle: %s\n",
                    "[" + lang + "] no handle: %s\n");
    std::vector<std::string> translated_errors;
    for (int error : kErrorNumbers) {
      const char *text = kcds_error_string(error);
      if (!text || !*text) continue;
      translation.add(text, "[" + lang + "] " + text);
      translated_errors.push_back(std::string("[") + lang + "] no handle: [" + lang + "] " +
                                  text + "\n");
    }
    ASSERT_EQ(translation.compile(), "");

    ds_test::TempDir state;
    RunResult r = ds_test::run_program(
        {ds_test::bin_path(p.program)},
        {"LANGUAGE=" + lang, "LC_ALL=C.UTF-8", "KC_STATE_DIR=" + state.path(), "KC_NODE"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(std::find(translated_errors.begin(), translated_errors.end(), r.err),
              translated_errors.end())
        << "standard error: " << r.err;
    ++ran;
  }
  EXPECT_GT(ran, 0);
}

// The control programs of both data services run through kcsim against test_probe, which
// the type names as its PROBE program under the data service's fault monitor name.
struct Service {
  const char *name;   // program prefix
  const char *probe;  // fault monitor program that MONITOR_START names
};

void PrintTo(const Service &service, std::ostream *os) { *os << service.name; }

class ControlProgramsTest : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    const Service &svc = GetParam();
    ASSERT_TRUE(ds_test::program_exists("kcsim")) << "kcsim is not built";
    ASSERT_TRUE(ds_test::program_exists("test_probe"));
    ASSERT_TRUE(cluster_.init(2));

    std::string base = cluster_.dir().file("base");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::string rt = "# control programs under test\n";
    for (const char *method : {"monitor_start", "monitor_stop", "update"}) {
      std::string program = std::string(svc.name) + "_" + method;
      ASSERT_TRUE(ds_test::program_exists(program)) << program;
      ASSERT_EQ(symlink(ds_test::bin_path(program).c_str(), (base + "/" + program).c_str()), 0);
      std::string upper = method;
      for (char &ch : upper) ch = static_cast<char>(toupper(ch));
      rt += "method " + upper + " " + program + "\n";
    }
    ASSERT_EQ(symlink(ds_test::bin_path("test_probe").c_str(), (base + "/" + svc.probe).c_str()),
              0);
    rt += std::string("method PROBE ") + svc.probe + "\n";
    std::string rt_file = cluster_.dir().file("control.rt");
    ASSERT_TRUE(ds_test::write_file(rt_file, rt));

    ASSERT_EQ(kcsim({"rt", "register", "ctl_rt", "--basedir", base, "--file", rt_file}).exit_code,
              0);
    ASSERT_EQ(kcsim({"rg", "create", "ctl_rg", "--nodelist", "node1,node2", "--desired", "1",
                     "--maximum", "1"})
                  .exit_code,
              0);
    ASSERT_EQ(kcsim({"rs", "create", "ctl_rs", "--group", "ctl_rg", "--type", "ctl_rt", "-p",
                     "Debug_level=9"})
                  .exit_code,
              0);
    RunResult pmf = kcsim({"pmf", "list"});
    if (pmf.exit_code != 0 &&
        pmf.err.find("the process monitor is not part of this build") != std::string::npos) {
      GTEST_SKIP() << "the process monitor is unavailable: " << pmf.err << pmf.out;
    }
    mark_log();
  }

  RunResult kcsim(const std::vector<std::string> &args) { return cluster_.kcsim(args); }

  RunResult run_method(const char *method) {
    return kcsim({"run", method, "ctl_rs", "--node", "node1"});
  }

  void mark_log() { log_mark_ = cluster_.log_lines("ctl_rs").size(); }

  // "LEVEL: MESSAGE" of the lines of ctl_rs since the mark that the data service's program
  // for method wrote; the process monitor's own lines about the tag are left out.
  std::vector<std::string> logged(const char *method) const {
    std::string program = std::string(GetParam().name) + "_" + method;
    for (char &ch : program) ch = static_cast<char>(tolower(ch));
    std::vector<std::string> out;
    auto lines = cluster_.log_lines("ctl_rs");
    for (size_t i = log_mark_; i < lines.size(); ++i) {
      if (ds_test::Cluster::program_of(lines[i]) == program) {
        out.push_back(ds_test::Cluster::message_of(lines[i]));
      }
    }
    return out;
  }

  // "STATE COMMAND" of a tag in `kcsim pmf list`, "" when the tag is not listed.
  std::string pmf_row(const std::string &tag) {
    for (const auto &line : ds_test::split_lines(kcsim({"pmf", "list"}).out)) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string w; fields >> w;) words.push_back(w);
      // TAG STATE RESTARTS UID GID GROUPS SUPERVISOR PIDS COMMAND...
      if (words.size() < 9 || words[0] != tag) continue;
      std::string row = words[1];
      for (size_t i = 8; i < words.size(); ++i) row += " " + words[i];
      return row;
    }
    return "";
  }

  // Live test_probe processes of this test's cluster (they inherit its KC_STATE_DIR).
  std::vector<pid_t> probe_pids() const;

  // Waits until exactly one fault monitor runs, other than `before`, and answers the live
  // ones; the process monitor starts its command in a process of its own, a moment later.
  std::vector<pid_t> wait_for_new_probe(const std::vector<pid_t> &before = {}) const {
    std::vector<pid_t> pids;
    for (int tries = 0; tries < 400; ++tries) {
      pids = probe_pids();
      if (pids.size() == 1 && pids != before) break;
      usleep(50 * 1000);
    }
    return pids;
  }

  ds_test::Cluster cluster_;
  size_t log_mark_ = 0;
};

std::string exe_of(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> ControlProgramsTest::probe_pids() const {
  std::vector<pid_t> pids;
  char probe[PATH_MAX];
  if (!realpath(ds_test::bin_path("test_probe").c_str(), probe)) return pids;
  const std::string marker = "KC_STATE_DIR=" + cluster_.state_dir();
  std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
  if (!proc) return pids;
  while (struct dirent *entry = readdir(proc.get())) {
    char *end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (exe_of(static_cast<pid_t>(pid)) != probe) continue;
    std::istringstream variables(ds_test::read_file("/proc/" + std::string(entry->d_name) +
                                                  "/environ"));
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == marker) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST_P(ControlProgramsTest, StartUpdateStopTheFaultMonitor) {
  RunResult start = run_method("MONITOR_START");
  EXPECT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(start.err, "");
  EXPECT_EQ(logged("MONITOR_START"),
            (std::vector<std::string>{
                debug_line("Calling MONITOR_START method for resource <ctl_rs>."),
                info_line("Started the fault monitor.")}));
  std::vector<pid_t> first = wait_for_new_probe();
  ASSERT_EQ(first.size(), 1u);
  // Only a bare program name is looked up in the type's base directory and given the method
  // arguments, so this command line proves that MONITOR_START named the fault monitor alone.
  EXPECT_EQ(pmf_row("ctl_rs/node1/fm/0"),
            "running " + cluster_.dir().file("base") + "/" + GetParam().probe +
                " -R ctl_rs -T ctl_rt -G ctl_rg");

  mark_log();
  RunResult update = run_method("UPDATE");
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_EQ(logged("UPDATE"), std::vector<std::string>{info_line("Completed successfully.")});
  std::vector<pid_t> second = wait_for_new_probe(first);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  mark_log();
  RunResult stop = run_method("MONITOR_STOP");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(logged("MONITOR_STOP"),
            (std::vector<std::string>{debug_line("Calling kcds_pmf_stop method"),
                                      info_line("Stopped the fault monitor.")}));
  EXPECT_EQ(probe_pids(), std::vector<pid_t>{});
  EXPECT_EQ(pmf_row("ctl_rs/node1/fm/0"), "");
}

// MONITOR_START and MONITOR_STOP pass the framework's number through; UPDATE answers 1.
TEST_P(ControlProgramsTest, FrameworkFailuresGiveTheirExitCodes) {
  const std::string start_debug = debug_line("Calling MONITOR_START method for resource <ctl_rs>.");
  const std::string stop_debug = debug_line("Calling kcds_pmf_stop method");
  const struct {
    const char *call;
    const char *result;
    const char *method;
    int want_exit;
    std::vector<std::string> want_log;  // every line the program wrote, in order
  } cases[] = {
      {"kcds_pmf_start", "3", "MONITOR_START", 3,
       {start_debug, error_line("Failed to start fault monitor.")}},
      {"kcds_pmf_start", "31", "MONITOR_START", 31,
       {start_debug, error_line("Failed to start fault monitor.")}},
      {"kcds_pmf_stop", "11", "MONITOR_STOP", 11,
       {stop_debug, error_line("Failed to stop fault monitor.")}},
      {"kcds_pmf_stop", "31", "MONITOR_STOP", 31,
       {stop_debug, error_line("Failed to stop fault monitor.")}},
      {"kcds_pmf_restart_fm", "11", "UPDATE", 1, {error_line("Failed to restart fault monitor.")}},
      {"kcds_pmf_restart_fm", "18", "UPDATE", 1, {error_line("Failed to restart fault monitor.")}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + c.call + " " + c.result);
    ASSERT_EQ(kcsim({"fault", c.call, c.result, "--count", "1"}).exit_code, 0);
    mark_log();
    RunResult r = run_method(c.method);
    EXPECT_EQ(r.exit_code, c.want_exit);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(logged(c.method), c.want_log);
  }
  EXPECT_EQ(probe_pids(), std::vector<pid_t>{});
}

// With no fault monitor running the stand-in's own answers decide: a stop finds it gone, a
// restart has nothing to restart, and UPDATE turns that into 1.
TEST_P(ControlProgramsTest, NoFaultMonitorRunning) {
  RunResult stop = run_method("MONITOR_STOP");
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(logged("MONITOR_STOP"),
            (std::vector<std::string>{debug_line("Calling kcds_pmf_stop method"),
                                      info_line("Stopped the fault monitor.")}));

  mark_log();
  RunResult update = run_method("UPDATE");
  EXPECT_EQ(update.exit_code, 1);
  EXPECT_EQ(update.err, "");
  std::vector<std::string> lines = logged("UPDATE");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), error_line("Failed to restart fault monitor."));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), info_line("Completed successfully.")), 0);
  EXPECT_EQ(probe_pids(), std::vector<pid_t>{});
}

// Without a handle every control program ends with 1 and says nothing.
TEST_P(ControlProgramsTest, NoHandleExitsOneSilently) {
  for (const char *method : {"MONITOR_START", "MONITOR_STOP", "UPDATE"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(kcsim({"fault", "kcds_initialize", "5", "--count", "1"}).exit_code, 0);
    RunResult r = run_method(method);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
  }
  for (const char *method : {"monitor_start", "monitor_stop", "update"}) {
    std::string program = std::string(GetParam().name) + "_" + method;
    SCOPED_TRACE(program + " without method arguments");
    RunResult r = ds_test::run_program({ds_test::bin_path(program)}, cluster_.env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
  }
  // Nothing in the whole log, of any resource or none, comes from the control programs.
  for (const auto &line : cluster_.log_lines()) {
    EXPECT_EQ(ds_test::Cluster::program_of(line).rfind(std::string(GetParam().name) + "_", 0),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(probe_pids(), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(BothDataServices, ControlProgramsTest,
                         ::testing::Values(Service{"nimbo", "nimbo_probe"},
                                           Service{"nimbo_ma", "nimbo_ma_probe"}),
                         [](const ::testing::TestParamInfo<Service> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
