// The layout tool and its library: files and modes of a layout, refused layouts,
// reading a layout back, the command line, and ending a layout's processes.
#include "testbed.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tb_util.h"

namespace {

// Permission bits of path, including setuid, setgid and sticky. A path that cannot be examined
// gives 0, which equals no mode in the table below, so a missing file fails the comparison like a
// wrong mode does.
unsigned mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LayoutTest, FilesAndModes) {
  testbed::ScopedDir dir;
  testbed::LayoutPlan plan = testbed::pairs("NimDB", 2);
  // node1 and node2 get explicit ports, while node3 gets neither a port nor a port line, which
  // exercises the fallback to 1862 checked further down.
  plan.agents = {{"node1", 21001, true}, {"node2", 21002, true}, {"node3", 0, false}};
  testbed::Layout l;
  std::string err;
  ASSERT_EQ(testbed::create(dir.sub("root"), plan, &l, &err), 0) << err;
  static const struct {
    const char* path;
    unsigned mode;
  } files[] = {
      {"", 0755},
      {"/bin/nimbom", 0755},
      {"/bin/ma", 0755},
      {"/bin/ma-initd", 0755},
      {"/lib/server/dru_nsup_srv", 0755},
      {"/conf/NimDB/cfg", 0644},
      {"/conf/NimDB/def", 0644},
      {"/etc/nimbo.pw", 0600},
      {"/ma/node1/mgt.cfg", 0644},
      {"/ma/node1/ma-initd", 0755},
  };
  // Paths are appended to the root, so the empty first entry checks the root directory itself.
  for (const auto& f : files) EXPECT_EQ(mode_of(l.root + f.path), f.mode) << f.path;
  EXPECT_EQ(l.confdir, l.root + "/conf/NimDB");
  EXPECT_EQ(l.nimbom, l.root + "/bin/nimbom");
  std::string password;
  ASSERT_TRUE(tb::read_file(l.password_file, &password));
  // The plan leaves the password empty, so the file must hold a generated one. Trimming keeps
  // surrounding white space from counting towards the 16 characters.
  EXPECT_GE(tb::trim(password).size(), 16u);
  // The port line as the data service finds it.
  regex_t re;
  // A line matches when it starts with something other than #, has another such character before
  // "jmxmp.port", and a digit somewhere after it. In "ma.server.jmxmp.port=21001" the "m" and a
  // character of "a.server." meet the first two conditions and "21001" the last; a line commented
  // out with a leading # cannot match.
  ASSERT_EQ(regcomp(&re, "^[^#].*[^#].*jmxmp\\.port.*[0-9]", REG_EXTENDED | REG_NOSUB), 0);
  for (const testbed::AgentPaths& a : l.agents) {
    std::string cfg;
    ASSERT_TRUE(tb::read_file(a.cfg, &cfg));
    int found = 0;
    for (const std::string& line : tb::split_lines(cfg)) {
      if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0) {
        ++found;
        EXPECT_EQ(line, "ma.server.jmxmp.port=" + std::to_string(a.port));
      }
    }
    // Counting matches, rather than stopping at the first, also catches a port line written twice.
    EXPECT_EQ(found, a.node == "node3" ? 0 : 1) << a.node;
  }
  regfree(&re);
  EXPECT_EQ(l.agent("node3")->port, 1862);
  testbed::Layout back;
  // Only the directory is passed, so what is compared below must have been recovered from the
  // layout on disk, including the order of the agents: index 1 is still node2.
  ASSERT_EQ(testbed::open(l.root, &back, &err), 0) << err;
  EXPECT_EQ(back.db, "NimDB");
  EXPECT_EQ(back.confdir, l.confdir);
  ASSERT_EQ(back.agents.size(), 3u);
  EXPECT_EQ(back.agents[1].port, 21002);
  EXPECT_EQ(back.agents[1].script, l.root + "/ma/node2/ma-initd");
}

