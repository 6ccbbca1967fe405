// The CIB mapping: nodes, node list, primaries, switch, properties and per-node states.
#include "pcmk_cib.h"

#include <crm/common/util.h>
#include <climits>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include "kc_errors.h"
#include "kcha.h"

namespace kc::pcmk {
namespace {

// Builds one operation-history entry. The operation key joins resource, operation and interval, so
// a monitor of "nimbo" at "10000" becomes "nimbo_monitor_10000"; intervals are in milliseconds
// here, unlike the "10s" of the op definition. The strings go in unescaped, so callers must pass
// text that is valid inside an attribute.
std::string op(const std::string &rsc, const std::string &id, const std::string &operation,
               const std::string &interval, const std::string &rc, const std::string &status,
               int call) {
  return "<lrm_rsc_op id=\"" + id + "\" operation_key=\"" + rsc + "_" + operation + "_" + interval +
         "\" operation=\"" + operation + "\" call-id=\"" + std::to_string(call) + "\" rc-code=\"" +
         rc + "\" op-status=\"" + status + "\" interval=\"" + interval + "\"/>";
}

// Builds one node's part of the status section. Both in_ccm and crmd follow the one flag, so a
// sample node is either fully up or fully down.
std::string node_state(int id, bool online, const std::string &record, const std::string &ops) {
  std::string s = "<node_state id=\"" + std::to_string(id) + "\" uname=\"node" +
                  std::to_string(id) + "\" in_ccm=\"" + (online ? "true" : "false") + "\" crmd=\"" +
                  (online ? "online" : "offline") + "\" join=\"member\">";
  // Without operations the whole lrm element is left out, not written empty. The class, type and
  // id are fixed to "nimbo", so the history given must be that resource's.
  if (!ops.empty()) {
    s += "<lrm id=\"" + std::to_string(id) +
         "\"><lrm_resources><lrm_resource id=\"nimbo\" type=\"nimbo\" class=\"ocf\">" + ops +
         "</lrm_resource></lrm_resources></lrm>";
  }
  // An empty record means that the node has no transient attributes at all, which is how the
  // sample gets nodes whose state can come only from the history. The name must be the one under
  // which Cib looks for the record of "nimbo", or node1 would read as online.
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
    // Only node1 gets a permanent attribute; the other nodes are elements without children, so
    // both shapes are read.
    if (i == 1) {
      nodes +=
          "><instance_attributes id=\"n1\"><nvpair id=\"n1p\" name=\"kc-private-hostname\" "
          "value=\"node1-priv\"/></instance_attributes></node>";
    } else {
      nodes += "/>";
    }
  }
  // A good start (call 5) followed by a good 10 s monitor (call 6). Nodes 1, 2 and 4 share this
  // history, so their different states can come only from the record on node1 and from node4 being
  // down.
  std::string running = op("nimbo", "nimbo_last_0", "start", "0", "0", "0", 5) +
                        op("nimbo", "nimbo_monitor_10000", "monitor", "10000", "0", "0", 6);
  // The three arguments land in different places: constraints takes whole rsc_location elements,
  // while clone_meta and crm_config take bare nvpair elements, since the sets around them are
  // already written here. Other tests search this text for exact pieces such as the stop op and
  // the configuration's end tag, so a change of spelling here must be made there too.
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

// Expects success without stopping the test, because a fatal assertion cannot be used in a
// function that returns a value. Elements obtained from the result point into the tree it owns, so
// the Cib must be kept alive as long as they are used.
Cib parsed(const std::string &text) {
  Cib cib;
  std::string error;
  EXPECT_EQ(0, cib.parse(text, &error)) << error;
  return cib;
}

TEST(PcmkCib, NodesVersionAndAttributes) {
  Cib cib = parsed(sample_cib());
  // Made of admin_epoch 0 and epoch 42; num_updates, 7 in the sample, takes no part.
  EXPECT_EQ("0.42", cib.version());
  ASSERT_EQ(6u, cib.nodes().size());
  EXPECT_EQ(1u, cib.nodes()[0].id);
  EXPECT_EQ("node1-priv", cib.nodes()[0].attrs.at(kPrivateHostAttr));
  // Compares addresses, so both lookups must lead to the same entry of nodes(), and the upper-case
  // name must match "node3".
  EXPECT_EQ(cib.node_by_id(3), cib.node_by_name("NODE3"));
  EXPECT_FALSE(cib.node_by_name("node4")->online);
  EXPECT_EQ(nullptr, cib.node_by_id(7));
}

TEST(PcmkCib, RefusesTextThatIsNoCib) {
  Cib cib;
  std::string error;
  // Well formed, but the root element is not a cib; the next text has the right root and is not
  // well formed. Both must give the same code.
  EXPECT_EQ(KC_EINVAL, cib.parse("<crm_mon/>", &error));
  EXPECT_EQ(KC_EINVAL, cib.parse("<cib>", &error));
}

// Documents built to harm a reader: each is refused (or read harmlessly) at once, nothing outside
// the text is read, no entity is expanded.
TEST(PcmkCib, HostileDocuments) {
  // These two halves close around a uname value, so each case can put its text exactly where a
  // node name is read and would show up if it were expanded.
  const std::string nodes = "<configuration><nodes><node id=\"1\" uname=\"";
  const std::string tail = "\"/></nodes></configuration></cib>";
  // Eleven levels of ten references each: 10^11 copies of "ha" if expanded.
  std::string laughs = "<!DOCTYPE cib [<!ENTITY l0 \"ha\">";
  // Level i refers ten times to level i-1, so l1 stands for 10 copies of l0, l2 for 100 and l11
  // for 10^11, which at two bytes each would be some 200 GB from a text of about a kilobyte.
  for (int i = 1; i < 12; i++) {
    std::string refs;
    for (int j = 0; j < 10; j++) refs += "&l" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + refs + "\">";
  }
  laughs += "]><cib>" + nodes + "&l11;" + tail;
  std::string deep = "<cib>";
  // Nested far beyond libxml2's default limit on depth, which holds as long as the parser is not
  // told to accept huge documents.
  for (int i = 0; i < 100000; i++) deep += "<a>";
  static const std::string kRefused[] = {
      laughs,
      "<!DOCTYPE cib [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><cib>" + nodes + "&x;" + tail,
      "<!DOCTYPE cib SYSTEM \"http://198.51.100.1/cib.dtd\"><cib/>",
      "<!DOCTYPE cib [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><cib/>",
      "<cib>" + nodes + "&undeclared;" + tail,
      deep,
      "<cib>" + nodes + std::string(11 << 20, 'x') + tail,  // over libxml2's 10 MB value limit
  };
  // Each text gets a fresh Cib, so a root left by an earlier case cannot hide a failure. Only the
  // first 80 characters are printed, as one of the texts is 11 MB long.
  for (const std::string &text : kRefused) {
    Cib cib;
    std::string error;
    EXPECT_EQ(KC_EINVAL, cib.parse(text, &error)) << text.substr(0, 80);
    EXPECT_FALSE(error.empty());
    // A refused text must leave no tree behind, not even the part read before the error.
    EXPECT_EQ(nullptr, cib.root());
  }
  // Large but within the limits: read whole; an XInclude is an element like any other.
  const std::string big(1 << 20, 'n');
  Cib cib = parsed("<cib xmlns:xi=\"http://www.w3.org/2001/XInclude\">" + nodes + big +
                   "\"/><xi:include href=\"/etc/passwd\" parse=\"text\"/></nodes></configuration>"
                   "</cib>");
  // The xi:include element sits among the nodes and must neither be counted as one nor be replaced
  // by the file it points to.
  ASSERT_EQ(1u, cib.nodes().size());
  EXPECT_EQ(big, cib.nodes()[0].uname);
  // A tree that comes with a document type declaration is refused too.
  const std::string dtd = "<!DOCTYPE cib [<!ENTITY e \"x\">]><cib/>";
  // Parsed directly with libxml2, since read_document would refuse this text before there was a
  // tree to adopt. The declaration then hangs on the document, and adopt has to look for it there.
  xmlDoc *doc = xmlReadMemory(dtd.data(), static_cast<int>(dtd.size()), "t.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR);
  ASSERT_NE(nullptr, doc);
  Cib adopted;
  std::string error;
  // The document is not freed here, because adopt takes over the document of the root it is given.
  EXPECT_EQ(KC_EINVAL, adopted.adopt(xmlDocGetRootElement(doc), &error));
  EXPECT_EQ("the document has a document type declaration", error);
}

TEST(PcmkCib, GroupIsTheClone) {
  Cib cib = parsed(sample_cib());
  const Element *p = cib.primitive("nimbo");
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("nimbo-rg", cib.group_of(*p));
  EXPECT_EQ("lone", cib.group_of(*cib.primitive("lone")));
  EXPECT_NE(nullptr, cib.group_element("nimbo-rg"));
  // Group ids are those of the outermost element, so a caller holding a primitive's id must go
  // through group_of first.
  EXPECT_EQ(nullptr, cib.group_element("nimbo"));  // inside a clone: no group of its own
}

TEST(PcmkCib, NodeListFromLocationConstraints) {
  // The wanted lists are in ascending node id, whatever the order of the constraints: the third
  // case names node4 before node2 and still wants node2 first. The second case shows that a ban on
  // the primitive counts for its clone as well, and the third that a constraint on another
  // resource does not.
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
      // What crm_resource --ban and --move leave: no change of the node list.
      {"<rsc_location id=\"cli-ban-nimbo-rg-on-node3\" rsc=\"nimbo-rg\" role=\"Started\" "
       "node=\"node3\" score=\"-INFINITY\"/>"
       "<rsc_location id=\"cli-prefer-nimbo-rg\" rsc=\"nimbo-rg\" role=\"Started\" "
       "node=\"node1\" score=\"INFINITY\"/>",
       "",
       {"node1", "node2", "node3", "node4", "node5", "node6"}},
      {"<rsc_location id=\"p2\" rsc=\"nimbo-rg\" node=\"node2\" score=\"INFINITY\"/>"
       "<rsc_location id=\"cli-prefer-nimbo-rg\" rsc=\"nimbo-rg\" node=\"node1\" "
       "score=\"INFINITY\"/>",
       "<nvpair id=\"s\" name=\"symmetric-cluster\" value=\"false\"/>",
       {"node2"}},
  };
  for (const auto &c : cases) {
    Cib cib = parsed(sample_cib(c.constraints, "", c.crm_config));
    EXPECT_EQ(c.want, cib.nodelist("nimbo-rg")) << c.constraints;
  }
}

TEST(PcmkCib, PrimariesFromCloneMeta) {
  // The sample has six nodes and no bans, so without clone-max the maximum is 6. Without clone-min
  // the desired number follows clone-max, as 4 and 4 in the second case; only the third case
  // separates the two.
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
  // A primitive outside a clone runs once, even though six nodes may run it.
  Cib cib = parsed(sample_cib());
  int d = 0, m = 0;
  cib.primaries("lone", &d, &m);
  EXPECT_EQ(1, d);
  EXPECT_EQ(1, m);
}

TEST(PcmkCib, OnOffFromTargetRoleOfTheResourceOrItsClone) {
  // The element comes from a second copy of the same text. Both copies are temporaries that live
  // until the end of the whole expression, so the element is still valid when on_off reads it.
  EXPECT_EQ(1, parsed(sample_cib()).on_off(*parsed(sample_cib()).primitive("nimbo")));
  // The role is set on the clone and asked of the primitive, so it is found only by walking up
  // from the primitive.
  Cib stopped = parsed(sample_cib("", "<nvpair id=\"t\" name=\"target-role\" value=\"Stopped\"/>"));
  EXPECT_EQ(0, stopped.on_off(*stopped.primitive("nimbo")));
  Cib started = parsed(sample_cib("", "<nvpair id=\"t\" name=\"target-role\" value=\"Started\"/>"));
  EXPECT_EQ(1, started.on_off(*started.primitive("nimbo")));
}

TEST(PcmkCib, InstanceAttributesWithNodeRules) {
  Cib cib = parsed(sample_cib());
  const Element *p = cib.primitive("nimbo");
  EXPECT_EQ("db", cib.instance_attrs(*p, "node1").at("DB_Name"));
  // The set with the rule for node2 replaces DB_Name alone; NIMBO_ROOT still comes from the set
  // without a rule, so the sets are merged name by name.
  EXPECT_EQ("db2", cib.instance_attrs(*p, "node2").at("DB_Name"));
  EXPECT_EQ("/opt/n", cib.instance_attrs(*p, "node2").at("NIMBO_ROOT"));
}

TEST(PcmkCib, StandardPropertiesFromOperations) {
  Cib cib = parsed(sample_cib());
  const Element *p = cib.primitive("nimbo");
  EXPECT_EQ(300, cib.op_timeout(*p, "start"));
  EXPECT_EQ(120, cib.op_timeout(*p, "stop"));
  // The sample defines no reload op and has no op_defaults, which leaves the default of 20
  // seconds.
  EXPECT_EQ(kDefaultOpTimeout, cib.op_timeout(*p, "reload"));
  EXPECT_EQ(10, cib.monitor_interval(*p));
  EXPECT_EQ(-1, cib.monitor_interval(*cib.primitive("lone")));
}

// A stop time-out in each form the CIB may give it, as crm_simulate shows Pacemaker 2.1.5 reads
// it: the op's own attribute before its meta attribute before op_defaults, and a value it cannot
// read (an ISO 8601 duration) its 20 s default, not the next form's value.
TEST(PcmkCib, OperationTimeOutsAsPacemakerReadsThem) {
  // Puts another stop op into the sample and, if asked, adds op_defaults. The text searched for
  // must match the sample character for character: if it is not found, replace gets a position
  // past the end and throws.
  auto with_stop = [](const std::string &op, const std::string &defaults) {
    std::string text = sample_cib();
    const std::string from = "<op id=\"o2\" name=\"stop\" interval=\"0s\" timeout=\"120s\"/>";
    text.replace(text.find(from), from.size(), op);
    if (!defaults.empty()) {
      // A replaced length of 0 makes this an insertion just before the configuration's end tag.
      text.replace(text.find("</configuration>"), 0,
                   "<op_defaults><meta_attributes id=\"od\"><nvpair id=\"od1\" name=\"timeout\" "
                   "value=\"" + defaults + "\"/></meta_attributes></op_defaults>");
    }
    return text;
  };
  auto meta = [](const std::string &value) {
    return "<op id=\"o2\" name=\"stop\" interval=\"0\"><meta_attributes id=\"o2m\"><nvpair "
           "id=\"o2t\" name=\"timeout\" value=\"" + value + "\"/></meta_attributes></op>";
  };
  auto plain = [](const std::string &value) {
    return "<op id=\"o2\" name=\"stop\" interval=\"0\" timeout=\"" + value + "\"/>";
  };
  static const struct {
    const char *value;
    int seconds;
  } forms[] = {{"300", 300}, {"300s", 300}, {"5min", 300}, {"5m", 300},
               {"PT5M", 20}, {"1500ms", 2}, {"2h", 7200}, {"soon", 20}};
  // Each value is tried as the op's own attribute and as its meta attribute, and must read the
  // same in both. 1500ms rounds up to 2 seconds; "PT5M" and "soon" cannot be read and give 20.
  for (const auto &f : forms) {
    for (const std::string &op : {plain(f.value), meta(f.value)}) {
      Cib cib = parsed(with_stop(op, ""));
      EXPECT_EQ(f.seconds, cib.op_timeout(*cib.primitive("nimbo"), "stop")) << op;
    }
  }
  // Each row drops the strongest source of the one before: 90 from the attribute, 60 from the meta
  // attribute, 30 from op_defaults, then 20. The last row shows that an unreadable value ends the
  // search: "PT5M" with op_defaults of 30 gives 20, not 30.
  static const struct {
    std::string op, defaults;
    int seconds;
  } precedence[] = {
      {"<op id=\"o2\" name=\"stop\" interval=\"0\" timeout=\"90\"><meta_attributes id=\"o2m\">"
       "<nvpair id=\"o2t\" name=\"timeout\" value=\"60\"/></meta_attributes></op>",
       "30", 90},
      {meta("60"), "30", 60},
      {"<op id=\"o2\" name=\"stop\" interval=\"0\"/>", "30", 30},
      {"<op id=\"o2\" name=\"stop\" interval=\"0\"/>", "", 20},
      {plain("PT5M"), "30", 20},
  };
  for (const auto &c : precedence) {
    Cib cib = parsed(with_stop(c.op, c.defaults));
    EXPECT_EQ(c.seconds, cib.op_timeout(*cib.primitive("nimbo"), "stop")) << c.op << c.defaults;
  }
}

TEST(PcmkCib, ResourceMetaFallsBackToRscDefaults) {
  // failure-timeout is set both here on the clone and below in rsc_defaults, with different
  // values, so the answer tells which one was used; migration-threshold is in the defaults only.
  std::string text = sample_cib("", "<nvpair id=\"c1\" name=\"failure-timeout\" value=\"90s\"/>");
  text.replace(text.find("</configuration>"), 0,
               "<rsc_defaults><meta_attributes id=\"rd\"><nvpair id=\"rd1\" "
               "name=\"migration-threshold\" value=\"3\"/><nvpair id=\"rd2\" "
               "name=\"failure-timeout\" value=\"5min\"/></meta_attributes></rsc_defaults>");
  Cib cib = parsed(text);
  const Element *p = cib.primitive("nimbo");
  bool found = false;
  EXPECT_EQ("3", cib.resource_meta(*p, "migration-threshold", &found));
  EXPECT_TRUE(found);
  EXPECT_EQ("90s", cib.resource_meta(*p, "failure-timeout"));  // the clone's own wins
  // found is still true from the first lookup, so this also checks that a miss writes false
  // instead of leaving the variable alone.
  cib.resource_meta(*p, "resource-stickiness", &found);
  EXPECT_FALSE(found);
}

TEST(PcmkCib, StatesPerNode) {
  // node1 and node4 have the same healthy history as node2, so their rows show the order of
  // precedence: a node that is down is offline whatever its record says, then the record wins over
  // the history. On node5 the monitor with rc 7 has call id 9, after the start's 5, and decides
  // the state.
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
  // Hands off: the cluster's maintenance mode, the clone's is-managed=false or maintenance.
  static const struct {
    const char *clone_meta, *crm_config;
    uint32_t want;
  } hands_off[] = {
      {"", "<nvpair id=\"mm\" name=\"maintenance-mode\" value=\"true\"/>", KCHA_RGSTATE_UNMANAGED},
      {"", "<nvpair id=\"mm\" name=\"maintenance-mode\" value=\"false\"/>", KCHA_RGSTATE_ONLINE},
      {"<nvpair id=\"im\" name=\"is-managed\" value=\"false\"/>", "", KCHA_RGSTATE_UNMANAGED},
      {"<nvpair id=\"im\" name=\"is-managed\" value=\"true\"/>", "", KCHA_RGSTATE_ONLINE},
      {"<nvpair id=\"mt\" name=\"maintenance\" value=\"true\"/>", "", KCHA_RGSTATE_UNMANAGED},
  };
  // node2 is asked because it is online otherwise, so UNMANAGED can come only from the option
  // under test. The rows with maintenance-mode false and is-managed true show that the value
  // counts, not the mere presence of the option.
  for (const auto &c : hands_off) {
    Cib h = parsed(sample_cib("", c.clone_meta, c.crm_config));
    EXPECT_EQ(c.want, h.rg_state("nimbo-rg", "node2")) << c.clone_meta << c.crm_config;
  }
}

// What the CIB manager answers to an XPath query with these flags, from a whole copy: the
// element selected, or copies of several wrapped in one; without children when asked so.
Doc answer_of(const Cib &whole, const char *expr, bool no_children) {
  std::vector<const Element *> found = select(whole.root(), expr);
  Doc doc(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
  // One match is returned bare, any other number in a wrapper, so no match at all gives an empty
  // xpath-query element.
  xmlNode *wrap = found.size() == 1
                      ? nullptr
                      : xmlNewDocNode(doc.get(), nullptr,
                                      reinterpret_cast<const xmlChar *>("xpath-query"), nullptr);
  // Made the root at once so that the document owns the wrapper, and with it the copies added
  // below, and frees them all.
  if (wrap != nullptr) xmlDocSetRootElement(doc.get(), wrap);
  for (const Element *e : found) {
    // In libxml2 a last argument of 1 copies the whole subtree, while 2 copies the element with
    // its attributes and namespaces but no children. The second form keeps a node_state's uname
    // and crmd and drops its history.
    xmlNode *copy = xmlDocCopyNode(const_cast<Element *>(e), doc.get(), no_children ? 2 : 1);
    if (wrap != nullptr) {
      xmlAddChild(wrap, copy);
    } else {
      xmlDocSetRootElement(doc.get(), copy);
    }
  }
  return doc;
}

// Builds a lean copy from the same pair of answers the CIB manager would give. Both answers are
// freed on return while the result lives on, so assemble_lean must not keep pointers into them.
Cib lean_of(const Cib &whole) {
  Doc heads = answer_of(whole, "/cib | /cib/status/node_state", true);
  Doc rest =
      answer_of(whole, "/cib/configuration | /cib/status/node_state/transient_attributes", false);
  Cib lean;
  std::string error;
  EXPECT_EQ(0, lean.assemble_lean(xmlDocGetRootElement(heads.get()),
                                  xmlDocGetRootElement(rest.get()), &error))
      << error;
  return lean;
}

// A lean copy (no operation histories) tells the same of the configuration and the nodes, and
// the same states wherever the agent's records tell them; elsewhere it says it needs the history.
TEST(PcmkCib, LeanCopyAnswersWhatTheRecordsTell) {
  Cib whole = parsed(sample_cib());
  Cib lean = lean_of(whole);
  EXPECT_TRUE(lean.lean());
  EXPECT_FALSE(whole.lean());
  EXPECT_EQ(whole.version(), lean.version());
  ASSERT_EQ(whole.nodes().size(), lean.nodes().size());
  for (size_t i = 0; i < whole.nodes().size(); ++i) {
    const CibNode &w = whole.nodes()[i], &l = lean.nodes()[i];
    EXPECT_EQ(w.id, l.id);
    EXPECT_EQ(w.uname, l.uname);
    EXPECT_EQ(w.online, l.online) << w.uname;
    EXPECT_EQ(w.attrs, l.attrs) << w.uname;
    EXPECT_EQ(w.transient, l.transient) << w.uname;
  }
  EXPECT_EQ(whole.nodelist("nimbo-rg"), lean.nodelist("nimbo-rg"));
  // Each copy is asked with its own element, because an element belongs to the tree of the Cib it
  // came from.
  EXPECT_EQ(whole.op_timeout(*whole.primitive("nimbo"), "start"),
            lean.op_timeout(*lean.primitive("nimbo"), "start"));
  // node1 has a record, node4 is down: no history needed. node2, 3, 5 and 6 have none.
  static const struct {
    const char *node;
    bool needs;
  } cases[] = {{"node1", false}, {"node2", true}, {"node3", true},
               {"node4", false}, {"node5", true}, {"node6", true}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.needs, lean.rs_needs_history("nimbo", c.node)) << c.node;
    EXPECT_EQ(c.needs, lean.rg_needs_history("nimbo-rg", c.node)) << c.node;
    EXPECT_FALSE(whole.rs_needs_history("nimbo", c.node)) << c.node;
    EXPECT_FALSE(whole.rg_needs_history("nimbo-rg", c.node)) << c.node;
    // States are compared only where the lean copy says it can tell them. For the other nodes it
    // lacks the operations that the whole copy's answer rests on, so callers must ask the
    // needs_history methods before they trust a state.
    if (!c.needs) {
      EXPECT_EQ(whole.rs_state("nimbo", c.node), lean.rs_state("nimbo", c.node)) << c.node;
      EXPECT_EQ(whole.rg_state("nimbo-rg", c.node), lean.rg_state("nimbo-rg", c.node)) << c.node;
    }
  }
  // A group the CIB does not hold is its own member.
  EXPECT_TRUE(lean.rg_needs_history("other", "node2"));
}

// Single answers come unwrapped: a CIB without node states, and without transient attributes.
TEST(PcmkCib, LeanCopyOfAClusterWithoutNodeStates) {
  // With no node_state the first query selects only the cib element and the second only the
  // configuration, so both answers arrive without a wrapper.
  Cib whole = parsed(
      "<cib admin_epoch=\"1\" epoch=\"3\" num_updates=\"0\"><configuration><crm_config/><nodes>"
      "<node id=\"1\" uname=\"node1\"/></nodes><resources/><constraints/></configuration>"
      "<status/></cib>");
  Cib lean = lean_of(whole);
  EXPECT_EQ("1.3", lean.version());
  ASSERT_EQ(1u, lean.nodes().size());
  // The node is known from the configuration alone; without a node_state it counts as offline, and
  // an offline node needs no history even for a group the CIB does not hold.
  EXPECT_FALSE(lean.nodes()[0].online);
  EXPECT_FALSE(lean.rg_needs_history("db-rg", "node1"));
  std::string error;
  Cib none;
  // The configuration comes with the second answer, so a missing one is an error with a message,
  // not an empty CIB.
  EXPECT_EQ(KC_EINVAL, none.assemble_lean(whole.root(), nullptr, &error));
  EXPECT_FALSE(error.empty());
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
  // The outputs are checked only for known records; for others the return value alone counts.
  // "Online" shows that the match is exact, with regard to case.
  for (const auto &c : cases) {
    uint32_t rg = 0, rs = 0;
    EXPECT_EQ(c.known, record_states(c.record, &rg, &rs)) << c.record;
    if (c.known) {
      EXPECT_EQ(c.rg, rg) << c.record;
      EXPECT_EQ(c.rs, rs) << c.record;
    }
  }
}

TEST(PcmkCib, TimesAsPacemakerReadsThem) {
  // The two readers differ in two ways: what cannot be read is -1 as a time-out and 0 as an
  // interval, and ISO 8601 durations are read only as intervals, so "PT10S" gives -1 and 10. Parts
  // of a second round up: 1500 ms becomes 2.
  static const struct {
    const char *in;
    int timeout, interval;
  } cases[] = {{"300", 300, 300},   {"300s", 300, 300}, {"5min", 300, 300}, {"5m", 300, 300},
               {"1h", 3600, 3600},  {"1500ms", 2, 2},   {"0", 0, 0},        {"", -1, 0},
               {"s", -1, 0},        {"PT5M", -1, 300},  {"PT10S", -1, 10},  {"10 years", -1, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.timeout, timeout_seconds(c.in)) << c.in;
    EXPECT_EQ(c.interval, interval_seconds(c.in)) << c.in;
  }
  EXPECT_EQ(300, milliseconds_to_seconds("300000"));
  EXPECT_EQ(2, milliseconds_to_seconds("1500"));
  // This reader takes bare numbers only; a unit makes the text unreadable, where timeout_seconds
  // would accept "300s".
  EXPECT_EQ(-1, milliseconds_to_seconds("300s"));
  EXPECT_EQ(-1, milliseconds_to_seconds(""));
  EXPECT_EQ(INT_MAX, timeout_seconds("99999999999999999999"));  // Pacemaker's cap, no overflow
}

// Our readings of times and scores against Pacemaker's own functions, on every form we know of.
TEST(PcmkCib, ReadsTimesAndScoresExactlyAsPacemaker) {
  static const char *const kTimes[] = {
      "300", "300s", "5min", "5m", "5M", "PT5M", "P1D", "PT1H30M", "1500ms", "1.5m", " 7 s",
      "5minutes", "5x", "", ".", "2h", "3hr", "10us", "10usec", "10msec", "10 sec", "9\n", "0",
      "-5s", "+5s", ".55H", ".5ms", ".us", "99999999999999999999", "9223372036854775807ms", "1e3", "s", "INFINITY"};
  for (const char *t : kTimes) {
    EXPECT_EQ(crm_get_msec(t), pacemaker_msec(t)) << "'" << t << "'";
    // Widened before the 999 is added: Pacemaker returns an unsigned 32-bit number of
    // milliseconds, and near its maximum the rounding up would wrap around to a small value.
    long long want = static_cast<long long>(crm_parse_interval_spec(t));
    EXPECT_EQ((want + 999) / 1000, interval_seconds(t)) << "'" << t << "'";
  }
  // Besides plain numbers the list holds the words Pacemaker knows in different cases, values
  // beyond the limit of 1000000 on both sides, numbers with trailing letters or a leading blank,
  // and one too long for 64 bits.
  static const char *const kScores[] = {"INFINITY", "+INFINITY", "-INFINITY", "infinity",
                                        "-infinity", "100", "-100", "2000000", "-2000000", "red",
                                        "Green", "yellow", "12abc", "abc", "", " 5", "+7",
                                        "99999999999999999999"};
  for (const char *t : kScores) EXPECT_EQ(char2score(t), pacemaker_score(t)) << "'" << t << "'";
}

TEST(PcmkCib, Ring0AddressFromCmap) {
  // The number in the key is the position in the list, not the node id: position 1 holds node id
  // 7. The address has to be found by matching nodeid first and then reading ring0_addr at the
  // same position, so asking for id 1 must give the address at position 0.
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
