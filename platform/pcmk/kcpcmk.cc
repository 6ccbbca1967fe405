// kcpcmk: what the OCF resource agents, and the administrator, ask of the framework side of a node.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agentkit.h"
#include "framework/framework.h"
#include "kc_version.h"
#include "kcha.h"
#include "pcmk_cib.h"
#include "pcmk_live.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace {

// OCF results.
enum { kOcfSuccess = 0, kOcfErrGeneric = 1, kOcfErrArgs = 2, kOcfErrPerm = 4, kOcfNotRunning = 7 };

const char kHelp[] =
    "Usage: kcpcmk group RESOURCE\n"
    "  or:  kcpcmk monitor [--act] RESOURCE\n"
    "  or:  kcpcmk forget RESOURCE\n"
    "  or:  kcpcmk privname\n"
    "  or:  kcpcmk log [--raw] [--follow] [--resource RESOURCE] [--program PROGRAM]\n"
    "Answers what the OCF resource agents kvrl:nimbo and kvrl:nimbo_ma ask of the cluster on\n"
    "their node, and prints the log their method programs keep on the node (a clone instance's\n"
    "\":N\" suffix of RESOURCE is ignored).\n"
    "\n"
    "Commands:\n"
    "  group RESOURCE    print the resource group (clone) that holds RESOURCE in the CIB, or\n"
    "                    RESOURCE itself when the CIB has no such primitive; exit 1 when the\n"
    "                    cluster cannot be asked\n"
    "  monitor RESOURCE  exit with the OCF result of RESOURCE on this node from what the\n"
    "                    framework knows and print why: 0 the fault monitor runs, 7 no fault\n"
    "                    monitor and no service of RESOURCE under the process monitor, 1 the\n"
    "                    fault monitor is gone, the service runs without it or the resource is\n"
    "                    faulted; a pending restart or fail-over is only told\n"
    "  monitor --act RESOURCE\n"
    "                    the same, carrying out the fault monitor's pending decisions (the\n"
    "                    recurring monitor): 1 for a restart, 4 for a fail-over\n"
    "  forget RESOURCE   mark the fault monitor's pending decisions of RESOURCE on this node\n"
    "                    carried out (the agent does so once the instance has stopped)\n"
    "  privname          print this node's private interconnect host name\n"
    "  log               print the method programs' log lines of this node in the order they\n"
    "                    were written: MON DD HH:MM:SS NODE PROGRAM[PID]: [TYPE,GROUP,RESOURCE]\n"
    "                    LEVEL: MESSAGE (the same lines went to syslog)\n"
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
    "The node's records are read from KC_STATE_DIR (default /run/kcnimbo); the local node is\n"
    "KC_NODE, else crm_node --name.\n";

int usage() {
  fprintf(stderr, "%s",
          "usage: kcpcmk group|monitor [--act]|forget RESOURCE | kcpcmk privname | kcpcmk log "
          "[OPTION]... (kcpcmk --help)\n");
  return kOcfErrArgs;
}

// A resource argument: a clone instance name "db:1" stands for "db".
std::string resource_arg(const char *arg) {
  std::string resource = arg;
  size_t colon = resource.rfind(':');
  if (colon != std::string::npos) resource.resize(colon);
  return resource;
}

int cmd_group(const std::string &resource) {
  kc::pcmk::Cib cib;
  if (kc::pcmk::query_cib(&cib) != 0) {
    fprintf(stderr, "%s", "kcpcmk: the CIB cannot be read\n");
    return 1;
  }
  const kc::pcmk::XmlNode *p = kc::pcmk::find_primitive(cib, resource);
  printf("%s\n", p != nullptr ? cib.group_of(*p).c_str() : resource.c_str());
  return 0;
}

// The pending fault-monitor decisions of resource on node, oldest first.
int pending_decisions(kc::Store &store, const std::string &resource, const std::string &node,
                      std::vector<kc::FmDecision> *out) {
  std::vector<kc::FmDecision> all;
  int rc = kc::fm_pending_decisions(store, &all);
  if (rc != 0) return rc;
  out->clear();
  for (const kc::FmDecision &d : all) {
    if (d.resource == resource && d.node == node) out->push_back(d);
  }
  return 0;
}

// A service of the resource that runs under the process monitor of the node, without its fault
// monitor.
bool service_runs(kc::Store &store, const std::string &resource, const std::string &node) {
  kc::PmfTag svc;
  if (kc::pmf_load(store, resource, node, KCDS_PMF_TYPE_SVC, 0, &svc) != 0) return false;
  return !kc::tag_members(kc::pmf_tag_procs(svc)).empty();
}

