// kcpcmk: what the OCF resource agents, and the administrator, ask of the framework side of a node.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentkit.h"
#include "cli/cli.h"
#include "framework/framework.h"
#include "kc_version.h"
#include "kcha.h"
#include "pcmk.h"
#include "pcmk_cib.h"
#include "pcmk_live.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace {

// OCF results.
enum {
  // These numbers are the exit status Pacemaker acts on, so they are fixed by the OCF interface
  // and cannot be renumbered. cmd_monitor returns all of them except kOcfErrArgs, which answers a
  // wrong command line.
  kOcfSuccess = 0,
  kOcfErrGeneric = 1,
  kOcfErrArgs = 2,
  // Pacemaker takes this result as an error of the node rather than a passing one, which makes it
  // place the resource elsewhere. cmd_monitor uses it for that effect when the fault monitor asks
  // for a fail-over; a restart gets kOcfErrGeneric instead.
  kOcfErrPerm = 4,
  kOcfNotRunning = 7,
  // Tells Pacemaker that the resource is active but impaired, so that it shows the condition
  // without recovering the resource as it would after an error.
  kOcfDegraded = 190
};

// The exit codes and the order of cases described for monitor mirror cmd_monitor, and the argument
// forms mirror kVerbs; a change to either has to be made here and in the short text of usage()
// too.
const char kHelp[] =
    "Usage: kcpcmk group RESOURCE\n"
    "  or:  kcpcmk properties RESOURCE\n"
    "  or:  kcpcmk monitor [--act] RESOURCE\n"
    "  or:  kcpcmk forget RESOURCE\n"
    "  or:  kcpcmk states [--reads] RESOURCE\n"
    "  or:  kcpcmk privname\n"
    "  or:  kcpcmk log [--raw] [--follow] [--resource RESOURCE] [--program PROGRAM]\n"
    "  or:  kcpcmk refuse RESOURCE NOTE | kcpcmk accept RESOURCE\n"
    "  or:  kcpcmk mark\n"
    "  or:  kcpcmk reason MARK PROGRAM RESOURCE\n"
    "Answers what the OCF resource agents kvrl:nimbo and kvrl:nimbo_ma ask of the cluster on\n"
    "their node, and prints the log their method programs keep on the node (a clone instance's\n"
    "\":N\" suffix of RESOURCE is ignored).\n"
    "\n"
    "Commands:\n"
    "  group RESOURCE    print the resource group (clone) that holds RESOURCE in the CIB, or\n"
    "                    RESOURCE itself when the CIB has no such primitive; exit 1 when the\n"
    "                    cluster cannot be asked\n"
    "  properties RESOURCE\n"
    "                    print the standard properties the method programs of RESOURCE get on\n"
    "                    this node (node list, primaries, time-outs, probe interval, retries),\n"
    "                    as read from the CIB and the operation's environment (KC_PCMK_RTFILE\n"
    "                    names the type file); exit 1 when the CIB has no such primitive\n"
    "  monitor RESOURCE  exit with the OCF result of RESOURCE on this node (KC_NODE, else\n"
    "                    OCF_RESKEY_CRM_meta_on_node) from what the framework knows and print\n"
    "                    why: 0 the fault monitor runs; 7 no fault monitor, no service of\n"
    "                    RESOURCE under the process monitor and no failed stop recorded; 1 the\n"
    "                    fault monitor is gone, made no progress for longer than two probe\n"
    "                    intervals plus Start_timeout and Probe_timeout, the service runs\n"
    "                    without it, the last stop failed or the resource is faulted; 190 the\n"
    "                    fault monitor runs and the status is degraded; a pending restart or\n"
    "                    fail-over is only told\n"
    "  monitor --act RESOURCE\n"
    "                    the same, carrying out the fault monitor's pending decisions (the\n"
    "                    recurring monitor): 1 for a restart, 4 for a fail-over\n"
    "  forget RESOURCE   mark the fault monitor's pending decisions of RESOURCE on this node\n"
    "                    carried out (the agent does so once the instance has stopped)\n"
    "  refuse RESOURCE NOTE\n"
    "                    record on this node that a parameter change of RESOURCE was refused\n"
    "                    (the node attribute kc-RESOURCE-refused) and append \" [NOTE]\" to its\n"
    "                    status message, where it stays until accept\n"
    "  accept RESOURCE   forget a refused change of RESOURCE on this node and take its note off\n"
    "                    the status message\n"
    "  states RESOURCE   print, for every node of the cluster, the state of the resource group\n"
    "                    of RESOURCE and of RESOURCE there, as the method programs see them:\n"
    "                    NODE, GROUP STATE and RESOURCE STATE, tab-separated; exit 1 when the\n"
    "                    cluster cannot be asked\n"
    "  states --reads RESOURCE\n"
    "                    the same, then a line of how this took the CIB: \"CIB reads: L lean,\n"
    "                    W whole\" (lean: without the operation histories, which it reads only\n"
    "                    where the agents' records do not tell a state)\n"
    "  privname          print this node's private interconnect host name\n"
    "  log               print the method programs' log lines of this node in the order they\n"
    "                    were written: MON DD HH:MM:SS NODE PROGRAM[PID]: [TYPE,GROUP,RESOURCE]\n"
    "                    LEVEL: MESSAGE (the same lines went to syslog)\n"
    "  mark              print the number of the last log line of this node (0 when there is\n"
    "                    none), for a later reason\n"
    "  reason MARK PROGRAM RESOURCE\n"
    "                    print the first error line PROGRAM wrote for RESOURCE after the line\n"
    "                    MARK, cut to the 128 bytes Pacemaker keeps of an exit reason; exit 1\n"
    "                    when there is none\n"
    "\n"
    "Options of log:\n"
    "  --raw             the messages alone\n"
    "  --follow          go on printing new lines until interrupted\n"
    "  --resource RESOURCE, --program PROGRAM\n"
    "                    only the lines of that resource or program\n"
    "\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "The node's records are read from KC_STATE_DIR (default /run/kcnimbo).\n";

