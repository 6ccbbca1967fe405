// The simulated cluster's process monitor: tags of (resource, node, program type, instance) kept in
// the state store, each run by a supervisor process (kcpmfd) that restarts its command by the
// resource's Retry_count and Retry_interval; stops that reach every process of a tag.
//
// Table pmf_tags, one row per tag; state is one of
//   "starting"     the supervisor is being launched
//   "running"      monitored: the supervisor restarts the command when it ends
//   "unmonitored"  still running, no longer restarted (kcds_pmf_stop_monitoring)
//   "exited"       ended while unmonitored
//   "given_up"     ended more than Retry_count times within Retry_interval; not restarted
//   "stopping"     a stop is under way; the supervisor restarts nothing
//   "unsupervised" the supervisor is gone (killed): nothing restarts the command, which may still
//                  run (its pids tell); set by pmf_notice_lost_supervisors
// A stopped tag's row is deleted. The kcds_pmf_* calls of agentkit.h are defined on top of this.
#ifndef KC_PLATFORM_PMF_H
#define KC_PLATFORM_PMF_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The room's face: what the framework, the manager and kcsim use of the process monitor.
#include "pmf_fd.h"        // descriptors that close themselves
#include "pmf_identity.h"  // process identities that survive pid reuse
#include "pmf_proc.h"      // the /proc view of processes and groups
#include "pmf_spawn.h"     // starting a command in a group of its own
#include "pmf_util.h"      // clocks and small helpers

namespace kc {

class Store;

inline constexpr const char kPmfStarting[] = "starting";
inline constexpr const char kPmfRunning[] = "running";
inline constexpr const char kPmfUnmonitored[] = "unmonitored";
inline constexpr const char kPmfExited[] = "exited";
inline constexpr const char kPmfGivenUp[] = "given_up";
inline constexpr const char kPmfStopping[] = "stopping";
inline constexpr const char kPmfUnsupervised[] = "unsupervised";

struct PmfTag {
  int64_t id = 0;
  std::string resource, node, group, rtype;
  int program_type = 0;  // KCDS_PMF_TYPE_SVC or KCDS_PMF_TYPE_FM
  int instance = 0;
  std::string command;   // as the caller gave it
  std::string resolved;  // what /bin/sh -c runs
  int child_mon_level = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string groups;  // groups_text()
  int retry_count = 2;
  int retry_interval = 370;  // seconds
  std::string token;         // value of the marker variable
  std::string state;
  pid_t supervisor = 0;
  uint64_t supervisor_start = 0;
  pid_t pid = 0;  // the command's current shell
  uint64_t pid_start = 0;
  int restarts = 0;
  int last_exit = -1;  // exit code of the last run that ended, -1 none yet
  int64_t started_us = 0;
  int64_t updated_us = 0;
};

// "resource/node/svc/0" or ".../fm/0".
std::string pmf_tag_name(const PmfTag &tag);
// What finds the tag's processes in the process table.
TagProcs pmf_tag_procs(const PmfTag &tag);
// Path of the file of the open store, as the supervisors of its tags are given it.
std::string pmf_store_file(Store &store);
// "KC_PMF_CLUSTER=<store file>": the environment entry of every process that the process monitor
// of the cluster in store_file starts.
std::string pmf_cluster_marker(const std::string &store_file);

// Creates the process monitor's table when missing.
int pmf_ensure_schema(Store &store);

// KC_ENOTAG when there is no such tag.
int pmf_load(Store &store, const std::string &resource, const std::string &node, int program_type,
             int instance, PmfTag *out);
int pmf_load_id(Store &store, int64_t id, PmfTag *out);
// The same inside a transaction the caller holds.
int pmf_load_id_in_tx(Store &store, int64_t id, PmfTag *out);
// Every tag, ordered by resource, node, program type, instance.
int pmf_list(Store &store, std::vector<PmfTag> *out);
// The same inside a transaction the caller holds.
int pmf_list_in_tx(Store &store, std::vector<PmfTag> *out);
// Sets state (and updated_us) of the tag with this id; KC_ENOTAG when it is gone.
int pmf_set_state(Store &store, int64_t id, const char *state);

// The command the supervisor runs for command: a bare program name (no '/', no blank or shell
// character) that exists in basedir becomes its path there, and a fault monitor named that way is
// given its resource's method arguments. Other commands are run as given.
std::string pmf_resolve_command(const std::string &command, const std::string &basedir,
                                int program_type, const std::string &resource,
                                const std::string &rtype, const std::string &group);

// Starts tag (resource, node, program type, instance, command, resolved, level, identity and
// retry fields filled in) under a new supervisor; returns once the command runs. 0; KC_EINVAL when
// the tag runs already; KC_EINTERNAL when the supervisor or the command could not be started
// (*why says why); KC_ENOSTORE.
int pmf_start_tag(Store &store, PmfTag *tag, std::string *why);

// Stops the tag: no more restarts, sig to every process of the tag, then waits until none is left
// (timeout seconds; -1 and INT32_MAX wait as long as it takes). 0 when nothing is left (the row is
// then deleted, also when it was gone already), KC_ETIMEDOUT when processes remain.
int pmf_stop_tag(Store &store, const PmfTag &tag, int sig, int timeout);

// Ends every tag of the cluster with SIGKILL and waits for each, then every process left that
// carries the cluster's marker (whatever the child monitor level of its tag, and also when its tag
// is gone); 0, or the first failure.
int pmf_stop_all(Store &store);

// The state to show for tag: "unsupervised" for a tag whose supervisor is gone although the row
// still says it watches the command, the stored state otherwise.
std::string pmf_shown_state(const PmfTag &tag);
// Records "unsupervised" for every tag whose supervisor is gone (on nodes that are up; a node that
// went down took its process monitor with it), with one log line each. Writes only when it finds
// one. 0 or a store error.
int pmf_notice_lost_supervisors(Store &store);

// True while the service of the tag is up or about to be restarted; false once it is gone for good
// (given up, exited, being stopped, or nothing left of it).
bool pmf_tag_up(const PmfTag &tag);

// Path of the supervisor program.
std::string pmf_supervisor_path();

// One system log line of the process monitor, timed runs or fault-monitor decisions, in the log
// context of the process (no fault injection: these lines report, they are not calls of a method).
void pmf_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kc

#endif  // KC_PLATFORM_PMF_H
