// Reading the CIB: configuration for the properties, status and our own transient records for the
// states. Everything here works on a tree in memory, so the tests feed it CIB texts without a
// cluster. Time-outs, intervals and scores go through Pacemaker's own parsers.
#include "pcmk_cib.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sstream>

#include "kc_errors.h"
#include "kcha.h"
#include "pcmk_cluster.h"

namespace kc::pcmk {

namespace {

// A CIB of thousands of nodes is still a few MiB; anything this large is no CIB.
constexpr size_t kMaxDocument = 64u << 20;

std::string lower(std::string s) {
  // tolower takes an int that must be EOF or fit an unsigned char, so a negative char from a
  // non-ASCII name has to be cast first.
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts null, so the results of kid() and parent_element() can be tested without a check of
// their own.
bool is(const Element *e, const char *name) {
  return e != nullptr && e->type == XML_ELEMENT_NODE && e->name != nullptr &&
         strcmp(reinterpret_cast<const char *>(e->name), name) == 0;
}

// The parent of the root element is the document node, which is no element, so loops that climb
// with this end there with null.
const Element *parent_element(const Element *e) {
  if (e == nullptr || e->parent == nullptr || e->parent->type != XML_ELEMENT_NODE) return nullptr;
  return e->parent;
}

}  // namespace

// Looks at direct children, in document order. Null gives an empty list, so chains such as
// kids(kid(x, "a"), "b") work when a link is missing.
std::vector<const Element *> kids(const Element *e, const char *name) {
  std::vector<const Element *> out;
  if (e == nullptr) return out;
  for (const xmlNode *c = e->children; c != nullptr; c = c->next) {
    if (is(c, name)) out.push_back(c);
  }
  return out;
}

const Element *kid(const Element *e, const char *name) {
  if (e == nullptr) return nullptr;
  for (const xmlNode *c = e->children; c != nullptr; c = c->next) {
    if (is(c, name)) return c;
  }
  return nullptr;
}

// Evaluates an XPath expression from context and returns the matching elements. The id is bound as
// the variable $id instead of being pasted into the expression, so quotes in an id cannot change
// its meaning. The pointers refer to nodes of the context's document and live as long as it does.
std::vector<const Element *> select(const Element *context, const char *expr,
                                    const std::string &id) {
  std::vector<const Element *> out;
  if (context == nullptr || context->doc == nullptr) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(context->doc);
  if (ctx == nullptr) return out;
  // Relative expressions such as ".//primitive" start at this node; without it they would not be
  // confined to the given subtree.
  ctx->node = const_cast<xmlNode *>(context);
  // The context takes over the string object and frees it with itself, so it must not be freed
  // here.
  xmlXPathRegisterVariable(ctx, reinterpret_cast<const xmlChar *>("id"),
                           xmlXPathNewString(reinterpret_cast<const xmlChar *>(id.c_str())));
  xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expr), ctx);
  if (res != nullptr && res->type == XPATH_NODESET && res->nodesetval != nullptr) {
    for (int i = 0; i < res->nodesetval->nodeNr; i++) {
      const xmlNode *n = res->nodesetval->nodeTab[i];
      if (n->type == XML_ELEMENT_NODE) out.push_back(n);
    }
  }
  // This frees the node set but not the nodes in it, which belong to the document, so the pointers
  // in out stay valid.
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return out;
}

