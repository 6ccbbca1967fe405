/* Validation of a management agent resource: properties, run-as user, installed files with
 * their permission classes, the agent's port, and detection of an agent already running. */
#ifndef NIMBO_MA_MA_VALIDATE_H
#define NIMBO_MA_MA_VALIDATE_H

#include "agentkit.h"
#include "ma_extensions.h"

/* Used when the configuration file names no port. */
constexpr int kMaDefaultPort = 1862;

/* The port line of the agent's configuration file. */
#define MA_PORT_EXPRESSION "^[^#].*[^#].*jmxmp\\.port.*[0-9]"

/* Checks the resource and completes ext (ma_uid, ma_gid, ma_port). 0 valid, 1 invalid. */
int svc_validate(kcds_hdl_t handle, ma_extensions_t *ext, int print_errors);

/* Port of the first port line of the file. 0 with *port set; 1 no port (*port untouched). */
int get_ma_server_port(const char *path, int *port, int print_errors);

/* 1 when a process named command_name runs whose argument line begins with arg_prefix and
 * whose second word begins with second_prefix (both compared over strmin characters);
 * 0 none; 6 the process table cannot be read. */
int is_process_running(const char *command_name, const char *arg_prefix, const char *second_prefix,
                       int print_errors);
/* The same over the process table rooted at proc_root instead of "/proc". */
int is_process_running_at(const char *proc_root, const char *command_name, const char *arg_prefix,
                          const char *second_prefix, int print_errors);

#endif /* NIMBO_MA_MA_VALIDATE_H */
