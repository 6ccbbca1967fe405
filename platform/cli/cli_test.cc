/*
 * Checks the option parser, the search for a help request and the strict integer reader with
 * tables of inputs and expected results. The parser rows all run against one set of option
 * definitions and compare the options, the arguments and the exact error text. Each row starts
 * from a fresh result, because the parser adds to what it is given. The output functions are not
 * exercised here.
 */
#include "cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

using kc::cli::OptionDef;
using kc::cli::Parsed;

// One definition for each kind the parser treats differently: long and short, repeatable and
// single, and a flag. Where the third member is left out, the option may be given once.
const std::vector<OptionDef> kDefs = {{"--node", true, true},
                                      {"--count", true},
                                      {"-n", true},
                                      {"-p", true, true},
                                      {"--force", false}};

// One row: the words, then what the parse gives (options as NAME=VALUE, arguments) or its error.
struct Case {
  std::vector<std::string> args;
  // Written as NAME=VALUE, so a flag appears as "--force=" and "-pA=1" as "-p=A=1".
  std::vector<std::string> opts;
  std::vector<std::string> positional;
  // Empty when the parse must succeed; otherwise the exact message.
  std::string error;
};

TEST(Cli, ParsesEveryFormOnce) {
  const Case cases[] = {
      {{"--count", "3", "a"}, {"--count=3"}, {"a"}, ""},
      {{"--count=3"}, {"--count=3"}, {}, ""},
      {{"--count="}, {"--count="}, {}, ""},
      {{"-n2"}, {"-n=2"}, {}, ""},
      {{"-n", "2"}, {"-n=2"}, {}, ""},
      {{"-pA=1", "-p", "B=2"}, {"-p=A=1", "-p=B=2"}, {}, ""},
      {{"--node", "a", "--node=b"}, {"--node=a", "--node=b"}, {}, ""},
      {{"x", "--force", "y"}, {"--force="}, {"x", "y"}, ""},
      {{"--", "--force", "-n2"}, {}, {"--force", "-n2"}, ""},
      {{"-5", "-"}, {}, {"-5", "-"}, ""},
      {{"--count", "-1"}, {"--count=-1"}, {}, ""},
      {{"--frob"}, {}, {}, "unknown option --frob"},
      {{"--frob=1"}, {}, {}, "unknown option --frob"},
      {{"-z"}, {}, {}, "unknown option -z"},
      {{"--count"}, {}, {}, "option --count needs a value"},
      {{"-n"}, {}, {}, "option -n needs a value"},
      {{"--force=yes"}, {}, {}, "option --force takes no value"},
      {{"--count", "1", "--count=2"}, {}, {}, "--count given twice"},
      {{"-n1", "-n", "2"}, {}, {}, "-n given twice"},
  };
  for (const Case &c : cases) {
    Parsed p;
    std::string error;
    const bool ok = kc::cli::parse_opts(c.args, kDefs, &p, &error);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(ok, c.error.empty()) << where;
    EXPECT_EQ(error, c.error) << where;
    // After an error the result may be partly filled, so only the message is compared.
    if (!ok) continue;
    std::vector<std::string> opts;
    for (const auto &[name, value] : p.opts) opts.push_back(name + "=" + value);
    // The multimap keeps each name's values in order; the table lists them so.
    std::vector<std::string> want = c.opts;
    // The multimap runs by name, the table in command-line order; sorting both makes them
    // comparable.
    std::sort(want.begin(), want.end());
    std::sort(opts.begin(), opts.end());
    EXPECT_EQ(opts, want) << where;
    EXPECT_EQ(p.positional, c.positional) << where;
  }
}

TEST(Cli, HelpIsAskedBeforeTheEndOfOptions) {
  const char *a[] = {"prog", "x", "-h"};
  const char *b[] = {"prog", "--", "--help"};
  // Scanning starts at 1 to pass over the program name. In the second call "--help" follows "--"
  // and is therefore an ordinary word.
  EXPECT_TRUE(kc::cli::wants_help(3, const_cast<char **>(a), 1));
  EXPECT_FALSE(kc::cli::wants_help(3, const_cast<char **>(b), 1));
}

TEST(Cli, IntegersAreReadWhole) {
  const struct {
    const char *text;
    bool ok;
    long long value;
  } cases[] = {{"42", true, 42},
               {"-7", true, -7},
               {"+3", true, 3},
               {" 4", false, 0},
               {"4 ", false, 0},
               {"", false, 0},
               {"-", false, 0},
               {"+-1", false, 0},
               {"0x10", false, 0},
               {"101", false, 0},
               {"99999999999999999999", false, 0}};
  for (const auto &c : cases) {
    long long v = 0;
    // The range -100 to 100 makes "101" a well-formed number that is refused for its size alone.
    // The last row is too large even for long long.
    EXPECT_EQ(kc::cli::parse_int(c.text, -100, 100, &v), c.ok) << c.text;
    // A refused text leaves v alone, so there is no value to compare.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
