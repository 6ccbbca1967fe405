// What the framework's interfaces need to know, read from one copy of Pacemaker's CIB: nodes and
// their private interconnect names, a resource's group (its clone), node list, primaries, on/off
// switch, operation time-outs and instance attributes, and the group and resource state per node.
#ifndef KC_PLATFORM_PCMK_CIB_H
#define KC_PLATFORM_PCMK_CIB_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pcmk_xml.h"

namespace kc::pcmk {

// Node attribute (permanent, in the configuration) that names a node's private interconnect host.
inline constexpr const char kPrivateHostAttr[] = "kc-private-hostname";
// Transient node attributes kept per resource: its status number and message (shown by crm_mon -A)
// and what the resource agent last did or is doing there (see ResourceRecord).
std::string status_attr(const std::string &resource);
std::string message_attr(const std::string &resource);
std::string record_attr(const std::string &resource);

struct CibNode {
  uint32_t id = 0;
  std::string uname;
  bool online = false;                           // member of the cluster with a running controller
  std::map<std::string, std::string> attrs;      // permanent node attributes
  std::map<std::string, std::string> transient;  // transient node attributes (status section)
};

class Cib {
 public:
  // 0, or KC_EINVAL with *error when the text is no CIB.
  int parse(const std::string &xml, std::string *error);

  // Configuration version: admin_epoch and epoch; status updates leave it alone.
  const std::string &version() const { return version_; }
  int64_t version_number() const { return version_number_; }

  // Nodes by id, ascending.
  const std::vector<CibNode> &nodes() const { return nodes_; }
  const CibNode *node_by_name(const std::string &name) const;  // without regard to case
  const CibNode *node_by_id(uint32_t id) const;

  const XmlNode *primitive(const std::string &id) const;
  // The resource group a primitive belongs to: the id of its clone, else of its group, else its
  // own.
  std::string group_of(const XmlNode &primitive) const;
  // The clone, group or lone primitive with this id.
  const XmlNode *group_element(const std::string &id) const;
  // Primitives of a group element.
  std::vector<const XmlNode *> group_primitives(const XmlNode &group) const;

  // Node list: in a symmetric cluster every node not banned from the group (a location constraint
  // of negative score), else the nodes the constraints allow; ascending node id.
  std::vector<std::string> nodelist(const std::string &group) const;
  // clone-max (default: every node of the node list) and clone-min (default: clone-max); 1 and 1
  // for a group that is no clone.
  void primaries(const std::string &group, int *desired, int *maximum) const;
  // 0 when target-role is Stopped on the primitive or on any element around it.
  int on_off(const XmlNode &primitive) const;

  // Meta attribute of the element or, when absent there, of the elements around it.
  std::string meta(const XmlNode &element, const std::string &name) const;
  // Instance attributes for node: sets without a rule, then sets whose rule is "#uname eq NODE".
  std::map<std::string, std::string> instance_attrs(const XmlNode &primitive,
                                                    const std::string &node) const;
  // Time-out (seconds) of the primitive's operation, from its op, else op_defaults, else -1.
  int op_timeout(const XmlNode &primitive, const std::string &op) const;
  // Interval (seconds) of its first recurring monitor, or -1.
  int monitor_interval(const XmlNode &primitive) const;

  // States per node (kcha.h numbers).
  uint32_t rs_state(const std::string &resource, const std::string &node) const;
  uint32_t rg_state(const std::string &group, const std::string &node) const;

  const XmlNode *root() const { return doc_.get(); }

 private:
  std::unique_ptr<XmlNode> doc_;
  std::string version_;
  int64_t version_number_ = 0;
  std::vector<CibNode> nodes_;
  const XmlNode *resources_ = nullptr;
  const XmlNode *constraints_ = nullptr;
};

// What the resource agent records on a node before and after it runs the methods, as the value
// of record_attr(): "starting", "online", "start-failed", "monitor-failed", "stopping", "offline",
// "stop-failed". The states it stands for; false for anything else.
bool record_states(const std::string &record, uint32_t *rg_state, uint32_t *rs_state);

// Pacemaker's interval and time-out forms ("300", "300s", "5min", "1h", "1500ms") in seconds,
// rounded up; -1 when unreadable.
int parse_seconds(const std::string &text);

// The ring0_addr of node id in `corosync-cmapctl -b nodelist.node` output; empty when absent.
std::string ring0_addr(const std::string &cmap_output, uint32_t id);

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_CIB_H
