// Recursive-descent reading of the XML subset Pacemaker produces.
#include "pcmk_xml.h"

#include <cstdint>

namespace kc::pcmk {

// Parses XML text into a tree of nodes, searches that tree, and escapes text for writing.
// parse_xml() runs a Reader once over the text: document() handles what surrounds the root,
// element() calls itself for each child, and decode() resolves entities in attribute values. A
// failure anywhere clears one shared flag that the loops test, so the parts built so far are
// dropped and the caller gets null with a reason. Parents own their children, so the plain
// pointers that the searches return last only as long as the tree.
std::string XmlNode::attr(const std::string &key, const std::string &fallback) const {
  for (const auto &[k, v] : attrs) {
    if (k == key) return v;
  }
  return fallback;
}

bool XmlNode::has_attr(const std::string &key) const {
  for (const auto &a : attrs) {
    if (a.first == key) return true;
  }
  return false;
}

// Looks at direct children only and keeps their document order; descendants() goes deeper.
std::vector<const XmlNode *> XmlNode::kids(const std::string &element) const {
  std::vector<const XmlNode *> out;
  for (const auto &c : children) {
    if (c->name == element) out.push_back(c.get());
  }
  return out;
}

const XmlNode *XmlNode::kid(const std::string &element) const {
  for (const auto &c : children) {
    if (c->name == element) return c.get();
  }
  return nullptr;
}

// Appends to *out without clearing it, each match before the matches inside it, so the result is
// in document order.
void XmlNode::descendants(const std::string &element, std::vector<const XmlNode *> *out) const {
  for (const auto &c : children) {
    if (c->name == element) out->push_back(c.get());
    c->descendants(element, out);
  }
}

// Depth first: a child's whole subtree is searched before its next sibling, and the first match in
// document order wins.
const XmlNode *XmlNode::find_id(const std::string &element, const std::string &id) const {
  for (const auto &c : children) {
    if (c->name == element && c->attr("id") == id) return c.get();
    if (const XmlNode *hit = c->find_id(element, id)) return hit;
  }
  return nullptr;
}

namespace {

class Reader {
 public:
  // Keeps a reference, not a copy, so the text must outlive the Reader; the nodes hold their own
  // strings.
  explicit Reader(const std::string &text) : s_(text) {}

  std::unique_ptr<XmlNode> document(std::string *error) {
    std::unique_ptr<XmlNode> root;
    while (ok_) {
      skip_space();
      if (pos_ >= s_.size()) break;
      // The comment test must precede the plain declaration test: a comment may contain '>', which
      // would end a declaration early.
      if (starts("<?")) {
        skip_past("?>");
      } else if (starts("<!--")) {
        skip_past("-->");
      } else if (starts("<!")) {
        skip_past(">");
      } else if (s_[pos_] == '<' && root == nullptr) {
        root = element(nullptr, 0);
      } else {
        fail("content after the document element");
      }
    }
    if (ok_ && root == nullptr) fail("no document element");
    if (!ok_) {
      *error = why_ + " at offset " + std::to_string(pos_);
      return nullptr;
    }
    return root;
  }

 private:
  // Deep enough for any CIB; a bound keeps hostile input from exhausting the stack.
  static constexpr int kMaxDepth = 256;

