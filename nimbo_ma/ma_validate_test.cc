// Tests of port discovery and of the detection of an agent running outside the framework.
#include "ma_validate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_table.h"
#include "test_util.h"

namespace {

// Every row rewrites the same file and asks for its port. The rows pin down MA_PORT_EXPRESSION:
// the first character may not be '#', and at least two characters must stand before "jmxmp", which
// is why a bare "jmxmp.port=900" gives 1 while "ma2.jmxmp.port=900" gives 900. A key without a
// digit after it is passed over, so the 904 of the next line is found.
TEST(GetMaServerPort, PortLines) {
  static const struct {
    const char *content;
    int want_rc;
    int want_port;
  } cases[] = {
      {"ma.server.jmxmp.port=900\n", 0, 900},
      {"ma.server.jmxmp.port = 900   # the default would be 1862\n", 0, 900},
      // The number after the key counts, not a digit inside the key.
      {"ma2.jmxmp.port=900\n", 0, 900},
      {"#ma.server.jmxmp.port=900\n", 1, 0},
      {" #ma.server.jmxmp.port=900\n", 0, 900},
      {"jmxmp.port=900\n", 1, 0},
      {"ma.server.JMXMP.PORT=900\n", 1, 0},
      // A last line without a newline is examined like any other.
      {"other=1\nma.server.jmxmp.port=901", 0, 901},
      {"ma.server.jmxmp.port=902\nma.server.jmxmp.port=903\n", 0, 902},
      {"ma.server.jmxmp.port=\nma.jmxmp.port=904\n", 0, 904},
      {"name=agent 7\nlog.level=3\n", 1, 0},
      {"", 1, 0},
      // A number that no int holds is no port.
      {"ma.jmxmp.port=99999999999\n", 1, 0},
  };
  ds_test::TempDir dir;
  for (const auto &c : cases) {
    ASSERT_TRUE(ds_test::write_file(dir.file("mgt.cfg"), c.content));
    // No row expects -7, so finding it afterwards shows that a failed call left *port untouched.
    int port = -7;
    EXPECT_EQ(get_ma_server_port(dir.file("mgt.cfg").c_str(), &port, 0), c.want_rc) << c.content;
    EXPECT_EQ(port, c.want_rc == 0 ? c.want_port : -7) << c.content;
  }
}

TEST(GetMaServerPort, LongLinesAreReadInPiecesOfTheirOwn) {
  ds_test::TempDir dir;
  // 1023 characters make the first piece; the rest of the line is a port line by itself.
  std::string line = std::string(1023, 'a') + "xy.jmxmp.port=905\n";
  // The tail "xy.jmxmp.port=905" has three characters before "jmxmp", enough to match without the
  // letters in front of it.
  ASSERT_TRUE(ds_test::write_file(dir.file("mgt.cfg"), line));
  int port = 0;
  EXPECT_EQ(get_ma_server_port(dir.file("mgt.cfg").c_str(), &port, 0), 0);
  EXPECT_EQ(port, 905);
}

TEST(GetMaServerPort, MissingFile) {
  ds_test::TempDir dir;
  std::string path = dir.file("none.cfg");
  int port = -7;
  ds_test::StderrCapture err;
  EXPECT_EQ(get_ma_server_port(path.c_str(), &port, 1), 1);
  // This message ends without a newline, unlike the one is_process_running_at prints for a missing
  // process table.
  EXPECT_EQ(err.text(), "Unable to open " + path + ": No such file or directory.");
  EXPECT_EQ(port, -7);
}

TEST(GetMaServerPort, FileThatIsNoRegularFileIsRefusedAtOnce) {
  ds_test::TempDir dir;
  std::string fifo = dir.file("mgt.cfg");
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO, a directory and an endless device: reading /dev/zero for a line end would never
  // finish, so the refusal has to come before any read.
  const std::string cases[] = {fifo, dir.path(), "/dev/zero"};
  for (const std::string &path : cases) {
    int port = -7;
    ds_test::StderrCapture err;
    EXPECT_EQ(get_ma_server_port(path.c_str(), &port, 1), 1) << path;
    EXPECT_EQ(err.text(), "Unable to open " + path + ": not a regular file.") << path;
    EXPECT_EQ(port, -7);
  }
}

// A process table made of plain files, laid out as /proc lays out its entries.
class FakeProcTable {
 public:
  // The stat line begins with the entry's name, so the name also serves as the pid that
  // read_proc_entry parses. Each argument gets its own closing NUL: {"a", "b"} is written as the
  // four bytes a, NUL, b, NUL. An empty list leaves an empty cmdline.
  void add(const std::string &name, const std::string &command, std::vector<std::string> args) {
    std::string d = dir_.file(name);
    mkdir(d.c_str(), 0755);
    ds_test::write_file(d + "/stat", name + " (" + command + ") S 1 1 1 0 -1");
    std::string cmdline;
    for (const auto &a : args) cmdline += a + '\0';
    ds_test::write_file(d + "/cmdline", cmdline);
  }
  const std::string &path() const { return dir_.path(); }
  std::string file(const std::string &name) const { return dir_.file(name); }