namespace {

// Accepts plain decimal digits alone: no sign, blank or unit. On failure *out keeps its old value,
// and load() relies on that for its zero defaults.
bool parse_u32(const std::string &s, uint32_t *out) {
  // Ten digits are enough for 4294967295 and keep v below 10^10, so the 64-bit sum cannot overflow
  // before the range check.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Rounds up, so that a time below a second does not turn into 0: 1500 gives 2, 1 gives 1, 0 stays
// 0. Any negative input becomes -1, the mark for an unreadable value.
int ceil_seconds(long long ms) {
  if (ms < 0) return -1;
  long long s = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);  // no overflow near LLONG_MAX
  return s > INT_MAX ? INT_MAX : static_cast<int>(s);
}

// Pacemaker's false values of a boolean option.
bool is_false(const std::string &v) {
  std::string l = lower(v);
  return l == "false" || l == "no" || l == "off" || l == "n" || l == "0";
}

// A name that comes again overwrites the earlier value, so the last one wins, across several sets
// too when the caller passes the same map. nvpair_value() does the reverse and takes the first.
void read_nvpairs(const Element *set, std::map<std::string, std::string> *out) {
  for (const Element *nv : kids(set, "nvpair")) (*out)[attr(nv, "name")] = attr(nv, "value");
}

// The value of nvpair name in the holder's sets of this element name that have no rule.
std::string nvpair_value(const Element *holder, const char *set_element, const std::string &name,
                         bool *found) {
  *found = false;
  for (const Element *set : kids(holder, set_element)) {
    // Rules are not evaluated here, so a value that holds under a condition is passed over instead
    // of being taken as unconditional.
    if (kid(set, "rule") != nullptr) continue;
    for (const Element *nv : kids(set, "nvpair")) {
      if (attr(nv, "name") == name) {
        *found = true;
        return attr(nv, "value");
      }
    }
  }
  // An empty string is also what an nvpair with an empty value gives; *found tells the two apart.
  return "";
}

// The group state and the resource state that one finding stands for, kept together so that they
// cannot drift apart.
struct States {
  uint32_t rg = KCHA_RGSTATE_OFFLINE;
  uint32_t rs = KCHA_RSSTATE_OFFLINE;
};

const States kRunning{KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE};
const States kStopped{KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE};

// What Pacemaker's operation history of a resource on one node says.
States history_states(const Element &lrm_resource) {
  // One operation, the last that was not recurring, decides the state. If it leaves the resource
  // running, the recurring monitors may still turn that into a fault.
  const std::string id = attr(&lrm_resource, "id");
  std::vector<const Element *> ops = kids(&lrm_resource, "lrm_rsc_op");
  const Element *last = nullptr;
  long best_call = LONG_MIN;
  for (const Element *op : ops) {
    // For a resource "db" this is the entry "db_last_0", which Pacemaker keeps for the latest
    // non-recurring operation. It settles the search; the call ids below count just when it is
    // absent.
    if (attr(op, "id") == id + "_last_0") {
      last = op;
      break;
    }
    // Recurring operations are left out here, since a monitor that started long ago says nothing
    // about a later stop.
    if (attr(op, "interval", "0") != "0") continue;
    long call = strtol(attr(op, "call-id", "0").c_str(), nullptr, 10);
    // Starting from LONG_MIN lets an entry with a negative call id be chosen too. Of equal call
    // ids the first stays.
    if (call > best_call) {
      best_call = call;
      last = op;
    }
  }
  if (last == nullptr) return kStopped;
  const std::string operation = attr(last, "operation");
  const std::string op_status = attr(last, "op-status", "0");
  const std::string rc = attr(last, "rc-code", "0");
  // An op-status of -1 marks an operation still under way. A start or stop gives the state in
  // between; a pending monitor has not found anything yet, so it counts as stopped; other
  // operations act on a resource that is already running.
  if (op_status == "-1") {
    if (operation == "start") return {KCHA_RGSTATE_PENDING_ONLINE, KCHA_RSSTATE_STARTING};
    if (operation == "stop") return {KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING};
    if (operation == "monitor") return kStopped;
    return kRunning;
  }
  const bool ok = op_status == "0" && rc == "0";
  if (operation == "stop") {
    return ok ? kStopped : States{KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RSSTATE_STOP_FAILED};
  }
  if (operation == "start" && !ok) {
    return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_START_FAILED};
  }
  if (operation == "monitor") {
    // By the OCF return codes, 7 means not running, which is a proper answer of a probe and no
    // fault. 0 is running and 8 is running in the promoted role.
    if (op_status == "0" && rc == "7") return kStopped;
    if (!(op_status == "0" && (rc == "0" || rc == "8"))) {
      return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED};
    }
  } else if (!ok) {
    // Some other operation failed on a running resource; there is no state of its own for that, so
    // it is reported like a failed monitor.
    return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED};
  }
  // Reached when the last operation left the resource running. A recurring monitor has its own
  // history entry, so its failure shows here and not in the entry chosen above: a good start with
  // a 10 s monitor at rc-code 1 gives MONITOR_FAILED.
  for (const Element *op : ops) {
    if (attr(op, "operation") != "monitor" || attr(op, "interval", "0") == "0") continue;
    const std::string s = attr(op, "op-status", "0"), r = attr(op, "rc-code", "0");
    if (s == "0" && r != "0" && r != "8") {
      return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED};
    }
  }
  return kRunning;
}

// crm_resource --ban/--move/--prefer make these; they move a resource for a while and are no part
// of where it may run by configuration.
bool temporary_constraint(const Element *loc) {
  const std::string id = attr(loc, "id");
  // rfind with position 0 can match at the very start alone, so this is a prefix test that does
  // not scan the rest of the id.
  return id.rfind("cli-ban-", 0) == 0 || id.rfind("cli-prefer-", 0) == 0;
}

// Refuses a document type declaration the moment the parser meets it, before any entity in it is
// declared or used.
void refuse_dtd(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *) {
  // libxml2 passes the parser context itself as the user data of its SAX handlers. The mark in
  // _private, a field left to the application, is how read_document() learns why parsing stopped.
  auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
  parser->_private = parser;  // marks the refusal
  xmlStopParser(parser);
}

}  // namespace

// The Element pointers handed out by this code point into the tree, so they are dead once this has
// run.
void DocFree::operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }

// The fallback stands for a missing attribute. One that is present but empty yields an empty
// string: with interval="" and fallback "0" the result is "", not "0".
std::string attr(const Element *e, const char *name, const std::string &fallback) {
  if (e == nullptr) return fallback;
  for (const xmlAttr *a = e->properties; a != nullptr; a = a->next) {
    if (a->name == nullptr || strcmp(reinterpret_cast<const char *>(a->name), name) != 0) continue;
    // Documents with entities are refused, so an attribute's children are its text.
    std::string value;
    // libxml2 may hold a value in more than one text node, so the pieces are joined.
    for (const xmlNode *t = a->children; t != nullptr; t = t->next) {
      if (t->type == XML_TEXT_NODE && t->content != nullptr) {
        value += reinterpret_cast<const char *>(t->content);
      }
    }
    return value;
  }
  return fallback;
}

// Tells a missing attribute from an empty one, which attr() with its default fallback cannot.
bool has_attr(const Element *e, const char *name) {
  if (e == nullptr) return false;
  for (const xmlAttr *a = e->properties; a != nullptr; a = a->next) {
    if (a->name != nullptr && strcmp(reinterpret_cast<const char *>(a->name), name) == 0) {
      return true;
    }
  }
  return false;
}

std::string name_of(const Element *e) {
  return e == nullptr || e->name == nullptr ? "" : reinterpret_cast<const char *>(e->name);
}