// Reached when no verb is given at all; a wrong verb or wrong arguments are reported by run() with
// a message that names them.
int usage() {
  fprintf(
      stderr, "%s",
      "usage: kcpcmk group|properties|states [--reads]|monitor [--act]|forget|accept RESOURCE | "
      "kcpcmk refuse RESOURCE NOTE | kcpcmk privname | kcpcmk log [OPTION]... | kcpcmk mark | "
      "kcpcmk reason MARK PROGRAM RESOURCE (kcpcmk --help)\n");
  return kOcfErrArgs;
}

// A resource argument: a clone instance name "db:1" stands for "db".
std::string resource_arg(const char *arg) {
  std::string resource = arg;
  // The last colon counts, and whatever follows it is dropped without a check that it is a number.
  // A name such as ":1" becomes empty, which run() refuses after this call.
  size_t colon = resource.rfind(':');
  if (colon != std::string::npos) resource.resize(colon);
  return resource;
}

// The CIB copy of the process; false with a message when it cannot be read.
bool read_cib(std::shared_ptr<const kc::pcmk::Cib> *cib) {
  if (kc::pcmk::CibSource::process().snapshot(cib) == 0) return true;
  fprintf(stderr, "%s", "kcpcmk: the CIB cannot be read\n");
  return false;
}

// A resource the CIB does not know still gives exit 0 and its own name, so a caller that reads the
// output has a group name to go on with; only an unreadable CIB gives 1.
int cmd_group(const std::string &resource) {
  std::shared_ptr<const kc::pcmk::Cib> cib;
  if (!read_cib(&cib)) return 1;
  const kc::pcmk::Element *p = cib->find_primitive(resource);
  printf("%s\n", p != nullptr ? cib->group_of(*p).c_str() : resource.c_str());
  return 0;
}

// Shows what a method program would see by going through the same kcds_initialize call with the
// arguments a method gets, instead of reading the CIB values itself. Defaults and type-file
// handling are therefore those of the framework.
int cmd_properties(const std::string &resource) {
  std::shared_ptr<const kc::pcmk::Cib> cib;
  if (!read_cib(&cib)) return 1;
  const kc::pcmk::Element *p = cib->find_primitive(resource);
  if (p == nullptr) {
    fprintf(stderr, "kcpcmk: the CIB has no primitive %s\n", resource.c_str());
    return 1;
  }
  const std::string type = kc::pcmk::attr(p, "type"), group = cib->group_of(*p);
  // The backend is chosen from the environment at run time, so this has to be set before
  // kcds_initialize; the value replaces one the caller may have set.
  setenv("KC_BACKEND", "pacemaker", 1);
  const char *argv[] = {"kcpcmk",     "-R", resource.c_str(), "-T",
                        type.c_str(), "-G", group.c_str(),    nullptr};
  kcds_hdl_t h = nullptr;
  // The count 7 covers the program name and three option pairs; the closing null pointer is not
  // counted. A further pair in argv needs this number raised by two.
  int rc = kcds_initialize(&h, 7, const_cast<char **>(argv));
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: %s\n", kcds_error_string(rc));
    return 1;
  }
  std::string nodes;
  if (kcha_str_array_t *list = kcds_get_rg_nodelist(h)) {
    for (uint32_t i = 0; i < list->array_cnt; i++) {
      // The comma goes before each name but the first, so two nodes give "n1,n2" and a missing
      // list leaves "Nodelist=" with nothing after it.
      nodes += (i > 0 ? "," : "") + std::string(list->array[i]);
    }
  }
  printf(
      "Nodelist=%s\nDesired_primaries=%d\nMaximum_primaries=%d\nStart_timeout=%d\n"
      "Stop_timeout=%d\nValidate_timeout=%d\nUpdate_timeout=%d\nThorough_probe_interval=%d\n"
      "Retry_count=%d\nRetry_interval=%d\n",
      nodes.c_str(), kcds_get_rg_desired_primaries(h), kcds_get_rg_maximum_primaries(h),
      kcds_get_rs_start_timeout(h), kcds_get_rs_stop_timeout(h), h->validate_timeout,
      h->update_timeout, kcds_get_rs_thorough_probe_interval(h), h->retry_count, h->retry_interval);
  kcds_close(&h);
  return 0;
}

