// The CIB mapping: nodes, node list, primaries, switch, properties and per-node states.
#include "pcmk_cib.h"

#include <gtest/gtest.h>

#include "kc_errors.h"
#include "kcha.h"

namespace kc::pcmk {
namespace {

std::string op(const std::string &rsc, const std::string &id, const std::string &operation,
               const std::string &interval, const std::string &rc, const std::string &status,
               int call) {
  return "<lrm_rsc_op id=\"" + id + "\" operation_key=\"" + rsc + "_" + operation + "_" + interval +
         "\" operation=\"" + operation + "\" call-id=\"" + std::to_string(call) + "\" rc-code=\"" +
         rc + "\" op-status=\"" + status + "\" interval=\"" + interval + "\"/>";
}

std::string node_state(int id, bool online, const std::string &record, const std::string &ops) {
  std::string s = "<node_state id=\"" + std::to_string(id) + "\" uname=\"node" +
                  std::to_string(id) + "\" in_ccm=\"" + (online ? "true" : "false") + "\" crmd=\"" +
                  (online ? "online" : "offline") + "\" join=\"member\">";
  if (!ops.empty()) {
    s += "<lrm id=\"" + std::to_string(id) +
         "\"><lrm_resources><lrm_resource id=\"nimbo\" type=\"nimbo\" class=\"ocf\">" + ops +
         "</lrm_resource></lrm_resources></lrm>";
  }
  if (!record.empty()) {
    s += "<transient_attributes id=\"" + std::to_string(id) + "\"><instance_attributes id=\"st-" +
         std::to_string(id) + "\"><nvpair id=\"r" + std::to_string(id) +
         "\" name=\"kc-nimbo-op\" value=\"" + record + "\"/></instance_attributes>" +
         "</transient_attributes>";
  }
  return s + "</node_state>";
}

// Four nodes; node1 records a stop under way, node2 runs the resource, node3 starts it, node4 is
// down, node5 is up with a failed recurring monitor, node6 failed to stop.
std::string sample_cib(const std::string &constraints = "", const std::string &clone_meta = "",
                       const std::string &crm_config = "") {
  std::string nodes;
  for (int i = 1; i <= 6; ++i) {
    nodes += "<node id=\"" + std::to_string(i) + "\" uname=\"node" + std::to_string(i) + "\"";
    if (i == 1) {
      nodes +=
          "><instance_attributes id=\"n1\"><nvpair id=\"n1p\" name=\"kc-private-hostname\" "
          "value=\"node1-priv\"/></instance_attributes></node>";
    } else {
      nodes += "/>";
    }
  }
  std::string running = op("nimbo", "nimbo_last_0", "start", "0", "0", "0", 5) +
                        op("nimbo", "nimbo_monitor_10000", "monitor", "10000", "0", "0", 6);
  return "<cib admin_epoch=\"0\" epoch=\"42\" num_updates=\"7\"><configuration><crm_config>"
         "<cluster_property_set id=\"o\">" +
         crm_config + "</cluster_property_set></crm_config><nodes>" + nodes +
         "</nodes><resources><clone id=\"nimbo-rg\"><meta_attributes id=\"cm\">" + clone_meta +
         "</meta_attributes><primitive id=\"nimbo\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo\">"
         "<instance_attributes id=\"ia\"><nvpair id=\"ia1\" name=\"DB_Name\" value=\"db\"/>"
         "<nvpair id=\"ia2\" name=\"NIMBO_ROOT\" value=\"/opt/n\"/></instance_attributes>"
         "<instance_attributes id=\"ia-n2\"><rule id=\"r2\" score=\"0\"><expression id=\"e2\" "
         "attribute=\"#uname\" operation=\"eq\" value=\"node2\"/></rule>"
         "<nvpair id=\"ia3\" name=\"DB_Name\" value=\"db2\"/></instance_attributes>"
         "<operations><op id=\"o1\" name=\"start\" interval=\"0\" timeout=\"5min\"/>"
         "<op id=\"o2\" name=\"stop\" interval=\"0s\" timeout=\"120s\"/>"
         "<op id=\"o3\" name=\"monitor\" interval=\"10s\" timeout=\"30s\"/></operations>"
         "</primitive></clone><primitive id=\"lone\" class=\"ocf\" provider=\"kvrl\" "
         "type=\"nimbo_ma\"/></resources><constraints>" +
         constraints + "</constraints></configuration><status>" +
         node_state(1, true, "stopping", running) + node_state(2, true, "", running) +
         node_state(3, true, "", op("nimbo", "nimbo_last_0", "start", "0", "193", "-1", 3)) +
         node_state(4, false, "online", running) +
         node_state(5, true, "",
                    op("nimbo", "nimbo_last_0", "start", "0", "0", "0", 5) +
                        op("nimbo", "nimbo_monitor_10000", "monitor", "10000", "7", "0", 9)) +
         node_state(6, true, "", op("nimbo", "nimbo_last_0", "stop", "0", "1", "0", 8)) +
         "</status></cib>";
}

Cib parsed(const std::string &text) {
  Cib cib;
  std::string error;
  EXPECT_EQ(0, cib.parse(text, &error)) << error;
  return cib;
}

TEST(PcmkCib, NodesVersionAndAttributes) {
  Cib cib = parsed(sample_cib());
  EXPECT_EQ("0.42", cib.version());
  ASSERT_EQ(6u, cib.nodes().size());
  EXPECT_EQ(1u, cib.nodes()[0].id);
  EXPECT_EQ("node1-priv", cib.nodes()[0].attrs.at(kPrivateHostAttr));
  EXPECT_EQ(cib.node_by_id(3), cib.node_by_name("NODE3"));
  EXPECT_FALSE(cib.node_by_name("node4")->online);
  EXPECT_EQ(nullptr, cib.node_by_id(7));
}

TEST(PcmkCib, RefusesTextThatIsNoCib) {
  Cib cib;
  std::string error;
  EXPECT_EQ(KC_EINVAL, cib.parse("<crm_mon/>", &error));
  EXPECT_EQ(KC_EINVAL, cib.parse("<cib>", &error));
}

TEST(PcmkCib, GroupIsTheClone) {
  Cib cib = parsed(sample_cib());
  const XmlNode *p = cib.primitive("nimbo");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("nimbo-rg", cib.group_of(*p));
  EXPECT_EQ("lone", cib.group_of(*cib.primitive("lone")));
  EXPECT_NE(nullptr, cib.group_element("nimbo-rg"));
  EXPECT_EQ(nullptr, cib.group_element("nimbo"));  // inside a clone: no group of its own
}

TEST(PcmkCib, NodeListFromLocationConstraints) {
  static const struct {
    const char *constraints;
    const char *crm_config;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"node1", "node2", "node3", "node4", "node5", "node6"}},
      {"<rsc_location id=\"b\" rsc=\"nimbo-rg\" node=\"node5\" score=\"-INFINITY\"/>"
       "<rsc_location id=\"c\" rsc=\"nimbo\" node=\"node6\" score=\"-INFINITY\"/>",
       "",
       {"node1", "node2", "node3", "node4"}},
      {"<rsc_location id=\"p1\" rsc=\"nimbo-rg\" node=\"node4\" score=\"100\"/>"
       "<rsc_location id=\"p2\" rsc=\"nimbo-rg\" node=\"node2\" score=\"INFINITY\"/>"
       "<rsc_location id=\"p3\" rsc=\"other\" node=\"node1\" score=\"100\"/>",
       "<nvpair id=\"s\" name=\"symmetric-cluster\" value=\"false\"/>",
       {"node2", "node4"}},
  };
  for (const auto &c : cases) {
    Cib cib = parsed(sample_cib(c.constraints, "", c.crm_config));
    EXPECT_EQ(c.want, cib.nodelist("nimbo-rg")) << c.constraints;
  }
}

