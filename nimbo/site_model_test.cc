// Tests of the site model: the status line grammar, entering database nodes, the two
// "nimbom status" readers run against a small fake nimbom, and the model queries.
#include "site_model.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbo_test_util.h"
#include "test_util.h"
#include "validate.h"

namespace {

using ds_test::StderrCapture;
using ds_test::TempDir;

// Tests without a simulated cluster of their own still log: they get an empty private state
// directory, so that nothing is ever written to a cluster outside the test.
class PrivateStateDir : public ::testing::Environment {
 public:
  // Runs before the first test and replaces a KC_STATE_DIR inherited from the shell, because the
  // last argument of 1 lets setenv overwrite. setenv copies the text, so the temporary string may
  // go away afterwards.
  void SetUp() override { setenv("KC_STATE_DIR", dir_.file("state").c_str(), 1); }

 private:
  TempDir dir_;
};
// Registration has to happen before the tests are run, so it is done while namespace-scope objects
// are initialised. The pointer only gives the call a place to stand: googletest takes ownership of
// the environment and deletes it itself.
const auto *const kPrivateStateDir = ::testing::AddGlobalTestEnvironment(new PrivateStateDir);

// Two cluster nodes (ids 1 and 3) and a fake nimbom that prints what the test wrote into
// nodes.out / status.out and records its arguments, one per line, in args.log. The
// simulated cluster only keeps the log.
class SiteModelTest : public ::testing::Test {
 protected:
  // The order matters. reset_site_model frees and clears the names and the tool path, so the nodes
  // and the fake nimbom have to be put in after it. A failed init leaves SetUp at once, and
  // googletest then skips the test body.
  void SetUp() override {
    ASSERT_TRUE(site_.init(1));
    reset_site_model();
    set_node(1, "node1", "node1-priv");
    // The capitals are deliberate: tests report this host as "node3-priv" and expect a match, so
    // host names must compare without regard to letter case. Id 2 stays empty here, which makes
    // every lookup of node 3 step over an unused cluster node.
    set_node(3, "node3", "Node3-Priv");
    site_info.local_nodeid = 1;
    install_nimbom(dir_.path() + "/bin/nimbom", "nimbodb");
  }
  // The model is process-wide, so what one test entered would otherwise still be there for the
  // next one.
  void TearDown() override { reset_site_model(); }

  // The names are heap copies because reset_site_model frees them. The old pointers are
  // overwritten without being freed, so call this for an id that has no names yet, or after a
  // reset.
  static void set_node(int id, const char *name, const char *priv) {
    kc_node[id].nodename = strdup(name);
    kc_node[id].privname = strdup(priv);
  }

  // May be called again within a test: the directory may already exist, and the previous path and
  // name are freed first. The temporary directory is pasted into the script between single quotes
  // and so must not contain one; path and db are not pasted in and may hold any character.
  void install_nimbom(const std::string &path, const char *db) {
    mkdir((dir_.path() + "/bin").c_str(), 0755);
    std::string d = dir_.path();
    // The script tells its two uses apart by the third argument: "status --quiet --nodes db" has
    // --nodes there, while "status --quiet db" has the database name. Arguments are appended, so
    // args.log holds successive runs in the order they were made.
    ds_test::write_file(path,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                            d +
                            "/args.log'\n"
                            "if [ \"$3\" = --nodes ]; then cat '" +
                            d +
                            "/nodes.out'; "
                            "else cat '" +
                            d + "/status.out'; fi\n");
    chmod(path.c_str(), 0755);
    free(site_info.nimbom_path);
    free(site_info.db_name);
    site_info.nimbom_path = strdup(path.c_str());
    site_info.db_name = strdup(db);
  }

  void listing(const std::string &text) { ds_test::write_file(dir_.file("nodes.out"), text); }
  void status(const std::string &text) { ds_test::write_file(dir_.file("status.out"), text); }

