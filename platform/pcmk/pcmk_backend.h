// The framework's interfaces answered by a live Pacemaker + Corosync cluster instead of the
// stand-in's store, chosen at run time: a process whose environment has KC_BACKEND=pacemaker (the
// OCF resource agents set it) is served from the CIB through Pacemaker's command-line tools.
//
// The process monitor, timed runs, fault-monitor decisions and the system log stay the stand-in's
// and are local to the node: they use the state store under KC_STATE_DIR (default /run/kcnimbo,
// the node's own tmpfs), which kcds_initialize creates when missing.
//
// Environment read besides KC_BACKEND:
//   KC_NODE          local node name (default: `crm_node -n`)
//   KC_PCMK_RTFILE   resource type file of the type (methods, property types and defaults)
//   KC_PCMK_BASEDIR  directory of the type's programs (kcds_get_rt_rt_basedir)
//   OCF_RESKEY_*     instance attributes Pacemaker hands the current operation
//
// The stand-in's public functions start with KC_PCMK_DISPATCH(...), which hands the call over
// when this backend is built in (KC_WITH_PCMK) and active. The pcmk_* functions take the same
// arguments and give the same results as the calls they stand for; handles they make are freed
// by their own close calls.
#ifndef KC_PLATFORM_PCMK_BACKEND_H
#define KC_PLATFORM_PCMK_BACKEND_H

#include <stdarg.h>

#include "agentkit.h"
#include "kcha.h"

namespace kc {

// True when KC_BACKEND is "pacemaker".
bool pcmk_active();

kcha_err_t pcmk_kcha_cluster_open(kcha_cluster_t **handle);
kcha_err_t pcmk_kcha_cluster_vget(kcha_cluster_t *handle, const char *tag, va_list ap);
kcha_err_t pcmk_kcha_cluster_close(kcha_cluster_t *handle);
kcha_err_t pcmk_kcha_cluster_getnodename(char **nodename);
kcha_err_t pcmk_kcha_resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle);
kcha_err_t pcmk_kcha_resourcegroup_vget(kcha_resourcegroup_t *handle, const char *tag, va_list ap);
kcha_err_t pcmk_kcha_resourcegroup_close(kcha_resourcegroup_t *handle);
kcha_err_t pcmk_kcha_resource_open(const char *rsname, const char *rgname,
                                   kcha_resource_t **handle);
kcha_err_t pcmk_kcha_resource_vget(kcha_resource_t *handle, const char *tag, va_list ap);
kcha_err_t pcmk_kcha_resource_close(kcha_resource_t *handle);
kcha_err_t pcmk_kcha_resource_setstatus(const char *rsname, const char *rgname, int status,
                                        const char *message);
kcha_err_t pcmk_kcha_control(const char *tag, const char *rgname, const char *rsname);

int pcmk_kcds_initialize(kcds_hdl_t *handle, int argc, char *argv[]);

}  // namespace kc

#ifdef KC_WITH_PCMK
#define KC_PCMK_DISPATCH(call)              \
  do {                                      \
    if (kc::pcmk_active()) return kc::call; \
  } while (0)
// For the variadic gets: the arguments after `last` go over as a va_list, appended to args.
#define KC_PCMK_DISPATCH_VA(last, fn, ...)               \
  do {                                                   \
    if (kc::pcmk_active()) {                             \
      va_list kc_pcmk_ap_;                               \
      va_start(kc_pcmk_ap_, last);                       \
      int kc_pcmk_r_ = kc::fn(__VA_ARGS__, kc_pcmk_ap_); \
      va_end(kc_pcmk_ap_);                               \
      return kc_pcmk_r_;                                 \
    }                                                    \
  } while (0)
#else
#define KC_PCMK_DISPATCH(call) \
  do {                         \
  } while (0)
#define KC_PCMK_DISPATCH_VA(last, fn, ...) \
  do {                                     \
  } while (0)
#endif

#endif  // KC_PLATFORM_PCMK_BACKEND_H
