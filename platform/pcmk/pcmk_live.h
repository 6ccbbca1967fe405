// The live cluster as both halves of the Pacemaker backend (libkcha's and libagentkit's) reach it:
// the CIB, the local node's name and transient node attributes, through Pacemaker's tools.
#ifndef KC_PLATFORM_PCMK_LIVE_H
#define KC_PLATFORM_PCMK_LIVE_H

#include <string>

#include "pcmk_cib.h"

namespace kc::pcmk {

// The local CIB copy (`cibadmin --query --local`): 0, or KC_ENOSTORE when Pacemaker cannot be
// asked or answers no CIB.
int query_cib(Cib *cib);
// KC_NODE when set, else `crm_node --name`; empty when neither answers.
std::string local_node_name();
// The primitive named; a clone instance name "rsc:N" finds "rsc". Null when there is none.
const XmlNode *find_primitive(const Cib &cib, const std::string &name);
// Sets a transient node attribute (`crm_attribute --lifetime reboot`): 0 or KC_EINVAL.
int set_node_attr(const std::string &node, const std::string &name, const std::string &value);
// Reads one: 0 with *value, KC_ENOPROP when unset, KC_EINVAL when the tool fails otherwise.
int get_node_attr(const std::string &node, const std::string &name, std::string *value);

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_LIVE_H
