// Tests of configuration discovery and refresh against the framework stand-in and the
// simulated NIMBO installation.
#include "discovery.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster_queries.h"
#include "nimbo_test_util.h"
#include "site_model.h"

namespace {

using ds_test::StderrCapture;
using nimbo_test::Site;

// Counts the filled slots of one cluster node's table. The slots are filled from index 0 and a
// negative nodeid marks the first free one; the bound is tested first, so a full table is never
// read past its end.
int count_nodes(int kc) {
  int n = 0;
  while (n < MAX_NIMBO_NODES && kc_node[kc].nimbo_nodes[n].nodeid >= 0) n++;
  return n;
}

// Each test gets its own Site, hence its own cluster and NIMBO layout, but site_info, kc_node and
// site_info_initialized are globals of the test process and carry over from one test to the next.
class DiscoveryTest : public ::testing::Test {
 protected:
  // Cluster nodes node1..node<nodes>, the database in mirror pairs on the first ones, the
  // group on `nodelist`, and a handle of node `local`.
  void build(int nodes, const testbed::LayoutPlan &plan, const std::vector<std::string> &nodelist,
             const std::vector<std::string> &extra = {}) {
    std::string why;
    ASSERT_TRUE(site_.init(nodes));
    // The layout has to exist before the resource is made, because Site::resource copies its root,
    // database name and confdir into the properties. The type and the group come first too, as the
    // resource names both.
    ASSERT_TRUE(site_.lay_out(plan, &why)) << why;
    ASSERT_TRUE(site_.register_type());
    // The list's size serves as both desired and maximum, so the group may be online on every node
    // listed.
    int n = static_cast<int>(nodelist.size());
    ASSERT_TRUE(site_.group(nodelist, n, n));
    ASSERT_TRUE(site_.resource(extra));
  }
  // Tests that pass 1 as print_errors_flag would otherwise leave error printing switched on for
  // the tests after them.
  void TearDown() override { set_print_errors(0); }

  Site site_;
};

TEST_F(DiscoveryTest, BuildsTheWholeSite) {
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 2);
  plan.nodes[3].host = "NODE4-Priv";  // host names match in any letter case
  // The extra Confdir_list replaces the one from the layout, since the later setting wins. The set
  // call below then puts the real directory first in a list of two, which shows that
  // site_info.confdir takes the first entry.
  build(5, plan, {"node1", "node2", "node3"},
        {"-x", "Confdir_list=" + std::string("/placeholder"), "--disabled"});
  ASSERT_TRUE(site_.set({"-x", "Confdir_list=" + site_.layout().confdir + ",/second/dir"}));
  ASSERT_TRUE(site_.rg_state("node1", "Online"));
  ASSERT_TRUE(site_.rg_state("node2", "Online"));
  ASSERT_TRUE(site_.rg_state("node3", "Pending Online"));
  // node4 is outside the nodelist, so its Online state is recorded in kc_node[4].rg_state but not
  // counted: nodes_online stays 2, from node1 and node2.
  ASSERT_TRUE(site_.rg_state("node4", "Online"));
  kcds_hdl_t h = site_.handle("node2");
  ASSERT_NE(nullptr, h);

  ASSERT_EQ(0, get_nimbo_config_info(h, 0));
  EXPECT_EQ(1, site_info_initialized);
  EXPECT_STREQ("node2", site_info.local_nodename);
  EXPECT_EQ(2, site_info.local_nodeid);
  EXPECT_EQ(3, site_info.nodelist_count);
  EXPECT_EQ(2, site_info.nodes_online);
  EXPECT_EQ(1, site_info.nodes_pending_online);
  EXPECT_EQ(1, site_info.rs_disabled);
  EXPECT_STREQ(site_.layout().confdir.c_str(), site_info.confdir);
  EXPECT_EQ(site_.layout().root + "/bin/nimbom", site_info.nimbom_path);
  EXPECT_STREQ("nimbodb", site_info.db_name);
  EXPECT_EQ(NIMBO_DB_STOPPED, site_info.db_state);
  // kc_node is indexed by cluster node id, so node4 is entry 4, and entry 6, past the last of five
  // nodes, has no name.
  EXPECT_EQ(0, kc_node[4].in_nodelist);
  EXPECT_EQ(1u, kc_node[4].rg_state);
  // Database node ids start at 0 and cluster node ids at 1, so the fourth cluster node carries
  // database node 3, whose mirror is 2.
  EXPECT_EQ(3, kc_node[4].nimbo_nodes[0].nodeid);
  EXPECT_EQ(2, kc_node[4].nimbo_nodes[0].mirror);
  EXPECT_STREQ("node5-priv", kc_node[5].privname);
  EXPECT_EQ(0, count_nodes(5));
  EXPECT_EQ(nullptr, kc_node[6].nodename);

