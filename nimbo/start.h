// Database start: starts stopped local database nodes, the whole database under the stopstate
// rule, and keeps the resource status by the status rule; also the one place where a command's
// wait status is judged, for every runner of the database data service.
#ifndef NIMBO_START_H
#define NIMBO_START_H

#include <cstdlib>
#include <memory>
#include <string>

#include "agentkit.h"
#include "ds_resource.h"

// A heap string from ds_string_format, ds_shell_word or strdup, released with free().
using nimbo_cstr = ds::HeapString;

// Closes a method program's handle on every way out of its run.
class nimbo_handle_closer {
 public:
  explicit nimbo_handle_closer(kcds_hdl_t* handle) : handle_(handle) {}
  ~nimbo_handle_closer() { kcds_close(handle_); }
  nimbo_handle_closer(const nimbo_handle_closer&) = delete;
  nimbo_handle_closer& operator=(const nimbo_handle_closer&) = delete;

 private:
  kcds_hdl_t* handle_;
};

// How a command run through the shell ended, judged from its wait status.
enum class command_end {
  no_shell,   // system() gave -1; error holds errno
  signalled,  // low 8 bits set and no exit code: the shell was ended by a signal
  exited,     // exit_code holds bits 8 to 15 (0 is success for most callers)
};

struct command_outcome {
  command_end end;
  int exit_code;
  int error;
};

// The decoding every command runner uses. status is what system() returned, saved_errno the
// errno right after it.
command_outcome decode_wait_status(int status, int saved_errno);

// Runs the command line through the shell, under the time limit of the process's commands
// (ds::set_command_time_limit), and decodes the outcome; a run killed at the limit counts as
// ended by a signal, after an error line that says so.
command_outcome run_shell_command(const char* command);

// The resource status last sent by update_resource_status in this process.
extern int last_rs_status;
extern std::string last_rs_status_msg;

// 0, 1, 3 or 18. Logs the model; starts stopped local nodes when the database runs.
int svc_start(kcds_hdl_t handle);
// 0 or the first failing node's result (1 or 3); every stopped local node is tried.
int start_local_nodes(kcds_hdl_t handle);
// "nimbom startnode" for one database node: 0, 1 or 3.
int run_nimbo_startnode_command(kcds_hdl_t handle, int nodeid);
// Whole-database start under the stopstate rule: 0, 1, 3, 8, 9 or 18.
int svc_start_database(kcds_hdl_t handle);
// "nimbom start": 0, 1 or 3.
int run_nimbo_start_command(kcds_hdl_t handle);
// 0 every needed node is back, 8 one is not, 1 or 3 the file cannot be read or parsed.
int check_stopstate(void);
// Splits one stopstate line (not changed). 0, or 3 when the line lacks the required form; on
// failure both texts are null, on success the caller frees them.
int split_stopstate_line(const char* line, int* nodeid, int* field2, char** field3, char** state);
// Works out the status from the site model and sends it when it differs from the last one.
void update_resource_status(kcds_hdl_t handle);

// The START program's whole run; the result is its exit code.
int nimbo_svc_start_main(int argc, char* argv[]);

#endif  // NIMBO_START_H