  // Needs pos_ no greater than the text's size, or compare() throws; at the very end it is simply
  // false.
  bool starts(const char *p) const {
    return s_.compare(pos_, std::char_traits<char>::length(p), p) == 0;
  }
  // The first reason wins, so callers may run on a little after a failure without hiding its
  // cause.
  void fail(const std::string &why) {
    if (ok_) why_ = why;
    ok_ = false;
  }
  void skip_space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      pos_++;
  }
  void skip_past(const char *end) {
    size_t at = s_.find(end, pos_);
    if (at == std::string::npos) {
      fail(std::string("unterminated markup, no ") + end);
      pos_ = s_.size();
      return;
    }
    pos_ = at + std::char_traits<char>::length(end);
  }
  // Bytes from 0x80 up pass, so UTF-8 names are taken whole without decoding; the cast matters
  // where char is signed.
  static bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
  }
  std::string name() {
    size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) pos_++;
    if (pos_ == start) fail("a name was expected");
    return s_.substr(start, pos_ - start);
  }

  // The size of cp picks one to four bytes, six bits in each byte after the first. U+20AC takes
  // three: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, giving E2 82 AC.
  static void put_utf8(uint32_t cp, std::string *out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Resolves the five predefined entities and numeric references in one pass. Replaced text is not
  // scanned again, so an escaped ampersand followed by "lt;" stays literal. On failure the partial
  // result is returned, and element() drops it when it next tests ok_.
  std::string decode(const std::string &raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string::npos) {
        fail("unterminated entity");
        return out;
      }
      std::string ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp")
        out.push_back('&');
      else if (ent == "lt")
        out.push_back('<');
      else if (ent == "gt")
        out.push_back('>');
      else if (ent == "quot")
        out.push_back('"');
      else if (ent == "apos")
        out.push_back('\'');
      else if (ent.size() > 1 && ent[0] == '#') {
        // Only a lower-case x marks hexadecimal, as XML has it: x41 and 65 both give 'A', while
        // X41 fails as a bad digit.
        bool hex = ent[1] == 'x';
        uint32_t cp = 0;
        size_t k = hex ? 2 : 1;
        if (k >= ent.size()) fail("empty character reference");
        for (; k < ent.size(); ++k) {
          char c = ent[k];
          uint32_t d;
          if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
          else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
          else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
          else {
            fail("bad character reference");
            return out;
          }
          cp = cp * (hex ? 16 : 10) + d;
          // Tested after each digit, so cp cannot overflow: the largest value carried on,
          // 0x10FFFF, times 16 plus 15 still fits in 32 bits.
          if (cp > 0x10FFFF) {
            fail("character reference out of range");
            return out;
          }
        }
        put_utf8(cp, &out);
      } else {
        fail("unknown entity &" + ent + ";");
        return out;
      }
      // Continues at the semicolon, which the loop's ++i then steps over.
      i = semi;
    }
    return out;
  }

  // Expects pos_ on the '<' and leaves it just past the element's end. The root has depth 0, so
  // 257 nested levels are accepted. Each null return comes with ok_ cleared, and the node's owner
  // frees the partial subtree.
  std::unique_ptr<XmlNode> element(XmlNode *parent, int depth) {
    if (depth > kMaxDepth) {
      fail("elements nested too deep");
      return nullptr;
    }
    auto node = std::make_unique<XmlNode>();
    // Stays valid when the parent is moved into its own parent's list, since only the owning
    // pointer moves, not the node.
    node->parent = parent;
    pos_++;  // '<'
    node->name = name();
    for (;;) {
      // Also catches a failed name() or decode() from the round before.
      if (!ok_) return nullptr;
      skip_space();
      if (pos_ >= s_.size()) {
        fail("unterminated start tag");
        return nullptr;
      }
      if (starts("/>")) {
        pos_ += 2;
        return node;
      }
      if (s_[pos_] == '>') {
        pos_++;
        break;
      }
      std::string key = name();
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') {
        fail("'=' expected after attribute " + key);
        return nullptr;
      }
      pos_++;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) {
        fail("quoted value expected for attribute " + key);
        return nullptr;
      }
      char q = s_[pos_++];
      // The value ends at the quote that opened it, so the other kind may appear inside. The
      // search runs on the raw text, before decoding, so an escaped quote does not end it.
      size_t end = s_.find(q, pos_);
      if (end == std::string::npos) {
        fail("unterminated attribute value");
        return nullptr;
      }
      std::string value = decode(s_.substr(pos_, end - pos_));
      pos_ = end + 1;
      // A repeated attribute is kept as well, but attr() returns the first.
      node->attrs.emplace_back(std::move(key), std::move(value));
    }
    // Content: child elements; text, comments and CDATA are skipped.
    for (;;) {
      if (!ok_) return nullptr;
      // Jumping to the next '<' is what skips text, so entities in text are never decoded or
      // checked.
      size_t lt = s_.find('<', pos_);
      if (lt == std::string::npos) {
        fail("unterminated element " + node->name);
        return nullptr;
      }
      pos_ = lt;
      if (starts("</")) {
        pos_ += 2;
        std::string closing = name();
        if (closing != node->name) {
          fail("</" + closing + "> closes <" + node->name + ">");
          return nullptr;
        }
        skip_space();
        if (pos_ >= s_.size() || s_[pos_] != '>') {
          fail("unterminated end tag");
          return nullptr;
        }
        pos_++;
        return node;
      }
      if (starts("<!--")) {
        skip_past("-->");
      } else if (starts("<![CDATA[")) {
        skip_past("]]>");
      } else if (starts("<?")) {
        skip_past("?>");
      } else {
        // Any other markup lands here as well; if no name follows the '<', name() fails and the
        // null child ends the parse.
        auto child = element(node.get(), depth + 1);
        if (child == nullptr) return nullptr;
        node->children.push_back(std::move(child));
      }
    }
  }

  const std::string &s_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::string why_;
};

}  // namespace

// *error is written only on failure, with the offset where reading stopped, which can lie past the
// fault: a bad entity is reported after its closing quote.
std::unique_ptr<XmlNode> parse_xml(const std::string &text, std::string *error) {
  Reader r(text);
  return r.document(error);
}

// Each input character is handled once, so the ampersands it adds are not escaped again.
// Apostrophes stay as they are, so an attribute holding the result must use double quotes.
std::string xml_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace kc::pcmk
