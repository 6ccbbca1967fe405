// Tests of the shell quoting of property values.
#include "shell_word.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test_util.h"

namespace {

// The word comes from malloc, so unique_ptr must release it with free() instead of its default
// delete.
struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};

// Copies the word and frees it. A null result becomes "<null>", which no real result can equal,
// since "<" forces quotes.
std::string quoted(const char *value) {
  std::unique_ptr<char, FreeDeleter> word(ds_shell_word(value));
  return word ? std::string(word.get()) : std::string("<null>");
}

TEST(ShellWordTest, QuotesEverythingButPlainWords) {
  // A lone quote grows to six characters: the opening quote, the four of '\'' and the closing
  // quote.
  static const struct {
    const char *in;
    const char *want;
  } cases[] = {
      {"nimbo_probe", "nimbo_probe"},
      {"/opt/nimbo-7.1/bin/nimbom", "/opt/nimbo-7.1/bin/nimbom"},
      {"user@host:1186,b+c%d", "user@host:1186,b+c%d"},
      {"-rf", "-rf"},
      {"%n%s%n", "%n%s%n"},
      {"a=b", "'a=b'"},
      {"PATH=/x/evil:", "'PATH=/x/evil:'"},
      {"/opt/nimbo=7/bin/nimbom", "'/opt/nimbo=7/bin/nimbom'"},
      {"\xff\xfe", "'\xff\xfe'"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$(reboot)", "'$(reboot)'"},
      {"a;b", "'a;b'"},
      {"`id`", "'`id`'"},
      {"tab\there", "'tab\there'"},
      {"line\nbreak", "'line\nbreak'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"~root", "'~root'"},
      {"*", "'*'"},
  };
  for (const auto &c : cases) EXPECT_EQ(quoted(c.in), c.want) << c.in;
}

// Whatever the value, the shell must hand it back unchanged as exactly one argument.
TEST(ShellWordTest, ShellSeesOneUnchangedWord) {
  ds_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The command sits after 65536 filler bytes, so a value cut short or left unquoted near its end
  // shows up too.
  const std::string long_value = std::string(65536, 'v') + ";touch x";
  const std::string values[] = {"plain", "", "a b", "it's 'quoted'", "$(touch x)", "a\"b\\c",
                                "`id`; exit 3", "\n", "*", "x=1", "%n%s", "\xff\xfe\x80",
                                "line\nbreak", long_value};
  for (const std::string &value : values) {
    // The cd comes first so that a "touch x" that escaped its quotes would leave x where the
    // access() check looks. "$#" shows the word count, so an empty value must still give "1|".
    std::string command = "cd " + quoted(dir.path().c_str()) + " && set -- " +
                          quoted(value.c_str()) + " && printf '%s|%s' \"$#\" \"$1\"";
    auto result = ds_test::run_program({"/bin/sh", "-c", command});
    EXPECT_EQ(result.exit_code, 0) << value.substr(0, 40);
    EXPECT_EQ(result.out, "1|" + value) << value.substr(0, 40);
    EXPECT_NE(access(dir.file("x").c_str(), F_OK), 0) << value.substr(0, 40);
  }
}

// In command position a bare NAME=value word would be an assignment and the next word would
// run in its place; quoted, the whole value is the name of the program to run.
TEST(ShellWordTest, AssignmentWordInCommandPositionRunsNothingElse) {
  ds_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Run through PATH, the script sees its full path in $0 and leaves status.ran beside itself.
  ASSERT_TRUE(ds_test::write_file(dir.file("status"), "#!/bin/sh\n: >\"$0.ran\"\n"));
  ASSERT_EQ(chmod(dir.file("status").c_str(), 0755), 0);
  // The quoted name contains a slash, so the shell takes it as a path, finds no such program and
  // exits with 127.
  std::string command = quoted(("PATH=" + dir.path() + ":").c_str()) + " status 2>/dev/null";
  auto result = ds_test::run_program({"/bin/sh", "-c", command});
  EXPECT_EQ(result.exit_code, 127);
  EXPECT_NE(access(dir.file("status.ran").c_str(), F_OK), 0);
}

}  // namespace