  // Relies on used entries forming a prefix and on free ones holding -1. It needs a reset table:
  // in a merely zero-filled one, each entry would count as database node 0.
  static int count_nodes(int kc) {
    int n = 0;
    while (n < MAX_NIMBO_NODES && kc_node[kc].nimbo_nodes[n].nodeid >= 0) n++;
    return n;
  }

  nimbo_test::Site site_;
  TempDir dir_;
};

// A newline is not a separator. "0 h 1 a running\n" therefore has five fields, the last being
// "running\n", and fails with 3. Numbers may have trailing text or no digits at all: "12abc" gives
// mirror 12 and "x7" gives node id 0, yet mirror "x1" gives -1 because it does not start with a
// digit.
TEST(StatusLineGrammar, Cases) {
  // In the rows with result 3 the remaining columns are fillers that are not compared.
  static const struct {
    const char *line;
    int result;
    int nodeid;
    const char *host;
    int port;
    const char *role;
    const char *state;
    int mirror;
  } cases[] = {
      {"0 host-a 15000 active running 1\n", 0, 0, "host-a", 15000, "active", "running", 1},
      {"4 node1-priv 15004 standby Stopped -\n", 0, 4, "node1-priv", 15004, "standby", "Stopped",
       -1},
      // Trailing blanks leave the newline as a sixth field of its own.
      {"2 h 1 a running  \n", 0, 2, "h", 1, "a", "running", -1},
      {"x7 h 1 a running 3\n", 0, 0, "h", 1, "a", "running", 3},
      {" \t 5\th\t7\tr\tstarting\t4 more fields\n", 0, 5, "h", 7, "r", "starting", 4},
      {"+6 h 9 a running 12abc\n", 0, 6, "h", 9, "a", "running", 12},
      {"1 h 1 a running x1\n", 0, 1, "h", 1, "a", "running", -1},
      {"1 h 1 a running 7", 0, 1, "h", 1, "a", "running", 7},
      {"0 h 1 a running\n", 3, 0, nullptr, 0, nullptr, nullptr, 0},
      {"-2 h 1 a running 1\n", 3, 0, nullptr, 0, nullptr, nullptr, 0},
      {"2 h -1 a running 1\n", 3, 0, nullptr, 0, nullptr, nullptr, 0},
      {"\n", 3, 0, nullptr, 0, nullptr, nullptr, 0},
      {"", 3, 0, nullptr, 0, nullptr, nullptr, 0},
  };
  for (const auto &c : cases) {
    // No row expects -9, so a successful parse that leaves one of these unset is noticed.
    int nodeid = -9, port = -9, mirror = -9;
    char *host = nullptr, *role = nullptr, *state = nullptr;
    int rc = parse_node_status_line(c.line, &nodeid, &host, &port, &role, &state, &mirror);
    EXPECT_EQ(c.result, rc) << c.line;
    if (rc == 0) {
      EXPECT_EQ(c.nodeid, nodeid) << c.line;
      EXPECT_STREQ(c.host, host) << c.line;
      EXPECT_EQ(c.port, port) << c.line;
      EXPECT_STREQ(c.role, role) << c.line;
      EXPECT_STREQ(c.state, state) << c.line;
      EXPECT_EQ(c.mirror, mirror) << c.line;
    } else {
      // Stricter than the header asks: after a failure the text pointers must be untouched. "2 h
      // -1 a running 1" shows why it matters, since its texts are well formed and only the port is
      // refused; a pointer handed back there would be one the caller does not know it owns.
      EXPECT_EQ(nullptr, host) << c.line;
      EXPECT_EQ(nullptr, role) << c.line;
      EXPECT_EQ(nullptr, state) << c.line;
    }
    free(host);
    free(role);
    free(state);
  }
}

// The grammar read the plain way: fields split at blanks and tabs, numbers read by atoi.
int plain_parse(const std::string &line, int *nodeid, std::string *host, int *port,
                std::string *role, std::string *state, int *mirror) {
  std::vector<std::string> fields;
  size_t at = 0;
  // Stops at six fields, so anything after the mirror is ignored, as in "4 more fields".
  while (fields.size() < 6) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
    // Blanks at the end of the line do not open another, empty field.
    if (at == line.size()) break;
    // Only blank and tab end a field. With "running  \n" the newline thus becomes a field of its
    // own, while with "running\n" it stays part of the state.
    size_t end = line.find_first_of(" \t", at);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 6) return 3;
  *nodeid = atoi(fields[0].c_str());
  *host = fields[1];
  *port = atoi(fields[2].c_str());
  *role = fields[3];
  *state = fields[4];
  *mirror = fields[5][0] >= '0' && fields[5][0] <= '9' ? atoi(fields[5].c_str()) : -1;
  // The range check comes after the conversion, so it sees what atoi made of an oversized number.
  // Where atoi narrows a 64-bit strtol result to int, 4294967297 becomes 1 and is accepted,
  // whereas 2147483648 becomes -2147483648 and is refused in any of the three number columns.
  return *nodeid >= 0 && *port >= 0 && *mirror >= -1 ? 0 : 3;
}

