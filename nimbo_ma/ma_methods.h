/* Main sequences of the management agent's method programs, one per program, each taking
 * the framework's method arguments and giving the program's exit code. */
#ifndef NIMBO_MA_MA_METHODS_H
#define NIMBO_MA_MA_METHODS_H

int ma_validate_main(int argc, char *argv[]);
int ma_monitor_check_main(int argc, char *argv[]);
int ma_svc_start_main(int argc, char *argv[]);
int ma_svc_stop_main(int argc, char *argv[]);
/* Returns only when the fault monitor cannot get going (exit code 1). */
int ma_probe_main(int argc, char *argv[]);

#endif /* NIMBO_MA_MA_METHODS_H */
