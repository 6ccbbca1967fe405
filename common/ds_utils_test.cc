// Tests of the ds_ utilities against real files, with their log lines read back from the
// simulated cluster's log.
#include "ds_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agentkit.h"
#include "test_util.h"

namespace {

using ds_test::debug_line;
using ds_test::error_line;
using ds_test::StderrCapture;

// The formatted strings come from malloc, so unique_ptr has to release them with free instead of
// delete.
struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every test gets a cluster of its own with one resource at Debug_level 9, and a method
// handle on it so that the utilities log into that cluster.
class DsUtilsTest : public ::testing::Test {
 protected:
  // The steps build on each other: the type must be registered and the group created before the
  // resource that names both, and the resource must exist before a handle is opened on it.
  void SetUp() override {
    ASSERT_TRUE(ds_test::program_exists("kcsim")) << "kcsim is not built";
    ASSERT_TRUE(cluster_.init(1));
    std::string rt_file = cluster_.dir().file("utils.rt");
    ASSERT_TRUE(ds_test::write_file(rt_file, "# type of the utilities tests\n"));
    ASSERT_EQ(cluster_
                  .kcsim({"rt", "register", "utils_rt", "--basedir", cluster_.dir().path(),
                          "--file", rt_file})
                  .exit_code,
              0);
    ASSERT_EQ(cluster_
                  .kcsim({"rg", "create", "utils_rg", "--nodelist", "node1", "--desired", "1",
                          "--maximum", "1"})
                  .exit_code,
              0);
    ASSERT_EQ(cluster_
                  .kcsim({"rs", "create", "utils_rs", "--group", "utils_rg", "--type",
                          "utils_rt", "-p", "Debug_level=9"})
                  .exit_code,
              0);
    setenv("KC_STATE_DIR", cluster_.state_dir().c_str(), 1);
    setenv("KC_NODE", "node1", 1);
    // The array mimics a method's command line. The count of 7 passed below leaves out the closing
    // null.
    const char *args[] = {"ds_utils_test", "-R", "utils_rs", "-T", "utils_rt", "-G", "utils_rg",
                          nullptr};
    ASSERT_EQ(kcds_initialize(&handle_, 7, const_cast<char **>(args)), 0);
    work_ = cluster_.dir().file("work");
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    // Lines written during the set-up are left out of what the tests compare.
    mark_log();
  }

  // GoogleTest calls this even after a fatal failure in SetUp, when the handle may still be null.
  void TearDown() override {
    if (handle_) kcds_close(&handle_);
  }

  // Remembers how many lines exist instead of emptying the log; logged() returns what came after
  // them.
  void mark_log() { log_mark_ = cluster_.log_messages("utils_rs").size(); }

  // Log lines of the resource since the last mark.
  std::vector<std::string> logged() const {
    auto all = cluster_.log_messages("utils_rs");
    // With fewer lines than the mark, the range below would start past its end.
    if (all.size() < log_mark_) return {};
    return {all.begin() + static_cast<long>(log_mark_), all.end()};
  }

