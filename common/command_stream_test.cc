// Tests of the command line reader: it cuts every output into the lines fgets cuts it into.
#include "command_stream.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Every line fgets reads from the command's output with a buffer of `size` bytes.
std::vector<std::string> fgets_lines(const std::string &command, int size) {
  // The reference result: popen runs the command through the shell too, and fgets does the
  // cutting.
  std::vector<std::string> lines;
  FILE *fp = popen(command.c_str(), "r");
  if (fp == nullptr) return lines;
  std::vector<char> line(static_cast<size_t>(size));
  while (fgets(line.data(), size, fp) != nullptr) lines.emplace_back(line.data());
  pclose(fp);
  return lines;
}

std::vector<std::string> stream_lines(const std::string &command, int size) {
  std::vector<std::string> lines;
  ds::CommandStream stream(command.c_str());
  EXPECT_TRUE(stream.started());
  std::vector<char> line(static_cast<size_t>(size));
  for (;;) {
    // The length returned must match the string stored, which holds because the test outputs
    // contain no zero bytes. After the end, a further read must give 0 again.
    ptrdiff_t n = stream.read_line(line.data(), line.size());
    EXPECT_GE(n, 0);
    if (n <= 0) break;
    EXPECT_EQ(static_cast<size_t>(n), strlen(line.data()));
    lines.emplace_back(line.data());
  }
  EXPECT_TRUE(stream.at_end());
  EXPECT_EQ(0, stream.read_line(line.data(), line.size()));
  return lines;
}

TEST(CommandStream, CutsLinesAsFgetsDoes) {
  std::string many;
  // About 729,000 bytes, so the 64 KiB buffer is refilled at least eleven times and lines fall
  // across its edges.
  for (int i = 0; i < 20000; i++) many += std::to_string(i) + " node-priv 15000 active running\n";
  // The sizes sit around the limit of size - 1 characters. With 1024, a line of 1022 characters
  // and its newline just fits; one more character pushes the newline into a piece of its own. The
  // 2500 characters arrive as 1023, 1023 and 454 with the newline, and a buffer of two yields one
  // character at a time.
  static const struct {
    const char *name;
    std::string output;
    int size;
  } cases[] = {
      {"empty", "", 1024},
      {"one line", "a b c\n", 1024},
      {"no newline at the end", "first\nlast", 1024},
      {"empty lines", "\n\n\nx\n\n", 1024},
      {"line of 1023 characters with its newline", std::string(1022, 'x') + "\ny\n", 1024},
      {"line of 1024 characters with its newline", std::string(1023, 'x') + "\ny\n", 1024},
      {"line longer than two buffers", std::string(2500, 'y') + "\nz", 1024},
      {"lines across the 64 KiB reads", many, 1024},
      {"small buffer", "abcdefgh\nij\n", 4},
      {"buffer of two", "ab\n", 2},
  };
  ds_test::TempDir dir;
  for (const auto &c : cases) {
    std::string file = dir.file("out");
    ASSERT_TRUE(ds_test::write_file(file, c.output));
    std::string command = "cat '" + file + "'";
    std::vector<std::string> want = fgets_lines(command, c.size);
    EXPECT_EQ(want, stream_lines(command, c.size)) << c.name;
  }
}

TEST(CommandStream, WaitsForTheCommand) {
  ds_test::TempDir dir;
  std::string mark = dir.file("done");
  {
    ds::CommandStream stream(("echo x; sleep 0.2; touch '" + mark + "'").c_str());
    char line[16];
    EXPECT_EQ(2, stream.read_line(line, sizeof line));
    EXPECT_STREQ("x\n", line);
  }
  // Only one line was read, so the file exists only if the destructor waited through the sleep and
  // the touch after it.
  EXPECT_EQ(0, access(mark.c_str(), F_OK));
}