// Each case breaks one rule and must give both a non-zero result and a message. The node fields
// are id, host, port and mirror. In "crossed", nodes 1 and 2 name each other while node 0 also
// claims node 1, so the relation is not mutual. A partner that leaves its mirror at -1 is a
// different matter and is accepted, as MirrorGivenOnOneSideIsCompleted shows.
TEST(LayoutTest, RefusesBadLayouts) {
  static const struct {
    const char* what;
    std::vector<testbed::DbNode> nodes;
    std::string db;
  } cases[] = {
      {"no nodes", {}, "db"},
      {"bad name", {{0, "node1-priv", 0, -1}}, "a/b"},
      {"twice", {{0, "node1-priv", 0, -1}, {0, "node2-priv", 0, -1}}, "db"},
      {"self mirror", {{0, "node1-priv", 0, 0}}, "db"},
      {"missing mirror", {{0, "node1-priv", 0, 5}}, "db"},
      {"crossed", {{0, "h1", 0, 1}, {1, "h2", 0, 2}, {2, "h3", 0, 1}}, "db"},
      {"bad host", {{0, "", 0, -1}}, "db"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps leftovers of one refused layout from influencing the
    // next.
    testbed::ScopedDir dir;
    testbed::LayoutPlan plan;
    plan.db = c.db;
    plan.nodes = c.nodes;
    testbed::Layout l;
    std::string err;
    EXPECT_NE(testbed::create(dir.sub("root"), plan, &l, &err), 0) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
}

TEST(LayoutTest, OneAgentPerClusterNodeOnItsOwnPort) {
  testbed::ScopedDir dir;
  std::string tool = testbed::program("nimbo_testbed");
  std::string out, err;
  ASSERT_EQ(
      testbed::run({tool, "create", dir.sub("root"), "--db", "db", "--pairs", "2", "--agents", "4"},
                   &out, &err),
      0)
      << err;
  testbed::Layout l;
  ASSERT_EQ(testbed::open(dir.sub("root"), &l, &err), 0) << err;
  ASSERT_EQ(l.agents.size(), 4u);
  std::set<int> ports;
  for (const testbed::AgentPaths& a : l.agents) {
    ports.insert(a.port);
    std::string cfg;
    ASSERT_TRUE(tb::read_file(a.cfg, &cfg));
    // The newline in the search text makes the whole number match; without it, port 2100 would
    // also be found in a line ending in 21001.
    EXPECT_NE(cfg.find("ma.server.jmxmp.port=" + std::to_string(a.port) + "\n"), std::string::npos);
  }
  // The set drops duplicates, so four entries prove that no two agents share a port.
  EXPECT_EQ(ports.size(), 4u);
  EXPECT_EQ(l.agents[3].node, "node4");
}

TEST(LayoutTest, MirrorGivenOnOneSideIsCompleted) {
  testbed::ScopedDir dir;
  testbed::LayoutPlan plan;
  plan.db = "db";
  // Node 4 names 7, but node 7 names nobody and would be a spare if taken literally. The status
  // output must show both as active, each with the other as its mirror. Port 0 becomes 15000 plus
  // the id, hence 15004 and 15007.
  plan.nodes = {{4, "node1-priv", 0, 7}, {7, "node1-priv", 0, -1}};
  testbed::Layout l;
  std::string err;
  ASSERT_EQ(testbed::create(dir.sub("root"), plan, &l, &err), 0) << err;
  std::string out;
  ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "--nodes", "db"}, &out, nullptr), 0);
  EXPECT_EQ(out, "4 node1-priv 15004 active stopped 7\n7 node1-priv 15007 active stopped 4\n");
}

