// The Pacemaker backend through the public framework calls, on a file-backed CIB (CIB_file, which
// Pacemaker's CIB library reads as its tools do) and with the tools it still runs replaced by
// scripts on PATH (crm_attribute records its arguments), so that every mapping is checked without
// a running cluster.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agentkit.h"
#include "kcha.h"
#include "store/store.h"

namespace {

// Builds a whole CIB text: four nodes and one clone "db-rg" around the primitive "db". clone_meta
// goes verbatim among the clone's meta attributes and extra_config after the constraints, so both
// have to be well-formed XML fragments. Raising epoch is how a test makes a configuration change.
std::string cib_text(int epoch, const std::string &clone_meta = "",
                     const std::string &extra_config = "") {
  // Configuration and status are filled in the same loop so that each node's id and uname agree in
  // both sections.
  std::string nodes, states;
  for (int i = 1; i <= 4; ++i) {
    std::string n = std::to_string(i);
    nodes += "<node id=\"" + n + "\" uname=\"node" + n + "\"";
    // Node1 alone has the private host name attribute, which leaves the other nodes to the
    // fallbacks in private_hostname.
    nodes += i == 1
                 ? "><instance_attributes id=\"na\"><nvpair id=\"np\" name=\"kc-private-hostname\""
                   " value=\"node1-priv\"/></instance_attributes></node>"
                 : "/>";
    // Node1 and node2 have an agent's record. Node3 and node4 have none, and the status section
    // holds no operation history either, so their state has to come out as offline.
    std::string record = i == 1 ? "stopping" : i == 2 ? "online" : "";
    states += "<node_state id=\"" + n + "\" uname=\"node" + n +
              "\" in_ccm=\"true\" crmd=\"online\" join=\"member\">";
    if (!record.empty()) {
      states += "<transient_attributes id=\"" + n + "\"><instance_attributes id=\"s" + n +
                "\"><nvpair id=\"r" + n + "\" name=\"kc-db-op\" value=\"" + record +
                "\"/></instance_attributes></transient_attributes>";
    }
    states += "</node_state>";
  }
  // Only epoch varies here: admin_epoch and num_updates are fixed. "maybe" for Auto_recovery is
  // deliberately no boolean, the time-outs mix "90s" and "2min" to exercise the unit parsing, and
  // reload-agent has no op entry so that its fallback can be checked.
  return "<cib validate-with=\"none\" admin_epoch=\"0\" epoch=\"" + std::to_string(epoch) +
         "\" num_updates=\"1\"><configuration><crm_config/><nodes>" + nodes +
         "</nodes><resources><clone id=\"db-rg\"><meta_attributes id=\"m\">"
         "<nvpair id=\"m1\" name=\"clone-max\" value=\"4\"/>" +
         clone_meta +
         "</meta_attributes><primitive id=\"db\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo\">"
         "<instance_attributes id=\"ia\"><nvpair id=\"a1\" name=\"NIMBO_ROOT\" value=\"/opt/n\"/>"
         "<nvpair id=\"a2\" name=\"DB_Name\" value=\"fromcib\"/>"
         "<nvpair id=\"a3\" name=\"Confdir_list\" value=\"/g/db\"/>"
         "<nvpair id=\"a4\" name=\"Auto_recovery\" value=\"maybe\"/></instance_attributes>"
         "<operations><op id=\"o1\" name=\"start\" interval=\"0\" timeout=\"90s\"/>"
         "<op id=\"o2\" name=\"stop\" interval=\"0\" timeout=\"2min\"/>"
         "<op id=\"o3\" name=\"monitor\" interval=\"7s\" timeout=\"20s\"/></operations>"
         "</primitive></clone></resources><constraints/>" + extra_config +
         "</configuration><status>" +
         states + "</status></cib>";
}

// Gives each test a temporary directory holding the CIB file, the tool scripts, their log and the
// state store, and points the environment at it. The environment belongs to the whole process, so
// whatever a test changes has to be put back for the next one.
class PcmkBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kcpcmk-unit.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    write_cib(cib_text(5));
    // dir_ is filled in here, while $* is left for the shell. It joins the arguments with spaces,
    // so the log shows one unquoted line per call, in call order.
    tool("crm_attribute", "echo \"$*\" >>'" + dir_ + "/attrs.log'");
    // The entry has index 2 but nodeid 3, so a lookup by index instead of nodeid would give the
    // address to the wrong node. Node4 has no entry and falls back to its uname.
    tool("corosync-cmapctl",
         "printf 'nodelist.node.2.nodeid (u32) = 3\\nnodelist.node.2.ring0_addr (str) = "
         "198.51.100.3\\n'");
    // Has to run before the first setenv below, or TearDown would restore the test's own values.
    for (const char *v : {"PATH", "KC_BACKEND", "KC_STATE_DIR", "KC_NODE", "KC_PCMK_RTFILE",
                          "KC_PCMK_BASEDIR", "OCF_RESKEY_DB_Name", "CIB_file",
                          "OCF_RESKEY_CRM_meta_on_node", "KC_PCMK_ACTION",
                          "OCF_RESKEY_CRM_meta_timeout"}) {
      const char *old = getenv(v);
      // The value is copied, since a later setenv may invalidate getenv's pointer. nullopt marks a
      // variable that was not set, which differs from one set to an empty string.
      saved_.emplace_back(v, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    }
    // The directory goes in front so that the scripts win over installed tools, while the rest of
    // PATH still finds the ordinary commands.
    setenv("PATH", (dir_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
    setenv("KC_BACKEND", "pacemaker", 1);
    // ensure_local_store sets its default only when the variable is missing, so this keeps the
    // store out of /run.
    setenv("KC_STATE_DIR", (dir_ + "/state").c_str(), 1);
    // KC_NODE takes precedence over the node name in the operation's environment, so an inherited
    // value would change the local node.
    unsetenv("KC_NODE");
    // The local node as Pacemaker names it to every operation.
    setenv("OCF_RESKEY_CRM_meta_on_node", "node2", 1);
    setenv("CIB_file", (dir_ + "/cib.xml").c_str(), 1);
    unsetenv("KC_PCMK_ACTION");
    unsetenv("OCF_RESKEY_CRM_meta_timeout");
    // load_snapshot answers KC_ENOOBJ without a type file, so every test that makes a method
    // handle depends on this one. KC_SOURCE_DIR has to be a string literal for the concatenation
    // to compile.
    setenv("KC_PCMK_RTFILE", KC_SOURCE_DIR "/nimbo/nimbo.rt", 1);
    setenv("KC_PCMK_BASEDIR", "/opt/kc/bin", 1);
    unsetenv("OCF_RESKEY_DB_Name");
  }
  void TearDown() override {
    for (const auto &[name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  // The temporary stream is closed at the end of the statement, so the full text is on disk before
  // the next framework call reads it. An existing file is replaced.
  void write_cib(const std::string &text) { std::ofstream(dir_ + "/cib.xml") << text; }
  void tool(const std::string &name, const std::string &body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute permission, and without it the PATH search would pass
    // over the script.
    chmod(path.c_str(), 0755);
  }
  // Empty when no crm_attribute call has been made yet.
  std::string attrs_log() {
    std::ifstream in(dir_ + "/attrs.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PcmkBackend, ClusterQueries) {
  kcha_cluster_t *h = nullptr;
  ASSERT_EQ(0, kcha_cluster_open(&h));
  kcha_uint_array_t *ids = nullptr;
  ASSERT_EQ(0, kcha_cluster_get(h, "All_NodeIds", &ids));
  // The array belongs to the cluster handle and lives until kcha_cluster_close, so it is not freed
  // here.
  ASSERT_EQ(4u, ids->array_cnt);
  EXPECT_EQ(1u, ids->array[0]);
  EXPECT_EQ(4u, ids->array[3]);
  char *name = nullptr;
  // The cast matters because the argument is variadic: cluster_get reads it back as uint32_t, and
  // no prototype converts it.
  ASSERT_EQ(0, kcha_cluster_get(h, "Nodename_NodeId", static_cast<uint32_t>(3), &name));
  EXPECT_STREQ("node3", name);
  EXPECT_EQ(KC_ENOOBJ, kcha_cluster_get(h, "Nodename_NodeId", static_cast<uint32_t>(9), &name));
  // One node for each source in private_hostname's order: the node attribute, then the corosync
  // ring address, then the uname.
  static const struct {
    const char *node, *want;
  } privs[] = {{"node1", "node1-priv"}, {"node3", "198.51.100.3"}, {"node4", "node4"}};
  for (const auto &p : privs) {
    char *priv = nullptr;
    ASSERT_EQ(0, kcha_cluster_get(h, "Privatelink_Hostname_Node", p.node, &priv)) << p.node;
    EXPECT_STREQ(p.want, priv) << p.node;
  }
  uint32_t local = 0;
  ASSERT_EQ(0, kcha_cluster_get(h, "NodeId_Local", &local));
  EXPECT_EQ(2u, local);
  EXPECT_EQ(KC_EUNKNOWN_TAG, kcha_cluster_get(h, "Bogus_Tag"));
  EXPECT_EQ(0, kcha_cluster_close(h));
  char *me = nullptr;
  ASSERT_EQ(0, kcha_cluster_getnodename(&me));
  EXPECT_STREQ("node2", me);
  // This name is a strdup copy owned by the caller, unlike the strings from kcha_cluster_get,
  // which the handle's pool keeps.
  free(me);
}

TEST_F(PcmkBackend, ConfigurationChangeMakesAnOlderHandleAnswer7) {
  kcha_cluster_t *h = nullptr;
  ASSERT_EQ(0, kcha_cluster_open(&h));
  uint32_t local = 0;
  ASSERT_EQ(0, kcha_cluster_get(h, "NodeId_Local", &local));
  // The handle keeps the version seen at open, with epoch 5. The file now says 6, so fresh_cib
  // finds a difference and the get is refused even though the local node is the same.
  write_cib(cib_text(6));
  EXPECT_EQ(KC_ESEQID, kcha_cluster_get(h, "NodeId_Local", &local));
  EXPECT_EQ(0, kcha_cluster_close(h));
  // A stale handle does not recover; closing it still works, and only a new open picks up the new
  // version.
  ASSERT_EQ(0, kcha_cluster_open(&h));
  EXPECT_EQ(0, kcha_cluster_get(h, "NodeId_Local", &local));
  EXPECT_EQ(0, kcha_cluster_close(h));
}

TEST_F(PcmkBackend, NoClusterIsNoStore) {
  setenv("CIB_file", (dir_ + "/none.xml").c_str(), 1);
  kcha_cluster_t *h = nullptr;
  EXPECT_EQ(KC_ENOSTORE, kcha_cluster_open(&h));
  EXPECT_EQ(nullptr, h);
}

TEST_F(PcmkBackend, GroupAndResourceStates) {
  kcha_resourcegroup_t *g = nullptr;
  ASSERT_EQ(0, kcha_resourcegroup_open("db-rg", &g));
  // The same record gives both answers: "stopping" on node1 makes the resource STOPPING and its
  // group PENDING_OFFLINE.
  static const struct {
    const char *node;
    uint32_t rg, rs;
  } cases[] = {{"node1", KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING},
               {"node2", KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE},
               {"node3", KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE}};
  kcha_resource_t *r = nullptr;
  ASSERT_EQ(0, kcha_resource_open("db", "db-rg", &r));
  for (const auto &c : cases) {
    // A value that is none of the expected states, so a get that returns 0 without writing its
    // output is caught.
    uint32_t state = 99;
    ASSERT_EQ(0, kcha_resourcegroup_get(g, "RG_state_Node", c.node, &state)) << c.node;
    EXPECT_EQ(c.rg, state) << c.node;
    ASSERT_EQ(0, kcha_resource_get(r, "Resource_state_Node", c.node, &state)) << c.node;
    EXPECT_EQ(c.rs, state) << c.node;
  }
  uint32_t state = 0;
  EXPECT_EQ(KC_ENOOBJ, kcha_resourcegroup_get(g, "RG_state_Node", "node9", &state));
  EXPECT_EQ(KC_EUNKNOWN_TAG, kcha_resourcegroup_get(g, "RG_bogus", "node1", &state));
  EXPECT_EQ(0, kcha_resource_close(r));
  EXPECT_EQ(0, kcha_resourcegroup_close(g));
  // The CIB places "db" in "db-rg", so the open fails on the group comparison and leaves r null,
  // with nothing to close.
  EXPECT_EQ(KC_ENOOBJ, kcha_resource_open("db", "other-rg", &r));
}

TEST_F(PcmkBackend, StatusAsTransientAttributesAndNoControlRequests) {
  ASSERT_EQ(0, kcha_resource_setstatus("db", "db-rg", 3, "Waiting for database to start."));
  const std::string log = attrs_log();
  // The newline right after the text also checks that no refusal note was appended, since this CIB
  // holds none for the node.
  EXPECT_NE(std::string::npos,
            log.find("--node node2 --lifetime reboot --name kc-db-message --update Waiting for "
                     "database to start.\n"))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("--node node2 --lifetime reboot --name kc-db-status --update 3\n"))
      << log;
  // 7 lies above KCHA_RSSTATUS_UNKNOWN and is refused before any attribute is written.
  EXPECT_EQ(KC_EINVAL, kcha_resource_setstatus("db", "db-rg", 7, "x"));
  EXPECT_EQ(KC_EUNKNOWN_TAG, kcha_control("IGNORE_FAILED_START", "db-rg", "db"));
}

TEST_F(PcmkBackend, HandleFromTheCibTheTypeFileAndTheOperationEnvironment) {
  // A run by hand (no operation of Pacemaker's names the node): the CIB's instance attributes,
  // then the environment's.
  unsetenv("OCF_RESKEY_CRM_meta_on_node");
  // With the operation's node name gone, KC_NODE has to supply the local node.
  setenv("KC_NODE", "node2", 1);
  // The environment is applied after the CIB's attributes, so this replaces "fromcib".
  setenv("OCF_RESKEY_DB_Name", "fromenv", 1);
  const char *argv[] = {"/opt/kc/bin/nimbo_svc_start", "-R", "db", "-T", "nimbo", "-G", "db-rg"};
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(0, kcds_initialize(&h, 7, const_cast<char **>(argv)));
  EXPECT_STREQ("db", kcds_get_resource_name(h));
  EXPECT_STREQ("db-rg", kcds_get_resource_group_name(h));
  EXPECT_STREQ("/opt/kc/bin", kcds_get_rt_rt_basedir(h));
  kcha_str_array_t *nodes = kcds_get_rg_nodelist(h);
  ASSERT_NE(nullptr, nodes);
  EXPECT_EQ(4u, nodes->array_cnt);
  EXPECT_EQ(4, kcds_get_rg_desired_primaries(h));
  EXPECT_EQ(4, kcds_get_rg_maximum_primaries(h));
  EXPECT_EQ(1, kcds_get_rs_on_off_switch(h));
  EXPECT_EQ(90, kcds_get_rs_start_timeout(h));
  EXPECT_EQ(120, kcds_get_rs_stop_timeout(h));
  EXPECT_EQ(7, kcds_get_rs_thorough_probe_interval(h));
  kcds_property_value_t *v = nullptr;
  ASSERT_EQ(0, kcds_get_ext_property(h, "DB_Name", KCDS_PROP_STRING, &v));
  EXPECT_STREQ("fromenv", v->val.val_str);
  ASSERT_EQ(0, kcds_get_ext_property(h, "NIMBO_ROOT", KCDS_PROP_STRING, &v));
  EXPECT_STREQ("/opt/n", v->val.val_str);
  // "maybe" is no boolean: the property counts as unset rather than defaulting to false.
  EXPECT_EQ(KC_ENOPROP, kcds_get_ext_property(h, "Auto_recovery", KCDS_PROP_BOOLEAN, &v));
  EXPECT_EQ(KC_ETYPE, kcds_get_ext_property(h, "NIMBO_ROOT", KCDS_PROP_INT, &v));
  kcha_str_array_t *confdirs = kcds_get_ext_confdir_list(h);
  ASSERT_NE(nullptr, confdirs);
  ASSERT_EQ(1u, confdirs->array_cnt);
  EXPECT_STREQ("/g/db", confdirs->array[0]);
  kcds_close(&h);
  struct stat st;
  EXPECT_EQ(0, stat((dir_ + "/state/cluster.db").c_str(), &st)) << "no node-local store";

  // An operation of Pacemaker's is handed every parameter: those alone count, so that a fault
  // monitor keeps the values it started with whatever the CIB says later.
  unsetenv("KC_NODE");
  // Naming the node makes load_snapshot skip the CIB's instance attributes altogether, leaving the
  // type file's defaults and the OCF_RESKEY_ values.
  setenv("OCF_RESKEY_CRM_meta_on_node", "node2", 1);
  setenv("OCF_RESKEY_Auto_recovery", "true", 1);
  ASSERT_EQ(0, kcds_initialize(&h, 7, const_cast<char **>(argv)));
  ASSERT_EQ(0, kcds_get_ext_property(h, "DB_Name", KCDS_PROP_STRING, &v));
  EXPECT_STREQ("fromenv", v->val.val_str);
  ASSERT_EQ(0, kcds_get_ext_property(h, "Auto_recovery", KCDS_PROP_BOOLEAN, &v));
  EXPECT_EQ(1, v->val.val_boolean);
  kcds_property_value_t *root = nullptr;
  int rc = kcds_get_ext_property(h, "NIMBO_ROOT", KCDS_PROP_STRING, &root);
  // Either no value or a default from the type file is accepted; only the CIB's own "/opt/n" would
  // be wrong.
  EXPECT_TRUE(rc != 0 || root->val.val_str == nullptr || std::string(root->val.val_str) != "/opt/n")
      << "the CIB's NIMBO_ROOT was read";
  confdirs = kcds_get_ext_confdir_list(h);
  EXPECT_TRUE(confdirs == nullptr || confdirs->array_cnt == 0 ||
              std::string(confdirs->array[0]) != "/g/db")
      << "the CIB's Confdir_list was read";
  kcds_close(&h);
  // SetUp does not save this variable, so it has to be removed here or later tests would inherit
  // it.
  unsetenv("OCF_RESKEY_Auto_recovery");
}

TEST_F(PcmkBackend, HandleRefusals) {
  const char *wrong_group[] = {"p", "-R", "db", "-T", "nimbo", "-G", "other"};
  const char *wrong_type[] = {"p", "-R", "db", "-T", "nimbo_ma", "-G", "db-rg"};
  const char *ok[] = {"p", "-R", "db", "-T", "nimbo", "-G", "db-rg"};
  kcds_hdl_t h = nullptr;
  // The group and type are compared with the CIB before the type file is read, so both refusals
  // come from the mismatch itself.
  EXPECT_EQ(KC_ENOOBJ, kcds_initialize(&h, 7, const_cast<char **>(wrong_group)));
  EXPECT_EQ(KC_ENOOBJ, kcds_initialize(&h, 7, const_cast<char **>(wrong_type)));
  setenv("KC_NODE", "node9", 1);
  EXPECT_EQ(KC_ENONODE, kcds_initialize(&h, 7, const_cast<char **>(ok)));
  unsetenv("KC_NODE");
  // The epoch stays 5 although the content changes, so this also needs the file to be read again
  // when its version is the same.
  write_cib(cib_text(5, "<nvpair id=\"t\" name=\"target-role\" value=\"Stopped\"/>"));
  ASSERT_EQ(0, kcds_initialize(&h, 7, const_cast<char **>(ok)));
  EXPECT_EQ(0, kcds_get_rs_on_off_switch(h));
  kcds_close(&h);
}

// The running operation's time-out is the one Pacemaker hands it (milliseconds), whatever form the
// CIB has; the others are the CIB's; retries fall back to rsc_defaults.
TEST_F(PcmkBackend, TimeOutsAndRetriesAsPacemakerGivesThem) {
  // The primitive sets neither value itself, so both come from rsc_defaults: 3 becomes the retry
  // count and "10min" the retry interval of 600 seconds.
  write_cib(cib_text(5, "",
                     "<rsc_defaults><meta_attributes id=\"rd\"><nvpair id=\"rd1\" "
                     "name=\"migration-threshold\" value=\"3\"/><nvpair id=\"rd2\" "
                     "name=\"failure-timeout\" value=\"10min\"/></meta_attributes></rsc_defaults>"));
  setenv("KC_PCMK_ACTION", "stop", 1);
  // 300000 ms is 300 s and replaces the CIB's 2min for stop only; start keeps its 90 s.
  setenv("OCF_RESKEY_CRM_meta_timeout", "300000", 1);
  const char *argv[] = {"/opt/kc/bin/nimbo_svc_stop", "-R", "db", "-T", "nimbo", "-G", "db-rg"};
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(0, kcds_initialize(&h, 7, const_cast<char **>(argv)));
  EXPECT_EQ(300, kcds_get_rs_stop_timeout(h));
  EXPECT_EQ(90, kcds_get_rs_start_timeout(h));
  // The CIB has no reload-agent operation, so this is the fallback that op_timeout gives.
  EXPECT_EQ(20, h->update_timeout);
  EXPECT_EQ(3, h->retry_count);
  EXPECT_EQ(600, h->retry_interval);
  kcds_close(&h);
  // The roles are swapped: start now takes 45 s from the environment, and stop is back at the
  // CIB's 120 s because each initialize builds its handle anew.
  setenv("KC_PCMK_ACTION", "start", 1);
  setenv("OCF_RESKEY_CRM_meta_timeout", "45000", 1);
  ASSERT_EQ(0, kcds_initialize(&h, 7, const_cast<char **>(argv)));
  EXPECT_EQ(45, kcds_get_rs_start_timeout(h));
  EXPECT_EQ(120, kcds_get_rs_stop_timeout(h));
  kcds_close(&h);
}

}  // namespace