// Lines of every shape the fields can take, numbers beyond int and long included, read
// against the plain reading.
TEST(StatusLineGrammar, ReadsAsTheFieldSplitAndAtoiDo) {
  // Newline, \v, \r and \f do not split fields, but atoi skips them as leading white space, so
  // "\n7" reads as 7 in the id column; as a mirror it gives -1, because its first character is no
  // digit. "+-3" reads as 0, since one sign at most is taken. The long run of zeros before 42
  // shows that many digits need not mean a large value.
  static const char *const numbers[] = {"0",
                                        "7",
                                        "15000",
                                        "2147483647",
                                        "2147483648",
                                        "4294967296",
                                        "4294967297",
                                        "9223372036854775807",
                                        "9223372036854775808",
                                        "18446744073709551617",
                                        "123456789012345678",
                                        "1234567890123456789",
                                        "00000000000000000000042",
                                        "-1",
                                        "-0",
                                        "+5",
                                        "+",
                                        "-",
                                        "--3",
                                        "+-3",
                                        "12abc",
                                        "x9",
                                        "\n7",
                                        "\v-8",
                                        "\r+2147483648",
                                        "\f",
                                        "-9223372036854775808",
                                        "-9223372036854775809",
                                        "-2147483649",
                                        "7\n",
                                        "99999999999999999999"};
  static const char *const texts[] = {"h",    "node1-priv", "active", "running", "Stopped",
                                      "a\nb", "\n",         "x\r",    "-",       "12"};
  static const char *const gaps[] = {" ", "\t", "  ", " \t ", "\t\t"};
  // The fixed seed yields the same 20000 lines in every run, so a failure can be repeated. The C++
  // standard fixes the generator's output, and taking remainders avoids the library distributions,
  // whose results may differ between implementations.
  std::mt19937 random(18);
  // The array is taken by reference so that sizeof measures the whole array; as a pointer it would
  // give a wrong count.
  auto pick = [&random](const auto &from) {
    return from[random() % (sizeof from / sizeof from[0])];
  };
  for (int n = 0; n < 20000; n++) {
    std::string line = random() % 4 == 0 ? pick(gaps) : "";
    // 4 plus 0 to 3 gives four to seven fields. The " \n" ending below adds one more, so a line of
    // five fields can still pass the count with the newline as its mirror, while one of four
    // cannot.
    int count = 4 + static_cast<int>(random() % 4);  // five, six or seven fields
    for (int i = 0; i < count; i++) {
      // Columns 0, 2 and 5 are node id, port and mirror. One text column in eight also gets a
      // number, to show that host, role and state are taken as they stand.
      bool number = i == 0 || i == 2 || i == 5 || random() % 8 == 0;
      if (i > 0) line += pick(gaps);
      line += number ? pick(numbers) : pick(texts);
    }
    // Half of the lines get no ending, a quarter "\n", which sticks to the last field, and a
    // quarter " \n", which forms a new field.
    if (random() % 2 == 0) line += random() % 2 == 0 ? "\n" : " \n";

    int want_id = 0, want_port = 0, want_mirror = 0;
    std::string want_host, want_role, want_state;
    int want =
        plain_parse(line, &want_id, &want_host, &want_port, &want_role, &want_state, &want_mirror);
    int nodeid = -9, port = -9, mirror = -9;
    char *host = nullptr, *role = nullptr, *state = nullptr;
    int rc = parse_node_status_line(line.c_str(), &nodeid, &host, &port, &role, &state, &mirror);
    // Ends the test at the first disagreement, since the outputs mean nothing when the two results
    // differ. The brackets make blanks at either end of the line visible.
    ASSERT_EQ(want, rc) << "[" << line << "]";
    if (rc == 0) {
      EXPECT_EQ(want_id, nodeid) << "[" << line << "]";
      EXPECT_EQ(want_host, host) << "[" << line << "]";
      EXPECT_EQ(want_port, port) << "[" << line << "]";
      EXPECT_EQ(want_role, role) << "[" << line << "]";
      EXPECT_EQ(want_state, state) << "[" << line << "]";
      EXPECT_EQ(want_mirror, mirror) << "[" << line << "]";
    }
    free(host);
    free(role);
    free(state);
  }
}