  // Discovery writes the dump itself; the test never calls print_nimbo_config_info.
  std::vector<std::string> dump = {
      "DEBUG(9): Database status: Stopped", "DEBUG(9): Local system: node2 (node 2).",
      "DEBUG(9): Total KC systems in RG: 3.", "DEBUG(9): Total KC systems in RG online: 2."};
  const char *rg[] = {"", "Online", "Online", "Pending Online", "Online", "Unmanaged"};
  for (int id = 1; id <= 5; id++) {
    std::string name = "node" + std::to_string(id);
    dump.push_back("DEBUG(9): " + name);
    dump.push_back("DEBUG(9): " + name + "-priv");
    // This line tells nodelist membership, not whether a database node lives there: node4 hosts
    // database node 3 and still shows FALSE.
    dump.push_back(std::string("DEBUG(9):   KC NIMBO node: ") + (id <= 3 ? "TRUE" : "FALSE"));
    dump.push_back(std::string("DEBUG(9):   ") + rg[id]);
    if (id <= 4) {
      // Flipping the lowest bit gives the mirror partner: 0 and 1 belong together, as do 2 and 3.
      // node5 has no database node and gets no such line.
      dump.push_back("DEBUG(9):   NIMBO node " + std::to_string(id - 1) + " (mirror " +
                     std::to_string((id - 1) ^ 1) + ") is Stopped.");
    }
  }
  // log_from returns consecutive entries, so a stray line inside the dump fails the comparison as
  // surely as a missing one.
  EXPECT_EQ(dump, site_.log_from(dump[0], dump.size()));
  EXPECT_EQ((std::vector<std::string>{"status --quiet --nodes nimbodb", "status --quiet nimbodb"}),
            site_.nimbom_runs());
}

// 64 names is the largest nodelist accepted. Cluster node 64 also needs its own entry at index 64,
// so the table must reach one past 64 slots counted from 0.
TEST_F(DiscoveryTest, NodelistOfSixtyFourAndSixtyFive) {
  std::vector<std::string> all;
  for (int i = 1; i <= 64; i++) all.push_back("node" + std::to_string(i));
  build(64, testbed::pairs("nimbodb", 1), all);
  ASSERT_EQ(0, get_nimbo_config_info(site_.handle(), 0));
  EXPECT_EQ(64, site_info.nodelist_count);
  EXPECT_EQ(1, kc_node[64].in_nodelist);

  // Node 7 is now listed twice, so all 65 names exist in the cluster and only their number can
  // cause the refusal.
  ASSERT_TRUE(site_.sql("INSERT INTO rg_nodes(rg, pos, node_id) VALUES ('rg', 1000, 7)"));
  // A new handle is needed to see the longer list, as an open one keeps the nodelist it started
  // with.
  kcds_hdl_t h = site_.handle();
  StderrCapture err;
  EXPECT_EQ(18, get_nimbo_config_info(h, 1));
  EXPECT_EQ("INTERNAL ERROR: Invalid number of nodes in nodelist.\n", err.text());
  // The first discovery in this test had set the flag to 1, so a failed rediscovery must clear it.
  EXPECT_EQ(0, site_info_initialized);
  EXPECT_EQ(0, kc_node[1].in_nodelist);  // refused before any name was matched
  // The log entry ends in two full stops where the printed text has one. log_count compares whole
  // entries, so both are needed here.
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Invalid number of nodes in nodelist.."));
}