TEST(CommandLineTest, CreateInfoKnobPidKill) {
  testbed::ScopedDir dir;
  std::string tool = testbed::program("nimbo_testbed");
  std::string root = dir.sub("root");
  std::string out, err;
  // Node 1 gives its own port but no mirror, and takes node 0 as partner from the other side. Node
  // 2 has no mirror at all and becomes the spare.
  ASSERT_EQ(testbed::run({tool, "create", root, "--db", "nimdb", "--node", "0=node1-priv,mirror=1",
                          "--node", "1=node2-priv,port=16001", "--node", "2=node3-priv", "--agent",
                          "node1=21011", "--running", "--stopstate"},
                         &out, &err),
            0)
      << err;
  EXPECT_EQ(out, root + "\n");
  ASSERT_EQ(testbed::run({tool, "info", root}, &out, &err), 0) << err;
  EXPECT_NE(out.find("db=nimdb\n"), std::string::npos);
  EXPECT_NE(out.find("agent.node1.port=21011\n"), std::string::npos);
  EXPECT_NE(out.find("confdir=" + root + "/conf/nimdb\n"), std::string::npos);
  testbed::Layout l;
  ASSERT_EQ(testbed::open(root, &l, &err), 0);
  std::string stopstate;
  ASSERT_TRUE(tb::read_file(l.stopstate, &stopstate));
  // Fields here are id, port, host and state, whereas the node status below prints host before
  // port and ends with the mirror id, or "-" for a spare.
  EXPECT_EQ(stopstate,
            "0:15000:node1-priv:running\n1:16001:node2-priv:running\n"
            "2:15002:node3-priv:running\n");
  ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "--nodes", "nimdb"}, &out, nullptr), 0);
  EXPECT_EQ(out,
            "0 node1-priv 15000 active running 1\n1 node2-priv 16001 active running 0\n"
            "2 node3-priv 15002 spare running -\n");
  // The words after the knob's name are joined to one value, "Weird State". With a count of 1 it
  // affects only the next status run, so the second run reports the real state again.
  ASSERT_EQ(testbed::run({tool, "knob", root, "--count", "1", "status", "state", "Weird", "State"},
                         &out, &err),
            0);
  ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "nimdb"}, &out, nullptr), 0);
  EXPECT_EQ(out, "nimdb Weird State\n");
  ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "nimdb"}, &out, nullptr), 0);
  EXPECT_EQ(out, "nimdb HAFaultTolerant\n");
  ASSERT_EQ(testbed::run({tool, "pid", root, "1"}, &out, &err), 0);
  EXPECT_EQ(tb::trim(out), std::to_string(testbed::node_pid(l, 1)));
  // --running starts the database nodes but not the agents, so the agent is started here to be the
  // fifth process that kill must end.
  ASSERT_EQ(testbed::run({l.agents[0].script, "start"}, nullptr, nullptr), 0);
  ASSERT_EQ(testbed::run({tool, "kill", root}, &out, &err), 0);
  EXPECT_EQ(out, "5 processes ended\n");  // three nodes, the node supervisor, the agent
  EXPECT_EQ(testbed::node_pid(l, 0), -1);
  ASSERT_EQ(testbed::run({tool, "commands", root}, &out, &err), 0);
  // The log survives the kill. It begins with the start that --running caused, and the tool's own
  // info, knob and pid calls add no entries.
  EXPECT_EQ(out,
            "start nimdb\nstatus --quiet --nodes nimdb\nstatus --quiet nimdb\n"
            "status --quiet nimdb\n");
  ASSERT_EQ(testbed::run({tool, "--help"}, &out, &err), 0);
  EXPECT_EQ(out.rfind("Usage: nimbo_testbed create DIR", 0), 0u);
  EXPECT_EQ(testbed::run({tool, "create", root}, &out, &err), 2);
  EXPECT_EQ(err, "nimbo_testbed: create: needs --db NAME\n");
}

TEST(LayoutTest, WorksThroughASymlinkedPath) {
  testbed::ScopedDir dir;
  ASSERT_TRUE(tb::make_dirs(dir.sub("real"), 0755));
  ASSERT_EQ(symlink(dir.sub("real").c_str(), dir.sub("link").c_str()), 0);
  testbed::LayoutPlan plan = testbed::pairs("db", 1);
  plan.running = true;
  testbed::Layout l;
  std::string err;
  ASSERT_EQ(testbed::create(dir.sub("link/root"), plan, &l, &err), 0) << err;
  // The root keeps the link in its name. Node lookup and kill_all are given that spelling below
  // and must still find the running processes.
  EXPECT_EQ(l.root, dir.sub("link/root"));
  long pid = testbed::node_pid(l, 1);
  EXPECT_GT(pid, 0);
  std::string out;
  ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "db"}, &out, nullptr), 0);
  EXPECT_EQ(out, "db FaultTolerant\n");
  EXPECT_EQ(testbed::kill_all(l.root), 3);  // two nodes and the node supervisor
  EXPECT_EQ(testbed::node_pid(l, 1), -1);
}

