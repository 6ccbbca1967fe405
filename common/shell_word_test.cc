// Tests of the shell quoting of property values.
#include "shell_word.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test_util.h"

namespace {

struct FreeDeleter {
  void operator()(char *p) const { free(p); }
};

std::string quoted(const char *value) {
  std::unique_ptr<char, FreeDeleter> word(ds_shell_word(value));
  return word ? std::string(word.get()) : std::string("<null>");
}

TEST(ShellWordTest, QuotesEverythingButPlainWords) {
  static const struct {
    const char *in;
    const char *want;
  } cases[] = {
      {"nimbo_probe", "nimbo_probe"},
      {"/opt/nimbo-7.1/bin/nimbom", "/opt/nimbo-7.1/bin/nimbom"},
      {"user@host:1186,a=b+c%d", "user@host:1186,a=b+c%d"},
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
  static const char *const values[] = {"plain", "", "a b", "it's 'quoted'", "$(touch x)",
                                       "a\"b\\c", "`id`; exit 3", "\n", "*"};
  for (const char *value : values) {
    std::string command = "cd " + quoted(dir.path().c_str()) + " && set -- " + quoted(value) +
                          " && printf '%s|%s' \"$#\" \"$1\"";
    auto result = ds_test::run_program({"/bin/sh", "-c", command});
    EXPECT_EQ(result.exit_code, 0) << value;
    EXPECT_EQ(result.out, std::string("1|") + value) << value;
    EXPECT_NE(access(dir.file("x").c_str(), F_OK), 0) << value;
  }
}

}  // namespace