  // The file is created with a plain mode and then changed with chmod, because the mode given to
  // open is reduced by the umask and the cases need exact bits.
  std::string make_file(const std::string &name, mode_t mode) {
    std::string path = work_ + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) close(fd);
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  // Unlike make_file, this fails on an existing name, so each directory within a test needs a name
  // of its own.
  std::string make_dir(const std::string &name, mode_t mode) {
    std::string path = work_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  ds_test::Cluster cluster_;
  kcds_hdl_t handle_ = nullptr;
  std::string work_;
  size_t log_mark_ = 0;
};

// Runs each case with printing on and off. The result and the log must be the same both times;
// only standard error differs.
TEST_F(DsUtilsTest, ModeCheckReportsEveryFailingBitInTableOrder) {
  // The actual mode gains the type bit of what is created: "no_bits" is 0100000 on disk, so
  // 0100770 lacks six permission bits but not the file type. "others_read" and "setuid" miss only
  // bits that the table of checks does not list, which brings out the general message.
  static const struct {
    const char *name;
    bool directory;
    mode_t mode;
    unsigned int required;
    int want_rc;
    // One list serves both outputs, since the standard-error text is the log text plus a newline.
    std::vector<std::string> want;  // {p} is the path
  } cases[] = {
      {"dir_ok", true, 0700, 040500, 0, {}},
      {"dir_no_exec", true, 0400, 040500, 6, {"No permission for owner to execute {p}."}},
      {"file_as_dir", false, 0644, 040100, 6,
       {"No permission for owner to execute {p}.", "{p} is not a directory."}},
      {"others_read", false, 0600, 0604, 6, {"Mode for file {p} needs to be 604"}},
      {"setuid", false, 0755, 04755, 6, {"Mode for file {p} needs to be 4755"}},
      {"no_bits", false, 0, 0100770, 6,
       {"No permission for owner to read {p}.", "No permission for owner to write {p}.",
        "No permission for owner to execute {p}.", "No permission for group to read {p}.",
        "No permission for group to write {p}.", "No permission for group to execute {p}."}},
      {"dir_as_file", true, 0755, 0100500, 6, {"{p} is not an ordinary file."}},
      {"dir_group", true, 0700, 040070, 6,
       {"No permission for group to read {p}.", "No permission for group to write {p}.",
        "No permission for group to execute {p}."}},
      {"file_ok", false, 0640, 0100640, 0, {}},
      {"file_more_than_needed", false, 04777, 0100400, 0, {}},
  };
  for (const auto &c : cases) {
    for (int print_errors : {1, 0}) {
      // The suffix keeps the two runs apart, as make_dir cannot create the same directory twice.
      std::string name = std::string(c.name) + (print_errors ? "_p" : "_q");
      std::string path = c.directory ? make_dir(name, c.mode) : make_file(name, c.mode);
      // Set after the file is made and directly before the call, so only the lines of this call
      // are compared.
      mark_log();
      StderrCapture capture;
      int rc = ds_validate_file(print_errors, c.required, "%s/%s", work_.c_str(), name.c_str());
      std::string err = capture.text();

      char required[16];
      // The same conversion as in the code under test: at least three digits, so 0604 shows as 604
      // and 040500 as 40500.
      snprintf(required, sizeof required, "%03o", c.required);
      std::vector<std::string> want_log = {
          debug_line("Validating file " + path + " with mode " + required)};
      std::string want_err;
      for (const auto &line : c.want) {
        want_log.push_back(error_line(replace_all(line, "{p}", path)));
        want_err += replace_all(line, "{p}", path) + "\n";
      }
      EXPECT_EQ(rc, c.want_rc) << name;
      EXPECT_EQ(logged(), want_log) << name;
      EXPECT_EQ(err, print_errors ? want_err : "") << name;
    }
  }
}

// With nothing demanded, a file without any permission bits passes, while a missing path still
// fails because the file-system query needs it to exist.
TEST_F(DsUtilsTest, ModeZeroAsksOnlyForTheFileSystem) {
  std::string existing = make_file("no_mode", 0);
  std::string missing = work_ + "/missing/file";
  static const struct {
    bool exists;
    int want_rc;
  } cases[] = {{true, 0}, {false, 6}};
  for (const auto &c : cases) {
    const std::string &path = c.exists ? existing : missing;
    mark_log();
    StderrCapture capture;
    int rc = ds_validate_file(1, 0, "%s", path.c_str());
    std::string err = capture.text();
    // Mode 0 is padded to three digits in the debug line.
    std::vector<std::string> want_log = {debug_line("Validating file " + path + " with mode 000")};
    std::string want_err;
    if (!c.exists) {
      std::string text = "Cannot access file: " + path + " (No such file or directory)";
      want_log.push_back(error_line(text));
      want_err = text + "\n";
    }
    EXPECT_EQ(rc, c.want_rc) << path;
    EXPECT_EQ(logged(), want_log) << path;
    EXPECT_EQ(err, want_err) << path;
  }
}

// The file-system query comes first and already fails for an absent file, so the failure is
// reported once and no mode message follows.
TEST_F(DsUtilsTest, MissingFileFailsTheModeCheck) {
  std::string path = work_ + "/absent";
  StderrCapture capture;
  EXPECT_EQ(ds_validate_file(1, 0100400, "%s", path.c_str()), 6);
  EXPECT_EQ(capture.text(), "Cannot access file: " + path + " (No such file or directory)\n");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                debug_line("Validating file " + path + " with mode 100400"),
                error_line("Cannot access file: " + path + " (No such file or directory)")}));
}

// A path that cannot be formatted: the standard-error line only with print-errors on.
TEST_F(DsUtilsTest, UnformattablePathGivesOneAndNothingOnStderrWhenQuiet) {
  // A lone surrogate cannot be converted by %ls, so vsnprintf fails with EILSEQ and this is its
  // system error text. It is the only line expected, since the check returns before its
  // "Validating file" line.
  const std::string want_log = error_line(
      "INTERNAL ERROR: ds_string_format_v (Invalid or incomplete multibyte or wide character).");
  for (int print_errors : {1, 0}) {
    // Both checks format their path through the same helper, so both must give the same result and
    // output.
    for (bool owner_check : {false, true}) {
      mark_log();
      StderrCapture capture;
      int rc = owner_check ? ds_validate_file_owner(print_errors, -1, -1, "%ls", L"\xd800")
                           : ds_validate_file(print_errors, 0, "%ls", L"\xd800");
      EXPECT_EQ(rc, 1) << print_errors << owner_check;
      EXPECT_EQ(capture.text(), print_errors ? "Out of memory.\n" : "")
          << print_errors << owner_check;
      EXPECT_EQ(logged(), std::vector<std::string>{want_log}) << print_errors << owner_check;
    }
  }
}

