// Knob lines: parsing, matching by command key, and counted knobs that run out.
#include "knobs.h"

#include <gtest/gtest.h>

#include "tb_util.h"
#include "testbed.h"

namespace {

// Checks that knob lines are split and refused as expected, that counted knobs disappear from
// their file after the right number of runs, and that environment knobs join those of the file.
// The parsing test walks a table and sends each accepted line through format_knob_line and back.
// The other two write a knob file into a temporary directory and call take_knobs on it.
TEST(KnobLineTest, Parses) {
  static const struct {
    const char* in;
    bool ok;
    int count;
    const char* command;
    const char* name;
    const char* value;
  } cases[] = {
      {"status exit 3", true, 0, "status", "exit", "3"},
      {"  count=2 startnode:4 exit 2  ", true, 2, "startnode:4", "exit", "2"},
      {"status-nodes extra 7 ghost-priv 15007 active running 6", true, 0, "status-nodes", "extra",
       "7 ghost-priv 15007 active running 6"},
      {"ma mute", true, 0, "ma", "mute", ""},
      {"# status exit 3", false, 0, "", "", ""},
      {"", false, 0, "", "", ""},
      {"status", false, 0, "", "", ""},
      {"count=0 status exit 1", false, 0, "", "", ""},
      {"count=x status exit 1", false, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    tb::KnobLine k;
    ASSERT_EQ(tb::parse_knob_line(c.in, &k), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(k.count, c.count) << c.in;
    EXPECT_EQ(k.command, c.command) << c.in;
    EXPECT_EQ(k.name, c.name) << c.in;
    EXPECT_EQ(k.value, c.value) << c.in;
    tb::KnobLine again;
    ASSERT_TRUE(tb::parse_knob_line(tb::format_knob_line(k), &again)) << c.in;
    EXPECT_EQ(again.value, k.value) << c.in;
  }
}

TEST(TakeKnobsTest, CountedKnobsRunOutAndOthersStay) {
  testbed::ScopedDir dir;
  std::string path = dir.sub("knobs");
  ASSERT_TRUE(
      tb::write_file_atomic(path, "count=2 start exit 5\nstatus sleep 1\nstop exit 9\n", 0644));
  // The count goes from 2 to 1 and then the line goes, so the third round finds no exit knob. The
  // stop line also has the name exit, but stop is not among the keys.
  for (int round = 0; round < 3; ++round) {
    tb::Knobs k = tb::take_knobs(path, {"*", "start"}, true, nullptr);
    EXPECT_EQ(k.has("exit"), round < 2) << round;
    if (round < 2) {
      EXPECT_EQ(k.get("exit"), "5");
    }
    EXPECT_FALSE(k.has("sleep"));
  }
  std::string text;
  ASSERT_TRUE(tb::read_file(path, &text));
  EXPECT_EQ(text, "status sleep 1\nstop exit 9\n");
}

TEST(TakeKnobsTest, EnvironmentKnobsAddToTheFile) {
  testbed::ScopedDir dir;
  std::string path = dir.sub("knobs");
  ASSERT_TRUE(tb::write_file_atomic(path, "status-nodes node_state 1=recovering\n", 0644));
  tb::Knobs k = tb::take_knobs(path, {"*", "status-nodes"}, false,
                               "status-nodes node_state 2=waiting;start exit 3;;");
  // The file's value comes first. The start knob is not among the keys, and the empty pieces after
  // it are skipped.
  EXPECT_EQ(k.all("node_state"), (std::vector<std::string>{"1=recovering", "2=waiting"}));
  EXPECT_FALSE(k.has("exit"));
}

}  // namespace