// The pending fault-monitor decisions of resource on node, oldest first.
int pending_decisions(kc::Store &store, const std::string &resource, const std::string &node,
                      std::vector<kc::FmDecision> *out) {
  std::vector<kc::FmDecision> all;
  int rc = kc::fm_pending_decisions(store, &all);
  if (rc != 0) return rc;
  // The result is emptied only after the read has succeeded, so a failed read leaves the caller's
  // vector as it was. The callers pass an empty one and can walk it after an error too.
  out->clear();
  for (const kc::FmDecision &d : all) {
    // The store's list is not narrowed to one resource or node, so both have to match here;
    // otherwise a monitor of one resource would report and mark done a decision about another.
    if (d.resource == resource && d.node == node) out->push_back(d);
  }
  return 0;
}

// A transient node attribute of the node as read, empty when unset.
std::string transient_attr(const std::map<std::string, std::string> &attrs,
                           const std::string &name) {
  auto it = attrs.find(name);
  // An unset attribute and one set to an empty text look the same to the callers.
  return it == attrs.end() ? "" : it->second;
}

// The transient attributes of the node, which are all a monitor needs of the CIB: read alone, so
// that a monitor costs the same in a cluster of any size. False with the reason printed.
bool read_transient(const std::string &node, std::map<std::string, std::string> *attrs) {
  if (kc::pcmk::CibSource::process().node_transient(node, attrs) == 0) return true;
  // Printed on standard output, unlike the message of read_cib, because a monitor's standard
  // output carries the reason for its result.
  printf("%s\n", "the CIB cannot be read");
  return false;
}

// No fault monitor runs: 7, unless the last stop on the node failed (its record says so).
int no_fault_monitor(const std::string &resource, const std::string &node, const char *why) {
  std::map<std::string, std::string> attrs;
  if (!read_transient(node, &attrs)) return kOcfErrGeneric;
  // A failed stop may have left parts of the resource behind, so answering "not running" would let
  // Pacemaker start it elsewhere while it is still active here. The record in the CIB turns the
  // answer into an error instead.
  if (transient_attr(attrs, kc::pcmk::record_attr(resource)) == "stop-failed") {
    printf("the last stop of %s on %s failed\n", resource.c_str(), node.c_str());
    return kOcfErrGeneric;
  }
  printf("%s\n", why);
  return kOcfNotRunning;
}

// A service of the resource that runs under the process monitor of the node.
bool service_runs(kc::Store &store, const std::string &resource, const std::string &node) {
  kc::PmfTag svc;
  // A load that fails for whatever reason counts as no service, not just a missing tag. With the
  // tag found, at least one process must still belong to it; a tag left behind by a service that
  // has ended is not enough.
  if (kc::pmf_load(store, resource, node, KCDS_PMF_TYPE_SVC, 0, &svc) != 0) return false;
  return !kc::tag_members(kc::pmf_tag_procs(svc)).empty();
}

