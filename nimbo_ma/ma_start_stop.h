/* Start and stop of the management agent under the process monitor, as the agent's own
 * user, and the wait until a started agent answers. */
#ifndef NIMBO_MA_MA_START_STOP_H
#define NIMBO_MA_MA_START_STOP_H

#include "agentkit.h"
#include "ma_extensions.h"

/* "SCRIPT start >/dev/null 2>&1" and "SCRIPT stop >/dev/null 2>&1", the script path a single
 * shell word. Newly allocated (free() it), or null when memory runs out. */
char *ma_start_command(const char *script);
char *ma_stop_command(const char *script);

/* Stop command's time limit and the first wait after a start, in whole seconds. */
int ma_stop_limit(int stop_timeout);
int ma_first_wait(int start_timeout);

/* 0 started; 1 already running outside the framework, no command, or the ids could not be
 * switched back; -1 the switch to the agent's ids failed; else kcds_pmf_start's number. */
int svc_start(kcds_hdl_t handle, ma_extensions_t *ext);
/* 0 stopped; -1 the switch to the agent's ids failed; else kcds_pmf_stop's number. */
int svc_stop(kcds_hdl_t handle, ma_extensions_t *ext);
/* 0 the agent answers; 1 the service died while waiting. */
int svc_wait(kcds_hdl_t handle, ma_extensions_t *ext);
/* Starts the clock of the start time-out that svc_wait keeps within (else svc_wait starts it). */
void ma_note_method_start(void);
/* After a failed START: stops the agent when this program had the process monitor start it.
 * 0 when nothing was left running. */
int ma_undo_failed_start(kcds_hdl_t handle);
/* STOP when the configuration cannot be validated: the process monitor's SIGKILL, which needs
 * none of it. 0 or the process monitor's result. */
int svc_stop_unvalidated(kcds_hdl_t handle);

#endif /* NIMBO_MA_MA_START_STOP_H */
