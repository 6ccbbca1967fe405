// Tests of the cluster state queries against the framework stand-in: answers, copies, the
// retry on an out-of-date handle, failure texts and where they go.
#include "cluster_queries.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbo_test_util.h"

// Every handle the queries open (successfully) and close passes through here, so a test can
// count them.
extern "C" {
// Checks the cluster queries through their results, the text they print to standard error, the
// lines they log and the handles they use. The counters below are fed by wrappers named after the
// linker's --wrap convention: a call to the plain name lands in __wrap_, which forwards to
// __real_. Because the counters are globals that grow over the whole run, the retry and failure
// tests note them before a query and compare differences afterwards. QueriesTest builds the site
// and the handle that the later tests share, and those tests inject framework errors with "fault"
// before calling a query.
int cluster_opens = 0, cluster_closes = 0, group_opens = 0, group_closes = 0;
kcha_err_t __real_kcha_cluster_open(kcha_cluster_t **handle);
kcha_err_t __real_kcha_cluster_close(kcha_cluster_t *handle);
kcha_err_t __real_kcha_resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle);
kcha_err_t __real_kcha_resourcegroup_close(kcha_resourcegroup_t *handle);
// Only a successful open is counted, since a failed one leaves no handle to close; counting
// failures would make a correct query look like a leak.
kcha_err_t __wrap_kcha_cluster_open(kcha_cluster_t **handle) {
  kcha_err_t rc = __real_kcha_cluster_open(handle);
  if (rc == 0) cluster_opens++;
  return rc;
}
// The close is counted before it is forwarded and whatever it returns, so the counter shows that
// the query tried to release the handle.
kcha_err_t __wrap_kcha_cluster_close(kcha_cluster_t *handle) {
  cluster_closes++;
  return __real_kcha_cluster_close(handle);
}
kcha_err_t __wrap_kcha_resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) {
  kcha_err_t rc = __real_kcha_resourcegroup_open(rgname, handle);
  if (rc == 0) group_opens++;
  return rc;
}
kcha_err_t __wrap_kcha_resourcegroup_close(kcha_resourcegroup_t *handle) {
  group_closes++;
  return __real_kcha_resourcegroup_close(handle);
}
}

namespace {

using ds_test::StderrCapture;
using nimbo_test::Site;

// The two tables differ in length: group states end at 6 and resource states at 8. So 7 is unknown
// to the first and "Stopping" to the second, while 9 and -1 lie outside both and must give the
// fallback text rather than read past an end.
TEST(StateNames, Tables) {
  static const struct {
    int state;
    const char *rg;
    const char *rs;
  } cases[] = {
      {0, "Unmanaged", "Online"},
      {1, "Online", "Offline"},
      {2, "Offline", "Start Failed"},
      {3, "Pending Online", "Stop Failed"},
      {4, "Pending Offline", "Monitor Failed"},
      {5, "Error: Stop Failed", "Online: Not Monitored"},
      {6, "Online: Faulted", "Starting"},
      {7, "state not found", "Stopping"},
      {8, "state not found", "Detached"},
      {9, "state not found", "state not found"},
      {-1, "state not found", "state not found"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(c.rg, rgstate_to_string(c.state)) << c.state;
    EXPECT_STREQ(c.rs, rsstate_to_string(c.state)) << c.state;
  }
}

// The path is given as a format with arguments. An existing directory counts as existing, and a
// missing file gives the same 6 as a path whose parent directories are missing.
TEST(FileExists, ExistingAndMissing) {
  ds_test::TempDir dir;
  EXPECT_EQ(0, file_exists("%s", dir.path().c_str()));
  EXPECT_EQ(6, file_exists("%s/stopstate", dir.path().c_str()));
  EXPECT_EQ(6, file_exists("%s/no/such/dir", dir.path().c_str()));
}

TEST(CopyUintArray, CopiesAndEmpty) {
  uint32_t ids[] = {3, 1, 2};
  kcha_uint_array_t src = {3, ids};
  kcha_uint_array_t *copy = nullptr;
  ASSERT_EQ(0, copy_uint_array(&copy, &src));
  // Changing the source after the copy shows that the elements were duplicated: the copy must
  // still hold 3 where the source now holds 9.
  ids[0] = 9;
  ASSERT_EQ(3u, copy->array_cnt);
  EXPECT_EQ(3u, copy->array[0]);
  EXPECT_EQ(2u, copy->array[2]);
  free_uint_array(copy);
  kcha_uint_array_t empty = {0, nullptr};
  // An empty source with a null array still yields an allocated result with count 0, so callers
  // can read array_cnt and free the result as usual.
  ASSERT_EQ(0, copy_uint_array(&copy, &empty));
  EXPECT_EQ(0u, copy->array_cnt);
  free_uint_array(copy);
}

// Three cluster nodes with the group on node1 and node2 only, so node3 is a cluster member outside
// the group. The handle belongs to node2, which is why the local node id is expected to be 2.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on a half-built
    // site or a null handle.
    ASSERT_TRUE(site_.init(3));
    ASSERT_TRUE(site_.lay_out(testbed::pairs("nimbodb", 1), &why)) << why;
    ASSERT_TRUE(site_.register_type());
    ASSERT_TRUE(site_.group({"node1", "node2"}, 2, 2));
    ASSERT_TRUE(site_.resource({"-x", "Auto_recovery=TRUE"}));
    handle_ = site_.handle("node2");
    ASSERT_NE(nullptr, handle_);
    set_print_errors(0);
  }
  // The print switch is not tied to a handle and outlives a test, so it is put back here for tests
  // that turn it on.
  void TearDown() override { set_print_errors(0); }