TEST_F(DiscoveryTest, NodelistNamesAgainstClusterNames) {
  build(2, testbed::pairs("nimbodb", 1), {"node1", "node2"});
  kcds_hdl_t h = site_.handle();
  // The handle keeps the node list as it was; the cluster now spells the node otherwise.
  ASSERT_TRUE(site_.sql("UPDATE nodes SET name='NODE2' WHERE id=2"));
  // The handle still says "node2" while the cluster says "NODE2". The match ignores letter case,
  // and the model keeps the cluster's spelling.
  ASSERT_EQ(0, get_nimbo_config_info(h, 0));
  EXPECT_STREQ("NODE2", kc_node[2].nodename);
  EXPECT_EQ(1, kc_node[2].in_nodelist);

  ASSERT_TRUE(site_.sql("UPDATE nodes SET name='other' WHERE id=2"));
  StderrCapture err;
  EXPECT_EQ(3, get_nimbo_config_info(h, 1));
  EXPECT_EQ("Nodelist includes non-existent cluster node: node2.\n", err.text());
  // The log entry carries the "INTERNAL ERROR: " prefix, while the text on standard error goes
  // without it.
  EXPECT_EQ(1u, site_.log_count(
                    "ERROR: INTERNAL ERROR: Nodelist includes non-existent cluster node: node2.."));
  EXPECT_EQ(0, site_info_initialized);
}

// The rows follow the order in which discovery meets the failures: the property check answers 1,
// the node listing 3 and the database status 9.
TEST_F(DiscoveryTest, FailuresEndDiscovery) {
  static const struct {
    const char *knob_command;  // nimbom knob, or null
    const char *knob;
    const char *value;
    const char *confdir;  // Confdir_list value, or null for the layout's
    int result;
    const char *logs[4];  // lines the failure logs, %R the NIMBO root; null-terminated
    const char *stderr_prefix;
  } cases[] = {
      {nullptr,
       nullptr,
       nullptr,
       "",
       1,
       {"ERROR: Property Confdir_list is not set."},
       "Property Confdir_list is not set.\n"},
      {"status-nodes",
       "error_first",
       "database is locked",
       nullptr,
       3,
       {"ERROR: Error reported from command: %R/bin/nimbom status --quiet --nodes nimbodb.",
        "ERROR: Error: database is locked"},
       "Error reported from command: "},
      {"status-nodes",
       "malformed",
       "short",
       nullptr,
       3,
       {"ERROR: Error parsing node status line (0 node1-priv 15000 active stopped"},
       ""},
      {"status",
       "state",
       "Weird",
       nullptr,
       9,
       {"DEBUG(9): NIMBOM Status [Weird].",
        "ERROR: INTERNAL ERROR: Unknown database status: Weird.",
        "DEBUG(9): Database status is _KC_Unknown.", "ERROR: Unable to determine database status."},
       ""},
      {"status",
       "silent",
       "",
       nullptr,
       9,
       {"ERROR: Error while reading output of %R/bin/nimbom status --quiet nimbodb.",
        "DEBUG(9): Database status is _KC_Error.", "ERROR: Unable to determine database status."},
       ""},
  };
  build(2, testbed::pairs("nimbodb", 1), {"node1", "node2"});
  for (const auto &c : cases) {
    // All rows share one layout, so the knob of the previous row has to go before the next one is
    // set.
    ASSERT_EQ(0, testbed::clear_knobs(site_.layout().root));
    if (c.knob_command != nullptr) {
      ASSERT_TRUE(site_.knob(c.knob_command, c.knob, c.value));
    }
    // Set in every round, because a row that overrides Confdir_list would otherwise spoil the rows
    // after it.
    ASSERT_TRUE(site_.set(
        {"-x", "Confdir_list=" +
                   std::string(c.confdir != nullptr ? c.confdir : site_.layout().confdir)}));
    std::vector<std::string> logs;
    // A row may fill all four slots, as the "Weird" one does, and then has no null; the end of the
    // array stops the loop instead.
    for (const char *line : c.logs) {
      if (line == nullptr) break;
      std::string l = line;
      size_t at = l.find("%R");
      if (at != std::string::npos) l.replace(at, 2, site_.layout().root);
      logs.push_back(l);
    }
    kcds_hdl_t h = site_.handle();
    // The log grows across rows, so the check is for one more entry than before, not for a total.
    size_t before = site_.log_count(logs[0]);
    StderrCapture err;
    EXPECT_EQ(c.result, get_nimbo_config_info(h, 1)) << logs[0];
    EXPECT_EQ(0, site_info_initialized) << logs[0];
    // Position 0 means that the printed text begins with the prefix; what follows it, such as the
    // command's path, is not compared.
    EXPECT_EQ(0u, err.text().find(c.stderr_prefix)) << logs[0];
    EXPECT_EQ(before + 1, site_.log_count(logs[0])) << logs[0];
    // The lines in the order written, as the last ones of their kind.
    std::vector<std::string> all = site_.log();
    // Searching backwards finds this round's entry rather than an older one. from ends one past
    // the match: with 8 entries and the match at index 5 it stops at 6, and 0 means not found.
    size_t from = all.size();
    while (from > 0 && all[from - 1] != logs[0]) from--;
    ASSERT_GT(from, 0u) << logs[0];
    std::vector<std::string> seen;
    // Collects only expected lines and skips others in between, so this checks their order but not
    // that they are adjacent.
    for (size_t i = from - 1; i < all.size() && seen.size() < logs.size(); i++) {
      for (const std::string &l : logs) {
        if (all[i] == l) {
          seen.push_back(l);
          break;
        }
      }
    }
    EXPECT_EQ(logs, seen) << logs[0];
  }
}

