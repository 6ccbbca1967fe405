// The framework's interfaces answered by a live Pacemaker + Corosync cluster instead of the
// stand-in's store, chosen at run time: a process whose environment has KC_BACKEND=pacemaker (the
// OCF resource agents set it) is served from the CIB, read through Pacemaker's CIB library once per
// CIB change (pcmk_live.h). The framework loads the backend as a module (kcpcmk.so).
//
// The process monitor, timed runs, fault-monitor decisions and the system log stay the stand-in's
// and are local to the node: they use the state store under KC_STATE_DIR (default /run/kcnimbo,
// the node's own tmpfs), which kcds_initialize creates when missing.
//
// Environment read besides KC_BACKEND:
//   KC_NODE          local node name (default: OCF_RESKEY_CRM_meta_on_node, else the controller's)
//   KC_PCMK_ACTION   the agent's running action; its time-out is OCF_RESKEY_CRM_meta_timeout
//   CIB_file, CIB_shadow  a CIB file to read instead of the cluster's, as for Pacemaker's tools
//   KC_PCMK_RTFILE   resource type file of the type (methods, property types and defaults)
//   KC_PCMK_BASEDIR  directory of the type's programs (kcds_get_rt_rt_basedir)
//   OCF_RESKEY_*     instance attributes Pacemaker hands the current operation
//
// PacemakerBackend is the room's face: the framework makes it when KC_BACKEND is "pacemaker".
#ifndef KC_PLATFORM_PCMK_H
#define KC_PLATFORM_PCMK_H

#include <cstdarg>

#include "agentkit.h"
#include "framework/backend.h"
#include "kcha.h"

namespace kc {

class PacemakerBackend final : public Backend {
 public:
  kcha_err_t cluster_open(kcha_cluster_t **handle) override;
  kcha_err_t cluster_get(kcha_cluster_t *handle, const char *tag, va_list ap) override;
  kcha_err_t cluster_close(kcha_cluster_t *handle) override;
  kcha_err_t cluster_getnodename(char **nodename) override;
  kcha_err_t resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) override;
  kcha_err_t resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag, va_list ap) override;
  kcha_err_t resourcegroup_close(kcha_resourcegroup_t *handle) override;
  kcha_err_t resource_open(const char *rsname, const char *rgname,
                           kcha_resource_t **handle) override;
  kcha_err_t resource_get(kcha_resource_t *handle, const char *tag, va_list ap) override;
  kcha_err_t resource_close(kcha_resource_t *handle) override;
  kcha_err_t resource_setstatus(const char *rsname, const char *rgname, int status,
                                const char *message) override;
  kcha_err_t control(const char *tag, const char *rgname, const char *rsname) override;
  int initialize(kcds_hdl_t *handle, int argc, char *argv[]) override;
};

}  // namespace kc

#endif  // KC_PLATFORM_PCMK_H
