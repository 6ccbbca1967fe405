/* The management agent's extension record and its readers: the resource's extension
 * properties, the agent's run-as user, and the bounded-comparison length strmin. */
#ifndef NIMBO_MA_MA_EXTENSIONS_H
#define NIMBO_MA_MA_EXTENSIONS_H

#include <sys/types.h>

#include "agentkit.h"

/* One per program, alive until the program exits. String fields are private heap copies
 * that are never released; a field is null when the framework gave the property without a
 * string. ma_uid, ma_gid and ma_port are defined only after svc_validate has run. */
struct ma_extensions_t {
  char *nimbo_root;          /* NIMBO_ROOT */
  char *ma_initd_start;      /* NIMBO_MA_START, the script the start command runs */
  char *ma_initd_stop;       /* NIMBO_MA_START again, a copy of its own for the stop command */
  char *ma_user;             /* NIMBO_MA_USER */
  char *ma_cfg;              /* NIMBO_MA_CFG */
  uid_t ma_uid;              /* user id of ma_user */
  gid_t ma_gid;              /* primary group of ma_user */
  int ma_port;               /* port of the configuration file, else 1862 */
  char *nimbom_passwordfile; /* NIMBOM_PASSWORDFILE; the empty string means not set */
};

/* Reads the six string fields in order; the first failing read ends it. 0, else 1. */
int nimbo_ma_get_extensions(kcds_hdl_t handle, ma_extensions_t *ext, int print_errors);

/* 0 with *out a private copy (or null when the property has no string); 1 out of memory;
 * otherwise the framework's error number, or 3 when it answered 0 without a value. */
int get_string_ext_property(kcds_hdl_t handle, const char *name, char **out, int print_errors);

/* Resolves ma_user to ma_uid and ma_gid. 0, or 1 with both left as they were. */
int validate_ma_user(ma_extensions_t *ext, int print_errors);

/* The smaller of the two lengths minus one (-1 when either string is empty). */
int strmin(const char *a, const char *b);

/* The text of a string field, the empty string for a null one. */
const char *ma_text(const char *field);

#endif /* NIMBO_MA_MA_EXTENSIONS_H */
