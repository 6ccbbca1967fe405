/* The management agent's health check: one run of the status program ma_status, and the
 * fault monitor loop that hands each result and its duration to the framework. */
#ifndef NIMBO_MA_MA_PROBE_H
#define NIMBO_MA_MA_PROBE_H

#include <stdint.h>

#include "agentkit.h"
#include "ma_extensions.h"

/* Probe results as the framework weighs them. */
enum {
  MA_PROBE_OK = 0,        /* the agent answered */
  MA_PROBE_DEGRADED = 50, /* the check could not be carried out */
  MA_PROBE_FAILED = 100   /* the status program ran and the agent does not answer */
};

/* "BASEDIR/ma_status ROOT PORT [PASSWORDFILE]", every value a single shell word. Newly
 * allocated (free() it), or null when memory runs out. */
char *ma_probe_command(const char *basedir, const ma_extensions_t *ext);

/* Runs the status program once with the time-out; 0, 50 or 100. */
int svc_probe(kcds_hdl_t handle, const ma_extensions_t *ext, int timeout);

/* Nanoseconds of the monotonic clock. */
int64_t gethrtime(void);

/* A duration in nanoseconds as whole milliseconds, the fraction dropped. */
uint32_t elapsed_ms_from_ns(int64_t ns);

/* The fault monitor: validates once, then probes every thorough probe interval forever.
 * Returns only when the record cannot be read or does not validate (result 1). */
int ma_probe_loop(kcds_hdl_t handle, ma_extensions_t *ext);

#endif /* NIMBO_MA_MA_PROBE_H */