TEST_F(SiteModelTest, AddNodeMapsStatesAndHosts) {
  StderrCapture err;
  EXPECT_EQ(0, add_nimbo_node_to_config(0, "NODE1-PRIV", "running", 1, 1));
  EXPECT_EQ(0, add_nimbo_node_to_config(1, "node3-priv", "sToPpEd", 0, 1));
  // An unknown state is no failure: the node is entered as "_KC_Unknown" and 0 is returned, with a
  // complaint on the side.
  EXPECT_EQ(0, add_nimbo_node_to_config(2, "node3-priv", "bogus", -1, 1));
  EXPECT_EQ(3, add_nimbo_node_to_config(9, "elsewhere", "running", 8, 1));
  // Reported again: the entry keeps its place, mirror and state are overwritten.
  EXPECT_EQ(0, add_nimbo_node_to_config(1, "node3-priv", "Waiting", 5, 1));
  // With the flag at 0 the unknown state "none" must stay off standard error; the text compared
  // next mentions "bogus" alone.
  EXPECT_EQ(0, add_nimbo_node_to_config(2, "node3-priv", "none", -1, 0));
  EXPECT_EQ(
      "INTERNAL ERROR: Unknown node status bogus.\n"
      "NIMBO node 9 for host elsewhere does not match any Kavrel Cluster interconnect "
      "hostname.\n",
      err.text());

  EXPECT_EQ(0, kc_node[1].nimbo_nodes[0].nodeid);
  EXPECT_EQ(1, kc_node[1].nimbo_nodes[0].mirror);
  // EXPECT_EQ on two char pointers compares addresses, not letters. The state must be the shared
  // constant itself, not a copy with the same spelling.
  EXPECT_EQ(NIMBO_NODE_RUNNING, kc_node[1].nimbo_nodes[0].state);
  EXPECT_EQ(2, count_nodes(3));
  EXPECT_EQ(1, kc_node[3].nimbo_nodes[0].nodeid);
  EXPECT_EQ(5, kc_node[3].nimbo_nodes[0].mirror);
  EXPECT_EQ(NIMBO_NODE_WAITING, kc_node[3].nimbo_nodes[0].state);
  EXPECT_EQ(NIMBO_NODE_KC_UNKNOWN, kc_node[3].nimbo_nodes[1].state);
  // The log wording differs from the one on standard error: a colon before the state and two full
  // stops after it.
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Unknown node status: bogus..", ""));
  EXPECT_EQ(1u, site_.log_count("ERROR: NIMBO node 9 for host elsewhere does not match any "
                                "Kavrel Cluster interconnect hostname.",
                                ""));
}

