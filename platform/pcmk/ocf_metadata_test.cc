// The agents' meta-data against the resource type files: every extension property declared with
// its type and default, and the agents built from them answer meta-data with it; OCF 1.1 with
// reload-agent and the reloadable parameters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "pcmk_cib.h"
#include "pcmk_run.h"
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

std::string default_text(const PropDecl &d) {
  if (!d.has_default) return "";
  if (d.type == KCDS_PROP_BOOLEAN) return d.default_value == "TRUE" ? "true" : "false";
  return d.default_value;
}

// The agent's meta-data as a document (its text in *text); null when it does not answer or the
// text is not well formed.
Doc agent_metadata(const std::string &agent, std::string *text) {
  if (run_tool({std::string(KC_OCF_BUILD_DIR) + "/" + agent, "meta-data"}, text) != 0)
    return nullptr;
  // The meta-data names the OCF DTD; it is ours and trusted, and the DTD is not loaded.
  return Doc(xmlReadMemory(text->data(), static_cast<int>(text->size()), "meta-data.xml", nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR));
}

TEST(OcfMetadata, DeclaresEveryExtensionPropertyWithTypeAndDefault) {
  for (const char *agent : {"nimbo", "nimbo_ma"}) {
    std::string out;
    Doc doc = agent_metadata(agent, &out);
    ASSERT_NE(nullptr, doc) << agent;
    const Element *root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(agent, attr(root, "name"));
    RtFile rt;
    std::string error;
    ASSERT_EQ(0, parse_rt_file(std::string(KC_SOURCE_DIR) + "/" + agent + "/" + agent + ".rt", &rt,
                               &error))
        << error;
    int checked = 0;
    for (const PropDecl &d : rt.props) {
      if (d.standard) continue;
      std::vector<const Element *> param = select(root, "parameters/parameter[@name=$id]", d.name);
      ASSERT_EQ(1u, param.size()) << agent << " lacks " << d.name;
      const Element *content = kid(param[0], "content");
      ASSERT_NE(nullptr, content) << d.name;
      EXPECT_EQ(ocf_type(d.type), attr(content, "type")) << agent << " " << d.name;
      EXPECT_EQ(default_text(d), attr(content, "default")) << agent << " " << d.name;
      checked++;
    }
    EXPECT_GE(checked, 6) << agent;
    std::vector<std::string> names;
    for (const Element *a : select(root, "actions/action")) names.push_back(attr(a, "name"));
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
    std::string out;
    Doc doc = agent_metadata(c.agent, &out);
    ASSERT_NE(nullptr, doc) << c.agent;
    const Element *root = xmlDocGetRootElement(doc.get());
    std::vector<const Element *> version = select(root, "version");
    ASSERT_EQ(1u, version.size()) << c.agent;
    EXPECT_NE(std::string::npos, out.find("<version>1.1</version>")) << c.agent;
    std::vector<std::string> reloadable;
    for (const Element *p : select(root, "parameters/parameter")) {
      if (attr(p, "reloadable") == "1") reloadable.push_back(attr(p, "name"));
      EXPECT_EQ("", attr(p, "unique")) << c.agent << " " << attr(p, "name");
    }
    EXPECT_EQ(c.reloadable, reloadable) << c.agent;
    EXPECT_TRUE(select(root, "actions/action[@name=$id]", "reload").empty()) << c.agent;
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