// Giving the file to another user normally takes root privileges, so the test has to run with
// them.
TEST_F(DsUtilsTest, OwnerCheckReportsTheUserAlone) {
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const int uid = static_cast<int>(nobody->pw_uid);
  const int gid = static_cast<int>(nobody->pw_gid);
  // User and group 0 play the wrong owner in the cases below, so neither ID of the chosen account
  // may be 0.
  ASSERT_NE(uid, 0);
  ASSERT_NE(gid, 0);
  std::string path = make_file("owned", 0644);
  ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  static const struct {
    const char *name;
    bool want_uid_match;  // true: the file's user, false: root
    bool any_uid;
    bool want_gid_match;
    bool any_gid;
    // The text is the same for the log and standard error, apart from the newline added for the
    // latter.
    const char *want;  // null: result 0
  } cases[] = {
      {"any", false, true, false, true, nullptr},
      {"user and group", true, false, true, false, nullptr},
      {"user only", true, false, false, true, nullptr},
      {"wrong user and group", false, false, false, false, "File {p} is not owned by user (UID) 0"},
      {"wrong user any group", false, false, false, true, "File {p} is not owned by user (UID) 0"},
      {"wrong group", true, false, false, false, "File {p} is not owned by group (GID) 0"},
      {"any user wrong group", false, true, false, false, "File {p} is not owned by group (GID) 0"},
  };
  for (const auto &c : cases) {
    // The "any" flag takes precedence: it passes -1 whatever the match flag says.
    int want_uid = c.any_uid ? -1 : (c.want_uid_match ? uid : 0);
    int want_gid = c.any_gid ? -1 : (c.want_gid_match ? gid : 0);
    for (int print_errors : {1, 0}) {
      mark_log();
      StderrCapture capture;
      int rc = ds_validate_file_owner(print_errors, want_uid, want_gid, "%s", path.c_str());
      std::string err = capture.text();
      std::vector<std::string> want_log = {debug_line("Validating file " + path)};
      std::string want_err;
      if (c.want) {
        std::string text = replace_all(c.want, "{p}", path);
        want_log.push_back(error_line(text));
        if (print_errors) want_err = text + "\n";
      }
      EXPECT_EQ(rc, c.want ? 6 : 0) << c.name;
      EXPECT_EQ(logged(), want_log) << c.name;
      EXPECT_EQ(err, want_err) << c.name;
    }
  }
}

// Accepting any user and any group still requires the file to exist.
TEST_F(DsUtilsTest, OwnerCheckOfMissingFile) {
  std::string path = work_ + "/nothing";
  StderrCapture capture;
  EXPECT_EQ(ds_validate_file_owner(1, -1, -1, "%s", path.c_str()), 6);
  EXPECT_EQ(capture.text(), "Cannot access file: " + path + " (No such file or directory)\n");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                debug_line("Validating file " + path),
                error_line("Cannot access file: " + path + " (No such file or directory)")}));
}

// The lengths sit around the first buffer of 128 bytes: 127 characters and the NUL just fill it,
// 128 characters force the larger one. The case of 5000 shows that a single growth step is enough
// for any excess.
TEST_F(DsUtilsTest, StringGrowsOnceFrom128Characters) {
  static const struct {
    size_t length;
    int want_growth_lines;
  } cases[] = {{0, 0}, {127, 0}, {128, 1}, {129, 1}, {5000, 1}};
  for (const auto &c : cases) {
    // Splitting the text over two arguments makes the second pass read both again; a list already
    // used up by the first pass would spoil the result.
    std::string half(c.length / 2, 'a');
    std::string rest(c.length - half.size(), 'b');
    mark_log();
    std::unique_ptr<char, FreeDeleter> s(ds_string_format("%s%s", half.c_str(), rest.c_str()));
    ASSERT_NE(s, nullptr) << c.length;
    EXPECT_EQ(std::string(s.get()), half + rest) << c.length;
    auto lines = logged();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         debug_line("ds_string_format_v(): growing string")),
              c.want_growth_lines)
        << c.length;
    // The total equals the number of growth lines, so nothing else may be logged.
    EXPECT_EQ(lines.size(), static_cast<size_t>(c.want_growth_lines)) << c.length;
  }
}