TEST_F(SiteModelTest, HundredAndFirstNodeIsDropped) {
  // Fills the table with ids 0 to 99, so that entry n holds database node n; the check of entry 7
  // at the end depends on this.
  for (int i = 0; i < MAX_NIMBO_NODES; i++) {
    ASSERT_EQ(0, add_nimbo_node_to_config(i, "node1-priv", "running", -1, 0));
  }
  StderrCapture err;
  // A node that finds the table full is dropped with a message but still returns 0, so callers
  // cannot tell from the result.
  EXPECT_EQ(0, add_nimbo_node_to_config(500, "node1-priv", "running", -1, 1));
  // Node 7 is already present, so its update must succeed even in a full table: the search for an
  // existing entry has to come before the search for a free one.
  EXPECT_EQ(0, add_nimbo_node_to_config(7, "node1-priv", "stopped", -1, 1));
  EXPECT_EQ("INTERNAL ERROR: Max NIMBO nodes exceeded.\n", err.text());
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Max NIMBO nodes exceeded.", ""));
  EXPECT_EQ(-1, get_kc_node_by_nimbo_node(500));
  EXPECT_EQ(NIMBO_NODE_STOPPED, kc_node[1].nimbo_nodes[7].state);
}

TEST_F(SiteModelTest, ListingCases) {
  // The node counts are checked for failing listings too: nodes entered before the bad line stay
  // in the model. With a bad second line, node 0 is kept and the third line's node 2 is not
  // entered. A node listed twice takes one entry.
  static const struct {
    const char *output;
    int result;
    int nodes_on_1;
    int nodes_on_3;
    const char *stderr_tail;  // what follows "Error reported from command: <cmd>.\n", or null
  } cases[] = {
      {"0 node1-priv 15000 active running 1\n1 node3-priv 15001 active running 0\n", 0, 1, 1,
       nullptr},
      // The last line has no newline and is a node all the same.
      {"0 node1-priv 15000 active running 1\n1 node3-priv 15001 active running 0", 0, 1, 1,
       nullptr},
      {"", 0, 0, 0, nullptr},
      {"0 node1-priv 15000 active running 1\n0 node1-priv 15000 active stopped 1\n", 0, 1, 0,
       nullptr},
      {"0 node1-priv 15000 active running 1\n1 node3-priv 15001 active running\n"
       "2 node3-priv 15002 active running 3\n",
       3, 1, 0, nullptr},
      {"0 node1-priv 15000 active running 1\n5 node9-priv 1 a running 4\n", 3, 1, 0, nullptr},
      {"0 node1-priv 15000 active running 1\nError: second line\n", 3, 1, 0, nullptr},
      {"Error: database nimbodb not found\nsee the log\nError: again\n", 3, 0, 0,
       "Error: database nimbodb not found\nsee the log\n"},
  };
  std::string command =
      site_info.nimbom_path + std::string(" status --quiet --nodes nimbodb");
  for (const auto &c : cases) {
    // Nodes of the previous case would distort the counts. The reset also frees the names, the
    // tool path and the database name, which is why the whole setup is repeated.
    reset_site_model();
    set_node(1, "node1", "node1-priv");
    set_node(3, "node3", "Node3-Priv");
    install_nimbom(dir_.path() + "/bin/nimbom", "nimbodb");
    command = site_info.nimbom_path + std::string(" status --quiet --nodes nimbodb");
    listing(c.output);
    StderrCapture err;
    EXPECT_EQ(c.result, get_nimbo_node_info(nullptr, 1)) << c.output;
    EXPECT_EQ(c.nodes_on_1, count_nodes(1)) << c.output;
    EXPECT_EQ(c.nodes_on_3, count_nodes(3)) << c.output;
    std::string text = err.text();
    // Tells of one case in detail: a line starting with "Error:" gets the heading with the
    // command, the line after it is passed on without one, and the next "Error:" line gets a new
    // heading.
    if (c.stderr_tail != nullptr) {
      std::string reported = "Error reported from command: " + command + ".\n";
      EXPECT_EQ(reported + c.stderr_tail + reported + "Error: again\n", text) << c.output;
      // Every line is logged as read (the system log shows it without its newline).
      std::string logged = "ERROR: Error reported from command: " + command + ".";
      EXPECT_EQ((std::vector<std::string>{logged, "ERROR: Error: database nimbodb not found",
                                          "ERROR: see the log", logged, "ERROR: Error: again"}),
                site_.log_from(logged, 5, ""));
    }
  }
}

