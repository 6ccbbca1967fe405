// What the framework's interfaces need to know, read from one copy of Pacemaker's CIB held as
// libxml2's tree: nodes and their private interconnect names, a resource's group (its clone), node
// list, primaries, on/off switch, operation time-outs and meta and instance attributes, and the
// group and resource state per node. Values are read as Pacemaker reads them (its own parsers of
// time-outs, intervals and scores).
#ifndef KC_PLATFORM_PCMK_CIB_H
#define KC_PLATFORM_PCMK_CIB_H

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kc::pcmk {

// An element of the CIB.
using Element = xmlNode;

// Value of an element's attribute, or fallback when it is absent.
std::string attr(const Element *e, const char *name, const std::string &fallback = "");
bool has_attr(const Element *e, const char *name);
// The element's name.
std::string name_of(const Element *e);
// Direct children with this element name, in document order; the first of them or null.
std::vector<const Element *> kids(const Element *e, const char *name);
const Element *kid(const Element *e, const char *name);
// Elements the XPath expression selects below context, in document order. $id in it stands for
// the value id, which is never part of the expression's text, so no name changes what is selected.
std::vector<const Element *> select(const Element *context, const char *expr,
                                    const std::string &id = "");
// The elements an XPath query of the CIB manager selected, from its answer: the one element, or
// the several it wraps in an xpath-query element.
std::vector<const Element *> query_matches(const Element *answer);

// Node attribute (permanent, in the configuration) that names a node's private interconnect host.
inline constexpr const char kPrivateHostAttr[] = "kc-private-hostname";
// Transient node attributes kept per resource: its status number and message (shown by crm_mon -A)
// and what the resource agent last did or is doing there (see ResourceRecord).
std::string status_attr(const std::string &resource);
std::string message_attr(const std::string &resource);
std::string record_attr(const std::string &resource);
// A parameter change the agent refused to reload (kc-<resource>-refused), kept until the instance
// stops, starts or reloads; while set, the status message carries it as a note " [NOTE]".
std::string refusal_attr(const std::string &resource);
// The message with the note appended (the note alone for an empty message; the message alone for
// an empty note), and the message with that note taken off again.
std::string with_note(const std::string &message, const std::string &note);
std::string without_note(const std::string &message, const std::string &note);

// Pacemaker's default time-out of an operation (seconds), where neither the op nor op_defaults
// gives one that Pacemaker can read.
inline constexpr int kDefaultOpTimeout = 20;

struct CibNode {
  uint32_t id = 0;
  std::string uname;
  bool online = false;                           // member of the cluster with a running controller
  std::map<std::string, std::string> attrs;      // permanent node attributes
  std::map<std::string, std::string> transient;  // transient node attributes (status section)
};

struct DocFree {
  void operator()(xmlDoc *doc) const;
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Parses a document from text with everything outside the text off: no network, no DTD (a
// document with one is refused before any entity is declared), no entity expansion, libxml2's
// limits on depth and sizes. Null with *error when it is refused or not well formed.
Doc read_document(const std::string &text, std::string *error);

class Cib {
 public:
  // From text: 0, or KC_EINVAL with *error when the text is no CIB.
  int parse(const std::string &xml, std::string *error);
  // From the tree a CIB query gave (Pacemaker's xmlNode, the root of its own document), which the
  // Cib then owns: 0, or KC_EINVAL with *error.
  int adopt(xmlNode *root, std::string *error);

  // From what the CIB manager answers to the two queries of a lean copy (CibSource): heads, the
  // cib element and every node_state without their children; rest, the configuration and every
  // node's transient_attributes. Each answer is the element it selects, or several wrapped in
  // one. The copy holds no operation history (lrm): 0, or KC_EINVAL with *error.
  int assemble_lean(const Element *heads, const Element *rest, std::string *error);
  // A lean copy answers every state that the agent's records give; these say when a state would
  // need the operation history it does not hold (always false for a whole copy): the resource on
  // the node, or any primitive of the group there.
  bool lean() const { return lean_; }
  bool rs_needs_history(const std::string &resource, const std::string &node) const;
  bool rg_needs_history(const std::string &group, const std::string &node) const;

  // Configuration version: admin_epoch and epoch; status updates leave it alone.
  const std::string &version() const { return version_; }
  int64_t version_number() const { return version_number_; }

  // Nodes by id, ascending.
  const std::vector<CibNode> &nodes() const { return nodes_; }
  const CibNode *node_by_name(const std::string &name) const;  // without regard to case
  const CibNode *node_by_id(uint32_t id) const;

  const Element *primitive(const std::string &id) const;
  // The primitive named; a clone instance name "rsc:N" finds "rsc". Null when there is none.
  const Element *find_primitive(const std::string &name) const;
  // The resource group a primitive belongs to: the id of its clone, else of its group, else its
  // own.
  std::string group_of(const Element &primitive) const;
  // The clone, group or lone primitive with this id.
  const Element *group_element(const std::string &id) const;
  // Primitives of a group element.
  std::vector<const Element *> group_primitives(const Element &group) const;

  // Node list: the nodes the group may run on by configuration. In a symmetric cluster every node
  // not banned from the group (location constraints summing to a negative score), else the nodes
  // the constraints allow; ascending node id. The temporary constraints of crm_resource --ban,
  // --move and --prefer (ids cli-ban-*, cli-prefer-*) do not count.
  std::vector<std::string> nodelist(const std::string &group) const;
  // clone-max (default: every node of the node list) and clone-min (default: clone-max); 1 and 1
  // for a group that is no clone.
  void primaries(const std::string &group, int *desired, int *maximum) const;
  // 0 when target-role is Stopped on the primitive or on any element around it.
  int on_off(const Element &primitive) const;

  // Meta attribute of the element or, when absent there, of the elements around it; found says
  // whether any had it.
  std::string meta(const Element &element, const std::string &name, bool *found = nullptr) const;
  // The same, then the rsc_defaults (as Pacemaker applies them to every resource).
  std::string resource_meta(const Element &primitive, const std::string &name,
                            bool *found = nullptr) const;
  // Instance attributes for node: sets without a rule, then sets whose rule is "#uname eq NODE".
  std::map<std::string, std::string> instance_attrs(const Element &primitive,
                                                    const std::string &node) const;
  // Time-out (seconds, rounded up) of the primitive's non-recurring operation, as Pacemaker finds
  // it: the op's timeout attribute, else its meta attribute, else op_defaults; a value Pacemaker
  // cannot read, or none, is its default of 20 seconds.
  int op_timeout(const Element &primitive, const std::string &op) const;
  // Interval (seconds) of its first recurring monitor, or -1.
  int monitor_interval(const Element &primitive) const;

  // States per node (kcha.h numbers).
  uint32_t rs_state(const std::string &resource, const std::string &node) const;
  uint32_t rg_state(const std::string &group, const std::string &node) const;

  const Element *root() const { return root_; }

 private:
  int load(std::string *error);
  std::string crm_option(const char *name, bool *found) const;

  // What the lookups need, gathered once per copy.
  std::map<std::string, const Element *> primitives_;  // by id
  std::map<std::string, const Element *> groups_;      // clones, groups outside a clone and lone
                                                       // primitives, by id
  std::map<const Element *, std::vector<const Element *>> members_;  // a group's primitives
  std::map<std::string, const Element *> node_states_;  // by lower-case uname

  // An online node that has no record of the resource.
  bool unrecorded(const std::string &resource, const std::string &node) const;

  Doc doc_;
  bool lean_ = false;
  const Element *root_ = nullptr;
  std::string version_;
  int64_t version_number_ = 0;
  std::vector<CibNode> nodes_;
  const Element *config_ = nullptr;
  const Element *resources_ = nullptr;
  const Element *constraints_ = nullptr;
  const Element *status_ = nullptr;
};

// What the resource agent records on a node before and after it runs the methods, as the value
// of record_attr(): "starting", "online", "start-failed", "monitor-failed", "stopping", "offline",
// "stop-failed". The states it stands for; false for anything else.
bool record_states(const std::string &record, uint32_t *rg_state, uint32_t *rs_state);

// Pacemaker's readings of a time (crm_get_msec: milliseconds, -1 when unreadable) and of a score
// (char2score: clipped to +-1000000), done here to the letter so that reading a CIB needs none of
// Pacemaker's libraries.
long long pacemaker_msec(const std::string &text);
int pacemaker_score(const std::string &text);
// A time-out as Pacemaker reads it ("300", "300s", "5min", "5m", "1500ms", ...) in seconds,
// rounded up; -1 when Pacemaker cannot read it (as "PT5M").
int timeout_seconds(const std::string &text);
// An interval as Pacemaker reads it (those forms and ISO 8601 durations as "PT10S") in seconds,
// rounded up; 0 for none or one it cannot read.
int interval_seconds(const std::string &text);
// Milliseconds (as OCF_RESKEY_CRM_meta_timeout gives them) in seconds, rounded up; -1 when the
// text is no number of milliseconds.
int milliseconds_to_seconds(const std::string &text);

// The ring0_addr of node id in `corosync-cmapctl -b nodelist.node` output; empty when absent.
std::string ring0_addr(const std::string &cmap_output, uint32_t id);

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_CIB_H
