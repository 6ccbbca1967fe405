// Resource group manager of the simulated cluster: runs resources' methods on the nodes of their
// groups as a cluster framework does, moves group and resource states with them, carries out the
// fault monitors' decisions, simulates node crashes, and runs as a background manager process.
//
// Methods run through `kcsim run` (the program beside the calling kcsim, found through
// /proc/self/exe), so each one gets its time-out enforced and its process group killed at it. Work
// on several nodes runs at once, one thread per node, each with its own store connection.
//
// States a framework sets, as this manager sets them (names as in kcha.h):
//   bringing a group online on a node:  group Pending Online; per enabled resource, in creation
//     order: Starting, START, MONITOR_START, Online. A START that fails or is killed at its
//     time-out leaves the resource Start Failed, a failed MONITOR_START Monitor Failed; the
//     resources after it are not started and the group ends Online: Faulted. Otherwise Online.
//   taking a group offline on a node:  group Pending Offline on every node first; per resource not
//     Offline, in reverse order: Stopping, MONITOR_STOP, STOP, Offline. A failed STOP leaves the
//     resource Stop Failed and the group Error: Stop Failed, and nothing more is stopped there.
//     Otherwise the group ends Offline.
//   disabling a resource:  on/off switch off, Stopping on every node where it is not Offline, then
//     MONITOR_STOP and STOP on all of them at once; enabling: switch on, then START and
//     MONITOR_START where its group is online. The group's own state changes only on failure, or
//     back to Online once every enabled resource is Online.
//   restart decision:  Stopping, MONITOR_STOP, STOP, Starting, START, MONITOR_START, Online, with
//     the group left as it is; failures as above.
//   fail-over decision:  the group is taken offline on the node and brought online on a node of
//     its node list that is up and does not run it; with no such node the group is left Online:
//     Faulted on the node.
//   node down:  every process of the cluster that runs on the node is killed (see
//     rgm_process_node; a process belongs to the cluster when its KC_STATE_DIR names the cluster's
//     state directory, or when it has none and its program lies in a directory that a resource's
//     property names, such as a database installation's root), its process monitor tags are
//     forgotten, and every group and resource state on it becomes Offline; groups that fall below
//     Desired_primaries are brought online on free nodes. Node up brings back the groups that ran
//     on it when it went down and those that run elsewhere below Desired_primaries.
//   rs create / rs set (kcsim):  the change is stored and, when the type has a VALIDATE method
//     (and --no-validate is not given), VALIDATE runs on every node of the node list that is up; a
//     refusal undoes the change. After a set that stands, UPDATE runs where the resource is online.
// State changes for a node that is down are not written: a method that a crash killed leaves the
// node's states Offline.
//
// Every function returns 0 or a framework error number (kc_errors.h): KC_ENOOBJ for an unknown
// name (*error says which), KC_EINVAL for a request that does not fit (a node outside the node
// list, a node that is down), KC_ESTATE when a method failed somewhere (the states show where),
// store errors otherwise.
#ifndef KC_PLATFORM_RGM_H
#define KC_PLATFORM_RGM_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kc_errors.h"
#include "store/store.h"

namespace kc {

struct FmDecision;

// One method run.
struct MethodRun {
  bool ran = false;        // the type has the method and its program was started
  int exit_code = 0;       // as `kcsim run` exits: the program's code, 128+N, 31 at the time-out
  std::string error_text;  // its standard error, when captured
};
// Holds, for its lifetime, the lock of one resource group's operations (online, offline, enable,
// disable, delete, the manager's restarts and fail-overs), so that they run one after the other;
// waits while another process holds it (saying so on standard error). Taken again by a process
// that holds it already (a fail-over's offline and online), it is held once. The lock is a
// file's flock in the state directory: a process that dies lets go of it.
class GroupLock {
 public:
  explicit GroupLock(const std::string &group);
  ~GroupLock();
  GroupLock(const GroupLock &) = delete;
  GroupLock &operator=(const GroupLock &) = delete;
  // 0 when held, KC_ENOSTORE when the lock file cannot be used (error() says why).
  int result() const { return rc_; }
  const std::string &error() const { return error_; }

