// The agents' meta-data against the resource type files: every extension property declared with
// its type and default, and the agents built from them answer meta-data with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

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

TEST(OcfMetadata, DeclaresEveryExtensionPropertyWithTypeAndDefault) {
  for (const char *agent : {"nimbo", "nimbo_ma"}) {
    std::string out;
    ASSERT_EQ(0, run_tool({std::string(KC_OCF_BUILD_DIR) + "/" + agent, "meta-data"}, &out))
        << agent;
    std::string error;
    // The meta-data names the OCF DTD; it is ours and trusted, and the DTD is not loaded.
    Doc doc(xmlReadMemory(out.data(), static_cast<int>(out.size()), "meta-data.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR));
    ASSERT_NE(nullptr, doc) << agent;
    const Element *root = xmlDocGetRootElement(doc.get());
    EXPECT_EQ(agent, attr(root, "name"));
    RtFile rt;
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
    for (const char *want : {"start", "stop", "monitor", "validate-all", "reload", "meta-data"}) {
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), want)) << agent << " " << want;
    }
  }
}

TEST(OcfMetadata, ValidatesAgainstTheOcfDtd) {
  const char *dtd = "/usr/share/resource-agents/ra-api-1.dtd";
  if (access(dtd, R_OK) != 0 || access("/usr/bin/xmllint", X_OK) != 0) {
    GTEST_SKIP() << "resource-agents' DTD or xmllint is not installed";
  }
  for (const char *agent : {"nimbo", "nimbo_ma"}) {
    std::string out;
    std::string path = std::string(KC_SOURCE_DIR) + "/platform/pcmk/ocf/" + agent + ".metadata.xml";
    EXPECT_EQ(0, run_tool({"xmllint", "--noout", "--nonet", "--dtdvalid", dtd, path}, &out))
        << agent;
  }
}

TEST(OcfMetadata, UnknownActionIsUnimplemented) {
  std::string out;
  EXPECT_EQ(3, run_tool({std::string(KC_OCF_BUILD_DIR) + "/nimbo", "promote"}, &out));
}

}  // namespace
}  // namespace kc::pcmk
