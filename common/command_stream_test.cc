// Tests of the command line reader: it cuts every output into the lines fgets cuts it into.
#include "command_stream.h"

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// Every line fgets reads from the command's output with a buffer of `size` bytes.
std::vector<std::string> fgets_lines(const std::string &command, int size) {
  std::vector<std::string> lines;
  FILE *fp = popen(command.c_str(), "r");
  if (fp == nullptr) return lines;
  std::vector<char> line(static_cast<size_t>(size));
  while (fgets(line.data(), size, fp) != nullptr) lines.emplace_back(line.data());
  pclose(fp);
  return lines;
}

// Reads the same output through CommandStream. Each returned count must equal the length of the
// string in the buffer, which ties the count to the place of the string end.
std::vector<std::string> stream_lines(const std::string &command, int size) {
  std::vector<std::string> lines;
  ds::CommandStream stream(command.c_str());
  EXPECT_TRUE(stream.started());
  std::vector<char> line(static_cast<size_t>(size));
  for (;;) {
    ptrdiff_t n = stream.read_line(line.data(), line.size());
    EXPECT_GE(n, 0);
    // Leaves on -1 as well as on 0: after a read error EXPECT_GE has marked the test failed, but
    // it does not stop the loop.
    if (n <= 0) break;
    EXPECT_EQ(static_cast<size_t>(n), strlen(line.data()));
    lines.emplace_back(line.data());
  }
  EXPECT_TRUE(stream.at_end());
  // The end is lasting: at_end_ stays set, so a further call stores an empty string and gives 0
  // without reading the descriptor again.
  EXPECT_EQ(0, stream.read_line(line.data(), line.size()));
  return lines;
}

TEST(CommandStream, CutsLinesAsFgetsDoes) {
  std::string many;
  // A line is 32 characters plus the digits of its number, 728,890 characters together, so one 64
  // KiB buffer cannot hold the output and lines can fall across two reads.
  for (int i = 0; i < 20000; i++) many += std::to_string(i) + " node-priv 15000 active running\n";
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
    // The line arrives before the shell's sleep is over, so the mark is sure to exist after the
    // block only because the destructor's pclose waits for the command.
    ds::CommandStream stream(("echo x; sleep 0.2; touch '" + mark + "'").c_str());
    char line[16];
    EXPECT_EQ(2, stream.read_line(line, sizeof line));
    EXPECT_STREQ("x\n", line);
  }
  EXPECT_EQ(0, access(mark.c_str(), F_OK));
}

}  // namespace