TEST(PcmkCib, PrimariesFromCloneMeta) {
  static const struct {
    const char *meta;
    int desired, maximum;
  } cases[] = {
      {"", 6, 6},
      {"<nvpair id=\"m1\" name=\"clone-max\" value=\"4\"/>", 4, 4},
      {"<nvpair id=\"m1\" name=\"clone-max\" value=\"4\"/>"
       "<nvpair id=\"m2\" name=\"clone-min\" value=\"2\"/>",
       2, 4},
  };
  for (const auto &c : cases) {
    Cib cib = parsed(sample_cib("", c.meta));
    int d = 0, m = 0;
    cib.primaries("nimbo-rg", &d, &m);
    EXPECT_EQ(c.desired, d) << c.meta;
    EXPECT_EQ(c.maximum, m) << c.meta;
  }
  Cib cib = parsed(sample_cib());
  int d = 0, m = 0;
  cib.primaries("lone", &d, &m);
  EXPECT_EQ(1, d);
  EXPECT_EQ(1, m);
}

TEST(PcmkCib, OnOffFromTargetRoleOfTheResourceOrItsClone) {
  EXPECT_EQ(1, parsed(sample_cib()).on_off(*parsed(sample_cib()).primitive("nimbo")));
  Cib stopped = parsed(sample_cib("", "<nvpair id=\"t\" name=\"target-role\" value=\"Stopped\"/>"));
  EXPECT_EQ(0, stopped.on_off(*stopped.primitive("nimbo")));
  Cib started = parsed(sample_cib("", "<nvpair id=\"t\" name=\"target-role\" value=\"Started\"/>"));
  EXPECT_EQ(1, started.on_off(*started.primitive("nimbo")));
}