// Roots as an administrator may name them: no program or script may split or expand them.
TEST(LayoutTest, RootWithBlanksAndQuotes) {
  static const char* const roots[] = {"plain", "nimbo root's copy", "a \"b\" $HOME `id` *"};
  for (const char* name : roots) {
    SCOPED_TRACE(name);
    testbed::ScopedDir dir;
    testbed::LayoutPlan plan = testbed::pairs("db", 1);
    plan.running = true;
    // The agent really listens in this test, so a fixed port could collide with another process on
    // the machine.
    int port = testbed::free_port();
    ASSERT_GT(port, 0);
    plan.agents = {{"node1", port, true}};
    testbed::Layout l;
    std::string err, out;
    ASSERT_EQ(testbed::create(dir.sub(name), plan, &l, &err), 0) << err;
    EXPECT_EQ(l.root, dir.sub(name));
    EXPECT_GT(testbed::node_pid(l, 0), 0);
    ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "db"}, &out, &err), 0) << err;
    EXPECT_EQ(out, "db FaultTolerant\n");
    // The generic script finds the agent of the cluster node it runs on.
    ASSERT_EQ(testbed::run({l.agent_script, "start"}, &out, &err, {"KC_NODE=node1"}), 0) << err;
    EXPECT_EQ(out.rfind("ma started (pid ", 0), 0u) << out;
    std::vector<std::string> ma_status = {l.root + "/bin/ma_status", l.root, std::to_string(port),
                                          l.password_file};
    bool answered = false;
    // A successful start does not mean the agent answers yet, so it is polled up to 300 times with
    // 20 ms between tries, about six seconds of waiting plus the time of the runs.
    for (int i = 0; i < 300 && !answered; ++i) {
      answered = testbed::run(ma_status, nullptr, nullptr) == 0;
      if (!answered) tb::sleep_ms(20);
    }
    EXPECT_TRUE(answered);
    // The node's own script must recognise the agent that the generic script started, and treats a
    // second start as success.
    ASSERT_EQ(testbed::run({l.agents[0].script, "start"}, &out, &err), 0) << err;
    EXPECT_EQ(out.rfind("ma is already running (pid ", 0), 0u) << out;
    ASSERT_EQ(testbed::run({l.agents[0].script, "stop"}, &out, &err), 0) << err;
    EXPECT_EQ(out, "ma stopped.\n");
    EXPECT_FALSE(tb::exists(l.agents[0].pid_file));
    EXPECT_NE(testbed::run(ma_status, nullptr, nullptr), 0);
    ASSERT_EQ(testbed::run_nimbom(l, {"stop", "--yes", "db"}, &out, &err), 0) << err;
    std::string stopstate;
    ASSERT_TRUE(tb::read_file(l.stopstate, &stopstate));
    // The plan did not ask for a stopstate, so create() did not supply this one. It records the
    // nodes as they were before the stop, which is why they read running here and stopped in the
    // status that follows.
    EXPECT_EQ(stopstate, "0:15000:node1-priv:running\n1:15001:node2-priv:running\n");
    ASSERT_EQ(testbed::run_nimbom(l, {"status", "--quiet", "--nodes", "db"}, &out, &err), 0);
    EXPECT_EQ(out, "0 node1-priv 15000 active stopped 1\n1 node2-priv 15001 active stopped 0\n");
    // The nodes are started again so that kill_all has something to end; the agent is already
    // stopped and does not count.
    ASSERT_EQ(testbed::run_nimbom(l, {"start", "db"}, &out, &err), 0) << err;
    EXPECT_EQ(testbed::kill_all(l.root), 3);  // two nodes and the node supervisor
  }
}

TEST(ScopedDirTest, EndsEveryProcessOfItsLayouts) {
  // Both values are declared outside the inner block because they are needed after the destructor
  // of dir has run.
  std::string root;
  long pid = -1;
  {
    testbed::ScopedDir dir;
    testbed::LayoutPlan plan = testbed::pairs("db", 1);
    plan.running = true;
    testbed::Layout l;
    std::string err;
    ASSERT_EQ(testbed::create(dir.sub("root"), plan, &l, &err), 0) << err;
    root = l.root;
    pid = testbed::node_pid(l, 0);
    ASSERT_GT(pid, 0);
  }
  EXPECT_FALSE(tb::exists(root));
  std::vector<std::string> argv;
  // The system may have given the process id to an unrelated program by now, so a live process
  // counts as a failure only if it runs this layout's server binary. argv[0] is read only after
  // the command line was obtained.
  EXPECT_FALSE(tb::proc_cmdline(static_cast<pid_t>(pid), &argv) &&
               argv[0] == root + "/lib/server/dru_nsup_srv");
}

}  // namespace