// How a command ended and what it said on standard error, with and without a time limit.
TEST(CommandStream, TellsHowTheCommandEndedWithItsStandardError) {
  // In the third case $$ is the shell itself, so the signal ends the process being waited for. In
  // the fourth, the error text written before the kill must survive it.
  static const struct {
    const char *command;
    int limit;
    ds::CommandEnd end;
    int code;
    const char *error_text;
  } cases[] = {
      {"echo out; echo said >&2", 0, ds::CommandEnd::exited, 0, "said\n"},
      {"echo one >&2; echo two >&2; exit 3", 0, ds::CommandEnd::exited, 3, "one\ntwo\n"},
      {"kill -TERM $$", 0, ds::CommandEnd::signalled, SIGTERM, ""},
      {"echo started >&2; sleep 30", 1, ds::CommandEnd::timed_out, 0, "started\n"},
      {"echo quick", 5, ds::CommandEnd::exited, 0, ""},
  };
  for (const auto &c : cases) {
    // The limit must be set before the stream is made, as the constructor reads it. Being declared
    // first, it is also restored only after the stream is gone.
    ds::ScopedTimeLimit limit(c.limit);
    ds::CommandStream stream(c.command);
    ASSERT_TRUE(stream.started()) << c.command;
    char line[64];
    while (stream.read_line(line, sizeof line) > 0) {
    }
    const ds::CommandStatus &st = stream.finish();
    EXPECT_EQ(st.end, c.end) << c.command;
    EXPECT_EQ(st.code, c.code) << c.command;
    EXPECT_EQ(st.error_text, c.error_text) << c.command;
    EXPECT_EQ(st.limit, c.limit) << c.command;
  }
  EXPECT_EQ(ds::one_line("a\nb\n\nc\n"), "a; b; c");
}

// A command past its time limit is killed with every process it started, also one that left
// its process group; the run returns at the limit, not when the children would have ended.
TEST(CommandStream, TimeLimitKillsTheWholeTree) {
  ds_test::TempDir dir;
  const std::string pids = dir.file("pids");
  // Two background sleeps record their pids, the second after perl has moved itself to a new
  // process group; exec keeps the pid, so the recorded number stays valid. The last sleep keeps
  // the shell running past the limit.
  const std::string tree = "sleep 60 & echo $! >> '" + pids +
                           "'; perl -e 'setpgrp(0, 0); exec @ARGV' sleep 60 & echo $! >> '" +
                           pids + "'; sleep 60";
  for (bool stream : {true, false}) {
    ASSERT_TRUE(ds_test::write_file(pids, ""));
    ds::ScopedTimeLimit limit(1);
    const time_t began = time(nullptr);
    ds::CommandStatus st;
    if (stream) {
      ds::CommandStream s(tree.c_str());
      char line[16];
      // The tree prints nothing, so this read waits until the limit and then reports the end of
      // the output.
      EXPECT_EQ(0, s.read_line(line, sizeof line));
      st = s.finish();
    } else {
      st = ds::run_command(tree.c_str());
    }
    EXPECT_EQ(st.end, ds::CommandEnd::timed_out);
    // The slack above the limit of one second allows for a slow machine, yet stays far below the
    // 60 seconds of the sleeps.
    EXPECT_LE(time(nullptr) - began, 5);
    FILE *f = fopen(pids.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int n = 0;
    for (long pid; fscanf(f, "%ld", &pid) == 1; n++) {
      // Gone, or a zombie waiting for init, once SIGKILL has done its work.
      char state = 'R';
      // Up to 100 looks, 20 ms apart, give the kill about two seconds to show.
      for (int tries = 0; tries < 100 && state != 'Z'; tries++) {
        if (tries > 0) usleep(20000);
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *st_file = fopen(path, "r");
        // Presuming 'Z' makes a vanished stat file count as gone; a readable one replaces it with
        // the real state, two characters after the closing parenthesis.
        state = 'Z';
        if (st_file != nullptr) {
          char stat[512] = {};
          size_t len = fread(stat, 1, sizeof stat - 1, st_file);
          fclose(st_file);
          const char *paren = strrchr(stat, ')');
          if (len > 0 && paren != nullptr) state = paren[2];
        }
      }
      EXPECT_EQ(state, 'Z') << "pid " << pid << " outlived the time limit";
    }
    fclose(f);
    // Without this count, an empty pid file would let the loop above pass without checking
    // anything.
    EXPECT_EQ(n, 2);
  }
}

}  // namespace