 private:
  ds_test::TempDir dir_;
};

// The command name must match as a whole, so "mad" is not "ma". Root is 10 characters long and 9
// of them are compared: "/opt/nimbX" still passes, while "/opt/nimXo" differs in the ninth and
// fails. The configuration path has 21 characters, of which 20 count, so "mgt.cfX" passes too.
TEST(IsProcessRunning, MatchesOnNameArgumentLineAndSecondWord) {
  const std::string root = "/opt/nimbo";
  const std::string cfg = "/opt/nimbo/ma/mgt.cfg";
  static const struct {
    const char *command;
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {"ma", {"/opt/nimbo/bin/ma", "/opt/nimbo/ma/mgt.cfg"}, 1},
      {"ma", {"/opt/nimbo/bin/ma", "/opt/nimbo/ma/mgt.cfg", "-v"}, 1},
      {"mad", {"/opt/nimbo/bin/ma", "/opt/nimbo/ma/mgt.cfg"}, 0},
      {"ma", {"/opt/nimbo/bin/ma"}, 0},
      {"ma", {"/opt/other/bin/ma", "/opt/nimbo/ma/mgt.cfg"}, 0},
      {"ma", {"/opt/nimbo/bin/ma", "/opt/nimbo/ma/other.cfg"}, 0},
      // Only the shorter length minus one is compared: the root's last character is not.
      {"ma", {"/opt/nimbX/bin/ma", "/opt/nimbo/ma/mgt.cfg"}, 1},
      {"ma", {"/opt/nimXo/bin/ma", "/opt/nimbo/ma/mgt.cfg"}, 0},
      {"ma", {"/opt/nimbo/bin/ma", "/opt/nimbo/ma/mgt.cfX"}, 1},
      {"ma", {}, 0},
  };
  for (const auto &c : cases) {
    // A new table for each row keeps the process of one row from answering for the next.
    FakeProcTable table;
    table.add("4321", c.command, c.args);
    EXPECT_EQ(is_process_running_at(table.path().c_str(), "ma", root.c_str(), cfg.c_str(), 0),
              c.want)
        << c.command << " " << (c.args.empty() ? "" : c.args[0]) << " "
        << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(IsProcessRunning, SkipsHiddenAndUnreadableEntries) {
  FakeProcTable table;
  table.add(".4000", "ma", {"/r/bin/ma", "/r/mgt.cfg"});
  mkdir(table.file("4001").c_str(), 0755);  // vanished: no stat, no cmdline
  ds_test::write_file(table.file("4002"), "not a directory");
  // Entries that cannot be read count as no match: the answer is 0, not the 6 kept for a table
  // that cannot be opened.
  EXPECT_EQ(is_process_running_at(table.path().c_str(), "ma", "/r", "/r/mgt.cfg", 0), 0);
  table.add("4003", "ma", {"/r/bin/ma", "/r/mgt.cfg"});
  ds_test::StderrCapture err;
  EXPECT_EQ(is_process_running_at(table.path().c_str(), "ma", "/r", "/r/mgt.cfg", 1), 1);
  // The message shows only the second word of the argument line, not the program path before it.
  EXPECT_EQ(err.text(), "<ma> is running pid = <4003> args = </r/mgt.cfg>.\n");
}

TEST(IsProcessRunning, UnreadableProcessTable) {
  ds_test::TempDir dir;
  std::string missing = dir.file("proc");
  ds_test::StderrCapture err;
  // The separate code 6 lets a caller tell "no agent runs" from "could not look".
  EXPECT_EQ(is_process_running_at(missing.c_str(), "ma", "/r", "/r/mgt.cfg", 1), 6);
  EXPECT_EQ(err.text(), "Unable to open " + missing + ": No such file or directory.\n");
}

// A real process named ma, started with the given argument vector; killed and reaped when
// the test ends.
class FakeAgent {
 public:
  // The child shares no memory with the parent after fork, so the pointers into argv stay good
  // until execv replaces the image. If execv fails, _exit ends the child without running the exit
  // handlers and buffer flushes inherited from the test program.
  FakeAgent(const std::string &program, const std::vector<std::string> &argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char *> args;
      for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(program.c_str(), args.data());
      _exit(127);
    }
  }
  ~FakeAgent() {
    // A failed fork leaves -1 here, and kill(-1, SIGKILL) would hit every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Without the wait the killed child would stay in /proc as a zombie still named ma.
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same pid a second time, when the number may already belong to
  // another process.
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;

  // Waits until the process runs the program: its command name has become "ma".
  bool started() const {
    // Between fork and execv the child still carries the test program's name, so a lookup made too
    // early would miss it. The wait gives up after 500 tries of 10 ms, about five seconds.
    for (int i = 0; i < 500; ++i) {
      std::string stat = ds_test::read_file("/proc/" + std::to_string(pid_) + "/stat");
      if (stat.find("(ma)") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Builds an installation root whose bin/ma is a symbolic link to the sleeper program. The kernel
// takes the command name from the path given to execv, not from the link's target, so the process
// shows up as "ma".
class RealProcessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.file("root");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/bin").c_str(), 0755), 0);
    program_ = root_ + "/bin/ma";
    ASSERT_EQ(symlink(MA_TEST_SLEEPER, program_.c_str()), 0);
  }
  ds_test::TempDir dir_;
  std::string root_;
  std::string program_;
};

TEST_F(RealProcessTable, AgentOfThisInstallationIsFound) {
  std::string cfg = root_ + "/ma/mgt.cfg";
  FakeAgent agent(program_, {program_, cfg});
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(is_process_running("ma", root_.c_str(), cfg.c_str(), 0), 1);
  std::string other = root_ + "/ma/other.cfg";
  EXPECT_EQ(is_process_running("ma", root_.c_str(), other.c_str(), 0), 0);
}

TEST_F(RealProcessTable, SingleWordArgumentLineNeverCounts) {
  FakeAgent agent(program_, {program_});
  ASSERT_TRUE(agent.started());
  // With no second word there is nothing to hold against the second prefix, not even when that
  // prefix equals the first word or is empty.
  EXPECT_EQ(is_process_running("ma", root_.c_str(), program_.c_str(), 0), 0);
  EXPECT_EQ(is_process_running("ma", root_.c_str(), "", 0), 0);
}

TEST_F(RealProcessTable, ArgumentLineCutInTheSecondWordStillCounts) {
  // The 80 letters alone exceed kProcArgumentLineMax (79), so the line is cut however short the
  // root is.
  std::string cfg = root_ + "/ma/" + std::string(80, 'c') + ".cfg";
  FakeAgent agent(program_, {program_, cfg});
  ASSERT_TRUE(agent.started());

  int fd = open(("/proc/" + std::to_string(agent.pid())).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  proc_entry_t entry;
  bool read_ok = read_proc_entry(fd, &entry);
  // Closed before the assertion, which would otherwise leave the test with the descriptor open.
  close(fd);
  ASSERT_TRUE(read_ok);
  EXPECT_EQ(entry.pid, agent.pid());
  EXPECT_EQ(entry.command_name, "ma");
  EXPECT_EQ(entry.argument_line, (program_ + " " + cfg).substr(0, kProcArgumentLineMax));

  // The cut word is shorter than cfg, so its length sets how much is compared and the lost tail
  // does not matter.
  EXPECT_EQ(is_process_running("ma", root_.c_str(), cfg.c_str(), 0), 1);
}

TEST(ReadProcEntry, CommandNameIsCutAtFifteenCharacters) {
  ds_test::TempDir dir;
  std::string program = dir.file("a_long_program_name_of_ma");
  ASSERT_EQ(symlink(MA_TEST_SLEEPER, program.c_str()), 0);
  pid_t pid = fork();
  // Must stop the test on -1, since the pid goes to kill further down.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // argv[0] differs from the file name to show that the command name does not come from it. The
    // two blanks inside the second argument must survive, as only the NULs between arguments turn
    // into blanks.
    char *argv[] = {const_cast<char *>("one"), const_cast<char *>("two  three"), nullptr};
    execv(program.c_str(), argv);
    _exit(127);
  }
  proc_entry_t entry;
  // Repeats until the command line is the new program's, because before execv the entry still
  // describes the forked test.
  for (int i = 0; i < 500; ++i) {
    int fd = open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY);
    bool ok = fd >= 0 && read_proc_entry(fd, &entry);
    if (fd >= 0) close(fd);
    if (ok && entry.argument_line == "one two  three") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(entry.command_name, "a_long_program_");
  EXPECT_EQ(entry.argument_line, "one two  three");
}

}  // namespace

// A stat file whose pid pid_t cannot hold is refused, not read as another, cut number.
TEST(ReadProcEntry, PidBeyondPidTIsRefused) {
  ds_test::TempDir dir;
  const std::string proc = dir.file("proc");
  ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
  std::ofstream(proc + "/cmdline") << std::string("ma\0-c\0", 6);
  // 5555555555555555555 fits a 64-bit long, so strtol reports no overflow and the INT_MAX check
  // has to refuse it. 4294967297 is 2^32 + 1 and would become pid 1 if cut to 32 bits.
  for (const char *pid : {"5555555555555555555 (ma) S 1", "4294967297 (ma) S 1"}) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // read_proc_entry opens it.
    std::ofstream(proc + "/stat", std::ios::trunc) << pid;
    int fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    proc_entry_t entry;
    EXPECT_FALSE(read_proc_entry(fd, &entry)) << pid;
    close(fd);
    // A refused entry is not written to, so pid keeps its default of 0.
    EXPECT_EQ(entry.pid, 0) << pid;
  }
  // INT_MAX itself is the largest pid accepted.
  std::ofstream(proc + "/stat", std::ios::trunc) << "2147483647 (ma) S 1";
  int fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  proc_entry_t entry;
  EXPECT_TRUE(read_proc_entry(fd, &entry));
  close(fd);
  EXPECT_EQ(entry.pid, 2147483647);
}
