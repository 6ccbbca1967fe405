// kcpcmk: what the OCF resource agents ask of the framework side on their node.
//
//   kcpcmk group RESOURCE     prints the resource group (clone) that holds RESOURCE in the CIB,
//                             or RESOURCE itself when the CIB has no such primitive; exit 1 when
//                             the cluster cannot be asked
//   kcpcmk monitor RESOURCE   exits with the OCF result of a monitor of RESOURCE on this node
//                             (KC_NODE), from the process monitor's fault-monitor tag, the fault
//                             monitor's pending decisions and the resource's status number;
//                             prints why on standard output
#include <sys/stat.h>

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
    "  or:  kcpcmk monitor RESOURCE\n"
    "Answers what the OCF resource agents kvrl:nimbo and kvrl:nimbo_ma ask of the cluster on\n"
    "their node (a clone instance's \":N\" suffix of RESOURCE is ignored).\n"
    "\n"
    "Commands:\n"
    "  group RESOURCE    print the resource group (clone) that holds RESOURCE in the CIB, or\n"
    "                    RESOURCE itself when the CIB has no such primitive; exit 1 when the\n"
    "                    cluster cannot be asked\n"
    "  monitor RESOURCE  exit with the OCF result of a monitor of RESOURCE on this node (KC_NODE)\n"
    "                    and print why: 0 running, 7 not running, 1 the fault monitor is gone, a\n"
    "                    restart is pending or the resource is faulted, 4 a fail-over is pending\n"
    "\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "The process monitor's records are read from KC_STATE_DIR (default /run/kcnimbo).\n";

int usage() {
  fprintf(stderr, "%s", "usage: kcpcmk group RESOURCE | kcpcmk monitor RESOURCE (kcpcmk --help)\n");
  return kOcfErrArgs;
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

int cmd_monitor(const std::string &resource) {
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
    // MONITOR_STOP removes the tag; no tag means the resource was never started or was stopped.
    printf("%s\n", "no fault monitor is recorded for the resource");
    return kOcfNotRunning;
  }
  if (rc != 0) {
    printf("the process monitor cannot be read (error %d)\n", rc);
    return kOcfErrGeneric;
  }
  std::vector<kc::FmDecision> pending;
  if (kc::fm_pending_decisions(store, &pending) == 0) {
    kc::FmAction worst = kc::FmAction::kNone;
    for (const kc::FmDecision &d : pending) {
      if (d.resource != resource || d.node != node) continue;
      kc::fm_mark_decision_done(store, d.id);
      if (d.action == kc::FmAction::kFailover || worst == kc::FmAction::kNone) worst = d.action;
    }
    if (worst == kc::FmAction::kFailover) {
      printf("%s\n", "the fault monitor asked for a fail-over");
      return kOcfErrPerm;
    }
    if (worst == kc::FmAction::kRestart) {
      printf("%s\n", "the fault monitor asked for a restart");
      return kOcfErrGeneric;
    }
  }
  if (!kc::pmf_tag_up(tag)) {
    printf("the fault monitor is not running (%s)\n", tag.state.c_str());
    return kOcfErrGeneric;
  }
  std::string status;
  if (kc::pcmk::get_node_attr(node, kc::pcmk::status_attr(resource), &status) == 0 &&
      status == std::to_string(KCHA_RSSTATUS_FAULTED)) {
    std::string message;
    kc::pcmk::get_node_attr(node, kc::pcmk::message_attr(resource), &message);
    printf("the resource is faulted: %s\n", message.c_str());
    return kOcfErrGeneric;
  }
  printf("%s\n", "the fault monitor runs");
  return kOcfSuccess;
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
  if (argc != 3) return usage();
  std::string verb = argv[1], resource = argv[2];
  size_t colon = resource.rfind(':');
  if (colon != std::string::npos) resource.resize(colon);
  if (resource.empty()) return usage();
  if (verb == "group") return cmd_group(resource);
  if (verb == "monitor") {
    if (getenv("KC_STATE_DIR") == nullptr) setenv("KC_STATE_DIR", "/run/kcnimbo", 1);
    return cmd_monitor(resource);
  }
  return usage();
}