 private:
  std::string key_;
  int rc_ = KC_ENOSTORE;
  std::string error_;
};
// The lock file of group.
std::string rgm_group_lock_path(const std::string &group);

// Runs METHOD of resource on node through `kcsim run`. A type without the method counts as a
// successful run that did not happen (ran false, exit code 0). Each line the program writes goes
// to this process's standard output or error as "NODE: line"; capture_stderr keeps its standard
// error in error_text instead.
int rgm_run_method(const std::string &resource, const std::string &method, const std::string &node,
                   bool capture_stderr, MethodRun *out);

// The methods that failed in this process so far, in order (the first 64): "START of resource R
// on node N".
std::vector<std::string> rgm_failed_methods();

// Since when a group is Pending Online or Pending Offline on a node, which process brings that
// about (pid and its start time, see pmf_proc.h) and the method it runs ("START of resource R",
// empty before the first): table rg_progress, one row per group and node while the group is
// Pending there, kept by every group state the manager writes.
inline constexpr const char kProgressSchema[] =
    "CREATE TABLE IF NOT EXISTS rg_progress (rg TEXT NOT NULL COLLATE NOCASE, "
    "node_id INTEGER NOT NULL, since_us INTEGER NOT NULL, pid INTEGER NOT NULL, "
    "pid_start INTEGER NOT NULL, step TEXT NOT NULL, PRIMARY KEY (rg, node_id))";

// Whether the type of resource has METHOD.
int rgm_has_method(const std::string &resource, const std::string &method, bool *has);

// `rg online G [--node N]...`: nodes empty means the nodes of the node list that are up and where
// the group is neither Online nor Online: Faulted (a node left Pending Online is one of them), in
// node-list order, until Desired_primaries run it.
int rgm_group_online(const std::string &group, const std::vector<std::string> &nodes,
                     std::string *error);
// `rg offline G [--node N]...`: nodes empty means every node where the group is not Offline.
int rgm_group_offline(const std::string &group, const std::vector<std::string> &nodes,
                      std::string *error);
// `rs enable R` / `rs disable R`: the on/off switch and the methods that go with it.
int rgm_resource_switch(const std::string &resource, bool enable, std::string *error);

// VALIDATE of resource on every node of its group's node list at once; KC_ESTATE when one fails,
// with the failing nodes' standard error in *error_text (every line as "node: line") and, in
// *what_failed, in words where and how it failed ("refused on node3 (exit 1)").
int rgm_validate_everywhere(const std::string &resource, std::string *error_text,
                            std::string *what_failed = nullptr);
// UPDATE of resource on every node where it is Online (or Online: Not Monitored); KC_ESTATE when
// one fails.
int rgm_update_online(const std::string &resource, std::string *error);

// A resource's stored properties, to put back a change that its VALIDATE refused.
struct PropRow {
  std::string name;
  int64_t node_id = 0;  // 0: the value for every node
  std::string value;
};
int rgm_save_props(const std::string &resource, std::vector<PropRow> *out);
// Replaces the resource's properties by rows (a configuration change).
int rgm_restore_props(const std::string &resource, const std::vector<PropRow> &rows);
// Removes a resource that was just created, with its properties and states.
int rgm_forget_resource(const std::string &resource);

// Carries out one fault-monitor decision (restart or fail-over). The decision is not marked.
int rgm_carry_out(const FmDecision &decision);

// `node down N` / `node up N`.
int rgm_node_down(const std::string &node, std::string *error);
int rgm_node_up(const std::string &node, std::string *error);

// The cluster node a process runs on, in the simulation: a process that names a node's private
// interconnect host name as one of its arguments (after the program name) runs on that node;
// otherwise the node its KC_NODE names; "" when neither says. nodes are (name, private name);
// names compare without regard to case. The answer is the node's name as given in nodes.
std::string rgm_process_node(const std::vector<std::string> &argv, const std::string &kc_node,
                             const std::vector<std::pair<std::string, std::string>> &nodes);

// Background manager. One per cluster; its pid and a stop request live in the store's table
// rgm_manager. It carries out pending fault-monitor decisions (fm.h) and ends by itself when asked
// through the store (rgm_manager_stop), on SIGTERM, or when the state store it was started for is
// removed or replaced (kcsim init --force), so that it never outlives its cluster.
struct ManagerInfo {
  bool running = false;
  pid_t pid = 0;
  int64_t started_us = 0;
};
// Starts it (the program is `kcsim manager run`) and waits until it runs; 0 also when it ran
// already (*already set).
int rgm_manager_start(bool *already, ManagerInfo *info);
// Asks it to end and waits until it is gone (up to timeout_s seconds, then SIGKILL). 0 also when
// none ran.
int rgm_manager_stop(int timeout_s);
int rgm_manager_status(ManagerInfo *info);
// Body of the manager process; returns its exit code.
int rgm_manager_run();

namespace rgm {

struct NodeRow {
  uint32_t id = 0;
  std::string name;
  std::string privname;
  bool up = true;
};

// A group as the manager sees it: its node list with the nodes' states, and its resources.
struct GroupView {
  std::string name;
  int desired = 1;
  int maximum = 1;
  std::vector<NodeRow> nodes;          // node list, in order
  std::vector<ResourceRow> resources;  // in creation order
  std::map<uint32_t, int> states;      // group state per node id of the node list
};

// Inside a transaction: KC_ENOOBJ when there is no such group.
int load_group(Store &s, const std::string &name, GroupView *g);

}  // namespace rgm

}  // namespace kc

#endif  // KC_PLATFORM_RGM_H