// The plain characters around the failing conversion must not come back as a partial string; the
// result is null.
TEST_F(DsUtilsTest, FormattingErrorGivesNullAndTheInternalError) {
  std::unique_ptr<char, FreeDeleter> s(ds_string_format("x%lsy", L"\xd800"));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(logged(), std::vector<std::string>{error_line(
                          "INTERNAL ERROR: ds_string_format_v (Invalid or incomplete multibyte "
                          "or wide character).")});
}

// The second call cannot format its message and leaves two lines, first the formatter's and then
// its own. That both name the same system error shows that errno survived the first logging.
// Standard error stays empty throughout.
TEST_F(DsUtilsTest, InternalErrorLogsTheFormattedMessage) {
  StderrCapture capture;
  ds_internal_error("Unexpected state %d of %s", 7, "node2");
  ds_internal_error("%ls", L"\xd800");
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                error_line("INTERNAL ERROR: Unexpected state 7 of node2."),
                error_line("INTERNAL ERROR: ds_string_format_v (Invalid or incomplete multibyte "
                           "or wide character)."),
                error_line("INTERNAL ERROR: ds_internal_error (Invalid or incomplete multibyte "
                           "or wide character).")}));
}

// Needs no cluster, because the splitter does not log.
TEST(SplitCorvoLineTest, NameAndValue) {
  // In "port\n\nrest" the first newline ends the name, the second is skipped and "rest" becomes
  // the value. The last four cases take the longest name and value that fit, 1023 and 1024
  // characters, and one more of each, which is cut to the same length with result 1.
  static const struct {
    std::string line;
    std::string want_name;
    std::string want_value;
    int want_rc;
  } cases[] = {
      {"port 1186\n", "port", "1186", 0},
      {"port  1186\n", "port", " 1186", 0},
      {"\t port\tvalue with blanks  \n", "port", "value with blanks  ", 0},
      {"port\n", "port", "", 0},
      {"port", "port", "", 0},
      {"port ", "port", "", 0},
      {"\n", "", "", 0},
      {"", "", "", 0},
      {"#port 1\n", "#port", "1", 0},
      {"port\n\nrest", "port", "rest", 0},
      {std::string(1023, 'n') + " v", std::string(1023, 'n'), "v", 0},
      {std::string(1024, 'n') + " v", std::string(1023, 'n'), "v", 1},
      {"k " + std::string(1024, 'v'), "k", std::string(1024, 'v'), 0},
      {"k " + std::string(1025, 'v'), "k", std::string(1024, 'v'), 1},
  };
  for (const auto &c : cases) {
    // The splitter writes NULs into the line, so it gets a writable copy.
    std::vector<char> line(c.line.begin(), c.line.end());
    line.push_back('\0');
    char name[DS_CORVO_NAME_LEN];
    char value[DS_CORVO_VALUE_LEN];
    // Filled with junk so that an empty name or value passes only if the splitter terminates the
    // buffer itself.
    memset(name, 'x', sizeof name);
    memset(value, 'x', sizeof value);
    EXPECT_EQ(split_corvo_line(line.data(), name, value), c.want_rc) << c.line;
    EXPECT_EQ(std::string(name), c.want_name) << c.line;
    EXPECT_EQ(std::string(value), c.want_value) << c.line;
  }
}