// Returns the tree, or null with *error set. On success *error is left as it was.
Doc read_document(const std::string &text, std::string *error) {
  // The second test guards the cast to int below, since libxml2 takes the length as an int.
  if (text.size() > kMaxDocument || text.size() > static_cast<size_t>(INT_MAX)) {
    *error = "the document is too large";
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  // The handlers have to be in place before the text is read, because the declaration stands ahead
  // of the root element. Both kinds of subset lead to the same refusal.
  ctxt->sax->internalSubset = refuse_dtd;
  ctxt->sax->externalSubset = refuse_dtd;
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading or attribute defaults, no
  // XML_PARSE_HUGE (libxml2's limits on depth and on the size of names and values hold).
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS;
  Doc doc(xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "cib.xml", nullptr,
                            options));
  // Asked first, because a stopped parse also looks like a badly formed document and would
  // otherwise get a less fitting message. The reset frees whatever part of the tree was already
  // built.
  if (ctxt->_private != nullptr) {
    *error = "the document has a document type declaration";
    doc.reset();
  } else if (doc == nullptr || !ctxt->wellFormed) {
    // The error record belongs to the parser context, so its text is copied into *error before the
    // context is freed.
    const xmlError *e = xmlCtxtGetLastError(ctxt);
    *error = e != nullptr && e->message != nullptr ? e->message : "the document is not well formed";
    while (!error->empty() && error->back() == '\n') error->pop_back();
    doc.reset();
  }
  // Freeing the context leaves the tree alone; that is owned by doc.
  xmlFreeParserCtxt(ctxt);
  return doc;
}

std::string status_attr(const std::string &resource) { return "kc-" + resource + "-status"; }
std::string message_attr(const std::string &resource) { return "kc-" + resource + "-message"; }
// The name of the transient node attribute that holds our own record of a resource's state: for
// "db" it is "kc-db-op". unrecorded(), rs_state() and rg_state() look it up, and its value is one
// of the words in record_states().
std::string record_attr(const std::string &resource) { return "kc-" + resource + "-op"; }
std::string refusal_attr(const std::string &resource) { return "kc-" + resource + "-refused"; }

// Puts the note in brackets at the end: "up" with "slow" becomes "up [slow]", and an empty message
// becomes "[slow]". An empty note changes nothing.
std::string with_note(const std::string &message, const std::string &note) {
  if (note.empty()) return message;
  if (message.empty()) return "[" + note + "]";
  return message + " [" + note + "]";
}

// Undoes with_note() for the same note: "up [slow]" becomes "up" and "[slow]" becomes empty. A
// note elsewhere than at the end, or a different one, is left in place.
std::string without_note(const std::string &message, const std::string &note) {
  if (note.empty()) return message;
  const std::string alone = "[" + note + "]", suffix = " " + alone;
  if (message == alone) return "";
  if (message.size() > suffix.size() &&
      message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return message.substr(0, message.size() - suffix.size());
  }
  return message;
}

// Translates a record word into both states. The match is exact, case included. For an unknown
// word it returns false and leaves *rg and *rs unset, so callers must look at the result before
// using them.
bool record_states(const std::string &record, uint32_t *rg, uint32_t *rs) {
  static const struct {
    const char *record;
    uint32_t rg, rs;
  } table[] = {
      {"starting", KCHA_RGSTATE_PENDING_ONLINE, KCHA_RSSTATE_STARTING},
      {"online", KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE},
      {"start-failed", KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_START_FAILED},
      {"monitor-failed", KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED},
      {"stopping", KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING},
      {"offline", KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE},
      {"stop-failed", KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RSSTATE_STOP_FAILED},
  };
  for (const auto &row : table) {
    if (record == row.record) {
      *rg = row.rg;
      *rs = row.rs;
      return true;
    }
  }
  return false;
}

// Returns milliseconds; a bare number counts as seconds. "30" gives 30000, "5min" 300000, "1500us"
// 1 by integer division, and "1.5s" 1000, because the scan of the number stops at the dot.
long long pacemaker_msec(const std::string &text) {
  // crm_get_msec() of Pacemaker 2.1.5, step by step: blanks, a run of digits and dots, blanks, a
  // unit matched by its first letters without regard to case, then the number as %lld.
  static const char kBlank[] = " \t\n\r\f";
  const char *p = text.c_str();
  const char *num = p + strspn(p, kBlank);
  size_t len = strspn(num, "0123456789.");
  if (len < 1) return -1;
  const char *unit = num + len;
  unit += strspn(unit, kBlank);
  long long multiplier = 1000, divisor = 1;
  // Milliseconds have to be tested before minutes, since the "m" test further down would also
  // match "ms".
  if (strncasecmp(unit, "ms", 2) == 0 || strncasecmp(unit, "msec", 4) == 0) {
    multiplier = 1;
  } else if (strncasecmp(unit, "us", 2) == 0 || strncasecmp(unit, "usec", 4) == 0) {
    multiplier = 1;
    divisor = 1000;
  } else if (strncasecmp(unit, "s", 1) == 0 || strncasecmp(unit, "sec", 3) == 0) {
    multiplier = 1000;
  } else if (strncasecmp(unit, "m", 1) == 0 || strncasecmp(unit, "min", 3) == 0) {
    multiplier = 60 * 1000;
  } else if (strncasecmp(unit, "h", 1) == 0 || strncasecmp(unit, "hr", 2) == 0) {
    multiplier = 60 * 60 * 1000;
  } else if (*unit != '\0' && *unit != '\n' && *unit != '\r') {
    return -1;
  }
  // The number as Pacemaker scans it: strtoll, -1 when there are no digits; that -1 is scaled
  // like any number (so "." is -1000), and an overflow is capped at LLONG_MAX.
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(num, &end, 10);
  if (end == num || (errno != 0 && errno != ERANGE)) n = -1;
  // Tested by division, before the multiplication could overflow. A negative n can be no other
  // than -1 here, because num starts with a digit or a dot, so the lower end needs no test.
  if (n > LLONG_MAX / multiplier) return LLONG_MAX;
  return n * multiplier / divisor;
}

