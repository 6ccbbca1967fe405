// The agents' meta-data against the resource type files: every extension property declared with
// its type and default, and the agents built from them answer meta-data with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "pcmk_run.h"
#include "pcmk_xml.h"
#include "store/store.h"

namespace kc::pcmk {
namespace {

const char *ocf_type(kcds_prop_type_t t) {
  switch (t) {
    case KCDS_PROP_INT:
      return "integer";
    case KCDS_PROP_BOOLEAN:
      return "boolean";
    default:
      return "string";  // a string array is a comma-separated string
  }
}

// The agent's meta-data, as a document the XML reader takes: without the document type
// declaration, whose internal subset the reader does not know.
std::unique_ptr<XmlNode> agent_metadata(const std::string &agent, std::string *text,
                                        std::string *error) {
  if (run_tool({std::string(KC_OCF_BUILD_DIR) + "/" + agent, "meta-data"}, text) != 0) {
    *error = "meta-data failed";
    return nullptr;
  }
  std::string doc = *text;
  size_t at = doc.find("<!DOCTYPE");
  size_t end = doc.find("]>", at);
  if (at != std::string::npos && end != std::string::npos) doc.erase(at, end + 2 - at);
  return parse_xml(doc, error);
}

std::string default_text(const PropDecl &d) {
  if (!d.has_default) return "";
  if (d.type == KCDS_PROP_BOOLEAN) return d.default_value == "TRUE" ? "true" : "false";
  return d.default_value;
}

TEST(OcfMetadata, DeclaresEveryExtensionPropertyWithTypeAndDefault) {
  for (const char *agent : {"nimbo", "nimbo_ma"}) {
    std::string out, error;
    auto doc = agent_metadata(agent, &out, &error);
    ASSERT_NE(nullptr, doc) << agent << ": " << error;
    EXPECT_EQ(agent, doc->attr("name"));
    RtFile rt;
    ASSERT_EQ(0, parse_rt_file(std::string(KC_SOURCE_DIR) + "/" + agent + "/" + agent + ".rt", &rt,
                               &error))
        << error;
    int checked = 0;
    for (const PropDecl &d : rt.props) {
      if (d.standard) continue;
      const XmlNode *param = nullptr;
      std::vector<const XmlNode *> params;
      doc->descendants("parameter", &params);
      for (const XmlNode *p : params) {
        if (p->attr("name") == d.name) param = p;
      }
      ASSERT_NE(nullptr, param) << agent << " lacks " << d.name;
      const XmlNode *content = param->kid("content");
      ASSERT_NE(nullptr, content) << d.name;
      EXPECT_EQ(ocf_type(d.type), content->attr("type")) << agent << " " << d.name;
      EXPECT_EQ(default_text(d), content->attr("default")) << agent << " " << d.name;
      checked++;
    }
    EXPECT_GE(checked, 6) << agent;
    std::vector<const XmlNode *> actions;
    doc->descendants("action", &actions);
    std::vector<std::string> names;
    for (const XmlNode *a : actions) names.push_back(a->attr("name"));
    for (const char *want :
         {"start", "stop", "monitor", "validate-all", "reload-agent", "meta-data"}) {
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), want)) << agent << " " << want;
    }
  }
}

// OCF 1.1, so that Pacemaker reloads (reload-agent) only what is marked reloadable and restarts
// for every other change: the parameters only the fault monitor acts on. No legacy reload, with
// which Pacemaker would reload every parameter not marked unique.
TEST(OcfMetadata, OnlyWhatTheFaultMonitorAloneReadsIsReloadable) {
  const struct {
    const char *agent;
    std::vector<std::string> reloadable;
  } cases[] = {
      {"nimbo", {"Auto_recovery", "Auto_recovery_command", "DB_password_file", "Debug_level"}},
      {"nimbo_ma", {"NIMBOM_PASSWORDFILE", "Probe_timeout", "Debug_level"}},
  };
  for (const auto &c : cases) {
    std::string out, error;
    auto doc = agent_metadata(c.agent, &out, &error);
    ASSERT_NE(nullptr, doc) << c.agent << ": " << error;
    EXPECT_NE(std::string::npos, out.find("<version>1.1</version>")) << c.agent;
    std::vector<const XmlNode *> params;
    doc->descendants("parameter", &params);
    std::vector<std::string> reloadable;
    for (const XmlNode *p : params) {
      if (p->attr("reloadable") == "1") reloadable.push_back(p->attr("name"));
      EXPECT_EQ("", p->attr("unique")) << c.agent << " " << p->attr("name");
    }
    EXPECT_EQ(c.reloadable, reloadable) << c.agent;
    std::vector<const XmlNode *> actions;
    doc->descendants("action", &actions);
    for (const XmlNode *a : actions) EXPECT_NE("reload", a->attr("name")) << c.agent;
  }
}

// As ocf-tester checks it: against the DTD the document names (ra-api-1.dtd of resource-agents,
// with the internal subset's OCF 1.1 additions).
TEST(OcfMetadata, ValidatesAgainstTheOcfDtd) {
  const char *dtd_dir = "/usr/share/resource-agents";
  if (access((std::string(dtd_dir) + "/ra-api-1.dtd").c_str(), R_OK) != 0 ||
      access("/usr/bin/xmllint", X_OK) != 0) {
    GTEST_SKIP() << "resource-agents' DTD or xmllint is not installed";
  }
  for (const char *agent : {"nimbo", "nimbo_ma"}) {
    std::string out;
    std::string path = std::string(KC_SOURCE_DIR) + "/platform/pcmk/ocf/" + agent + ".metadata.xml";
    EXPECT_EQ(0,
              run_tool({"xmllint", "--noout", "--nonet", "--path", dtd_dir, "--valid", path}, &out))
        << agent << ": " << out;
  }
}

TEST(OcfMetadata, UnknownActionIsUnimplemented) {
  std::string out;
  EXPECT_EQ(3, run_tool({std::string(KC_OCF_BUILD_DIR) + "/nimbo", "promote"}, &out));
}

}  // namespace
}  // namespace kc::pcmk