  // The expected lines take the error wording from the same function as the queries do, so these
  // tests pin the text around it and not the wording itself.
  std::string text(int rc) const { return kcds_error_string(rc); }

  Site site_;
  kcds_hdl_t handle_ = nullptr;
};

TEST_F(QueriesTest, ClusterAnswersAreCopies) {
  kcha_uint_array_t *ids = nullptr;
  ASSERT_EQ(0, get_all_nodeids(handle_, &ids));
  ASSERT_NE(nullptr, ids);
  ASSERT_EQ(3u, ids->array_cnt);
  EXPECT_EQ(1u, ids->array[0]);
  EXPECT_EQ(3u, ids->array[2]);
  free_uint_array(ids);

  char *name = nullptr, *priv = nullptr;
  ASSERT_EQ(0, get_nodename_from_id(handle_, 3, &name));
  EXPECT_STREQ("node3", name);
  // The name returned by the previous query is the key for this one, so it must stay allocated
  // until both answers have been checked.
  ASSERT_EQ(0, get_privname_from_nodename(handle_, name, &priv));
  EXPECT_STREQ("node3-priv", priv);
  free(name);
  free(priv);
  int local = -1;
  ASSERT_EQ(0, get_local_nodeid(handle_, &local));
  EXPECT_EQ(2, local);
  // These are totals and not differences: both counters start at 0, so they are equal here only if
  // the queries above, and any that ran earlier in the process, closed what they opened.
  EXPECT_EQ(cluster_opens, cluster_closes);

  auto log = site_.log();
  for (const char *line :
       {"DEBUG(9): Getting ALL_NODEIDS.", "DEBUG(9): Retrieved 3 node ids.",
        "DEBUG(9): Getting NODENAME_NODEID for 3", "DEBUG(9): Nodename for node 3 is node3.",
        "DEBUG(9): Getting PRIVATELINK_HOSTNAME_NODE for node3",
        "DEBUG(9): Privname for node node3 is node3-priv.", "DEBUG(9): Getting NODEID_LOCAL.",
        "DEBUG(9): Nodeid for local node is 2."}) {
    EXPECT_EQ(1u, site_.log_count(line)) << line;
  }
}

