// A small reader for the XML that Pacemaker's tools print (the CIB, crm_mon): elements, attributes
// and the five predefined entities plus character references; text content, comments and
// processing instructions are skipped.
#ifndef KC_PLATFORM_PCMK_XML_H
#define KC_PLATFORM_PCMK_XML_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kc::pcmk {

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<XmlNode>> children;
  XmlNode *parent = nullptr;

  // Value of the attribute, or fallback when it is absent.
  std::string attr(const std::string &key, const std::string &fallback = "") const;
  bool has_attr(const std::string &key) const;
  // Direct children with this element name, in document order.
  std::vector<const XmlNode *> kids(const std::string &element) const;
  const XmlNode *kid(const std::string &element) const;
  // Every element below this one (depth first, document order) with this name.
  void descendants(const std::string &element, std::vector<const XmlNode *> *out) const;
  // The first descendant with this element name whose "id" attribute is id.
  const XmlNode *find_id(const std::string &element, const std::string &id) const;
};

// Parses one document; null with *error set when it is not well formed.
std::unique_ptr<XmlNode> parse_xml(const std::string &text, std::string *error);

// Text with & < > " escaped, for attribute values we write.
std::string xml_escape(const std::string &text);

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_XML_H
