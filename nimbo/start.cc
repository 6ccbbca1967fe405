// Database start: the START program, the start operations the fault monitor repeats every
// cycle, the stopstate rule and the resource status rule.
#include "start.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>

#include "cluster_queries.h"
#include "discovery.h"
#include "ds_utils.h"
#include "kcha.h"
#include "site_model.h"
#include "validate.h"

// Brings the database up for the cluster and reports the result. nimbo_svc_start_main validates
// the configuration, builds the site model, has svc_start start stopped local nodes when the
// database already runs, then has svc_start_database start the whole database if the stopstate
// file allows it. Both command runners go through run_shell_command, and decode_wait_status judges
// the result. The steps read the global site_info and kc_node, so the model must be built before
// them and refreshed before update_resource_status derives a status from it.
int last_rs_status = -1;
// Starts empty, which equals none of the messages in update_resource_status, so the first call in
// a process sends its status.
std::string last_rs_status_msg;

namespace {

constexpr char kProduct[] = "Kavrel ONE NIMBO";
// With the terminator counted, fgets returns at most 1023 characters at a time; a longer line
// arrives in pieces.
constexpr int kStopstateLineLen = 1024;

struct file_close {
  // unique_ptr calls its deleter only for a non-null pointer, so fclose never gets null.
  void operator()(FILE* f) const noexcept { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_close>;

// The nimbo_nodes of the local cluster node, or null when the local id lies outside the
// table (the walks then find no database node rather than read past kc_node).
const nimbo_node_t* local_nimbo_nodes() {
  int id = site_info.local_nodeid;
  if (id < 1 || id > MAX_KC_NODES) return nullptr;
  return kc_node[id].nimbo_nodes;
}

// atoi's reading of a decimal number (leading white space, one sign, digits up to the first
// other character, 0 when there is none), clamped instead of overflowing.
int read_decimal(const char* field) {
  // strtol saturates at the limits of long, so a number such as 99999999999999999999 reaches the
  // checks below as a huge value and comes out as INT_MAX.
  long v = strtol(field, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Cuts the next field at one of the separators in ends (":" for the first three fields, ":\n"
// for the state). Separators before the field are skipped, so no field is ever empty; null
// when nothing is left.
char* next_field(char** cursor, const char* ends) {
  char* p = *cursor + strspn(*cursor, ends);
  if (*p == '\0') {
    *cursor = p;
    // The cursor stays on the terminator, so a further call returns null again.
    return nullptr;
  }
  char* end = p + strcspn(p, ends);
  // The separator is overwritten in the caller's buffer: "12:7:x" yields "12" and leaves the
  // cursor at "7:x". At the end of the text the cursor must not step past the terminator.
  if (*end != '\0') {
    *end = '\0';
    *cursor = end + 1;
  } else {
    *cursor = end;
  }
  return p;
}

// The resource's status on this node, under the names the handle holds.
void set_status(kcds_hdl_t handle, int status, const char* message) {
  // Sends without touching last_rs_status, so the repeat check in update_resource_status knows
  // nothing of a status sent directly through here.
  kcha_resource_setstatus(kcds_get_resource_name(handle), kcds_get_resource_group_name(handle),
                          status, message);
}

}  // namespace

// Bits 8 to 15 win over the low byte: 512 is exit code 2, 9 is a signal, and 265 (256 + 9) counts
// as exit code 1.
command_outcome decode_wait_status(int status, int saved_errno) {
  // -1 must be tested first, since masking it would give exit code 255.
  if (status == -1) return {command_end::no_shell, 0, saved_errno};
  int low = status & 0xff;
  int code = (status >> 8) & 0xff;
  if (low != 0 && code == 0) return {command_end::signalled, 0, 0};
  return {command_end::exited, code, 0};
}

command_outcome run_shell_command(const char* command) {
  errno = 0;
  int status = system(command);
  // Taken before any other call can overwrite errno.
  int saved_errno = errno;
  return decode_wait_status(status, saved_errno);
}

int svc_start(kcds_hdl_t handle) {
  if (!site_info_initialized) {
    ds_internal_error("Site info has not been initialized.");
    return KC_EINTERNAL;
  }
  print_nimbo_config_info();
  if (database_running()) return start_local_nodes(handle);
  kcds_syslog(KCDS_LOG_NOTICE, "Not ready to start local NIMBO nodes.");
  // A database that is down is no failure here; a non-zero result would make the START program
  // give up before svc_start_database.
  return 0;
}

int start_local_nodes(kcds_hdl_t handle) {
  const nimbo_node_t* nodes = local_nimbo_nodes();
  if (nodes == nullptr) return 0;
  // A negative nodeid ends the list early; a full table has no such entry and ends at the bound.
  for (int i = 0; i < MAX_NIMBO_NODES && nodes[i].nodeid >= 0; i++) {
    const nimbo_node_t& node = nodes[i];
    // A node with no known state is not started; it is logged with an empty state.
    if (node.state != nullptr && strcmp(node.state, "Stopped") == 0) {
      int rc = run_nimbo_startnode_command(handle, node.nodeid);
      if (rc != 0) return rc;
    } else {
      kcds_syslog_debug(5, "Not starting NIMBO node %d which is in state %s", node.nodeid,
                        node.state != nullptr ? node.state : "");
    }
  }
  return 0;
}

// The command's standard error is discarded, so the exit code is all that is learned of a failure.
// It goes to the log only: the caller gets KC_EINVAL whatever the code was.
int run_nimbo_startnode_command(kcds_hdl_t, int nodeid) {
  nimbom_words words;
  if (!words.ok()) return KC_ENOMEM;
  nimbo_cstr command(
      ds_string_format("%s startnode %d %s 2>/dev/null", words.path(), nodeid, words.db()));
  if (!command) return KC_ENOMEM;
  kcds_syslog_debug(9, "Running nodestart command: %s.", command.get());
  command_outcome out = run_shell_command(command.get());
  switch (out.end) {
    case command_end::no_shell:
      kcds_syslog(KCDS_LOG_ERR, "Start of NIMBO node %d did not complete: %s.", nodeid,
                  strerror(out.error));
      return KC_EINVAL;
    case command_end::signalled:
      kcds_syslog(KCDS_LOG_ERR, "Start of NIMBO node %d did not complete.", nodeid);
      return KC_EINVAL;
    case command_end::exited:
      break;
  }
  if (out.exit_code != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Start of NIMBO node %d failed with exit code %d.", nodeid,
                out.exit_code);
    return KC_EINVAL;
  }
  kcds_syslog(KCDS_LOG_NOTICE, "Start of NIMBO node %d completed successfully.", nodeid);
  return 0;
}

int run_nimbo_start_command(kcds_hdl_t) {
  nimbom_words words;
  if (!words.ok()) return KC_ENOMEM;
  nimbo_cstr command(ds_string_format("%s start %s 2>/dev/null", words.path(), words.db()));
  if (!command) return KC_ENOMEM;
  kcds_syslog_debug(9, "Running start command %s.", command.get());
  command_outcome out = run_shell_command(command.get());
  switch (out.end) {
    case command_end::no_shell:
      kcds_syslog(KCDS_LOG_ERR, "Start of NIMBO database did not complete: %s.",
                  strerror(out.error));
      return KC_EINVAL;
    case command_end::signalled:
      kcds_syslog(KCDS_LOG_ERR, "Start of NIMBO database did not complete.");
      return KC_EINVAL;
    case command_end::exited:
      break;
  }
  if (out.exit_code != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Start of NIMBO database failed with exit code %d.", out.exit_code);
    return KC_EINVAL;
  }
  kcds_syslog(KCDS_LOG_NOTICE, "Start of NIMBO database completed successfully.");
  return 0;
}

// A running database is success and needs no stopstate file. Otherwise the file must exist and
// check_stopstate must return 0 before the start command runs.
int svc_start_database(kcds_hdl_t handle) {
  if (!site_info_initialized) {
    ds_internal_error("Site info has not been initialized.");
    return KC_EINTERNAL;
  }
  if (database_running()) {
    kcds_syslog(KCDS_LOG_INFO, "Database is already running.");
    return 0;
  }
  // file_exists returns 0 when the file is there.
  if (file_exists("%s/stopstate", site_info.confdir) != 0) {
    kcds_syslog(KCDS_LOG_NOTICE, "stopstate file does not exist on this node.");
    return KC_ESTATE;
  }
  kcds_syslog_debug(9, "stopstate file exists on this node, continuing with database start.");
  int rc = check_stopstate();
  if (rc == 0) {
    kcds_syslog(KCDS_LOG_NOTICE,
                "Needed Kavrel Cluster nodes are online, continuing with database start.");
    // A failed start is folded into KC_EINVAL, even when the runner ran out of memory.
    return run_nimbo_start_command(handle) == 0 ? 0 : KC_EINVAL;
  }
  // 8 means waiting, not an error, so it is passed on without an error line.
  if (rc == 8) {
    kcds_syslog_debug(9, "Waiting for more nodes to join.");
    return 8;
  }
  kcds_syslog(KCDS_LOG_ERR, "Error reading stopstate file.");
  return rc;
}

// Reads the file line by line and looks up the cluster node of each database node marked running.
// An empty file, or one with no running node, gives 0 and so permits the start.
int check_stopstate(void) {
  nimbo_cstr path(ds_string_format("%s/stopstate", site_info.confdir));
  if (!path) return KC_ENOMEM;
  const char* why = nullptr;
  unique_file file(ds_open_regular_file(path.get(), &why));
  if (!file) {
    kcds_syslog(KCDS_LOG_ERR, "Unable to open %s: %s.", path.get(), why);
    return KC_EINVAL;
  }
  int result = 0;
  char line[kStopstateLineLen];
  for (int lineno = 1;; lineno++) {
    if (fgets(line, sizeof line, file.get()) == nullptr) {
      // fgets returns null both at end of file and on a read error; only the error changes the
      // result.
      if (ferror(file.get())) {
        kcds_syslog(KCDS_LOG_ERR, "Error reading line %d from stopstate file: %s.", lineno,
                    strerror(errno));
        result = KC_EINVAL;
      }
      break;
    }
    int nodeid = 0;
    int field2 = 0;
    char* field3_raw = nullptr;
    char* state_raw = nullptr;
    int rc = split_stopstate_line(line, &nodeid, &field2, &field3_raw, &state_raw);
    // Both texts are owned from here on, so the continue and break paths below free them.
    nimbo_cstr field3(field3_raw);
    nimbo_cstr state(state_raw);
    if (rc != 0) {
      // Logs the line whole, with its newline, because the split cut up a copy.
      kcds_syslog(KCDS_LOG_ERR, "Error parsing stopstate file at line %d: %s.", lineno, line);
      result = KC_EINVAL;
      break;
    }
    // Case is ignored but blanks are not: "RUNNING" counts, "running " does not. Other nodes are
    // skipped before the lookup, so an unknown id does no harm there.
    if (strcasecmp(state.get(), "running") != 0) continue;
    kcds_syslog_debug(
        9, "NIMBO node %d was running, checking to see if associated KC node is running resource.",
        nodeid);
    int kc = get_kc_node_by_nimbo_node(nodeid);
    // Must come before kc_node is indexed.
    if (kc < 1 || kc > MAX_KC_NODES) {
      kcds_syslog(KCDS_LOG_ERR, "Unable to determine Kavrel Cluster node for NIMBO node %d.",
                  nodeid);
      result = KC_EINVAL;
      break;
    }
    switch (kc_node[kc].rg_state) {
      case KCHA_RGSTATE_ONLINE:
        kcds_syslog_debug(9, "KC node %d (NIMBO node %d) is online.", kc, nodeid);
        break;
      case KCHA_RGSTATE_PENDING_ONLINE:
        kcds_syslog_debug(9, "KC node %d (NIMBO node %d) is pending online.", kc, nodeid);
        break;
      default:
        kcds_syslog(KCDS_LOG_NOTICE,
                    "Will not start database.  Waiting for %s (NIMBO node %d) to start "
                    "resource.",
                    kc_node[kc].nodename, nodeid);
        // The loop goes on, so further missing nodes are logged too. A later online node does not
        // reset the 8, but a later bad line replaces it with KC_EINVAL.
        result = 8;
        break;
    }
  }
  return result;
}

// The numbers may already be written when a later field fails, so the caller may use them only
// after 0. Fields after the fourth are ignored.
int split_stopstate_line(const char* line, int* nodeid, int* field2, char** field3, char** state) {
  *field3 = nullptr;
  *state = nullptr;
  // next_field writes terminators into its buffer, and line is const.
  nimbo_cstr copy(strdup(line));
  if (!copy) return KC_EINVAL;
  char* cursor = copy.get();

  char* f = next_field(&cursor, ":");
  if (f == nullptr) return KC_EINVAL;
  *nodeid = read_decimal(f);
  // Text without digits reads as 0 and passes; only a negative number is refused.
  if (*nodeid < 0) return KC_EINVAL;

  f = next_field(&cursor, ":");
  if (f == nullptr) return KC_EINVAL;
  *field2 = read_decimal(f);
  if (*field2 < 0) return KC_EINVAL;

  f = next_field(&cursor, ":");
  if (f == nullptr) return KC_EINVAL;
  // f points into copy, which is freed on return, so the texts handed out need their own memory.
  nimbo_cstr text(strdup(f));
  if (!text) return KC_EINVAL;

  // The newline is a separator only here: "1:0:abc:\n" therefore has no state and fails, while in
  // "1:0:abc\n" the third field takes the newline and nothing is left.
  f = next_field(&cursor, ":\n");
  if (f == nullptr) return KC_EINVAL;
  nimbo_cstr st(strdup(f));
  if (!st) return KC_EINVAL;

  *field3 = text.release();
  *state = st.release();
  return 0;
}

void update_resource_status(kcds_hdl_t handle) {
  int status;
  const char* message;
  // The order matters: a failed autorecovery or start error outranks a running database, and the
  // stopstate file counts only while the database is down.
  if (site_info.autorecovery_failed) {
    status = KCHA_RSSTATUS_FAULTED;
    message = "Autorecovery of Kavrel ONE NIMBO Database failed.";
  } else if (site_info.start_error) {
    status = KCHA_RSSTATUS_DEGRADED;
    message = "Error starting one or more Kavrel ONE NIMBO nodes.";
  } else if (database_running()) {
    status = KCHA_RSSTATUS_ONLINE;
    message = "Successfully started Kavrel ONE NIMBO Database.";
  } else if (file_exists("%s/stopstate", site_info.confdir) == 0) {
    status = KCHA_RSSTATUS_DEGRADED;
    message = "Waiting for nodes to start resource.";
  } else {
    status = KCHA_RSSTATUS_DEGRADED;
    message = "Waiting for Kavrel ONE NIMBO database to start.";
  }
  // Both are compared because three different messages share KCHA_RSSTATUS_DEGRADED.
  if (status == last_rs_status && last_rs_status_msg == message) return;
  set_status(handle, status, message);
  last_rs_status = status;
  last_rs_status_msg = message;
}

int nimbo_svc_start_main(int argc, char* argv[]) {
  kcds_hdl_t handle = nullptr;
  if (kcds_initialize(&handle, argc, argv) != 0) return 1;
  // Declared only after kcds_initialize succeeded, so the early return above closes nothing.
  nimbo_handle_closer closer(&handle);

  kcds_syslog(KCDS_LOG_NOTICE, "Starting %s.", kProduct);
  int rc = svc_validate(handle, 0);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Failed to validate configuration.");
  } else {
    rc = get_nimbo_config_info(handle, 0);
    if (rc == 0) rc = svc_start(handle);
  }
  if (rc != 0) {
    set_status(handle, KCHA_RSSTATUS_FAULTED, "Failed to start Kavrel ONE NIMBO.");
    return rc;
  }

  set_status(handle, KCHA_RSSTATUS_DEGRADED, "Waiting for database to start.");
  // The result is dropped on purpose of the exit code: waiting for nodes, a missing stopstate file
  // or a failed start still ends in 0, and the status set below tells the difference.
  svc_start_database(handle);
  kcds_syslog(KCDS_LOG_INFO, "Updating configuration information.");
  // Must precede update_resource_status, which would otherwise judge the model built before the
  // start.
  update_nimbo_config_info(handle, 0);
  update_resource_status(handle);
  if (database_running()) validate_nimbo_node_config(handle);
  return 0;
}
