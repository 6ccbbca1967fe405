// Tests of the run-as user lookup and strmin.
#include "ma_extensions.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <string>

#include "test_util.h"

namespace {

// Checks strmin on pairs of texts and the run-as user lookup for a known user, an unknown one and
// an entry too large for the lookup's buffer. The lookup tests fill only the fields they need in a
// local record and compare ids, return code and standard error. The large entry is tried in a
// forked child, which reports back through its exit status and a file holding its standard error.
TEST(Strmin, ShorterLengthMinusOne) {
  static const struct {
    const char *a;
    const char *b;
    int want;
  } cases[] = {
      {"abc", "abd", 2},
      {"/a/b/c/", "/a/b/c/bin/ma /a/b/c/mgt.c", 6},
      {"/a/b/c/bin/ma /a/b/c/mgt.c", "/a/b/c/", 6},
      {"", "anything", -1},
      {"anything", "", -1},
      {"", "", -1},
      {"x", "xyz", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(strmin(c.a, c.b), c.want) << c.a << " | " << c.b;
  }
}

TEST(Strmin, BoundedComparisonSkipsTheLastCharacter) {
  // The bound is 2, so only "ab" is compared and the differing last letters go unnoticed.
  EXPECT_EQ(strncmp("abc", "abd", static_cast<size_t>(strmin("abc", "abd"))), 0);
  // -1 compares the whole texts.
  EXPECT_NE(strncmp("", "a", static_cast<size_t>(strmin("", "a"))), 0);
}

TEST(ValidateMaUser, KnownUserGivesIdsOfItsEntry) {
  // The entry stays valid across the call under test, which uses getpwnam_r with a buffer of its
  // own.
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  char name[] = "nobody";
  ma_extensions_t ext{};
  ext.ma_user = name;
  ds_test::StderrCapture err;
  EXPECT_EQ(validate_ma_user(&ext, 1), 0);
  EXPECT_EQ(ext.ma_uid, nobody->pw_uid);
  EXPECT_EQ(ext.ma_gid, nobody->pw_gid);
  EXPECT_EQ(err.text(), "");
}

TEST(ValidateMaUser, UnknownUserLeavesIdsAndSaysSo) {
  static const struct {
    int print_errors;
    const char *want_stderr;
  } cases[] = {
      {1, "Failed to retrieve user information for <ma_no_such_user>.\n"},
      {0, ""},
  };
  for (const auto &c : cases) {
    char name[] = "ma_no_such_user";
    ma_extensions_t ext{};
    ext.ma_user = name;
    // Recognisable values, so that a failed lookup that writes to either id is noticed.
    ext.ma_uid = 4242;
    ext.ma_gid = 4343;
    ds_test::StderrCapture err;
    EXPECT_EQ(validate_ma_user(&ext, c.print_errors), 1);
    EXPECT_EQ(err.text(), c.want_stderr);
    EXPECT_EQ(ext.ma_uid, 4242u);
    EXPECT_EQ(ext.ma_gid, 4343u);
  }
}

// An entry that needs more than the 1024 bytes the lookup is given. The machine's user
// database is left alone: a child gets a private mount namespace in which a copy of the
// passwd file with one such entry is bind-mounted over the real one.
TEST(ValidateMaUser, EntryLargerThanTheBufferIsReportedAsSuch) {
  ds_test::TempDir dir;
  std::string passwd = ds_test::read_file("/etc/passwd");
  // The 1100-character field alone exceeds the 1024 bytes, whatever the other fields need.
  passwd += "ma_big_entry:x:4711:4711:" + std::string(1100, 'g') + ":/nonexistent:/bin/false\n";
  ASSERT_TRUE(ds_test::write_file(dir.file("passwd"), passwd));
  std::string err_path = dir.file("stderr");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 90 to 93 tell which setup step failed, for instance for lack of the privilege
    // that unshare needs.
    if (unshare(CLONE_NEWNS) != 0) _exit(90);
    // Must come before the bind mount: with shared propagation the replaced passwd file could also
    // appear outside the child.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
    if (mount(dir.file("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      _exit(92);
    }
    if (freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(93);
    char name[] = "ma_big_entry";
    ma_extensions_t ext{};
    ext.ma_user = name;
    ext.ma_uid = 1;
    int rc = validate_ma_user(&ext, 1);
    // _exit does not flush stdio, so the text has to be written out first.
    fflush(stderr);
    // The child exits with 0 only when the lookup failed and left the uid at 1. An unexpected
    // success gives 10, a changed uid on failure 11.
    _exit(rc == 1 && ext.ma_uid == 1 ? 0 : 10 + rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ds_test::read_file(err_path), "Data buffer for user ma_big_entry is not big enough.\n");
}

}  // namespace