// Turns a score into a number within plus and minus one million, the value Pacemaker uses for
// INFINITY. "100" gives 100, "2000000" is cut to 1000000 and "abc" gives 0.
int pacemaker_score(const std::string &text) {
  // char2score() of Pacemaker 2.1.5 (node health colours count 0, as without health options).
  constexpr long long kInfinity = 1000000;
  if (text == "-INFINITY") return -kInfinity;
  if (text == "INFINITY" || text == "+INFINITY") return kInfinity;
  const std::string l = lower(text);
  if (l == "red" || l == "yellow" || l == "green") return 0;
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);
  // A number too large for long long sets errno and so counts as 0; it is not capped like one that
  // merely exceeds a million.
  if (end == text.c_str() || errno != 0) v = 0;
  return static_cast<int>(std::clamp(v, -kInfinity, kInfinity));
}

// Whole seconds, rounded up: "1500ms" gives 2. Text without a number or with an unknown unit gives
// -1, which op_timeout() replaces with the default.
int timeout_seconds(const std::string &text) { return ceil_seconds(pacemaker_msec(text)); }

int interval_seconds(const std::string &text) {
  // crm_parse_interval_spec(): an ISO 8601 duration ("P..."), which Pacemaker's own date code
  // reads, else the time-out forms; 0 for anything it cannot read.
  if (!text.empty() && text[0] == 'P') {
    // The date code is reached through the cluster's call table; where there is none, a duration
    // reads as 0, like any interval that cannot be read.
    const ClusterCalls *c = cluster_calls();
    return c != nullptr ? ceil_seconds(c->interval_ms(text.c_str())) : 0;
  }
  // Pacemaker hands the milliseconds on as an unsigned int.
  long long ms = pacemaker_msec(text);
  // The cast wraps at 2^32 ms as Pacemaker's does: "1200h" is 4320000000 ms, which becomes
  // 25032704 and so 25033 seconds.
  return ms < 0 ? 0 : ceil_seconds(static_cast<unsigned>(ms));
}

int milliseconds_to_seconds(const std::string &text) {
  // Fifteen digits stay far below the limit of long long, so atoll cannot overflow. Unlike
  // timeout_seconds(), this takes bare milliseconds with no unit: "1500" gives 2.
  if (text.empty() || text.size() > 15) return -1;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  return ceil_seconds(atoll(text.c_str()));
}

// Finds a node's address in a listing of cmap keys. The node id and the address stand on separate
// lines that share an index, so both are collected first and joined afterwards; the order of the
// lines does not matter.
std::string ring0_addr(const std::string &cmap_output, uint32_t id) {
  std::map<std::string, std::string> ids, addrs;
  std::istringstream in(cmap_output);
  std::string line;
  const std::string prefix = "nodelist.node.";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    size_t dot = line.find('.', prefix.size());
    size_t eq = line.find(" = ");
    if (dot == std::string::npos || eq == std::string::npos) continue;
    std::string index = line.substr(prefix.size(), dot - prefix.size());
    // From "nodelist.node.0.ring0_addr (str) = alpha" this takes "ring0_addr", up to the blank
    // before the type; the index is "0" and the value "alpha".
    std::string key = line.substr(dot + 1, line.find(' ', dot) - dot - 1);
    std::string value = line.substr(eq + 3);
    if (key == "nodeid") ids[index] = value;
    if (key == "ring0_addr") addrs[index] = value;
  }
  for (const auto &[index, value] : ids) {
    uint32_t v;
    if (parse_u32(value, &v) && v == id) {
      auto it = addrs.find(index);
      // A node that is listed without a ring0_addr gives the same empty result as an unknown id.
      return it == addrs.end() ? "" : it->second;
    }
  }
  return "";
}

// Reads a whole CIB, history included, hence not lean. When the text is refused doc_ is null, and
// load() then empties the indexes and returns KC_EINVAL with the parser's message kept.
int Cib::parse(const std::string &xml, std::string *error) {
  lean_ = false;
  doc_ = read_document(xml, error);
  return load(error);
}

// Brings both shapes of a query's answer to one list: several matches come wrapped in an
// xpath-query element, a single one comes as the element itself. The pointers belong to the
// answer's document.
std::vector<const Element *> query_matches(const Element *answer) {
  std::vector<const Element *> out;
  if (answer == nullptr) return out;
  if (name_of(answer) != "xpath-query") {
    out.push_back(answer);
    return out;
  }
  for (const xmlNode *c = answer->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  }
  return out;
}

