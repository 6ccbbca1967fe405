// libagentkit: the method handle (made by the backend), its getters and the error texts.
#include "agentkit.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "backend.h"
#include "store/store.h"

namespace {

const kc::ExtProp *find_ext(kcds_handle *h, const char *name) {
  auto it = h->ext.find(kc::lower(name));
  return it == h->ext.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

int kcds_initialize(kcds_hdl_t *handle, int argc, char *argv[]) {
  int rc = kc::backend().initialize(handle, argc, argv);
  if (rc != 0 || handle == nullptr || *handle == nullptr) return rc;
  // The log lines of the process carry the handle's names from here on, whichever backend made
  // it (a backend in a module has its own copy of the store's code, so it cannot set them).
  try {
    const kcds_handle &h = **handle;
    kc::LogContext ctx;
    ctx.program = h.program;
    ctx.type = h.type;
    ctx.group = h.group;
    ctx.resource = h.resource;
    ctx.debug_level = h.debug_level;
    ctx.system_log = h.system_log || kc::log_context().system_log;
    kc::set_log_context(ctx);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    kcds_close(handle);
    return KC_ENOMEM;
  }
  return 0;
}

void kcds_close(kcds_hdl_t *handle) {
  try {
    // The fault seam is consulted but cannot keep the handle alive: a close always releases.
    kc_fault_check("kcds_close");
    if (handle == nullptr) return;
    delete *handle;
    *handle = nullptr;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return;
  }
}

const char *kcds_error_string(int error) {
  switch (error) {
    case KC_OK:
      return "no error";
    case KC_ENOMEM:
      return "not enough memory";
    case KC_ENOSTORE:
      return "the cluster state store cannot be opened or read";
    case KC_EINVAL:
      return "invalid argument";
    case KC_EUNKNOWN_TAG:
      return "unknown tag";
    case KC_ENOOBJ:
      return "no such object";
    case KC_EACCESS:
      return "cannot access";
    case KC_ESEQID:
      return "handle out of date: the cluster configuration changed";
    case KC_ENOPROP:
      return "no such property";
    case KC_ESTATE:
      return "invalid state";
    case KC_ENONODE:
      return "not running on a known cluster node";
    case KC_ENOTAG:
      return "no such process monitor tag";
    case KC_ETYPE:
      return "property value of another type";
    case KC_EINTERNAL:
      return "internal error";
    case KC_ETIMEDOUT:
      return "time-out";
    default:
      return "unknown error";
  }
}

const char *kcds_get_resource_name(kcds_hdl_t h) {
  try {
    if (kc_fault_check("kcds_get_resource_name") != 0 || h == nullptr) return nullptr;
    return h->resource.c_str();
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return nullptr;
  }
}

const char *kcds_get_resource_group_name(kcds_hdl_t h) {
  try {
    if (kc_fault_check("kcds_get_resource_group_name") != 0 || h == nullptr) return nullptr;
    return h->group.c_str();
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return nullptr;
  }
}

const char *kcds_get_resource_type_name(kcds_hdl_t h) {
  try {
    if (kc_fault_check("kcds_get_resource_type_name") != 0 || h == nullptr) return nullptr;
    return h->type.c_str();
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return nullptr;
  }
}

kcha_str_array_t *kcds_get_rg_nodelist(kcds_hdl_t h) {
  try {
    if (kc_fault_check("kcds_get_rg_nodelist") != 0 || h == nullptr) return nullptr;
    return h->pool.keep_array(h->nodelist);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return nullptr;
  }
}

kcha_str_array_t *kcds_get_ext_confdir_list(kcds_hdl_t h) {
  try {
    if (kc_fault_check("kcds_get_ext_confdir_list") != 0 || h == nullptr) return nullptr;
    const kc::ExtProp *p = find_ext(h, "Confdir_list");
    if (p == nullptr || p->type != KCDS_PROP_STRINGARRAY) return nullptr;
    return h->pool.keep_array(p->has_value ? kc::split_array(p->value)
                                           : std::vector<std::string>());
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return nullptr;
  }
}

#define KC_INT_GETTER(fn, expr)  \
  int fn(kcds_hdl_t h) {         \
    int f = kc_fault_check(#fn); \
    if (f != 0) return f;        \
    if (h == nullptr) return -1; \
    return (expr);               \
  }

KC_INT_GETTER(kcds_get_rg_desired_primaries, h->desired_primaries)
KC_INT_GETTER(kcds_get_rg_maximum_primaries, h->maximum_primaries)
KC_INT_GETTER(kcds_get_rs_on_off_switch, h->on_off)
KC_INT_GETTER(kcds_get_rs_start_timeout, h->start_timeout)
KC_INT_GETTER(kcds_get_rs_stop_timeout, h->stop_timeout)
KC_INT_GETTER(kcds_get_rs_thorough_probe_interval, h->thorough_probe_interval)
#undef KC_INT_GETTER

int kcds_get_ext_probe_timeout(kcds_hdl_t h) {
  try {
    int f = kc_fault_check("kcds_get_ext_probe_timeout");
    if (f != 0) return f;
    if (h == nullptr) return -1;
    const kc::ExtProp *p = find_ext(h, kc::kProbeTimeout);
    long long v;
    if (p != nullptr && p->type == KCDS_PROP_INT && p->has_value &&
        kc::parse_int(p->value, 0, 2147483647LL, &v))
      return static_cast<int>(v);
    return kc::kProbeTimeoutDefault;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

const char *kcds_get_rt_rt_basedir(kcds_hdl_t h) {
  try {
    if (kc_fault_check("kcds_get_rt_rt_basedir") != 0 || h == nullptr) return nullptr;
    return h->basedir.c_str();
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return nullptr;
  }
}

int kcds_get_ext_property(kcds_hdl_t h, const char *name, kcds_prop_type_t type,
                          kcds_property_value_t **value) {
  try {
    int rc = kc_fault_check("kcds_get_ext_property");
    if (rc != 0) return rc;
    if (h == nullptr || name == nullptr || value == nullptr) return KC_EINVAL;
    *value = nullptr;
    const kc::ExtProp *p = find_ext(h, name);
    if (p == nullptr) return KC_ENOPROP;
    if (p->type != type) return KC_ETYPE;
    kcds_property_value_t *v = h->pool.keep_value();
    v->type = type;
    switch (type) {
      case KCDS_PROP_STRING:
        v->val.val_str = p->has_value ? h->pool.keep_string(p->value) : nullptr;
        break;
      case KCDS_PROP_INT: {
        long long n;
        if (!p->has_value || !kc::parse_int(p->value, -2147483647LL - 1, 2147483647LL, &n))
          return KC_ENOPROP;
        v->val.val_int = static_cast<int>(n);
        break;
      }
      case KCDS_PROP_BOOLEAN:
        if (!p->has_value) return KC_ENOPROP;
        v->val.val_boolean = p->value == "TRUE" ? 1 : 0;
        break;
      case KCDS_PROP_STRINGARRAY:
        v->val.val_strarray = h->pool.keep_array(p->has_value ? kc::split_array(p->value)
                                                              : std::vector<std::string>());
        break;
      default:
        return KC_ETYPE;
    }
    *value = v;
    return 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

}  // extern "C"