// Two cluster nodes answering to one host name: the lowest id takes the database node, in
// the listing as in a single entry.
TEST_F(SiteModelTest, SharedHostNameGoesToTheLowestId) {
  // Equal to node 3's "Node3-Priv" apart from letter case, so both ids now match the host.
  set_node(2, "node2", "NODE3-priv");
  listing("0 node3-PRIV 15000 active running 1\n1 Node1-Priv 15001 active running 0\n");
  EXPECT_EQ(0, get_nimbo_node_info(nullptr, 0));
  EXPECT_EQ(2, get_kc_node_by_nimbo_node(0));
  EXPECT_EQ(1, get_kc_node_by_nimbo_node(1));
  EXPECT_EQ(0, count_nodes(3));
  // The same rule by the other route, a single entry without a listing.
  EXPECT_EQ(0, add_nimbo_node_to_config(5, "node3-priv", "running", -1, 0));
  EXPECT_EQ(2, get_kc_node_by_nimbo_node(5));
}

TEST_F(SiteModelTest, ListingDoesNotRunFromStderrWhenFlagOff) {
  // Holds three grounds for a message: an error line, a host without a cluster node and an unknown
  // state. None may reach standard error, while the result must still be 3.
  listing("Error: broken\n0 node9-priv 1 a bogus 1\n");
  StderrCapture err;
  EXPECT_EQ(3, get_nimbo_node_info(nullptr, 0));
  EXPECT_EQ("", err.text());
}

TEST_F(SiteModelTest, StatusCases) {
  // The state is what follows the blanks after the first word, which may be empty ("   Stopped")
  // and need not be the database name ("x nonoperational"). A blank after the state spoils the
  // match, and only the first line counts. The "_KC_" names are not accepted as input. No output
  // at all gives "_KC_Error", unlike an unrecognised line.
  static const struct {
    const char *output;
    int result;
    const char *state;
  } cases[] = {
      {"nimbodb faulttolerant\n", 0, NIMBO_DB_FAULTTOLERANT},
      {"nimbodb FaultTolerant \n", 9, NIMBO_DB_KC_UNKNOWN},
      {"Stopped\n", 9, NIMBO_DB_KC_UNKNOWN},
      {"   Stopped\n", 0, NIMBO_DB_STOPPED},
      {"nimbodb\tHAFAULTTOLERANT\nnimbodb Stopped\n", 0, NIMBO_DB_HAFAULTTOLERANT},
      {"NIMBODB operational", 0, NIMBO_DB_OPERATIONAL},
      {"x nonoperational\n", 0, NIMBO_DB_NONOPERATIONAL},
      {"x  unknown\n", 0, NIMBO_DB_UNKNOWN},
      {"x _KC_Error\n", 9, NIMBO_DB_KC_UNKNOWN},
      {"", 9, NIMBO_DB_KC_ERROR},
  };
  for (const auto &c : cases) {
    status(c.output);
    // Cleared so that the state compared below must come from this run and not from the previous
    // case.
    site_info.db_state = nullptr;
    EXPECT_EQ(c.result, get_nimbo_status(nullptr, &site_info)) << c.output;
    EXPECT_EQ(c.state, site_info.db_state) << c.output;
  }
}