// The checks run from the most basic to the most detailed, and the first that settles the result
// returns: no store, no tag, unreadable records, a decision to carry out, a dead fault monitor, a
// stalled one, then the status in the CIB. Their order is their priority, so moving one changes
// what Pacemaker is told when several apply.
int cmd_monitor(const std::string &resource, bool act) {
  const std::string node = kc::pcmk::local_node_name();
  if (node.empty()) {
    printf("%s\n", "the local node is unknown");
    return kOcfErrGeneric;
  }
  // The store lives in the node's /run: without it no method ran here since the node started.
  struct stat st;
  // Only a missing store means that nothing ran here. With another error, such as a denied access,
  // the code goes on to open the store and reports the failure as 1, because 7 would claim the
  // resource is stopped without knowing it.
  if (stat(kc::store_path().c_str(), &st) != 0 && errno == ENOENT) {
    return no_fault_monitor(resource, node, "no method of the resource ran on this node");
  }
  kc::Store store;
  int rc = store.open();
  // Has to come before pmf_load: the store file may exist without the process monitor's tables,
  // and that case should end as a missing tag rather than as a read error.
  if (rc == 0) rc = kc::pmf_ensure_schema(store);
  kc::PmfTag tag;
  if (rc == 0) rc = kc::pmf_load(store, resource, node, KCDS_PMF_TYPE_FM, 0, &tag);
  if (rc == KC_ENOTAG) {
    // MONITOR_STOP removes the tag: never started, or stopped.
    if (service_runs(store, resource, node)) {
      printf("%s\n", "the service of the resource runs without its fault monitor");
      return kOcfErrGeneric;
    }
    return no_fault_monitor(resource, node, "no fault monitor is recorded for the resource");
  }
  // Checked after KC_ENOTAG, so a missing tag is a normal answer while a failed open, schema
  // set-up or load ends here. The result is 1, as the state of the resource is not known.
  if (rc != 0) {
    printf("the process monitor cannot be read (error %d)\n", rc);
    return kOcfErrGeneric;
  }
  std::vector<kc::FmDecision> pending;
  kc::FmAction worst = kc::FmAction::kNone;
  // A failure to read the decisions is passed over, and the result then rests on the checks below
  // as if none were pending.
  if (pending_decisions(store, resource, node, &pending) == 0) {
    for (const kc::FmDecision &d : pending) {
      // Marking before the result is returned makes a decision count once: the next recurring
      // monitor does not find it again and ask for a second recovery.
      if (act) kc::fm_mark_decision_done(store, d.id);
      // A fail-over outranks a restart wherever it stands in the list. For restart, fail-over,
      // restart, worst becomes kRestart, then kFailover, and the last restart no longer changes
      // it, since worst is neither kNone nor the action a fail-over.
      if (d.action == kc::FmAction::kFailover || worst == kc::FmAction::kNone) worst = d.action;
    }
  }
  const char *asked = worst == kc::FmAction::kFailover  ? "the fault monitor asked for a fail-over"
                      : worst == kc::FmAction::kRestart ? "the fault monitor asked for a restart"
                                                        : nullptr;
  // A decision to carry out comes before the checks of the fault monitor and the status, so the
  // recovery it asked for is not hidden by a degraded status or a dead fault monitor, which would
  // give another result.
  if (act && asked != nullptr) {
    printf("%s\n", asked);
    return worst == kc::FmAction::kFailover ? kOcfErrPerm : kOcfErrGeneric;
  }
  // Without --act a decision waits for the recurring monitor; it is only told.
  const std::string waiting = asked != nullptr ? std::string(" (") + asked + ")" : "";
  // The tag exists, so the fault monitor was started and not taken down by MONITOR_STOP; its
  // absence is a failure and gives 1, not 7.
  if (!kc::pmf_tag_up(tag)) {
    printf("the fault monitor is not running (%s)%s\n", tag.state.c_str(), waiting.c_str());
    return kOcfErrGeneric;
  }
  // Alive is not enough: a fault monitor that hangs or is stopped leaves no progress marks.
  kc::FmMark mark;
  bool marked = false;
  int64_t age = 0;
  // The conditions are evaluated from left to right, and mark is used only once marked says that
  // it was filled. A mark that cannot be read, or a fault monitor that has left none yet, does not
  // fail the monitor; only a mark found to be overdue does, and fm_mark_overdue then supplies the
  // age printed.
  if (tag.state == kc::kPmfRunning &&
      kc::fm_last_mark(store, resource, node, &mark, &marked) == 0 && marked &&
      kc::fm_mark_overdue(mark, tag.started_us, kc::now_us(), &age)) {
    printf("the fault monitor made no progress for %lld seconds%s\n",
           static_cast<long long>(age), waiting.c_str());
    return kOcfErrGeneric;
  }
  std::map<std::string, std::string> attrs;
  // The CIB is asked only when the node's own records show a fault monitor in order, so the
  // earlier results do not depend on it being readable.
  if (!read_transient(node, &attrs)) return kOcfErrGeneric;
  // Attribute values are text, so the status constant is turned into its decimal form for the
  // comparison. An unset attribute is empty and matches neither this test nor the one for
  // degraded, which leads to success.
  if (transient_attr(attrs, kc::pcmk::status_attr(resource)) ==
      std::to_string(KCHA_RSSTATUS_FAULTED)) {
    printf("the resource is faulted: %s%s\n",
           transient_attr(attrs, kc::pcmk::message_attr(resource)).c_str(), waiting.c_str());
    return kOcfErrGeneric;
  }
  if (transient_attr(attrs, kc::pcmk::status_attr(resource)) ==
      std::to_string(KCHA_RSSTATUS_DEGRADED)) {
    printf("the fault monitor runs; the resource is degraded: %s%s\n",
           transient_attr(attrs, kc::pcmk::message_attr(resource)).c_str(), waiting.c_str());
    return kOcfDegraded;
  }
  printf("the fault monitor runs%s\n", waiting.c_str());
  return kOcfSuccess;
}

