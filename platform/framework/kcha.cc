// libkcha: every call goes to the process's backend (backend.h).
#include "kcha.h"

#include <cstdarg>

#include "backend.h"

namespace {

// A get with the tag's arguments handed on as a va_list.
template <typename Handle, typename Method>
kcha_err_t forward_get(Method method, Handle *handle, const char *tag, va_list ap) {
  // The parentheses are needed because a call binds tighter than the member pointer operator. The
  // backend consumes ap, so the caller may only end it afterwards.
  return (kc::backend().*method)(handle, tag, ap);
}

}  // namespace

extern "C" {

kcha_err_t kcha_cluster_open(kcha_cluster_t **handle) { return kc::backend().cluster_open(handle); }

// The tag alone fixes the number and types of the arguments that follow, and the compiler can't
// check them: "Nodename_NodeId", for one, takes a uint32_t and then a char **.
kcha_err_t kcha_cluster_get(kcha_cluster_t *handle, const char *tag, ...) {
  va_list ap;
  va_start(ap, tag);
  kcha_err_t rc = forward_get(&kc::Backend::cluster_get, handle, tag, ap);
  // The answer is held in rc because va_end has to run in the function that called va_start,
  // before it returns.
  va_end(ap);
  return rc;
}

kcha_err_t kcha_cluster_close(kcha_cluster_t *handle) {
  return kc::backend().cluster_close(handle);
}

// The store backend hands out a strdup copy here, so the caller frees the name.
kcha_err_t kcha_cluster_getnodename(char **nodename) {
  return kc::backend().cluster_getnodename(nodename);
}

kcha_err_t kcha_resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) {
  return kc::backend().resourcegroup_open(rgname, handle);
}

kcha_err_t kcha_resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag, ...) {
  va_list ap;
  va_start(ap, tag);
  kcha_err_t rc = forward_get(&kc::Backend::resourcegroup_get, handle, tag, ap);
  va_end(ap);
  return rc;
}

kcha_err_t kcha_resourcegroup_close(kcha_resourcegroup_t *handle) {
  return kc::backend().resourcegroup_close(handle);
}

// The resource comes before the group here, but after it in kcha_control; both are plain strings,
// so swapped arguments still compile.
kcha_err_t kcha_resource_open(const char *rsname, const char *rgname, kcha_resource_t **handle) {
  return kc::backend().resource_open(rsname, rgname, handle);
}

kcha_err_t kcha_resource_get(kcha_resource_t *handle, const char *tag, ...) {
  va_list ap;
  va_start(ap, tag);
  kcha_err_t rc = forward_get(&kc::Backend::resource_get, handle, tag, ap);
  va_end(ap);
  return rc;
}

kcha_err_t kcha_resource_close(kcha_resource_t *handle) {
  return kc::backend().resource_close(handle);
}

kcha_err_t kcha_resource_setstatus(const char *rsname, const char *rgname, int status,
                                   const char *message) {
  return kc::backend().resource_setstatus(rsname, rgname, status, message);
}

kcha_err_t kcha_control(const char *tag, const char *rgname, const char *rsname) {
  return kc::backend().control(tag, rgname, rsname);
}

}  // extern "C"