// Ids beyond the model's 64 entries and unset tool properties are refused rather than
// written past the node table or formatted into "(null)/bin/nimbom".
TEST_F(DiscoveryTest, RefusesWhatTheModelCannotHold) {
  build(2, testbed::pairs("nimbodb", 1), {"node1", "node2"});
  ASSERT_TRUE(site_.sql("INSERT INTO nodes(id, name, privname) VALUES (70, 'node70', 'p70')"));
  StderrCapture err;
  EXPECT_EQ(18, get_nimbo_config_info(site_.handle(), 1));
  EXPECT_EQ("INTERNAL ERROR: Invalid node id 70.\n", err.text());
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Invalid node id 70.."));
  // With node 70 still present, discovery would stop at its id and never show the property errors
  // tested next.
  ASSERT_TRUE(site_.sql("DELETE FROM nodes WHERE id = 70"));

  const std::pair<const char *, std::string> props[] = {{"NIMBO_ROOT", site_.layout().root},
                                                        {"DB_Name", site_.layout().db}};
  for (const auto &[prop, value] : props) {
    ASSERT_TRUE(site_.set({"-x", std::string(prop) + "="}));
    StderrCapture err2;
    EXPECT_EQ(1, get_nimbo_config_info(site_.handle(), 1)) << prop;
    EXPECT_EQ(std::string("Property ") + prop + " is not set.\n", err2.text());
    EXPECT_EQ(1u, site_.log_count(std::string("ERROR: Property ") + prop + " is not set."));
    // Restores the property so that the next round has only its own one unset.
    ASSERT_TRUE(site_.set({"-x", std::string(prop) + "=" + value}));
  }
  // Neither the invalid node id nor the unset properties let discovery get as far as running
  // nimbom.
  EXPECT_TRUE(site_.nimbom_runs().empty());
}

TEST_F(DiscoveryTest, LastListingLineWithoutNewlineCounts) {
  build(4, testbed::pairs("nimbodb", 2), {"node1", "node2", "node3", "node4"});
  ASSERT_TRUE(site_.knob("status-nodes", "no_newline"));
  ASSERT_EQ(0, get_nimbo_config_info(site_.handle(), 0));
  for (int id = 1; id <= 4; id++) EXPECT_EQ(1, count_nodes(id)) << id;
  // Database node 3 is the highest id of the layout; finding it on cluster node 4 shows that the
  // unterminated line was parsed.
  EXPECT_EQ(4, get_kc_node_by_nimbo_node(3));
  EXPECT_EQ(0, site_info.rs_disabled);
}