// Marks the decisions done without acting on them. Once the instance has stopped, a restart or
// fail-over asked for earlier is moot, and left pending it would make the next monitor --act fail
// a freshly started instance.
int cmd_forget(const std::string &resource) {
  const std::string node = kc::pcmk::local_node_name();
  if (node.empty()) {
    fprintf(stderr, "%s", "kcpcmk: the local node is unknown\n");
    return 1;
  }
  struct stat st;
  // No store on the node means no decisions, which is success and not an error for an agent that
  // has just stopped the resource.
  if (stat(kc::store_path().c_str(), &st) != 0 && errno == ENOENT) return 0;
  kc::Store store;
  std::vector<kc::FmDecision> pending;
  int rc = store.open();
  if (rc == 0) rc = kc::fm_ensure_schema(store);
  if (rc == 0) rc = pending_decisions(store, resource, node, &pending);
  for (const kc::FmDecision &d : pending) {
    // The first failure ends the marking: the remaining decisions stay pending and the command
    // exits with 1. Running it again picks up just those, as the ones already marked are no longer
    // in the list.
    if (rc == 0) rc = kc::fm_mark_decision_done(store, d.id);
  }
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: the fault monitor's decisions cannot be updated (error %d)\n", rc);
    return 1;
  }
  return 0;
}

// Records a refused parameter change (an empty note forgets it) and tells it in the status
// message: the message as it was, without the former note, with the new one.
int cmd_refuse(const std::string &resource, const std::string &note) {
  const std::string node = kc::pcmk::local_node_name();
  if (node.empty()) {
    fprintf(stderr, "%s", "kcpcmk: the local node is unknown\n");
    return 1;
  }
  std::map<std::string, std::string> attrs;
  if (kc::pcmk::CibSource::process().node_transient(node, &attrs) != 0) {
    fprintf(stderr, "%s", "kcpcmk: the CIB cannot be read\n");
    return 1;
  }
  const std::string old = transient_attr(attrs, kc::pcmk::refusal_attr(resource));
  // Nothing is written when the note is the one already recorded. That also covers accept when no
  // refusal is recorded, where both texts are empty, so an agent can call it freely.
  if (old == note) return 0;
  // The former note is taken off first, so notes replace each other and do not pile up. With the
  // message "Online [a]" and the recorded note "a", this leaves "Online", and a new note "b" makes
  // it "Online [b]".
  const std::string message =
      kc::pcmk::without_note(transient_attr(attrs, kc::pcmk::message_attr(resource)), old);
  // An empty note deletes the attribute instead of setting it to an empty text, so an accepted
  // change leaves no record on the node.
  int rc = note.empty() ? kc::pcmk::delete_node_attr(node, kc::pcmk::refusal_attr(resource))
                        : kc::pcmk::set_node_attr(node, kc::pcmk::refusal_attr(resource), note);
  if (rc == 0) {
    rc = kc::pcmk::set_node_attr(node, kc::pcmk::message_attr(resource),
                                 kc::pcmk::with_note(message, note));
  }
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: the node attributes of %s on %s cannot be written\n",
            resource.c_str(), node.c_str());
    return 1;
  }
  return 0;
}

// A get of the backend with its variable arguments.
template <typename Handle>
int backend_get(kcha_err_t (kc::PacemakerBackend::*get)(Handle *, const char *, va_list),
                kc::PacemakerBackend &backend, Handle *handle, const char *tag, ...) {
  // The backend's get methods take a va_list, which only a function with variable arguments can
  // make. The compiler does not check what follows tag, so a caller has to pass exactly the types
  // that the tag calls for; cmd_states casts its node name to const char * for this reason.
  va_list ap;
  va_start(ap, tag);
  int rc = (backend.*get)(handle, tag, ap);
  va_end(ap);
  return rc;
}