TEST_F(QueriesTest, StatesAndProperties) {
  ASSERT_TRUE(site_.rg_state("node1", "Online: Faulted"));
  ASSERT_TRUE(site_.ok({"state", "rs", "rs", "node2", "Starting"}));
  // 99 is in neither state table, so a query that answers 0 without storing a state is caught by
  // the comparisons below.
  uint32_t rg = 99, rs = 99;
  ASSERT_EQ(0, get_rg_state_node(handle_, "node1", &rg));
  EXPECT_EQ(6u, rg);
  ASSERT_EQ(0, get_rs_state_node(handle_, "node2", &rs));
  // The same number means different things on the two sides: 6 is "Online: Faulted" for a group
  // and "Starting" for a resource, so the two converters must not be swapped.
  EXPECT_EQ(6u, rs);
  EXPECT_EQ(1u,
            site_.log_count("DEBUG(9): Resource group rg state on node node1 is Online: Faulted."));
  EXPECT_EQ(1u, site_.log_count("DEBUG(9): Resource rs state on node node2 is Starting."));
  // A number outside the tables: one internal-error line each.
  EXPECT_STREQ("state not found", rgstate_to_string(7));
  EXPECT_STREQ("state not found", rsstate_to_string(9));
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Unknown resource group state: 7."));
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Unknown resource state: 9."));

  char *value = nullptr;
  ASSERT_EQ(0, get_string_ext_property(handle_, "DB_Name", &value));
  EXPECT_STREQ("nimbodb", value);
  free(value);
  // An unset property is not an error: the query answers 0 and stores null. The pointer still
  // holds the address freed just above, so the null check also shows that the query overwrites it.
  ASSERT_EQ(0, get_string_ext_property(handle_, "DB_password_file", &value));
  EXPECT_EQ(nullptr, value);
  int on = -1;
  ASSERT_EQ(0, get_boolean_ext_property(handle_, "Auto_recovery", &on));
  EXPECT_EQ(1, on);
  EXPECT_EQ(1u, site_.log_count("INFO: Extension property <DB_Name> has a value of <nimbodb>"));
  EXPECT_EQ(1u,
            site_.log_count("INFO: Extension property <DB_password_file> has a value of <NULL>"));
  EXPECT_EQ(1u,
            site_.log_count("INFO: Extension property <Auto_recovery> has a value of <B_TRUE>"));

  StderrCapture err;
  set_print_errors(1);
  // An unknown property does fail, and the out pointer stays null, so a caller has nothing to
  // free. Only the start of the message is compared because the error text follows it.
  EXPECT_NE(0, get_string_ext_property(handle_, "No_such_property", &value));
  EXPECT_EQ(nullptr, value);
  std::string e = err.text();
  EXPECT_EQ(0u, e.find("Failed to retrieve the property No_such_property: ")) << e;
}

// The framework answering 7 twice: two retry lines, three opens, three closes, result 0.
TEST_F(QueriesTest, RetriesWhileTheHandleIsOutOfDate) {
  ASSERT_TRUE(site_.ok({"fault", "kcha_cluster_get", "7", "--count", "2"}));
  StderrCapture err;
  set_print_errors(1);
  // The baselines make the later checks independent of handles used by other tests in the same
  // process.
  int opens = cluster_opens, closes = cluster_closes;
  int local = -1;
  EXPECT_EQ(0, get_local_nodeid(handle_, &local));
  EXPECT_EQ(2, local);
  // Two calls that answer 7 and the one that succeeds make three opens: a retry drops the outdated
  // handle and opens a new one instead of asking the old one again.
  EXPECT_EQ(3, cluster_opens - opens);
  EXPECT_EQ(3, cluster_closes - closes);
  // The retry lines of the local node id stay in the system log.
  EXPECT_EQ("", err.text());
  EXPECT_EQ(2u,
            site_.log_count("INFO: Retrying retrieve of resource information: " + text(7) + "."));

  ASSERT_TRUE(site_.ok({"fault", "kcha_resourcegroup_get", "7", "--count", "2"}));
  StderrCapture err2;
  opens = group_opens;
  closes = group_closes;
  uint32_t rg = 99;
  EXPECT_EQ(0, get_rg_state_node(handle_, "node1", &rg));
  EXPECT_EQ(3, group_opens - opens);
  EXPECT_EQ(3, group_closes - closes);
  std::string retry = "Retrying retrieve of resource information: " + text(7) + ".";
  // The group state query does print its retries, unlike the local node id above. The two messages
  // follow each other directly, because no newline is written after either.
  EXPECT_EQ(retry + retry, err2.text());
  // Both halves log the same wording, so the count is 2 from the local node id plus 2 from the
  // group state.
  EXPECT_EQ(4u, site_.log_count("INFO: " + retry));
}