int cmd_monitor(const std::string &resource, bool act) {
  const std::string node = kc::pcmk::local_node_name();
  if (node.empty()) {
    printf("%s\n", "the local node is unknown");
    return kOcfErrGeneric;
  }
  // The store lives in the node's /run: without it no method ran here since the node started.
  struct stat st;
  if (stat(kc::store_path().c_str(), &st) != 0 && errno == ENOENT) {
    printf("%s\n", "no method of the resource ran on this node");
    return kOcfNotRunning;
  }
  kc::Store store;
  int rc = store.open();
  if (rc == 0) rc = kc::pmf_ensure_schema(store);
  kc::PmfTag tag;
  if (rc == 0) rc = kc::pmf_load(store, resource, node, KCDS_PMF_TYPE_FM, 0, &tag);
  if (rc == KC_ENOTAG) {
    // MONITOR_STOP removes the tag: never started, or stopped.
    if (service_runs(store, resource, node)) {
      printf("%s\n", "the service of the resource runs without its fault monitor");
      return kOcfErrGeneric;
    }
    printf("%s\n", "no fault monitor is recorded for the resource");
    return kOcfNotRunning;
  }
  if (rc != 0) {
    printf("the process monitor cannot be read (error %d)\n", rc);
    return kOcfErrGeneric;
  }
  std::vector<kc::FmDecision> pending;
  kc::FmAction worst = kc::FmAction::kNone;
  if (pending_decisions(store, resource, node, &pending) == 0) {
    for (const kc::FmDecision &d : pending) {
      if (act) kc::fm_mark_decision_done(store, d.id);
      if (d.action == kc::FmAction::kFailover || worst == kc::FmAction::kNone) worst = d.action;
    }
  }
  const char *asked = worst == kc::FmAction::kFailover  ? "the fault monitor asked for a fail-over"
                      : worst == kc::FmAction::kRestart ? "the fault monitor asked for a restart"
                                                        : nullptr;
  if (act && asked != nullptr) {
    printf("%s\n", asked);
    return worst == kc::FmAction::kFailover ? kOcfErrPerm : kOcfErrGeneric;
  }
  // Without --act a decision waits for the recurring monitor; it is only told.
  std::string waiting = asked != nullptr ? std::string(" (") + asked + ")" : "";
  if (!kc::pmf_tag_up(tag)) {
    printf("the fault monitor is not running (%s)%s\n", tag.state.c_str(), waiting.c_str());
    return kOcfErrGeneric;
  }
  std::string status;
  if (kc::pcmk::get_node_attr(node, kc::pcmk::status_attr(resource), &status) == 0 &&
      status == std::to_string(KCHA_RSSTATUS_FAULTED)) {
    std::string message;
    kc::pcmk::get_node_attr(node, kc::pcmk::message_attr(resource), &message);
    printf("the resource is faulted: %s%s\n", message.c_str(), waiting.c_str());
    return kOcfErrGeneric;
  }
  printf("the fault monitor runs%s\n", waiting.c_str());
  return kOcfSuccess;
}

int cmd_forget(const std::string &resource) {
  const std::string node = kc::pcmk::local_node_name();
  if (node.empty()) {
    fprintf(stderr, "%s", "kcpcmk: the local node is unknown\n");
    return 1;
  }
  struct stat st;
  if (stat(kc::store_path().c_str(), &st) != 0 && errno == ENOENT) return 0;
  kc::Store store;
  std::vector<kc::FmDecision> pending;
  int rc = store.open();
  if (rc == 0) rc = kc::fm_ensure_schema(store);
  if (rc == 0) rc = pending_decisions(store, resource, node, &pending);
  for (const kc::FmDecision &d : pending) {
    if (rc == 0) rc = kc::fm_mark_decision_done(store, d.id);
  }
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: the fault monitor's decisions cannot be updated (error %d)\n", rc);
    return 1;
  }
  return 0;
}

int cmd_privname() {
  const std::string node = kc::pcmk::local_node_name();
  kcha_cluster_t *cluster = nullptr;
  char *name = nullptr;
  int rc = node.empty() ? KC_ENONODE : kcha_cluster_open(&cluster);
  if (rc == 0) rc = kcha_cluster_get(cluster, "Privatelink_Hostname_Node", node.c_str(), &name);
  std::string out = rc == 0 && name != nullptr ? name : "";
  if (cluster != nullptr) kcha_cluster_close(cluster);
  if (out.empty()) {
    fprintf(stderr, "kcpcmk: the interconnect host name of this node is unknown (error %d)\n", rc);
    return 1;
  }
  printf("%s\n", out.c_str());
  return 0;
}

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

int cmd_log(int argc, char **argv) {
  kc::LogFilter filter;
  bool raw = false, follow = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--raw") {
      raw = true;
    } else if (a == "--follow") {
      follow = true;
    } else if ((a == "--resource" || a == "--program") && i + 1 < argc) {
      (a == "--resource" ? filter.resource : filter.program) = argv[++i];
    } else {
      return usage();
    }
  }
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
    if (!follow || g_stop) return 0;
    struct timespec ts = {0, 200 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    if (g_stop) return 0;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kHelp, stdout);
    return kOcfSuccess;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    fputs(KC_VERSION_LINE("kcpcmk"), stdout);
    return kOcfSuccess;
  }
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  if (getenv("KC_STATE_DIR") == nullptr) setenv("KC_STATE_DIR", "/run/kcnimbo", 1);
  // The cluster asked is this node's Pacemaker cluster, also when run by hand.
  setenv("KC_BACKEND", "pacemaker", 1);
  if (verb == "log") return cmd_log(argc, argv);
  if (verb == "privname") return argc == 2 ? cmd_privname() : usage();
  bool act = false;
  int at = 2;
  if (verb == "monitor" && argc == 4 && strcmp(argv[2], "--act") == 0) {
    act = true;
    at = 3;
  }
  if (argc != at + 1) return usage();
  const std::string resource = resource_arg(argv[at]);
  if (resource.empty()) return usage();
  if (verb == "group") return cmd_group(resource);
  if (verb == "monitor") return cmd_monitor(resource, act);
  if (verb == "forget") return cmd_forget(resource);
  return usage();
}