// What the method programs see of the group's and the resource's states on every node: asked of
// the backend they load, here in this process, so that its reads of the CIB can be told.
int cmd_states(const std::string &resource, bool reads) {
  std::shared_ptr<const kc::pcmk::Cib> cib;
  if (!read_cib(&cib)) return 1;
  const kc::pcmk::Element *p = cib->find_primitive(resource);
  // As in cmd_group, a resource without a primitive in the CIB stands for its own group, and the
  // backend then decides whether it can be opened.
  const std::string group = p != nullptr ? cib->group_of(*p) : resource;
  kc::PacemakerBackend backend;
  kcha_cluster_t *cluster = nullptr;
  kcha_resourcegroup_t *rg = nullptr;
  kcha_resource_t *rs = nullptr;
  // The lines are collected and printed once the last node has answered, so a failure halfway
  // leaves standard output empty instead of giving a table that lacks nodes.
  std::string out;
  int rc = backend.cluster_open(&cluster);
  if (rc == 0) rc = backend.resourcegroup_open(group.c_str(), &rg);
  if (rc == 0) rc = backend.resource_open(resource.c_str(), group.c_str(), &rs);
  kcha_uint_array_t *ids = nullptr;
  if (rc == 0) {
    rc = backend_get(&kc::PacemakerBackend::cluster_get, backend, cluster, "All_NodeIds", &ids);
  }
  // rc is tested before ids is touched, since ids is still null when the list could not be read.
  // The same test ends the loop at the first node whose name or state cannot be read.
  for (uint32_t i = 0; rc == 0 && i < ids->array_cnt; i++) {
    char *name = nullptr;
    uint32_t rg_state = 0, rs_state = 0;
    rc = backend_get(&kc::PacemakerBackend::cluster_get, backend, cluster, "Nodename_NodeId",
                     ids->array[i], &name);
    if (rc == 0) {
      rc = backend_get(&kc::PacemakerBackend::resourcegroup_get, backend, rg, "RG_state_Node",
                       static_cast<const char *>(name), &rg_state);
    }
    if (rc == 0) {
      rc = backend_get(&kc::PacemakerBackend::resource_get, backend, rs, "Resource_state_Node",
                       static_cast<const char *>(name), &rs_state);
    }
    if (rc == 0) {
      const char *g = kc::rg_state_name(static_cast<int>(rg_state));
      const char *r = kc::rs_state_name(static_cast<int>(rs_state));
      // A state number without a name is shown as "?", which keeps the three columns in place for
      // a program that splits the line at the tabs.
      out += std::string(name) + "\t" + (g != nullptr ? g : "?") + "\t" + (r != nullptr ? r : "?") +
             "\n";
    }
  }
  // Reached on success and on failure alike. A handle that was not opened is still null and is
  // skipped; the others are closed in the reverse of the order they were opened.
  if (rs != nullptr) backend.resource_close(rs);
  if (rg != nullptr) backend.resourcegroup_close(rg);
  if (cluster != nullptr) backend.cluster_close(cluster);
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: the states of %s cannot be read (error %d)\n", resource.c_str(), rc);
    return 1;
  }
  const kc::pcmk::CibSource &source = kc::pcmk::CibSource::process();
  if (reads) {
    out += "CIB reads: " + std::to_string(source.lean_reads()) + " lean, " +
           std::to_string(source.reads()) + " whole\n";
  }
  kc::cli::put(out);
  return 0;
}

int cmd_privname() {
  // Must be set before kcha_cluster_open, which picks the backend by it.
  setenv("KC_BACKEND", "pacemaker", 1);
  const std::string node = kc::pcmk::local_node_name();
  kcha_cluster_t *cluster = nullptr;
  char *name = nullptr;
  // Without a node name there is nothing to look up, so the cluster is not opened and the error
  // goes through the common message below.
  int rc = node.empty() ? KC_ENONODE : kcha_cluster_open(&cluster);
  if (rc == 0) rc = kcha_cluster_get(cluster, "Privatelink_Hostname_Node", node.c_str(), &name);
  // The name is copied before the cluster is closed, so the output does not depend on how long the
  // handle's memory lasts. An unanswered or empty name both end as an error.
  std::string out = rc == 0 && name != nullptr ? name : "";
  if (cluster != nullptr) kcha_cluster_close(cluster);
  if (out.empty()) {
    fprintf(stderr, "kcpcmk: the interconnect host name of this node is unknown (error %d)\n", rc);
    return 1;
  }
  printf("%s\n", out.c_str());
  return 0;
}

// A signal handler may do very little; setting a flag of this type is one of the things it is
// allowed, and volatile makes the loop in cmd_log read it afresh.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// The number of the node's last log line; 0 when no method program has logged here.
int cmd_mark() {
  struct stat st;
  int64_t last = 0;
  if (stat(kc::store_path().c_str(), &st) == 0) {
    kc::Store store;
    kc::LogFilter filter;
    filter.last = 1;
    std::vector<kc::LogLine> lines;
    // A store that is missing, cannot be opened or has no lines leaves last at 0, and the command
    // still exits with 0. An agent thus gets a MARK that cmd_reason accepts, whatever the state of
    // the log.
    if (store.open() == 0 && kc::log_read(store, filter, &lines) == 0 && !lines.empty()) {
      last = lines.back().id;
    }
  }
  printf("%lld\n", static_cast<long long>(last));
  return 0;
}

