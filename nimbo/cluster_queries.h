/* Framework questions the database data service asks again and again (group and resource
 * state per node, node ids, names, interconnect host names, extension properties), each
 * with its own handle, the retry on an out-of-date handle, and copies the caller owns. */
#ifndef NIMBO_CLUSTER_QUERIES_H
#define NIMBO_CLUSTER_QUERIES_H

#include <stdint.h>

#include "agentkit.h"
#include "kcha.h"

/* Process-wide switch: while non-zero, the failures of these queries (and of discovery)
 * also go to standard error through the message catalog. 0 at program start. */
extern int print_errors;
void set_print_errors(int flag);

/* One entry of a state name table. */
typedef struct state_name {
  int state;
  const char *name;
} state_name_t;

#define RG_STATE_COUNT 7
#define RS_STATE_COUNT 9
extern const state_name_t rgstatenames[RG_STATE_COUNT];
extern const state_name_t rsstatenames[RS_STATE_COUNT];

/* Constant names; "state not found" (after an internal-error line) for unknown numbers. */
const char *rgstate_to_string(int state);
const char *rsstate_to_string(int state);

/* 0 with *value a strdup'ed copy (or null when the property has no string); otherwise the
 * framework's number (3 when it answered 0 without a value, 1 no memory), *value null. */
int get_string_ext_property(kcds_hdl_t handle, const char *name, char **value);
/* 0 with *value the framework's boolean as it gave it; otherwise the framework's number
 * (3 when it answered 0 without a value record), *value 0. */
int get_boolean_ext_property(kcds_hdl_t handle, const char *name, int *value);

/* State of this resource's group / of this resource on the named cluster node.
 * 0, 1 (no group name), or the framework's number. */
int get_rg_state_node(kcds_hdl_t handle, const char *nodename, uint32_t *state);
int get_rs_state_node(kcds_hdl_t handle, const char *nodename, uint32_t *state);

/* The handle argument of the four cluster queries is not used. */
/* *ids becomes a private copy (record and array allocated apart; free both). 0, 1, or the
 * framework's number. */
int get_all_nodeids(kcds_hdl_t handle, kcha_uint_array_t **ids);
/* *name becomes a strdup'ed copy. 0, 1, or the framework's number. */
int get_nodename_from_id(kcds_hdl_t handle, uint32_t nodeid, char **name);
int get_privname_from_nodename(kcds_hdl_t handle, const char *nodename, char **privname);
int get_local_nodeid(kcds_hdl_t handle, int *nodeid);

/* *dst becomes a new copy of src (record and array allocated apart). 0, or 1 no memory. */
int copy_uint_array(kcha_uint_array_t **dst, const kcha_uint_array_t *src);
void free_uint_array(kcha_uint_array_t *ids);

/* 0 when the file system holding the formatted path answers for it (the path exists),
 * 1 the path cannot be formatted, 6 otherwise. Writes no message of its own. */
int file_exists(const char *path_format, ...) __attribute__((format(printf, 1, 2)));

#endif /* NIMBO_CLUSTER_QUERIES_H */