// Builds a small CIB from two query answers: the cib head and node_state elements from one, the
// configuration and transient_attributes from the other. Nodes are copied, so the answers stay the
// caller's. The result holds no operation history, which is what lean_ records.
int Cib::assemble_lean(const Element *heads, const Element *rest, std::string *error) {
  lean_ = false;
  doc_.reset();
  const Element *head = nullptr, *configuration = nullptr;
  std::vector<const Element *> states;
  std::map<std::string, const Element *> transients;  // by node id
  for (const Element *e : query_matches(heads)) {
    if (is(e, "cib") && head == nullptr) head = e;
    if (is(e, "node_state")) states.push_back(e);
  }
  for (const Element *e : query_matches(rest)) {
    if (is(e, "configuration") && configuration == nullptr) configuration = e;
    if (is(e, "transient_attributes")) transients.emplace(attr(e, "id"), e);
  }
  if (head == nullptr || configuration == nullptr) {
    *error = "the CIB manager's answers hold no CIB";
    return KC_EINVAL;
  }
  Doc doc(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
  // Mode 2 copies an element with its attributes but without children; mode 1, used for the
  // configuration, copies the whole subtree.
  xmlNode *root =
      doc != nullptr ? xmlDocCopyNode(const_cast<Element *>(head), doc.get(), 2) : nullptr;
  if (root == nullptr) {
    *error = "out of memory";
    return KC_EINVAL;
  }
  xmlDocSetRootElement(doc.get(), root);
  // xmlAddChild returns null for a null child, so one test covers both a failed copy and a failed
  // insertion. Once added, the node is freed with doc.
  bool ok = xmlAddChild(root, xmlDocCopyNode(const_cast<Element *>(configuration), doc.get(), 1)) !=
            nullptr;
  xmlNode *status =
      ok ? xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar *>("status"), nullptr)
         : nullptr;
  ok = status != nullptr;
  for (const Element *ns : states) {
    if (!ok) break;
    xmlNode *copy = xmlAddChild(status, xmlDocCopyNode(const_cast<Element *>(ns), doc.get(), 2));
    ok = copy != nullptr;
    // The two answers are joined by node id. A node without a match simply gets no transient
    // attributes, and so has no records.
    auto t = transients.find(attr(ns, "id"));
    if (ok && t != transients.end()) {
      ok = xmlAddChild(copy, xmlDocCopyNode(const_cast<Element *>(t->second), doc.get(), 1)) !=
           nullptr;
    }
  }
  if (!ok) {
    *error = "out of memory";
    return KC_EINVAL;
  }
  doc_ = std::move(doc);
  int rc = load(error);
  // Set after load() has succeeded, as the *_needs_history() calls use it to decide whether
  // history must be fetched.
  lean_ = rc == 0;
  return rc;
}