// At most max bytes of text, not cutting a UTF-8 sequence apart.
std::string cut_utf8(const std::string &text, size_t max) {
  if (text.size() <= max) return text;
  // Stepping back goes on while the first byte left out is a continuation byte (10xxxxxx). With
  // max 128 and a two-byte character in bytes 127 and 128, text[128] is a continuation byte, n
  // drops to 127, and the character is left out whole. The early return above makes text[n] exist.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.substr(0, n);
}

// Pacemaker keeps this much of an exit reason.
constexpr size_t kExitReasonMax = 128;

// Meant to be paired with cmd_mark: an agent takes the mark before it runs a method program and
// asks afterwards for the first error since then, so errors of earlier runs are not given as the
// reason.
int cmd_reason(const char *mark, const std::string &program, const std::string &resource) {
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise make a good number look wrong.
  errno = 0;
  long long after = strtoll(mark, &end, 10);
  // The four tests catch a number out of range, a text without digits, trailing characters as in
  // "12x", and a negative number.
  if (errno != 0 || end == mark || *end != '\0' || after < 0) {
    kc::cli::report("kcpcmk", "reason", std::string("MARK is no line number: \"") + mark + "\"");
    return kOcfErrArgs;
  }
  struct stat st;
  // Having no store, like having no matching line, gives exit 1 without a message: the agent then
  // simply has no reason to pass on.
  if (stat(kc::store_path().c_str(), &st) != 0) return 1;
  kc::Store store;
  if (store.open() != 0) return 1;
  kc::LogFilter filter;
  filter.after_id = after;
  filter.program = program;
  filter.resource = resource;
  // An upper bound on the priority value, which keeps warnings and notices out, so the line found
  // is one that explains a failure.
  filter.max_priority = KCDS_LOG_ERR;
  std::vector<kc::LogLine> lines;
  if (kc::log_read(store, filter, &lines) != 0 || lines.empty()) return 1;
  // The front is the earliest line after the mark. The first error usually names the cause, while
  // later ones tend to follow from it.
  printf("%s\n", cut_utf8(lines.front().message, kExitReasonMax).c_str());
  return 0;
}

// One loop serves both forms: without --follow it ends after the first pass, with it the passes
// repeat and fetch what has been added since.
int cmd_log(const kc::cli::Parsed &p) {
  kc::LogFilter filter;
  const bool raw = p.has("--raw"), follow = p.has("--follow");
  filter.resource = p.get("--resource");
  filter.program = p.get("--program");
  struct stat st;
  if (stat(kc::store_path().c_str(), &st) != 0) {
    fprintf(stderr, "kcpcmk: log: no method program has run on this node (no %s)\n",
            kc::store_path().c_str());
    return 1;
  }
  kc::Store store;
  int rc = store.open();
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: log: the state store %s cannot be read (error %d)\n",
            kc::store_path().c_str(), rc);
    return 1;
  }
  // The signals are caught only when following, where an interrupt is the normal way to end and
  // should give exit 0; a plain log keeps the default and is simply ended by them.
  if (follow) {
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
  }
  for (;;) {
    std::vector<kc::LogLine> lines;
    rc = kc::log_read(store, filter, &lines);
    if (rc != 0) {
      fprintf(stderr, "kcpcmk: log: the log cannot be read (error %d)\n", rc);
      return 1;
    }
    kc::print_log_lines(stdout, lines, raw);
    if (!lines.empty()) filter.after_id = lines.back().id;
    // Nobody reads what is followed any more: main's check says so.
    if (!follow || g_stop || !kc::cli::output_ok()) return 0;
    // A pause of 200 ms between reads, so that following does not keep the processor and the store
    // busy.
    struct timespec ts = {0, 200 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    // A signal cuts nanosleep short, and testing the flag here ends the command at once instead of
    // after another read.
    if (g_stop) return 0;
  }
}

