/* Validation of a NIMBO database resource (group layout, properties, installed software)
 * and the check that no mirror pair shares a cluster node. */
#ifndef NIMBO_VALIDATE_H
#define NIMBO_VALIDATE_H

#include "agentkit.h"

/* 0 valid, 1 invalid. With print_errors_flag set, errors also go to standard error and a
 * full discovery is the last check. */
int svc_validate(kcds_hdl_t handle, int print_errors_flag);
/* The checks of an Auto_recovery_command value: an absolute path of an executable regular file
 * that nobody but root and its owner may change (the file and every directory on its path,
 * as written and after its symbolic links). 0 accepted, 1 refused (logged; with
 * print_errors_flag also on standard error). */
int check_recovery_command_file(const char *path, int print_errors_flag);
/* 0, or 9 when at least one mirror pair runs on one cluster node. handle is not used. */
int validate_nimbo_node_config(kcds_hdl_t handle);

#endif /* NIMBO_VALIDATE_H */