TEST(PcmkCib, InstanceAttributesWithNodeRules) {
  Cib cib = parsed(sample_cib());
  const XmlNode *p = cib.primitive("nimbo");
  EXPECT_EQ("db", cib.instance_attrs(*p, "node1").at("DB_Name"));
  EXPECT_EQ("db2", cib.instance_attrs(*p, "node2").at("DB_Name"));
  EXPECT_EQ("/opt/n", cib.instance_attrs(*p, "node2").at("NIMBO_ROOT"));
}

TEST(PcmkCib, StandardPropertiesFromOperations) {
  Cib cib = parsed(sample_cib());
  const XmlNode *p = cib.primitive("nimbo");
  EXPECT_EQ(300, cib.op_timeout(*p, "start"));
  EXPECT_EQ(120, cib.op_timeout(*p, "stop"));
  EXPECT_EQ(30, cib.op_timeout(*p, "monitor"));
  EXPECT_EQ(-1, cib.op_timeout(*p, "reload"));
  EXPECT_EQ(10, cib.monitor_interval(*p));
  EXPECT_EQ(-1, cib.monitor_interval(*cib.primitive("lone")));
}

TEST(PcmkCib, StatesPerNode) {
  static const struct {
    const char *node;
    uint32_t rg, rs;
  } cases[] = {
      {"node1", KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING},  // the agent's record
      {"node2", KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE},
      {"node3", KCHA_RGSTATE_PENDING_ONLINE, KCHA_RSSTATE_STARTING},  // pending start
      {"node4", KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE},          // down: records are stale
      {"node5", KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED},
      {"node6", KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RSSTATE_STOP_FAILED},
  };
  Cib cib = parsed(sample_cib());
  for (const auto &c : cases) {
    EXPECT_EQ(c.rg, cib.rg_state("nimbo-rg", c.node)) << c.node;
    EXPECT_EQ(c.rs, cib.rs_state("nimbo", c.node)) << c.node;
  }
  Cib maint =
      parsed(sample_cib("", "", "<nvpair id=\"mm\" name=\"maintenance-mode\" value=\"true\"/>"));
  EXPECT_EQ(static_cast<uint32_t>(KCHA_RGSTATE_UNMANAGED), maint.rg_state("nimbo-rg", "node2"));
}

TEST(PcmkCib, RecordsAndTheirStates) {
  static const struct {
    const char *record;
    bool known;
    uint32_t rg, rs;
  } cases[] = {
      {"starting", true, KCHA_RGSTATE_PENDING_ONLINE, KCHA_RSSTATE_STARTING},
      {"online", true, KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE},
      {"start-failed", true, KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_START_FAILED},
      {"monitor-failed", true, KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED},
      {"stopping", true, KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING},
      {"offline", true, KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE},
      {"stop-failed", true, KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RSSTATE_STOP_FAILED},
      {"Online", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    uint32_t rg = 0, rs = 0;
    EXPECT_EQ(c.known, record_states(c.record, &rg, &rs)) << c.record;
    if (c.known) {
      EXPECT_EQ(c.rg, rg) << c.record;
      EXPECT_EQ(c.rs, rs) << c.record;
    }
  }
}

TEST(PcmkCib, Seconds) {
  static const struct {
    const char *in;
    int want;
  } cases[] = {{"300", 300},  {"300s", 300}, {"5min", 300}, {"2m", 120}, {"1h", 3600},
               {"1500ms", 2}, {"0", 0},      {"", -1},      {"s", -1},   {"10 years", -1}};
  for (const auto &c : cases) EXPECT_EQ(c.want, parse_seconds(c.in)) << c.in;
}

TEST(PcmkCib, Ring0AddressFromCmap) {
  const std::string cmap =
      "nodelist.local_node_pos (u32) = 0\n"
      "nodelist.node.0.name (str) = node1\n"
      "nodelist.node.0.nodeid (u32) = 1\n"
      "nodelist.node.0.ring0_addr (str) = 198.51.100.1\n"
      "nodelist.node.1.nodeid (u32) = 7\n"
      "nodelist.node.1.ring0_addr (str) = 198.51.100.7\n";
  EXPECT_EQ("198.51.100.1", ring0_addr(cmap, 1));
  EXPECT_EQ("198.51.100.7", ring0_addr(cmap, 7));
  EXPECT_EQ("", ring0_addr(cmap, 2));
}

}  // namespace
}  // namespace kc::pcmk
