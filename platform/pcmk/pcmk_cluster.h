// The part of the Pacemaker backend that needs Pacemaker's own libraries (libcib, libcrmcommon and
// what they load, some 30 shared libraries): the CIB manager connection, its change notifications,
// the controller's name for this node and Pacemaker's reading of ISO 8601 intervals. It is a module
// of its own (kcpcmk_cluster.so beside kcpcmk.so), loaded the first time a process asks the live
// cluster, so a process that reads a CIB file never loads those libraries.
#ifndef KC_PLATFORM_PCMK_CLUSTER_H
#define KC_PLATFORM_PCMK_CLUSTER_H

#include <libxml/tree.h>

#include <cstddef>

namespace kc::pcmk {

// The module's calls, each a plain C function of the same name with the kc_cluster_ prefix.
struct ClusterCalls {
  // Signs on to the local CIB manager (read-only) and asks for its change notifications: 0, or -1.
  int (*connect)();
  void (*disconnect)();
  // The whole CIB (the caller owns the tree and frees its document): 0, or -1.
  int (*query)(xmlNode **out);
  // What the XPath expression selects, the whole elements, without the rest of the CIB (the
  // caller owns the tree and frees its document): 0, 1 when it selects nothing, or -1.
  int (*query_xpath)(const char *xpath, xmlNode **out);
  // The CIB without its operation histories, as Cib::assemble_lean takes it: into *heads the cib
  // element and every node_state without children, into *rest the configuration and every
  // node's transient attributes, both of one version (the caller owns both trees and frees their
  // documents): 0, 1 when the CIB changed between the queries three times over, or -1.
  int (*query_lean)(xmlNode **heads, xmlNode **rest);
  // Whether the CIB changed (or the connection went) since the last query, by the notifications
  // received so far, else by the version of a cheap query: 1 or 0.
  int (*changed)();
  // What the controller calls this node, into buf: 0, or -1 when it does not answer in time.
  int (*node_name)(char *buf, size_t size);
  // An interval as Pacemaker reads it (crm_parse_interval_spec), in milliseconds.
  unsigned (*interval_ms)(const char *text);
};

// The module's calls, loaded on first use; null when the module cannot be loaded.
const ClusterCalls *cluster_calls();

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_CLUSTER_H
