/* libagentkit: the cluster framework's data service development interface.
 *
 * A method program obtains one handle with kcds_initialize() from its method arguments
 *   -R resource -T resource-type -G resource-group
 * and uses it for every call of its run. The handle snapshots the resource's properties at
 * initialize time; every string, array and property value record it hands out belongs to the
 * handle and is freed by kcds_close(). Logging calls need no handle: they use the context
 * of the last kcds_initialize() of the process (program name before that).
 *
 * The local cluster node is the one named by the environment variable KC_NODE.
 * All int results are 0 or a framework error number (kc_errors.h) unless said otherwise. */
#ifndef AGENTKIT_H
#define AGENTKIT_H

#include <stdarg.h>
#include <stdint.h>

#include "kc_errors.h"
#include "kcha.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kcds_handle *kcds_hdl_t;

typedef enum kcds_prop_type {
  KCDS_PROP_STRING = 0,
  KCDS_PROP_INT = 1,
  KCDS_PROP_BOOLEAN = 2,
  KCDS_PROP_STRINGARRAY = 3
} kcds_prop_type_t;

/* Typed value of an extension property, owned by the handle. val_str may be null when the
 * property exists but has no string value. */
typedef struct kcds_property_value {
  kcds_prop_type_t type;
  union {
    char *val_str;
    int val_int;
    int val_boolean;
    kcha_str_array_t *val_strarray;
  } val;
} kcds_property_value_t;

/* Program types of the process monitor. */
enum kcds_pmf_type { KCDS_PMF_TYPE_SVC = 0, KCDS_PMF_TYPE_FM = 1 };

/* Syslog priorities used by the data services. */
enum { KCDS_LOG_ERR = 3, KCDS_LOG_NOTICE = 5, KCDS_LOG_INFO = 6 };

/* Handle. */
int kcds_initialize(kcds_hdl_t *handle, int argc, char *argv[]);
void kcds_close(kcds_hdl_t *handle);
const char *kcds_error_string(int error);

/* Logging: one system log line per call. A debug line is kept when the resource's
 * Debug_level is at least its level. */
void kcds_syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kcds_vsyslog(int priority, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));
void kcds_syslog_debug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kcds_vsyslog_debug(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

/* Names and properties, owned by the handle. Getters of lists answer null on failure. */
const char *kcds_get_resource_name(kcds_hdl_t handle);
const char *kcds_get_resource_group_name(kcds_hdl_t handle);
const char *kcds_get_resource_type_name(kcds_hdl_t handle);
kcha_str_array_t *kcds_get_rg_nodelist(kcds_hdl_t handle);
kcha_str_array_t *kcds_get_ext_confdir_list(kcds_hdl_t handle);
int kcds_get_rg_desired_primaries(kcds_hdl_t handle);
int kcds_get_rg_maximum_primaries(kcds_hdl_t handle);
int kcds_get_rs_on_off_switch(kcds_hdl_t handle); /* 0 when the resource is disabled */
int kcds_get_rs_start_timeout(kcds_hdl_t handle);
int kcds_get_rs_stop_timeout(kcds_hdl_t handle);
int kcds_get_rs_thorough_probe_interval(kcds_hdl_t handle);
int kcds_get_ext_probe_timeout(kcds_hdl_t handle);
const char *kcds_get_rt_rt_basedir(kcds_hdl_t handle);
int kcds_get_ext_property(kcds_hdl_t handle, const char *name, kcds_prop_type_t type,
                          kcds_property_value_t **value);

/* Process monitor. A tag is (resource, local node, program type, instance). */
int kcds_pmf_start(kcds_hdl_t handle, int program_type, int instance, const char *command,
                   int child_mon_level);
int kcds_pmf_stop(kcds_hdl_t handle, int program_type, int instance, int signal, int timeout);
int kcds_pmf_stop_monitoring(kcds_hdl_t handle, int program_type, int instance);
int kcds_pmf_restart_fm(kcds_hdl_t handle, int instance);
int kcds_svc_wait(kcds_hdl_t handle, int seconds);

/* Runs command through /bin/sh -c in the caller's effective identity; kills its process
 * group with signal at the time-out. 0 with *exit_status set, 3 cannot execute (exit status
 * 126 or 127, still set), 18 launch error, 31 time-out. */
int kcds_timerun(kcds_hdl_t handle, const char *command, int timeout, int signal,
                 int *exit_status);

/* Fault monitor timing and decisions. */
int kcds_fm_sleep(kcds_hdl_t handle, int seconds);
int kcds_fm_action(kcds_hdl_t handle, int probe_result, uint32_t elapsed_ms);

#ifdef __cplusplus
}
#endif

#endif /* AGENTKIT_H */