// Each cluster query names its own retry text, and only the node id list writes it to
// standard error as well.
TEST_F(QueriesTest, RetryTextsOfTheClusterQueries) {
  static const struct {
    const char *query;
    const char *retry;  // with the error text for %s
    bool to_stderr;
  } cases[] = {
      {"nodeids", "Retrying retrieve of cluster information: %s.", true},
      {"name", "Retrying retrieve of resource information: %s.", false},
      {"privname", "Retrying retrieve of resource information: %s.", false},
  };
  set_print_errors(1);
  for (const auto &c : cases) {
    char retry[256];
    snprintf(retry, sizeof retry, c.retry, text(7).c_str());
    // The name and privname cases share one retry text, so the third case starts with a line
    // already logged. Counting before the query lets each case check for exactly one more.
    size_t before = site_.log_count(std::string("INFO: ") + retry);
    ASSERT_TRUE(site_.ok({"fault", "kcha_cluster_get", "7", "--count", "1"}));
    StderrCapture err;
    int opens = cluster_opens, closes = cluster_closes;
    kcha_uint_array_t *ids = nullptr;
    char *name = nullptr;
    // Starting from -1 makes a table entry that matches none of the three calls below fail instead
    // of passing unnoticed.
    int rc = -1;
    if (strcmp(c.query, "nodeids") == 0) rc = get_all_nodeids(handle_, &ids);
    if (strcmp(c.query, "name") == 0) rc = get_nodename_from_id(handle_, 1, &name);
    if (strcmp(c.query, "privname") == 0) rc = get_privname_from_nodename(handle_, "node1", &name);
    EXPECT_EQ(0, rc) << c.query;
    // One attempt meets the injected 7 and the next succeeds, so a single fault costs two opens
    // and two closes.
    EXPECT_EQ(2, cluster_opens - opens) << c.query;
    EXPECT_EQ(2, cluster_closes - closes) << c.query;
    EXPECT_EQ(c.to_stderr ? retry : "", err.text()) << c.query;
    EXPECT_EQ(before + 1, site_.log_count(std::string("INFO: ") + retry)) << c.query;
    free_uint_array(ids);
    free(name);
  }
}

TEST_F(QueriesTest, FailuresAndWhereTheyGo) {
  // Each row names the framework call that fails, the query that runs into it and the expected
  // message. Failed opens are printed as well as logged; failed reads of the two states are only
  // logged, whereas failed reads of cluster properties do both.
  static const struct {
    const char *call;
    const char *query;  // "rg", "rs", "name", "nodeids"
    const char *log;    // with the error text for %s (and the tag first where there is one)
    bool to_stderr;
  } cases[] = {
      {"kcha_resourcegroup_open", "rg", "Failed to retrieve the resource group handle: %s.", true},
      {"kcha_resourcegroup_get", "rg",
       "Failed to retrieve the resource group property RG_state_Node: %s.", false},
      {"kcha_resource_open", "rs", "Failed to retrieve the resource handle: %s.", true},
      {"kcha_resource_get", "rs",
       "Failed to retrieve the resource property Resource_state_Node: %s.", false},
      {"kcha_cluster_open", "name", "Failed to retrieve the cluster handle: %s.", true},
      {"kcha_cluster_get", "name", "Failed to retrieve the cluster property Nodename_NodeId: %s.",
       true},
      {"kcha_cluster_get", "nodeids", "Failed to retrieve the cluster property All_NodeIds: %s.",
       true},
  };
  set_print_errors(1);
  for (const auto &c : cases) {
    ASSERT_TRUE(site_.ok({"fault", c.call, "5"}));
    StderrCapture err;
    int opens = cluster_opens, closes = cluster_closes;
    int gopens = group_opens, gcloses = group_closes;
    uint32_t state = 0;
    char *name = nullptr;
    kcha_uint_array_t *ids = nullptr;
    // Starting from 0 means that a row whose query name matches none of the calls below fails the
    // check for 5.
    int rc = 0;
    if (strcmp(c.query, "rg") == 0) rc = get_rg_state_node(handle_, "node1", &state);
    if (strcmp(c.query, "rs") == 0) rc = get_rs_state_node(handle_, "node1", &state);
    if (strcmp(c.query, "name") == 0) rc = get_nodename_from_id(handle_, 1, &name);
    if (strcmp(c.query, "nodeids") == 0) rc = get_all_nodeids(handle_, &ids);
    EXPECT_EQ(5, rc) << c.call;
    // A failed query must leave the out pointers null, which is also why this loop frees nothing.
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(nullptr, ids);
    // A faulted open adds nothing to either counter, while a fault in the later read must still be
    // followed by a close. Resource handles have no wrappers here, so the "rs" rows do not check
    // their release.
    EXPECT_EQ(cluster_opens - opens, cluster_closes - closes) << c.call;
    EXPECT_EQ(group_opens - gopens, group_closes - gcloses) << c.call;
    char expected[256];
    snprintf(expected, sizeof expected, c.log, text(5).c_str());
    EXPECT_EQ(c.to_stderr ? expected : "", err.text()) << c.call;
    // The seven messages all differ, so exactly one line is expected without noting a count
    // beforehand.
    EXPECT_EQ(1u, site_.log_count(std::string("ERROR: ") + expected)) << c.call;
  }
}

}  // namespace