int Cib::adopt(xmlNode *root, std::string *error) {
  lean_ = false;
  doc_.reset();
  if (root == nullptr || root->doc == nullptr) {
    *error = "the CIB query gave no document";
    return load(error);
  }
  // Here the whole document changes hands. load() may free it on refusal, so the caller must
  // neither free nor use root afterwards.
  if (xmlDocGetRootElement(root->doc) == root) {
    doc_.reset(root->doc);
  } else {
    // Not the root of its own document: take a copy and leave the original to its owner.
    doc_.reset(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
    // If the copy fails the new document has no root element, and load() turns it down as no CIB.
    if (doc_ != nullptr) {
      xmlNode *copy = xmlDocCopyNode(root, doc_.get(), 1);
      if (copy != nullptr) xmlDocSetRootElement(doc_.get(), copy);
    }
  }
  // A document type declaration could bring entities whose expansion has no bound.
  if (doc_ != nullptr && (doc_->intSubset != nullptr || doc_->extSubset != nullptr)) {
    *error = "the document has a document type declaration";
    doc_.reset();
  }
  return load(error);
}

// Rebuilds all indexes from doc_. They hold bare pointers into the tree, so they are good for this
// doc_ alone and this has to run whenever it is replaced. Nodes of the configuration come before
// the status section, which fills in their online flag and transient attributes.
int Cib::load(std::string *error) {
  nodes_.clear();
  primitives_.clear();
  groups_.clear();
  members_.clear();
  node_states_.clear();
  root_ = config_ = resources_ = constraints_ = status_ = nullptr;
  version_.clear();
  version_number_ = 0;
  // By now the old indexes are gone, so a Cib without a document answers as an empty one. The
  // caller has already set *error.
  if (doc_ == nullptr) return KC_EINVAL;
  const Element *root = xmlDocGetRootElement(doc_.get());
  if (!is(root, "cib")) {
    *error = "the document is no CIB";
    doc_.reset();
    return KC_EINVAL;
  }
  root_ = root;
  uint32_t admin = 0, epoch = 0;
  // The results need no check: a value that cannot be read leaves the 0 from above.
  parse_u32(attr(root, "admin_epoch", "0"), &admin);
  parse_u32(attr(root, "epoch", "0"), &epoch);
  version_ = std::to_string(admin) + "." + std::to_string(epoch);
  // admin_epoch takes the upper 32 bits, so versions compare as plain numbers with admin_epoch
  // weighing more: 1.0 is 4294967296 and ranks above 0.900.
  version_number_ = (static_cast<int64_t>(admin) << 32) | epoch;
  config_ = kid(root, "configuration");
  resources_ = kid(config_, "resources");
  constraints_ = kid(config_, "constraints");
  for (const Element *n : kids(kid(config_, "nodes"), "node")) {
    CibNode cn;
    if (!parse_u32(attr(n, "id"), &cn.id) || cn.id == 0) continue;
    cn.uname = attr(n, "uname");
    if (cn.uname.empty()) continue;
    for (const Element *set : kids(n, "instance_attributes")) read_nvpairs(set, &cn.attrs);
    nodes_.push_back(std::move(cn));
  }
  for (const Element *p : select(resources_, ".//primitive")) {
    primitives_.emplace(attr(p, "id"), p);
    // Its group: the clone around it (around its group, if any), else its group, else itself.
    const Element *g = p;
    // The climb goes on to the resources element and the last hit stays, so the outermost wins:
    // for a primitive in a group in a clone, g ends as the clone.
    for (const Element *up = parent_element(p); up != nullptr && !is(up, "resources");
         up = parent_element(up)) {
      if (is(up, "clone") || is(up, "group")) g = up;
    }
    // Keyed by element address, with members in document order. A primitive on its own is its own
    // group with itself as the one member, so callers need no special case for it.
    members_[g].push_back(p);
    groups_.emplace(attr(g, "id"), g);
  }
  // Clones and groups without primitives are groups too.
  for (const Element *g : select(resources_, ".//clone | .//group[not(parent::clone)]")) {
    groups_.emplace(attr(g, "id"), g);
  }
  status_ = kid(root, "status");
  for (const Element *ns : kids(status_, "node_state")) {
    // Lower-case keys, because rs_state() finds a node's history by a name compared without regard
    // to case.
    node_states_.emplace(lower(attr(ns, "uname")), ns);
    uint32_t id = 0;
    if (!parse_u32(attr(ns, "id"), &id) || id == 0) continue;
    CibNode *cn = nullptr;
    for (CibNode &n : nodes_) {
      if (n.id == id) cn = &n;
    }
    if (cn == nullptr) {
      if (attr(ns, "uname").empty()) continue;
      // A node that the status section knows but the configuration does not. cn is taken after the
      // push_back, which may move the elements.
      nodes_.push_back(CibNode{id, attr(ns, "uname"), false, {}, {}});
      cn = &nodes_.back();
    }
    // Newer Pacemaker writes time stamps where older writes "true"/"online".
    const std::string ccm = attr(ns, "in_ccm"), crmd = attr(ns, "crmd");
    // All three marks must hold. A missing in_ccm or crmd means offline, whereas a missing join is
    // taken as member.
    cn->online = !ccm.empty() && ccm != "false" && !crmd.empty() && crmd != "offline" &&
                 attr(ns, "join", "member") == "member";
    for (const Element *set : kids(kid(ns, "transient_attributes"), "instance_attributes")) {
      read_nvpairs(set, &cn->transient);
    }
  }
  // Ordered by id, so nodelist() returns names in the same order however the CIB lists its nodes.
  std::sort(nodes_.begin(), nodes_.end(),
            [](const CibNode &a, const CibNode &b) { return a.id < b.id; });
  return 0;
}

const CibNode *Cib::node_by_name(const std::string &name) const {
  const std::string want = lower(name);
  for (const CibNode &n : nodes_) {
    if (lower(n.uname) == want) return &n;
  }
  return nullptr;
}

const CibNode *Cib::node_by_id(uint32_t id) const {
  for (const CibNode &n : nodes_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

const Element *Cib::primitive(const std::string &id) const {
  auto it = primitives_.find(id);
  return it == primitives_.end() ? nullptr : it->second;
}

// The exact id is tried first; then the part after the last colon is dropped, so that a clone
// instance such as "db:0" finds the primitive "db".
const Element *Cib::find_primitive(const std::string &name) const {
  if (const Element *p = primitive(name)) return p;
  size_t colon = name.rfind(':');
  return colon == std::string::npos ? nullptr : primitive(name.substr(0, colon));
}

// Has to agree with the grouping in load(): clone before group before the primitive itself.
// Otherwise the id returned here would not be found by group_element().
std::string Cib::group_of(const Element &prim) const {
  const Element *p = parent_element(&prim);
  if (is(p, "group")) {
    const Element *pp = parent_element(p);
    if (is(pp, "clone")) return attr(pp, "id");
    return attr(p, "id");
  }
  if (is(p, "clone")) return attr(p, "id");
  return attr(&prim, "id");
}

const Element *Cib::group_element(const std::string &id) const {
  auto it = groups_.find(id);
  return it == groups_.end() ? nullptr : it->second;
}

std::vector<const Element *> Cib::group_primitives(const Element &group) const {
  // The lookup is by address, so the element must come from this Cib's current tree; an equal
  // element of another tree finds nothing.
  auto it = members_.find(&group);
  return it == members_.end() ? std::vector<const Element *>{} : it->second;
}

std::string Cib::crm_option(const char *name, bool *found) const {
  return nvpair_value(kid(config_, "crm_config"), "cluster_property_set", name, found);
}

// The nodes where the configuration lets a group run: location scores are summed per node over the
// group and its members, then weighed by whether the cluster is symmetric.
std::vector<std::string> Cib::nodelist(const std::string &group) const {
  bool found;
  std::string v = crm_option("symmetric-cluster", &found);
  // Symmetric unless the option is there and reads as false, so a missing or unknown value counts
  // as true.
  const bool symmetric = !(found && is_false(v));
  std::vector<std::string> ids = {group};
  if (const Element *g = group_element(group)) {
    for (const Element *p : group_primitives(*g)) ids.push_back(attr(p, "id"));
  }
  std::map<std::string, long long> score;  // by lower-case node name
  for (const Element *loc : kids(constraints_, "rsc_location")) {
    if (std::find(ids.begin(), ids.end(), attr(loc, "rsc")) == ids.end()) continue;
    if (!has_attr(loc, "node") || !has_attr(loc, "score") || temporary_constraint(loc)) continue;
    // A first mention of a node creates its entry at 0. Scores then add up: 100 on the group and
    // -50 on a member leave 50.
    long long &s = score[lower(attr(loc, "node"))];
    s = std::clamp(s + pacemaker_score(attr(loc, "score")), -1000000LL, 1000000LL);
  }
  std::vector<std::string> out;
  for (const CibNode &n : nodes_) {
    auto it = score.find(lower(n.uname));
    // In a symmetric cluster a node is allowed unless its sum is negative; otherwise it must be
    // opted in by a positive one. A sum of 0 therefore allows the node in the first case and not
    // in the second.
    bool allowed = symmetric ? (it == score.end() || it->second >= 0)
                             : (it != score.end() && it->second > 0);
    if (allowed) out.push_back(n.uname);
  }
  return out;
}

void Cib::primaries(const std::string &group, int *desired, int *maximum) const {
  *desired = *maximum = 1;
  const Element *g = group_element(group);
  // is() is false for null as well, so an unknown group gets 1 and 1 like anything that is not a
  // clone.
  if (!is(g, "clone")) return;
  // Without clone-max, as many instances are possible as there are allowed nodes. With three such
  // nodes and clone-min 2, the maximum is 3 and the desired number 2; without clone-min both are
  // 3.
  int max = static_cast<int>(nodelist(group).size());
  std::string v = meta(*g, "clone-max");
  if (!v.empty()) max = atoi(v.c_str());
  int min = 0;
  v = meta(*g, "clone-min");
  if (!v.empty()) min = atoi(v.c_str());
  *maximum = max;
  *desired = min > 0 ? min : max;
}

std::string Cib::meta(const Element &element, const std::string &name, bool *found) const {
  bool here = false;
  // The nearest setting wins: first the element's own, then its group's, then its clone's. found
  // may be null; it tells a value set to empty from one not set.
  for (const Element *e = &element; e != nullptr && !is(e, "resources"); e = parent_element(e)) {
    std::string v = nvpair_value(e, "meta_attributes", name, &here);
    if (here) {
      if (found != nullptr) *found = true;
      return v;
    }
  }
  if (found != nullptr) *found = false;
  return "";
}

std::string Cib::resource_meta(const Element &prim, const std::string &name, bool *found) const {
  bool here = false;
  std::string v = meta(prim, name, &here);
  // rsc_defaults comes last, after the primitive and all that encloses it have no value.
  if (!here) v = nvpair_value(kid(config_, "rsc_defaults"), "meta_attributes", name, &here);
  if (found != nullptr) *found = here;
  return v;
}

// Returns 0 if target-role is Stopped at any level, not just the nearest as in meta(): a primitive
// set to Started inside a stopped clone still gives 0.
int Cib::on_off(const Element &prim) const {
  for (const Element *e = &prim; e != nullptr && !is(e, "resources"); e = parent_element(e)) {
    bool found;
    std::string v = nvpair_value(e, "meta_attributes", "target-role", &found);
    if (found && lower(v) == "stopped") return 0;
  }
  return 1;
}

std::map<std::string, std::string> Cib::instance_attrs(const Element &prim,
                                                       const std::string &node) const {
  std::map<std::string, std::string> base, own;
  for (const Element *set : kids(&prim, "instance_attributes")) {
    const Element *rule = kid(set, "rule");
    if (rule == nullptr) {
      read_nvpairs(set, &base);
      continue;
    }
    std::vector<const Element *> exprs = kids(rule, "expression");
    // The one form of rule understood here is a single expression saying that #uname equals the
    // node. Sets with other rules contribute nothing.
    if (exprs.size() == 1 && attr(exprs[0], "attribute") == "#uname" &&
        attr(exprs[0], "operation") == "eq" && lower(attr(exprs[0], "value")) == lower(node)) {
      read_nvpairs(set, &own);
    }
  }
  // Laid over the base at the end, so the node's own values win even when their set stands earlier
  // in the CIB.
  for (const auto &[k, v] : own) base[k] = v;
  return base;
}

int Cib::op_timeout(const Element &prim, const std::string &op) const {
  // Pacemaker: op_defaults, overridden by the op's meta attributes, overridden by its own
  // attributes; then a value it cannot read is its default.
  bool found = false;
  std::string value = nvpair_value(kid(config_, "op_defaults"), "meta_attributes", "timeout", &found);
  for (const Element *o : kids(kid(&prim, "operations"), "op")) {
    // An op with an interval is a recurring one and has a time-out of its own, so it is skipped.
    // The first that fits is used.
    if (attr(o, "name") != op || interval_seconds(attr(o, "interval", "0")) != 0) continue;
    bool in_meta = false;
    std::string m = nvpair_value(o, "meta_attributes", "timeout", &in_meta);
    if (in_meta) value = m;
    if (has_attr(o, "timeout")) value = attr(o, "timeout");
    found = found || in_meta || has_attr(o, "timeout");
    break;
  }
  // A value that is present but unreadable goes straight to the default, not back to op_defaults:
  // "90s" gives 90, "abc" gives kDefaultOpTimeout.
  int s = found ? timeout_seconds(value) : -1;
  return s >= 0 ? s : kDefaultOpTimeout;
}

int Cib::monitor_interval(const Element &prim) const {
  for (const Element *o : kids(kid(&prim, "operations"), "op")) {
    if (attr(o, "name") != "monitor") continue;
    // Rounded up, so a monitor every 500ms counts as 1 and is not mistaken for a probe with
    // interval 0. With no recurring monitor the result is -1.
    int s = interval_seconds(attr(o, "interval", "0"));
    if (s > 0) return s;
  }
  return -1;
}

bool Cib::unrecorded(const std::string &resource, const std::string &node) const {
  const CibNode *n = node_by_name(node);
  // Offline and unknown nodes need no history, as rs_state() answers OFFLINE for them without
  // looking at any.
  if (n == nullptr || !n->online) return false;
  auto rec = n->transient.find(record_attr(resource));
  uint32_t rg, rs;
  return rec == n->transient.end() || !record_states(rec->second, &rg, &rs);
}

bool Cib::rs_needs_history(const std::string &resource, const std::string &node) const {
  // A full CIB carries the history itself, so just a lean one can lack it. Callers have to ask
  // this first, because rs_state() would report OFFLINE for want of history.
  return lean_ && unrecorded(resource, node);
}

bool Cib::rg_needs_history(const std::string &group, const std::string &node) const {
  if (!lean_) return false;
  const Element *g = group_element(group);
  // An unknown group is treated as a resource of that name, as rg_state() does.
  if (g == nullptr) return unrecorded(group, node);
  for (const Element *p : group_primitives(*g)) {
    if (unrecorded(attr(p, "id"), node)) return true;
  }
  return false;
}

uint32_t Cib::rs_state(const std::string &resource, const std::string &node) const {
  const CibNode *n = node_by_name(node);
  if (n == nullptr || !n->online) return KCHA_RSSTATE_OFFLINE;
  auto rec = n->transient.find(record_attr(resource));
  uint32_t rg, rs;
  // Our own record goes before Pacemaker's history; a missing or unknown one falls through to the
  // history.
  if (rec != n->transient.end() && record_states(rec->second, &rg, &rs)) return rs;
  auto ns = node_states_.find(lower(n->uname));
  if (ns == node_states_.end()) return KCHA_RSSTATE_OFFLINE;
  for (const Element *lr : kids(kid(kid(ns->second, "lrm"), "lrm_resources"), "lrm_resource")) {
    const std::string id = attr(lr, "id");
    // Matches "db" itself and instances such as "db:0", but not "db2", since the colon is part of
    // the test. The first match decides.
    if (id == resource || id.rfind(resource + ":", 0) == 0) return history_states(*lr).rs;
  }
  return KCHA_RSSTATE_OFFLINE;
}

namespace {

// Pacemaker's reading of a boolean (crm_is_true).
bool pcmk_true(const std::string &v) {
  // Not the opposite of is_false(): a word in neither list is neither true nor false, so each
  // caller keeps its own default for it.
  const std::string l = lower(v);
  return l == "true" || l == "on" || l == "yes" || l == "y" || l == "1";
}

}  // namespace

uint32_t Cib::rg_state(const std::string &group, const std::string &node) const {
  const Element *g = group_element(group);
  bool found;
  // The cluster touches nothing of the group: maintenance of the cluster, of the node, or of a
  // member (maintenance or is-managed=false on it, its clone or group, or rsc_defaults).
  std::string mm = crm_option("maintenance-mode", &found);
  // The checks of cluster, group and members come before the node is looked up, so UNMANAGED is
  // reported even for a node that is offline.
  if (found && pcmk_true(mm)) return KCHA_RGSTATE_UNMANAGED;
  if (g != nullptr &&
      (lower(meta(*g, "is-managed")) == "false" || pcmk_true(meta(*g, "maintenance")))) {
    return KCHA_RGSTATE_UNMANAGED;
  }
  std::vector<std::string> members;
  if (g != nullptr) {
    for (const Element *p : group_primitives(*g)) {
      members.push_back(attr(p, "id"));
      // Unlike meta() on the group above, this also reads rsc_defaults.
      std::string managed = resource_meta(*p, "is-managed", &found);
      if (found && lower(managed) == "false") return KCHA_RGSTATE_UNMANAGED;
      std::string maintenance = resource_meta(*p, "maintenance", &found);
      if (found && pcmk_true(maintenance)) return KCHA_RGSTATE_UNMANAGED;
    }
  } else {
    members.push_back(group);  // a resource the CIB does not know: its group is itself
  }
  const CibNode *n = node_by_name(node);
  if (n == nullptr || !n->online) return KCHA_RGSTATE_OFFLINE;
  // Node maintenance may be set until the next restart, as a transient attribute, or permanently
  // in the configuration; either is enough.
  auto t = n->transient.find("maintenance");
  auto a = n->attrs.find("maintenance");
  if ((t != n->transient.end() && pcmk_true(t->second)) ||
      (a != n->attrs.end() && pcmk_true(a->second))) {
    return KCHA_RGSTATE_UNMANAGED;
  }
  // The most telling state of any member wins, in this order.
  static const uint32_t order[] = {KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RGSTATE_PENDING_ONLINE,
                                   KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RGSTATE_ONLINE_FAULTED};
  std::vector<uint32_t> seen;
  for (const std::string &m : members) {
    auto rec = n->transient.find(record_attr(m));
    uint32_t rg, rs;
    // A record gives the group state directly. Without one, rs_state() falls back on history, and
    // its resource state is mapped to the matching group state below.
    if (rec != n->transient.end() && record_states(rec->second, &rg, &rs)) {
      seen.push_back(rg);
      continue;
    }
    switch (rs_state(m, node)) {
      case KCHA_RSSTATE_STARTING:
        seen.push_back(KCHA_RGSTATE_PENDING_ONLINE);
        break;
      case KCHA_RSSTATE_STOPPING:
        seen.push_back(KCHA_RGSTATE_PENDING_OFFLINE);
        break;
      case KCHA_RSSTATE_STOP_FAILED:
        seen.push_back(KCHA_RGSTATE_ERROR_STOP_FAILED);
        break;
      case KCHA_RSSTATE_START_FAILED:
      case KCHA_RSSTATE_MONITOR_FAILED:
        seen.push_back(KCHA_RGSTATE_ONLINE_FAULTED);
        break;
      case KCHA_RSSTATE_ONLINE:
      case KCHA_RSSTATE_ONLINE_NOT_MONITORED:
        seen.push_back(KCHA_RGSTATE_ONLINE);
        break;
      default:
        seen.push_back(KCHA_RGSTATE_OFFLINE);
        break;
    }
  }
  // One member is enough: with one stopping and the others online, the group is PENDING_OFFLINE.
  for (uint32_t want : order) {
    if (std::find(seen.begin(), seen.end(), want) != seen.end()) return want;
  }
  // Online needs every member online, so one stopped member makes the group OFFLINE. The test for
  // empty is needed because all_of is true for no elements.
  bool all_online = !seen.empty() && std::all_of(seen.begin(), seen.end(), [](uint32_t s) {
    return s == KCHA_RGSTATE_ONLINE;
  });
  return all_online ? KCHA_RGSTATE_ONLINE : KCHA_RGSTATE_OFFLINE;
}

}  // namespace kc::pcmk
