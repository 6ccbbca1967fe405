// kcpcmk: what the OCF resource agents ask of the framework side on their node.
//
//   kcpcmk group RESOURCE     prints the resource group (clone) that holds RESOURCE in the CIB,
//                             or RESOURCE itself when the CIB has no such primitive; exit 1 when
//                             the cluster cannot be asked
//   kcpcmk properties RESOURCE
//                             prints the standard properties the method programs of RESOURCE get
//                             on this node, as the backend reads them from the CIB and from the
//                             operation's environment (KC_PCMK_RTFILE names the type file); exit 1
//                             when the CIB has no such primitive or the handle cannot be made
//   kcpcmk monitor RESOURCE   exits with the OCF result of a monitor of RESOURCE on this node
//                             (KC_NODE, else OCF_RESKEY_CRM_meta_on_node), from the process
//                             monitor's fault-monitor tag, the fault monitor's pending decisions
//                             and the resource's status number (one CIB query, made only when
//                             the rest says it runs); prints why on standard output
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    "  or:  kcpcmk properties RESOURCE\n"
    "  or:  kcpcmk monitor RESOURCE\n"
    "Answers what the OCF resource agents kvrl:nimbo and kvrl:nimbo_ma ask of the cluster on\n"
    "their node (a clone instance's \":N\" suffix of RESOURCE is ignored).\n"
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
    "  monitor RESOURCE  exit with the OCF result of a monitor of RESOURCE on this node (KC_NODE,\n"
    "                    else OCF_RESKEY_CRM_meta_on_node) and print why: 0 running, 7 not\n"
    "                    running, 1 the fault monitor is gone, a restart is pending or the\n"
    "                    resource is faulted, 4 a fail-over is pending\n"
    "\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "The process monitor's records are read from KC_STATE_DIR (default /run/kcnimbo).\n";

int usage() {
  fprintf(stderr, "%s",
          "usage: kcpcmk group RESOURCE | kcpcmk properties RESOURCE | kcpcmk monitor RESOURCE "
          "(kcpcmk --help)\n");
  return kOcfErrArgs;
}

// The CIB copy of the process; false with a message when it cannot be read.
bool read_cib(std::shared_ptr<const kc::pcmk::Cib> *cib) {
  if (kc::pcmk::CibSource::process().snapshot(cib) == 0) return true;
  fprintf(stderr, "%s", "kcpcmk: the CIB cannot be read\n");
  return false;
}

int cmd_group(const std::string &resource) {
  std::shared_ptr<const kc::pcmk::Cib> cib;
  if (!read_cib(&cib)) return 1;
  const kc::pcmk::Element *p = cib->find_primitive(resource);
  printf("%s\n", p != nullptr ? cib->group_of(*p).c_str() : resource.c_str());
  return 0;
}

int cmd_properties(const std::string &resource) {
  std::shared_ptr<const kc::pcmk::Cib> cib;
  if (!read_cib(&cib)) return 1;
  const kc::pcmk::Element *p = cib->find_primitive(resource);
  if (p == nullptr) {
    fprintf(stderr, "kcpcmk: the CIB has no primitive %s\n", resource.c_str());
    return 1;
  }
  const std::string type = kc::pcmk::attr(p, "type"), group = cib->group_of(*p);
  setenv("KC_BACKEND", "pacemaker", 1);
  const char *argv[] = {"kcpcmk", "-R", resource.c_str(), "-T", type.c_str(), "-G", group.c_str(),
                        nullptr};
  kcds_hdl_t h = nullptr;
  int rc = kcds_initialize(&h, 7, const_cast<char **>(argv));
  if (rc != 0) {
    fprintf(stderr, "kcpcmk: %s\n", kcds_error_string(rc));
    return 1;
  }
  std::string nodes;
  if (kcha_str_array_t *list = kcds_get_rg_nodelist(h)) {
    for (uint32_t i = 0; i < list->array_cnt; i++) {
      nodes += (i > 0 ? "," : "") + std::string(list->array[i]);
    }
  }
  printf("Nodelist=%s\nDesired_primaries=%d\nMaximum_primaries=%d\nStart_timeout=%d\n"
         "Stop_timeout=%d\nValidate_timeout=%d\nUpdate_timeout=%d\nThorough_probe_interval=%d\n"
         "Retry_count=%d\nRetry_interval=%d\n",
         nodes.c_str(), kcds_get_rg_desired_primaries(h), kcds_get_rg_maximum_primaries(h),
         kcds_get_rs_start_timeout(h), kcds_get_rs_stop_timeout(h), h->validate_timeout,
         h->update_timeout, kcds_get_rs_thorough_probe_interval(h), h->retry_count,
         h->retry_interval);
  kcds_close(&h);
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
  std::shared_ptr<const kc::pcmk::Cib> cib;
  if (kc::pcmk::CibSource::process().snapshot(&cib) != 0) {
    printf("%s\n", "the CIB cannot be read");
    return kOcfErrGeneric;
  }
  const kc::pcmk::CibNode *me = cib->node_by_name(node);
  auto transient = [me](const std::string &name) {
    if (me == nullptr) return std::string();
    auto it = me->transient.find(name);
    return it == me->transient.end() ? std::string() : it->second;
  };
  if (transient(kc::pcmk::status_attr(resource)) == std::to_string(KCHA_RSSTATUS_FAULTED)) {
    printf("the resource is faulted: %s\n",
           transient(kc::pcmk::message_attr(resource)).c_str());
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
  if (verb == "properties") return cmd_properties(resource);
  if (verb == "monitor") {
    if (getenv("KC_STATE_DIR") == nullptr) setenv("KC_STATE_DIR", "/run/kcnimbo", 1);
    return cmd_monitor(resource);
  }
  return usage();
}