TEST_F(SiteModelTest, PropertyValuesAreOneShellWordEach) {
  // A single quote is the hard case for quoting, as it would end a single-quoted word early.
  std::string odd_dir = dir_.path() + "/it's here";
  mkdir(odd_dir.c_str(), 0755);
  install_nimbom(odd_dir + "/nimbom", "db; touch injected");
  listing("0 node1-priv 15000 active running 1\n");
  status("db; stopped\n");
  EXPECT_EQ(0, get_nimbo_node_info(nullptr, 0));
  EXPECT_EQ(0, get_nimbo_status(nullptr, &site_info));
  EXPECT_EQ(NIMBO_DB_STOPPED, site_info.db_state);
  EXPECT_EQ(1, count_nodes(1));
  // The database name stands on one line of the log in both runs, which shows that it arrived as
  // one argument although it holds a blank and a semicolon.
  EXPECT_EQ("status\n--quiet\n--nodes\ndb; touch injected\nstatus\n--quiet\ndb; touch injected\n",
            ds_test::read_file(dir_.file("args.log")));
  struct stat st;
  // Had the shell split the name at the semicolon, "touch injected" would have created a file in
  // the working directory, so that is looked at as well as the temporary one.
  EXPECT_NE(0, stat("injected", &st));
  EXPECT_NE(0, stat(dir_.file("injected").c_str(), &st));
}

TEST_F(SiteModelTest, ModelQueries) {
  static const struct {
    const char *state;
    int running;
  } states[] = {
      {NIMBO_DB_HAFAULTTOLERANT, 1}, {NIMBO_DB_FAULTTOLERANT, 1},  {NIMBO_DB_OPERATIONAL, 1},
      {NIMBO_DB_STOPPED, 0},         {NIMBO_DB_NONOPERATIONAL, 0}, {NIMBO_DB_UNKNOWN, 0},
      {NIMBO_DB_KC_UNKNOWN, 0},      {NIMBO_DB_KC_ERROR, 0},
  };
  for (const auto &s : states) {
    site_info.db_state = s.state;
    EXPECT_EQ(s.running, database_running()) << s.state;
  }

  EXPECT_EQ(1, all_local_nodes_running());  // no database node on the local cluster node
  // "Starting" and, from the next line, "_KC_Unknown" do not count against the local node; only
  // "Stopped" does. The stopped node 1 sits on cluster node 3, which is not the local one, so the
  // answer stays 1 until node 4 is entered.
  ASSERT_EQ(0, add_nimbo_node_to_config(0, "node1-priv", "starting", 1, 0));
  ASSERT_EQ(0, add_nimbo_node_to_config(2, "node1-priv", "whatever", 3, 0));
  ASSERT_EQ(0, add_nimbo_node_to_config(1, "node3-priv", "stopped", 0, 0));
  EXPECT_EQ(1, all_local_nodes_running());
  ASSERT_EQ(0, add_nimbo_node_to_config(4, "node1-priv", "stopped", 5, 0));
  EXPECT_EQ(0, all_local_nodes_running());

  EXPECT_EQ(1, get_kc_node_by_nimbo_node(2));
  EXPECT_EQ(3, get_kc_node_by_nimbo_node(1));
  EXPECT_EQ(-1, get_kc_node_by_nimbo_node(42));

  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int now = gettime();
  EXPECT_GE(now, static_cast<int>(ts.tv_sec));
  // The second may turn between the two clock readings: at 99.9 the first gives 99 and gettime may
  // already give 100.
  EXPECT_LE(now, static_cast<int>(ts.tv_sec) + 1);
}