// Looks keys up in real files and compares the result, the value and the exact log lines; the
// lookup must never write to standard error.
TEST_F(DsUtilsTest, KeyLookup) {
  // Longer than one read of the line buffer. "other ", 3000 characters and the newline make 3007,
  // which arrive as pieces of 2050 and 957; neither has the name "port", so the search goes on to
  // the next line.
  const std::string long_value(3000, 'x');
  const struct {
    const char *name;
    std::string content;
    const char *key;
    int want_rc;
    std::string want_value;  // for result 0
    std::vector<std::string> want_log;  // {p} is the path, {k} the key; D: debug, E: error
  } cases[] = {
      {"other case", "PORT 1186\n", "port", 0, "1186",
       {"D:Configuration file <{p}> has {k} set as 1186"}},
      {"leading blank", "port  word\n", "port", 0, " word",
       {"D:Configuration file <{p}> has {k} set as  word"}},
      {"trailing blanks", "port\tword  \n", "port", 0, "word  ",
       {"D:Configuration file <{p}> has {k} set as word  "}},
      {"no value", "port\n", "port", 0, "", {"D:Configuration file <{p}> has {k} set as "}},
      {"number sign", "#port 1\n", "port", 3, "",
       {"E:Configuration file <{p}> does not configure {k}."}},
      {"first wins", "other 0\nport 1\nPort 2\n", "port", 0, "1",
       {"D:Configuration file <{p}> has {k} set as 1"}},
      {"empty file", "", "port", 3, "", {"E:Configuration file <{p}> does not configure {k}."}},
      {"value of 1024", "port " + std::string(1024, 'v') + "\n", "port", 0,
       std::string(1024, 'v'),
       {"D:Configuration file <{p}> has {k} set as " + std::string(1024, 'v')}},
      {"value cut", "port " + std::string(1025, 'v') + "\n", "port", 18, "",
       {"E:INTERNAL ERROR: String handling error getting value of {k} from {p}. The value may be "
        "too long.."}},
      {"long line skipped", "other " + long_value + "\nport 7\n", "port", 0, "7",
       {"D:Configuration file <{p}> has {k} set as 7"}},
      {"long line not the key", "other " + long_value + "\n", "port", 3, "",
       {"E:Configuration file <{p}> does not configure {k}."}},
  };
  for (const auto &c : cases) {
    std::string path = work_ + "/" + replace_all(c.name, " ", "_") + ".cfg";
    ASSERT_TRUE(ds_test::write_file(path, c.content));
    mark_log();
    char value[DS_CORVO_VALUE_LEN] = "";
    StderrCapture capture;
    int rc = ds_get_corvo_value(path.c_str(), c.key, value);
    EXPECT_EQ(capture.text(), "") << c.name;
    EXPECT_EQ(rc, c.want_rc) << c.name;
    // Compared only on success, since a failed lookup may leave text of the last line read in the
    // buffer.
    if (rc == 0) {
      EXPECT_EQ(std::string(value), c.want_value) << c.name;
    }
    std::vector<std::string> want_log;
    for (const auto &line : c.want_log) {
      // Drops the two-character level prefix, then fills in the path and the key. The prefix picks
      // the kind of log line below.
      std::string text = replace_all(replace_all(line.substr(2), "{p}", path), "{k}", c.key);
      want_log.push_back(line[0] == 'D' ? debug_line(text) : error_line(text));
    }
    EXPECT_EQ(logged(), want_log) << c.name;
  }
}

// The first part needs no mark of its own, as SetUp has just set one.
TEST_F(DsUtilsTest, KeyLookupOfUnreadableFiles) {
  char value[DS_CORVO_VALUE_LEN];
  std::string missing = work_ + "/missing.cfg";
  EXPECT_EQ(ds_get_corvo_value(missing.c_str(), "port", value), 6);
  EXPECT_EQ(logged(), std::vector<std::string>{error_line(
                          "File " + missing + " is not readable: No such file or directory.")});
  // A directory, a FIFO or a device in place of the file is refused without waiting on it.
  const std::string fifo = work_ + "/fifo.cfg";
  // Nothing ever opens the other end, so a lookup that waited for a writer would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // One path each for a directory, a FIFO and a character device; all must give the same text, as
  // the reason comes from the file type and not from errno.
  for (const std::string &path : {work_, fifo, std::string("/dev/zero")}) {
    mark_log();
    EXPECT_EQ(ds_get_corvo_value(path.c_str(), "port", value), 6) << path;
    EXPECT_EQ(logged(), std::vector<std::string>{error_line(
                            "File " + path + " is not readable: not a regular file.")});
  }
}

// Files under /proc count as regular, so the first call must succeed and give a readable stream.
// The two refusals cover both sources of the reason: the fixed text and the system error.
TEST(OpenRegularFileTest, OnlyRegularFilesOpen) {
  const char *why = nullptr;
  std::unique_ptr<FILE, int (*)(FILE *)> f(ds_open_regular_file("/proc/self/status", &why),
                                           fclose);
  ASSERT_NE(f, nullptr);
  char line[64];
  EXPECT_NE(fgets(line, sizeof line, f.get()), nullptr);
  EXPECT_EQ(ds_open_regular_file("/dev/null", &why), nullptr);
  EXPECT_STREQ(why, "not a regular file");
  EXPECT_EQ(ds_open_regular_file("/nonexistent/x", &why), nullptr);
  EXPECT_STREQ(why, strerror(ENOENT));
}

// These take no input and depend on no state, so comparing the constant results is the whole test.
TEST(FixedSwitchesTest, AnswerZero) {
  EXPECT_EQ(os_newer_than_rel10(), 0);
  EXPECT_EQ(disable_pctl_services(), 0);
  EXPECT_EQ(check_disabled_pctl_services(), 0);
}

}  // namespace