// The verbs with their options and the arguments they take.
struct Verb {
  const char *name;
  std::vector<kc::cli::OptionDef> options;
  // The exact number of positional arguments, not a minimum: run() refuses both more and fewer, so
  // the command functions can index them without a check of their own.
  size_t args;
  // Completes the message "needs ...", which is why single arguments carry an article.
  const char *arg_names;
};
// The flag beside an option tells whether it takes a value, as --resource does and --raw does not.
// A verb added here also needs its own branch in run(): one without it passes the checks and ends
// in cmd_forget, the last line there.
const Verb kVerbs[] = {
    {"group", {}, 1, "a RESOURCE"},
    {"properties", {}, 1, "a RESOURCE"},
    {"monitor", {{"--act", false}}, 1, "a RESOURCE"},
    {"forget", {}, 1, "a RESOURCE"},
    {"refuse", {}, 2, "RESOURCE NOTE"},
    {"accept", {}, 1, "a RESOURCE"},
    {"states", {{"--reads", false}}, 1, "a RESOURCE"},
    {"privname", {}, 0, ""},
    {"mark", {}, 0, ""},
    {"reason", {}, 3, "MARK PROGRAM RESOURCE"},
    {"log",
     {{"--raw", false}, {"--follow", false}, {"--resource", true}, {"--program", true}},
     0,
     ""},
};

int run(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  // Help is looked for before the verb is checked, so it is given even after an unknown verb or
  // with arguments missing.
  if (verb == "--help" || verb == "-h" || verb == "help" || kc::cli::wants_help(argc, argv, 2)) {
    kc::cli::put(kHelp);
    return kOcfSuccess;
  }
  if (verb == "--version") {
    fputs(KC_VERSION_LINE("kcpcmk"), stdout);
    return kOcfSuccess;
  }
  const Verb *v = nullptr;
  for (const Verb &candidate : kVerbs) {
    if (verb == candidate.name) v = &candidate;
  }
  if (v == nullptr) return kc::cli::unknown_verb("kcpcmk", verb);
  kc::cli::Parsed p;
  std::string err;
  if (!kc::cli::parse_opts(argc, argv, 2, v->options, &p, &err)) {
    kc::cli::report("kcpcmk", verb, err);
    return kOcfErrArgs;
  }
  if (p.positional.size() > v->args) {
    // The index v->args is that of the first argument too many: "group a b" has args 1, and
    // positional[1] is "b".
    kc::cli::report("kcpcmk", verb, "unexpected argument \"" + p.positional[v->args] + "\"");
    return kOcfErrArgs;
  }
  if (p.positional.size() < v->args) {
    kc::cli::report("kcpcmk", verb, std::string("needs ") + v->arg_names);
    return kOcfErrArgs;
  }
  for (const std::string &a : p.positional) {
    // Checked for NOTE as well as for names: cmd_refuse takes an empty note as the order to forget
    // the refusal, so "refuse db" with an empty text would otherwise act as accept.
    if (a.empty()) {
      kc::cli::report("kcpcmk", verb, std::string("needs ") + v->arg_names + ", none of them empty");
      return kOcfErrArgs;
    }
  }
  // Set before a command runs, because the store's path depends on it; a directory the caller has
  // chosen is kept.
  if (getenv("KC_STATE_DIR") == nullptr) setenv("KC_STATE_DIR", "/run/kcnimbo", 1);
  // The verbs without positional arguments leave here, before the code below takes one from the
  // list, which would be undefined on an empty list.
  if (verb == "log") return cmd_log(p);
  if (verb == "privname") return cmd_privname();
  if (verb == "mark") return cmd_mark();
  // RESOURCE is the last argument of every other verb but refuse, where it is the first.
  const std::string &named = verb == "refuse" ? p.positional[0] : p.positional.back();
  const std::string resource = resource_arg(named.c_str());
  // The earlier test saw the argument as typed. Taking off the instance suffix can empty it, as
  // with ":1", so the name is tested again.
  if (resource.empty()) {
    kc::cli::report("kcpcmk", verb, "needs a RESOURCE");
    return kOcfErrArgs;
  }
  if (verb == "group") return cmd_group(resource);
  if (verb == "properties") return cmd_properties(resource);
  if (verb == "states") return cmd_states(resource, p.has("--reads"));
  if (verb == "monitor") return cmd_monitor(resource, p.has("--act"));
  if (verb == "refuse") return cmd_refuse(resource, p.positional[1]);
  // The empty text is the form in which cmd_refuse is told to forget, and it can come only from
  // here, since an empty NOTE was refused above.
  if (verb == "accept") return cmd_refuse(resource, "");
  if (verb == "reason") return cmd_reason(p.positional[0].c_str(), p.positional[1], resource);
  return cmd_forget(resource);
}

}  // namespace

// run() is evaluated before finish_output is entered, so the command has written its output by the
// time that is checked. Command functions therefore return their status instead of calling exit,
// which would pass by the check.
int main(int argc, char **argv) {
  return kc::cli::finish_output("kcpcmk", run(argc, argv), kOcfErrGeneric);
}