// The index gives for every database node the cluster node the scan gives: the lowest id
// that holds it, also for ids far apart and for one id held by two cluster nodes.
TEST_F(SiteModelTest, NodeIndexAnswersAsTheScanDoes) {
  set_node(2, "node2", "node2-priv");
  set_node(64, "node64", "node64-priv");
  std::vector<int> ids;
  // Multiples of 65536 have their low 16 bits at zero and would all collide in an index that used
  // just those bits; 100000 to 100099 are the opposite, a dense run. The entries are written
  // directly, so the test itself has to keep the used ones a prefix.
  for (int i = 0; i < MAX_NIMBO_NODES; i++) {
    kc_node[1].nimbo_nodes[i] = {i * 65536, -1, NIMBO_NODE_RUNNING};
    kc_node[3].nimbo_nodes[i] = {100000 + i, -1, NIMBO_NODE_RUNNING};
    ids.push_back(i * 65536);
    ids.push_back(100000 + i);
  }
  kc_node[2].nimbo_nodes[0] = {INT_MAX, -1, NIMBO_NODE_RUNNING};
  kc_node[2].nimbo_nodes[1] = {100005, -1, NIMBO_NODE_RUNNING};
  kc_node[64].nimbo_nodes[0] = {100005, -1, NIMBO_NODE_RUNNING};
  kc_node[64].nimbo_nodes[1] = {7, -1, NIMBO_NODE_RUNNING};
  // Past the first free entry nothing counts.
  kc_node[64].nimbo_nodes[3] = {8, -1, NIMBO_NODE_RUNNING};
  // Absent ids next to present ones: 65535 is just below 65536, while 99999 and 100100 lie on
  // either side of the dense run.
  for (int absent : {1, 8, 65535, 99999, 100100, INT_MAX - 1}) ids.push_back(absent);
  ids.push_back(INT_MAX);
  ids.push_back(7);

  // Built after the last change to the tables, since an index answers for the model as it was when
  // built.
  const nimbo_node_index index;
  for (int id : ids) EXPECT_EQ(get_kc_node_by_nimbo_node(id), index.find(id)) << id;
  // Fixed answers, so that a mistake shared by scan and index would still show. 100005 is held by
  // cluster nodes 2, 3 and 64, and the lowest wins; 8 lies behind the free entry 2 of node 64 and
  // is not found.
  EXPECT_EQ(2, index.find(INT_MAX));
  EXPECT_EQ(2, index.find(100005));
  EXPECT_EQ(64, index.find(7));
  EXPECT_EQ(-1, index.find(8));
}

// The mirror check compares cluster node names in any letter case, and reports every pair
// from both of its nodes in the order of the scan.
TEST_F(SiteModelTest, MirrorCheckComparesClusterNodeNames) {
  // Ids 1 and 2 differ, but their names are equal apart from letter case, so database nodes 0 and
  // 1 count as mirrors on one cluster node.
  set_node(2, "NODE1", "other-priv");
  set_node(4, "node4", "node4-priv");
  kc_node[1].nimbo_nodes[0] = {0, 1, NIMBO_NODE_RUNNING};
  kc_node[1].nimbo_nodes[1] = {2, 3, NIMBO_NODE_RUNNING};
  kc_node[2].nimbo_nodes[0] = {1, 0, NIMBO_NODE_RUNNING};
  kc_node[4].nimbo_nodes[0] = {3, 2, NIMBO_NODE_RUNNING};
  // Mirror 77 is not in the model and must be reported; the -1 on the next line means no mirror
  // number and must cause no message.
  kc_node[4].nimbo_nodes[1] = {5, 77, NIMBO_NODE_RUNNING};
  kc_node[4].nimbo_nodes[2] = {6, -1, NIMBO_NODE_RUNNING};
  EXPECT_EQ(9, validate_nimbo_node_config(nullptr));
  const std::string first =
      "ERROR: NIMBO mirror nodes 0 and 1 are on the same Kavrel Cluster node: node1.";
  // The order follows cluster node id, then entry. Each message names the cluster node of the
  // database node being looked at, hence "node1" first and "NODE1" second. The pair 2 and 3 is on
  // different nodes and does not appear.
  EXPECT_EQ(
      (std::vector<std::string>{
          first, "ERROR: NIMBO mirror nodes 1 and 0 are on the same Kavrel Cluster node: NODE1.",
          "ERROR: Unable to determine Kavrel Cluster node for NIMBO node 77."}),
      site_.log_from(first, 3, ""));

  // With the clashing pair cut, the result is 0 although node 5 still points to 77: an unknown
  // mirror is logged but does not fail the check.
  kc_node[1].nimbo_nodes[0].mirror = -1;
  kc_node[2].nimbo_nodes[0].mirror = -1;
  EXPECT_EQ(0, validate_nimbo_node_config(nullptr));
}

}  // namespace