TEST_F(DiscoveryTest, RefreshFollowsTheDatabase) {
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 2);
  plan.running = true;
  build(4, plan, {"node1", "node2", "node3", "node4"});
  for (const char *n : {"node1", "node2", "node3"}) ASSERT_TRUE(site_.rg_state(n, "Online"));
  ASSERT_TRUE(site_.rg_state("node4", "Pending Online"));
  kcds_hdl_t h = site_.handle();
  ASSERT_EQ(0, get_nimbo_config_info(h, 0));
  EXPECT_EQ(NIMBO_DB_FAULTTOLERANT, site_info.db_state);
  EXPECT_EQ(3, site_info.nodes_online);
  EXPECT_EQ(1, site_info.nodes_pending_online);

  // While the database runs the group states are not read again.
  ASSERT_TRUE(site_.rg_state("node2", "Offline"));
  // The knob names database node 1, which lives on cluster node 2, hence the check of kc_node[2]
  // below. The new state shows that the database side is re-read even when the group side is
  // skipped.
  ASSERT_TRUE(site_.knob("status-nodes", "node_state", "1=Recovering", 1));
  ASSERT_EQ(0, update_nimbo_config_info(h, 0));
  EXPECT_EQ(1u, site_.log_count("DEBUG(9): Skipping update of the RG state."));
  EXPECT_EQ(1u, kc_node[2].rg_state);
  EXPECT_EQ(3, site_info.nodes_online);
  EXPECT_EQ(NIMBO_NODE_RECOVERING, kc_node[2].nimbo_nodes[0].state);

  std::string out, err;
  ASSERT_EQ(0, testbed::run_nimbom(site_.layout(), {"stop", "--yes", "nimbodb"}, &out, &err))
      << err;
  // With the database stopped, the refresh reads the group states again and picks up the earlier
  // change of node2: nodes_online falls from 3 to 2.
  ASSERT_EQ(0, update_nimbo_config_info(h, 0));
  EXPECT_EQ(NIMBO_DB_STOPPED, site_info.db_state);
  EXPECT_EQ(2u, kc_node[2].rg_state);
  EXPECT_EQ(2, site_info.nodes_online);
  EXPECT_EQ(1, site_info.nodes_pending_online);
  EXPECT_EQ(NIMBO_NODE_STOPPED, kc_node[2].nimbo_nodes[0].state);

  // Database nodes no longer listed keep their last entry.
  ASSERT_TRUE(site_.knob("status-nodes", "silent", "", 1));
  // A listing without lines is no failure for the refresh, unlike a silent database status, which
  // ends discovery with 9.
  ASSERT_EQ(0, update_nimbo_config_info(h, 0));
  for (int id = 1; id <= 4; id++) EXPECT_EQ(1, count_nodes(id)) << id;

  ASSERT_TRUE(site_.ok({"state", "rs", "rs", "node3", "Stopping"}));
  ASSERT_EQ(0, update_rs_state_info(h));
  EXPECT_EQ(7u, kc_node[3].rs_state);
  EXPECT_EQ(1u, kc_node[1].rs_state);
}

TEST_F(DiscoveryTest, RefreshBeforeDiscoveryDoesNothing) {
  build(2, testbed::pairs("nimbodb", 1), {"node1", "node2"});
  kcds_hdl_t h = site_.handle();
  // An earlier test in the same process may have left the flag at 1, so it is cleared by hand.
  site_info_initialized = 0;
  EXPECT_EQ(0, update_nimbo_config_info(h, 0));
  EXPECT_EQ(1u, site_.log_count("ERROR: INTERNAL ERROR: Site info has not been initialized.."));
  EXPECT_TRUE(site_.nimbom_runs().empty());
}

// The framework answering 7 twice on the group state read inside discovery: two retry
// lines, and discovery goes on to its end.
TEST_F(DiscoveryTest, RetryInsideDiscovery) {
  build(2, testbed::pairs("nimbodb", 1), {"node1", "node2"});
  ASSERT_TRUE(site_.ok({"fault", "kcha_resourcegroup_get", "7", "--count", "2"}));
  ASSERT_EQ(0, get_nimbo_config_info(site_.handle(), 0));
  EXPECT_EQ(1, site_info_initialized);
  // One line for each of the two failed reads; the third read succeeds, so discovery still answers
  // 0.
  EXPECT_EQ(2u, site_.log_count(std::string("INFO: Retrying retrieve of resource information: ") +
                                kcds_error_string(7) + "."));
}

}  // namespace
