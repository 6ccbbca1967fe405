// Where the framework's answers come from. libkcha's cluster, group and resource queries, its
// status and control requests, and libagentkit's method handle are asked of one Backend, chosen
// once per process: the stand-in's state store, or a live Pacemaker cluster when KC_BACKEND is
// "pacemaker" (and the Pacemaker backend is built in). The public C functions only forward.
//
// A handle belongs to the backend that made it: each backend derives its own handle types from
// the opaque structs below and only ever sees its own handles back.
//
// The process monitor, timed runs, fault-monitor decisions and the system log are the same under
// both backends: they use the node's state store.
#ifndef KC_PLATFORM_FRAMEWORK_BACKEND_H
#define KC_PLATFORM_FRAMEWORK_BACKEND_H

#include <cstdarg>
#include <memory>

#include "agentkit.h"
#include "kcha.h"

struct kcha_cluster {
  virtual ~kcha_cluster() = default;
};
struct kcha_resourcegroup {
  virtual ~kcha_resourcegroup() = default;
};
struct kcha_resource {
  virtual ~kcha_resource() = default;
};

namespace kc {

// Each call takes the same arguments and gives the same results as the public function of the
// same name (the gets take the tag's arguments as a va_list). Handles a backend makes are freed by
// its own close calls. No call throws.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual kcha_err_t cluster_open(kcha_cluster_t **handle) = 0;
  virtual kcha_err_t cluster_get(kcha_cluster_t *handle, const char *tag, va_list ap) = 0;
  virtual kcha_err_t cluster_close(kcha_cluster_t *handle) = 0;
  virtual kcha_err_t cluster_getnodename(char **nodename) = 0;

  virtual kcha_err_t resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) = 0;
  virtual kcha_err_t resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag,
                                       va_list ap) = 0;
  virtual kcha_err_t resourcegroup_close(kcha_resourcegroup_t *handle) = 0;

  virtual kcha_err_t resource_open(const char *rsname, const char *rgname,
                                   kcha_resource_t **handle) = 0;
  virtual kcha_err_t resource_get(kcha_resource_t *handle, const char *tag, va_list ap) = 0;
  virtual kcha_err_t resource_close(kcha_resource_t *handle) = 0;

  virtual kcha_err_t resource_setstatus(const char *rsname, const char *rgname, int status,
                                        const char *message) = 0;
  virtual kcha_err_t control(const char *tag, const char *rgname, const char *rsname) = 0;

  // The method handle: arguments, local node and the snapshot of the resource's properties.
  virtual int initialize(kcds_hdl_t *handle, int argc, char *argv[]) = 0;
};

// The process's backend, chosen on first use from KC_BACKEND.
Backend &backend();

// The stand-in's implementation. The Pacemaker one is a module loaded at run time where it is
// built (KC_WITH_PCMK): its factory is the C symbol kc_pcmk_backend_new.
std::unique_ptr<Backend> make_store_backend();

}  // namespace kc

#endif  // KC_PLATFORM_FRAMEWORK_BACKEND_H
