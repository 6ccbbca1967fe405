// Tests of the start and stop command lines and the time limits derived from the time-outs.
#include "ma_start_stop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Each table row feeds one script path or time-out to the helpers and compares the result exactly.
// A path holding a blank or a semicolon must come back in single quotes, so that a shell takes it
// as one word, while a plain path stays bare.
TEST(ScriptCommands, ScriptPathIsOneShellWord) {
  static const struct {
    const char *script;
    const char *want_start;
    const char *want_stop;
  } cases[] = {
      {"/opt/nimbo/bin/ma-initd", "/opt/nimbo/bin/ma-initd start >/dev/null 2>&1",
       "/opt/nimbo/bin/ma-initd stop >/dev/null 2>&1"},
      {"/opt/my nimbo/ma-initd", "'/opt/my nimbo/ma-initd' start >/dev/null 2>&1",
       "'/opt/my nimbo/ma-initd' stop >/dev/null 2>&1"},
      {"/x;touch /tmp/owned", "'/x;touch /tmp/owned' start >/dev/null 2>&1",
       "'/x;touch /tmp/owned' stop >/dev/null 2>&1"},
  };
  for (const auto &c : cases) {
    char *start = ma_start_command(c.script);
    char *stop = ma_stop_command(c.script);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(std::string(start), c.want_start);
    EXPECT_EQ(std::string(stop), c.want_stop);
    free(start);
    free(stop);
  }
}

// The rows fit four fifths of the time-out for the stop limit and one fiftieth for the first wait:
// 49 gives 39.2 and 0.98, hence 39 and 0.
TEST(TimeLimits, WholeSecondsRemainderDropped) {
  static const struct {
    int timeout;
    int want_stop_limit;
    int want_first_wait;
  } cases[] = {
      {300, 240, 6}, {60, 48, 1}, {49, 39, 0},
      {50, 40, 1},   {1, 0, 0},   {2147483647, 1717986917, 42949672},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ma_stop_limit(c.timeout), c.want_stop_limit) << c.timeout;
    EXPECT_EQ(ma_first_wait(c.timeout), c.want_first_wait) << c.timeout;
  }
}

}  // namespace
