/* libkcha: the cluster framework's resource management interface.
 *
 * Queries follow open, get, close. A get on a handle that was opened before the cluster's
 * configuration changed answers KC_ESEQID (7); callers close, sleep a second, reopen, retry.
 *
 * Ownership: a handle is freed by its close call. Every value a get hands out (strings,
 * arrays) belongs to the handle and stays valid only until that handle is closed.
 * kcha_cluster_getnodename() hands out a string the caller frees with free().
 * All calls return 0 or a framework error number (kc_errors.h). */
#ifndef KCHA_H
#define KCHA_H

#include <stdint.h>

#include "kc_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int kcha_err_t;

typedef struct kcha_cluster kcha_cluster_t;
typedef struct kcha_resourcegroup kcha_resourcegroup_t;
typedef struct kcha_resource kcha_resource_t;

/* Node id array as "All_NodeIds" answers it. */
typedef struct kcha_uint_array {
  uint32_t array_cnt;
  uint32_t *array;
} kcha_uint_array_t;

/* String array: count plus values, in order. */
typedef struct kcha_str_array {
  uint32_t array_cnt;
  char **array;
} kcha_str_array_t;

/* Resource group states (numbers as stored and shown). */
enum kcha_rgstate {
  KCHA_RGSTATE_UNMANAGED = 0,
  KCHA_RGSTATE_ONLINE = 1,
  KCHA_RGSTATE_OFFLINE = 2,
  KCHA_RGSTATE_PENDING_ONLINE = 3,
  KCHA_RGSTATE_PENDING_OFFLINE = 4,
  KCHA_RGSTATE_ERROR_STOP_FAILED = 5,
  KCHA_RGSTATE_ONLINE_FAULTED = 6
};

/* Resource states. */
enum kcha_rsstate {
  KCHA_RSSTATE_ONLINE = 0,
  KCHA_RSSTATE_OFFLINE = 1,
  KCHA_RSSTATE_START_FAILED = 2,
  KCHA_RSSTATE_STOP_FAILED = 3,
  KCHA_RSSTATE_MONITOR_FAILED = 4,
  KCHA_RSSTATE_ONLINE_NOT_MONITORED = 5,
  KCHA_RSSTATE_STARTING = 6,
  KCHA_RSSTATE_STOPPING = 7,
  KCHA_RSSTATE_DETACHED = 8
};

/* Resource status numbers as set by kcha_resource_setstatus. */
enum kcha_rsstatus {
  KCHA_RSSTATUS_ONLINE = 0,
  KCHA_RSSTATUS_OFFLINE = 1,
  KCHA_RSSTATUS_FAULTED = 2,
  KCHA_RSSTATUS_DEGRADED = 3,
  KCHA_RSSTATUS_UNKNOWN = 4
};

/* Cluster tags for kcha_cluster_get and the arguments that follow the tag:
 *   "All_NodeIds"                (kcha_uint_array_t **out)
 *   "Nodename_NodeId"            (uint32_t nodeid, char **out)
 *   "Privatelink_Hostname_Node"  (const char *nodename, char **out)
 *   "NodeId_Local"               (uint32_t *out)
 * An unknown tag answers KC_EUNKNOWN_TAG. */
kcha_err_t kcha_cluster_open(kcha_cluster_t **handle);
kcha_err_t kcha_cluster_get(kcha_cluster_t *handle, const char *tag, ...);
kcha_err_t kcha_cluster_close(kcha_cluster_t *handle);
kcha_err_t kcha_cluster_getnodename(char **nodename);

/* Resource group tags: "RG_state_Node" (const char *nodename, uint32_t *state). */
kcha_err_t kcha_resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle);
kcha_err_t kcha_resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag, ...);
kcha_err_t kcha_resourcegroup_close(kcha_resourcegroup_t *handle);

/* Resource tags: "Resource_state_Node" (const char *nodename, uint32_t *state). */
kcha_err_t kcha_resource_open(const char *rsname, const char *rgname, kcha_resource_t **handle);
kcha_err_t kcha_resource_get(kcha_resource_t *handle, const char *tag, ...);
kcha_err_t kcha_resource_close(kcha_resource_t *handle);

/* Sets the status number and message shown for the resource on the local node. */
kcha_err_t kcha_resource_setstatus(const char *rsname, const char *rgname, int status,
                                   const char *message);

/* Control requests. "IGNORE_FAILED_START" asks the framework not to count the failure of the
 * current start; other tags answer KC_EUNKNOWN_TAG (4). */
kcha_err_t kcha_control(const char *tag, const char *rgname, const char *rsname);

#ifdef __cplusplus
}
#endif

#endif /* KCHA_H */
