/* The frame shared by the method programs: message catalog set-up, standard-error output
 * through the catalog, and the fault-monitor control operations. */
#ifndef COMMON_FRAME_H
#define COMMON_FRAME_H

#include <stdarg.h>

#include "agentkit.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_TEXT_DOMAIN "KVRL_KC_NIMBO"

/* setlocale(LC_ALL, ""), textdomain, bindtextdomain with locale_dir. */
void ds_setup_message_catalog(const char *locale_dir);

/* Writes gettext(format), formatted with the arguments, to standard error. The format is
 * always a literal of the program; data goes in through the arguments. */
void ds_print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ds_vprint_error(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));
/* Writes gettext(text) to standard error as it stands (no formatting). */
void ds_print_error_text(const char *text);

/* Name of the data service's fault monitor program, "nimbo_probe" or "nimbo_ma_probe". */
int mon_start(kcds_hdl_t handle, const char *probe_name);
int mon_stop(kcds_hdl_t handle);

/* Main sequences of the three control programs. */
int ds_monitor_start_main(int argc, char *argv[], const char *probe_name);
int ds_monitor_stop_main(int argc, char *argv[]);
int ds_update_main(int argc, char *argv[]);

#ifdef __cplusplus
}
#endif

#endif /* COMMON_FRAME_H */
