// Tests of the probe command line and of the elapsed-time conversion.
#include "ma_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(MaProbeCommand, ArgumentsInOrderEachOneShellWord) {
  // A null and an empty password file both give the form without a last argument. The case "/it's"
  // shows how a quote is kept: the quoted word is closed, an escaped quote follows, and the word
  // is opened again.
  static const struct {
    const char *basedir;
    const char *root;
    int port;
    const char *password_file;
    const char *want;
  } cases[] = {
      {"/b", "/r", 1862, "", "/b/ma_status /r 1862"},
      {"/b", "/r", 1862, nullptr, "/b/ma_status /r 1862"},
      {"/b", "/r", 1862, "/p", "/b/ma_status /r 1862 /p"},
      {"/b", "/r", 900, "/etc/nimbo.pw", "/b/ma_status /r 900 /etc/nimbo.pw"},
      {"/b", "/r x", 1862, "", "/b/ma_status '/r x' 1862"},
      {"/b", "/r;reboot", 1862, "/p$(id)", "/b/ma_status '/r;reboot' 1862 '/p$(id)'"},
      {"/b", "/r", 1862, "/it's", "/b/ma_status /r 1862 '/it'\\''s'"},
      {"/opt/my types", "/r", 1862, "", "'/opt/my types'/ma_status /r 1862"},
  };
  for (const auto &c : cases) {
    // The braces zero the record, so a field that is not set here reads as null or 0.
    ma_extensions_t ext{};
    ext.nimbo_root = const_cast<char *>(c.root);
    ext.ma_port = c.port;
    ext.nimbom_passwordfile = const_cast<char *>(c.password_file);
    char *command = ma_probe_command(c.basedir, &ext);
    ASSERT_NE(command, nullptr) << c.want;
    EXPECT_EQ(std::string(command), c.want);
    free(command);
  }
}

TEST(ElapsedMs, FractionDropped) {
  // 1999999 ns is 1.999999 ms and gives 1. INT64_MAX is about 9.2e12 ms, beyond 32 bits, so it
  // stops at UINT32_MAX.
  static const struct {
    int64_t ns;
    uint32_t want;
  } cases[] = {
      {250000000, 250},
      {900000, 0},
      {1999999, 1},
      {0, 0},
      {-5, 0},
      {4000000000000LL, 4000000},
      {INT64_MAX, UINT32_MAX},
  };
  for (const auto &c : cases) EXPECT_EQ(elapsed_ms_from_ns(c.ns), c.want) << c.ns;
}

TEST(Gethrtime, MonotonicNanoseconds) {
  int64_t a = gethrtime();
  int64_t b = gethrtime();
  // The two readings may be equal, so only a step backwards fails.
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
