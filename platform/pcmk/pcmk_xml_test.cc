// The XML reader on what Pacemaker's tools print, and on documents it must refuse.
#include "pcmk_xml.h"

#include <gtest/gtest.h>

namespace kc::pcmk {
namespace {

// The attribute a holds both forms of character reference, decimal &#65; and hexadecimal &#x42;,
// which is why its value ends in AB.
TEST(PcmkXml, ReadsElementsAttributesAndEntities) {
  std::string error;
  auto doc = parse_xml(
      "<?xml version=\"1.0\"?>\n<!-- c -->\n<cib epoch='3' a=\"x &amp; &lt;y&gt; &#65;&#x42;\">"
      "<configuration><nodes><node id=\"1\" uname=\"node1\"/>text<node id=\"2\" uname=\"n2\">"
      "</node></nodes></configuration><![CDATA[<ignored/>]]></cib>",
      &error);
  ASSERT_NE(doc, nullptr) << error;
  EXPECT_EQ("cib", doc->name);
  EXPECT_EQ("3", doc->attr("epoch"));
  EXPECT_EQ("x & <y> AB", doc->attr("a"));
  EXPECT_EQ("none", doc->attr("missing", "none"));
  std::vector<const XmlNode *> nodes;
  doc->descendants("node", &nodes);
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ("n2", nodes[1]->attr("uname"));
  EXPECT_EQ("nodes", nodes[1]->parent->name);
  // Compares pointers: find_id must return the very node of the tree that descendants listed, not
  // a copy.
  EXPECT_EQ(nodes[0], doc->find_id("node", "1"));
  EXPECT_EQ(nullptr, doc->find_id("node", "3"));
}

// Among the cases are text with no root element and text with two. A refusal must also explain
// itself, so an error left empty fails the test.
TEST(PcmkXml, RefusesDocumentsThatAreNotWellFormed) {
  static const char *const cases[] = {
      "",
      "<a>",
      "<a></b>",
      "<a x=1/>",
      "<a x=\"1/>",
      "<a x=\"&bogus;\"/>",
      "<a x=\"&#xZZ;\"/>",
      "<a/><b/>",
      "plain text",
  };
  for (const char *c : cases) {
    std::string error;
    EXPECT_EQ(nullptr, parse_xml(c, &error)) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
}

TEST(PcmkXml, BoundsNesting) {
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  std::string error;
  // None of the 1000 elements is closed, so the text would be refused even without a depth limit.
  // Only the word "deep" in the error shows that the limit was what stopped it.
  EXPECT_EQ(nullptr, parse_xml(deep, &error));
  EXPECT_NE(std::string::npos, error.find("deep"));
}

TEST(PcmkXml, EscapesAttributeText) { EXPECT_EQ("a&amp;b&lt;c&gt;&quot;", xml_escape("a&b<c>\"")); }

}  // namespace
}  // namespace kc::pcmk
