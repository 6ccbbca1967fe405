// Pieces shared by the resource group manager's sources (rgm*.cc): store reads and
// writes of nodes, groups and states, the per-node method sequences, and the manager's log lines.
#ifndef KC_PLATFORM_RGM_INTERNAL_H
#define KC_PLATFORM_RGM_INTERNAL_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rgm.h"
#include "store/store.h"

namespace kc::rgm {

// One state to write: a group's (group true) or a resource's on a node.
struct StateChange {
  bool group;
  std::string object;
  uint32_t node_id;
  int state;
};

// A line of the manager in the cluster's log (program "rgm").
void log_line(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The kcsim program that runs methods and the manager.
std::string kcsim_path();

// Reads inside a transaction.
int load_nodes(Store &s, std::vector<NodeRow> *out);
int rg_state(Store &s, const std::string &group, uint32_t node_id, int *out);     // Unmanaged: none
int rs_state(Store &s, const std::string &resource, uint32_t node_id, int *out);  // Offline: none
int node_is_up(Store &s, uint32_t node_id, bool *up);
int put_rg_state(Store &s, const std::string &group, uint32_t node_id, int state);
int put_rs_state(Store &s, const std::string &resource, uint32_t node_id, int state);

// Writes the changes in one transaction, leaving out those of nodes that are down.
int apply_changes(Store &store, const std::vector<StateChange> &changes);
int set_rg(Store &store, const std::string &group, uint32_t node_id, int state);
int set_rs(Store &store, const std::string &resource, uint32_t node_id, int state);
bool node_up(Store &store, uint32_t node_id);
// Online, Online: Faulted or Pending Online.
bool is_running_state(int rg_state);
// Online or Online: Faulted: the group's methods have run there.
bool is_online_state(int rg_state);

// Runs the jobs on threads of their own and waits for all.
void run_parallel(const std::vector<std::function<void()>> &jobs);

// Method sequences on one node; true when every method succeeded (and the node is still up, for
// the group sequences).
bool start_resource(Store &store, const std::string &resource, const std::string &group,
                    const NodeRow &node);
bool stop_resource(Store &store, const std::string &resource, const std::string &group,
                   const NodeRow &node);
bool online_on_node(const GroupView &g, const NodeRow &node);
bool offline_on_node(const GroupView &g, const NodeRow &node);

}  // namespace kc::rgm

#endif  // KC_PLATFORM_RGM_INTERNAL_H
