// Database stop: the STOP program and the choice between a local stop and a database stop.
#include "stop.h"

#include <string.h>
#include <unistd.h>

#include "cluster_queries.h"
#include "discovery.h"
#include "ds_utils.h"
#include "kcha.h"
#include "site_model.h"
#include "start.h"

namespace {

constexpr char kProduct[] = "Kavrel ONE NIMBO";

// A null db_state matches no name, so an unknown state counts neither as "Stopped" nor as
// "Operational" and the callers carry on with their stop.
bool db_state_is(const char* name) {
  return site_info.db_state != nullptr && strcmp(site_info.db_state, name) == 0;
}

// A node is stopping by its group state while the resource is enabled, and by the resource's
// own state on it once the resource is disabled (the group then stays online).
bool counts_as_stopping(const kc_node_t& node) {
  if (!site_info.rs_disabled) return node.rg_state == KCHA_RGSTATE_PENDING_OFFLINE;
  switch (node.rs_state) {
    case KCHA_RSSTATE_ONLINE:
    case KCHA_RSSTATE_MONITOR_FAILED:
    case KCHA_RSSTATE_ONLINE_NOT_MONITORED:
    case KCHA_RSSTATE_STOPPING:
      return true;
    // A stop that failed lands here as well, so such a node is neither picked to run the database
    // stop nor waited for.
    default:
      return false;
  }
}

// When this STOP began (gettime), for the stop time-out; -1 until known.
int stop_began = -1;

// The refresh after another node's stop: a reading that fails (a state the model does not know,
// a status run that fails) is tried again every wait seconds while the stop time-out leaves room
// for another poll; only then does the wait fail, with the refresh's result.
int refresh_until_stop_timeout(kcds_hdl_t handle, unsigned wait) {
  if (stop_began < 0) stop_began = gettime();
  const long long deadline =
      static_cast<long long>(stop_began) + kcds_get_rs_stop_timeout(handle);
  for (;;) {
    int rc = update_nimbo_config_info(handle, 0);
    if (rc == 0) return 0;
    if (gettime() + static_cast<long long>(wait) >= deadline) {
      kcds_syslog(KCDS_LOG_ERR,
                  "Unable to determine database status before the stop timeout elapses.");
      return rc;
    }
    kcds_syslog(KCDS_LOG_NOTICE,
                "Unable to determine database status.  Trying again in %u seconds.", wait);
    sleep(wait);
  }
}

}  // namespace

unsigned stop_wait_seconds(int stop_timeout) {
  // A tenth, rounded down; dividing directly keeps large timeouts from wrapping. Never less
  // than a second: a wait of 0 would poll the other node's state without pause.
  if (stop_timeout < 10) return 1;
  return static_cast<unsigned>(stop_timeout) / 10u;
}

// Needs the site model to be filled already. A disabled resource goes straight to the database
// stop; otherwise the number of cluster nodes that are not online decides.
int svc_stop(kcds_hdl_t handle) {
  kcds_syslog(KCDS_LOG_NOTICE, "Stopping %s.", kProduct);
  if (!site_info_initialized) {
    ds_internal_error("Site info has not been initialized.");
    return KC_EINTERNAL;
  }
  if (site_info.rs_disabled) {
    kcds_syslog(KCDS_LOG_NOTICE, "Resource is disabled, stopping database.");
  } else {
    // With 4 nodes in the list and 3 online, 1 is leaving and the local stop is enough; with 2
    // online, 2 are leaving and the whole database has to go. A difference of 0 is handled like 1,
    // while a negative one falls through to the database stop.
    int leaving = site_info.nodelist_count - site_info.nodes_online;
    if (leaving == 0 || leaving == 1) {
      kcds_syslog(KCDS_LOG_NOTICE, "Only one Kavrel Cluster node will be offline, stopping node.");
      int rc = stop_local_nodes(handle);
      if (rc != 0) {
        kcds_syslog(KCDS_LOG_ERR, "Unable to stop NIMBO nodes on %s",
                    site_info.local_nodename != nullptr ? site_info.local_nodename : "");
        return rc;
      }
      kcds_syslog(KCDS_LOG_NOTICE, "Successfully stopped the local NIMBO nodes.");
      return 0;
    }
    kcds_syslog(KCDS_LOG_NOTICE, "More than one node will be offline, stopping database.");
  }

  // stop_database picks its node from the states held in the model, so a failed update ends the
  // stop before any node is picked or any command is run.
  int rc = update_rs_state_info(handle);
  if (rc != 0) return rc;
  rc = stop_database(handle, 1);
  if (rc != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Unable to stop database.");
    return rc;
  }
  kcds_syslog(KCDS_LOG_NOTICE, "Successfully stopped the database.");
  return 0;
}

int stop_local_nodes(kcds_hdl_t handle) {
  int id = site_info.local_nodeid;
  // An id outside 1 to 64 would index past the table. It is taken as a node without database
  // nodes, which is a success.
  if (id < 1 || id > MAX_KC_NODES) return 0;
  const nimbo_node_t* nodes = kc_node[id].nimbo_nodes;
  int result = 0;
  // The list ends at the first negative nodeid; the bound on i covers a completely filled list,
  // which has no such end mark.
  for (int i = 0; i < MAX_NIMBO_NODES && nodes[i].nodeid >= 0; i++) {
    const nimbo_node_t& node = nodes[i];
    // A node already down is passed over without turning the result into a failure. A null state
    // does not match, so the stop is tried for that node.
    if (node.state != nullptr && strcmp(node.state, "Stopped") == 0) {
      kcds_syslog(KCDS_LOG_ERR, "Not stopping NIMBO node %d which is in state %s", node.nodeid,
                  node.state);
      continue;
    }
    // The loop goes on after a failure, and whatever went wrong is reported as KC_EINVAL: the
    // refusal in the "Operational" state returns KC_EINTERNAL here, yet the caller sees 3.
    if (run_nimbo_stopnode_command(handle, node.nodeid) != 0) result = KC_EINVAL;
  }
  return result;
}

int run_nimbo_stopnode_command(kcds_hdl_t, int nodeid) {
  if (db_state_is("Operational")) {
    ds_internal_error("Database is in the operational state.  Cannot stop individual NIMBO nodes.");
    print_nimbo_config_info();
    return KC_EINTERNAL;
  }
  // Outside HAFaultTolerant the node is stopped without repair, and nimbom's exit code 1 there
  // still means the node went down.
  bool ha = db_state_is("HAFaultTolerant");
  nimbom_words words;
  if (!words.ok()) return KC_ENOMEM;
  // Standard error is discarded, so the exit code alone tells how the command went.
  nimbo_cstr command(
      ha ? ds_string_format("%s stopnode --yes %d %s 2>/dev/null", words.path(), nodeid, words.db())
         : ds_string_format("%s stopnode --no-repair --yes %d %s 2>/dev/null", words.path(), nodeid,
                            words.db()));
  if (!command) return KC_ENOMEM;
  kcds_syslog_debug(9, "Running nodestop command: %s.", command.get());
  command_outcome out = run_shell_command(command.get());
  switch (out.end) {
    case command_end::no_shell:
      kcds_syslog(KCDS_LOG_ERR, "Stop of NIMBO node %d did not complete: %s.", nodeid,
                  strerror(out.error));
      return KC_EINVAL;
    case command_end::signalled:
      kcds_syslog(KCDS_LOG_ERR, "Stop of NIMBO node %d did not complete.", nodeid);
      return KC_EINVAL;
    case command_end::exited:
      break;
  }
  // Exit code 1 is a success for a --no-repair stop and a failure in HAFaultTolerant; exit code 2
  // fails in both.
  if (out.exit_code == 0 || (!ha && out.exit_code == 1)) {
    kcds_syslog(KCDS_LOG_NOTICE, "Stop of NIMBO node %d completed successfully.", nodeid);
    return 0;
  }
  kcds_syslog(KCDS_LOG_ERR, "Stop of NIMBO node %d failed with exit code %d.", nodeid,
              out.exit_code);
  return KC_EINVAL;
}

int stop_database(kcds_hdl_t handle, int first) {
  if (db_state_is("Stopped")) {
    kcds_syslog(KCDS_LOG_INFO, "Database is already stopped.");
    return 0;
  }
  for (;;) {
    int n = pick_stop_node(first);
    if (n == -1) {
      ds_internal_error("Unable to find a node pending offline to run nimbom stop.");
      return KC_EINVAL;
    }
    if (n == site_info.local_nodeid) {
      kcds_syslog(KCDS_LOG_NOTICE, "Running nimbom stop.");
      return run_nimbo_stop_command(handle);
    }
    unsigned wait = 0;
    do {
      kcds_syslog(KCDS_LOG_NOTICE, "Waiting for %s to run stop command.", kc_node[n].nodename);
      wait = stop_wait_seconds(kcds_get_rs_stop_timeout(handle));
      sleep(wait);
    } while (node_still_stopping(handle, n));

    int rc = refresh_until_stop_timeout(handle, wait);
    if (rc != 0) return rc;
    // Only a stopped database is done: one left NonOperational still runs some of its
    // nodes, so the next stopping node (maybe this one) has to stop it.
    if (db_state_is("Stopped")) return 0;
    kcds_syslog(KCDS_LOG_ERR,
                "Database is still running after %d seconds.  Selecting new Kavrel Cluster node "
                "to run the stop command.",
                static_cast<int>(wait));
    first = n + 1;
  }
}

// Taking the lowest id lets the stopping nodes agree on one runner without exchanging messages, as
// long as they see the same states. A first below 1 starts at 1.
int pick_stop_node(int first) {
  if (first > MAX_KC_NODES) return -1;
  for (int id = first < 1 ? 1 : first; id <= MAX_KC_NODES; id++) {
    const kc_node_t& node = kc_node[id];
    if (node.nodename != nullptr && node.in_nodelist && counts_as_stopping(node)) return id;
  }
  return -1;
}

// Takes an id returned by pick_stop_node, as it indexes the table unchecked. Only the state that
// counts_as_stopping will judge is read, and it stays in the model afterwards.
int node_still_stopping(kcds_hdl_t handle, int nodeid) {
  kc_node_t& node = kc_node[nodeid];
  int rc = site_info.rs_disabled ? get_rs_state_node(handle, node.nodename, &node.rs_state)
                                 : get_rg_state_node(handle, node.nodename, &node.rg_state);
  // An unreadable state must not end the wait, or two nodes could run the database stop at the
  // same time.
  if (rc != 0) return 1;
  return counts_as_stopping(node) ? 1 : 0;
}

int run_nimbo_stop_command(kcds_hdl_t) {
  nimbom_words words;
  if (!words.ok()) return KC_ENOMEM;
  nimbo_cstr command(ds_string_format("%s stop --yes %s 2>/dev/null", words.path(), words.db()));
  if (!command) return KC_ENOMEM;
  kcds_syslog_debug(9, "Running stop command %s.", command.get());
  command_outcome out = run_shell_command(command.get());
  switch (out.end) {
    case command_end::no_shell:
      kcds_syslog(KCDS_LOG_ERR, "Stop of NIMBO database did not complete: %s.",
                  strerror(out.error));
      return KC_EINVAL;
    case command_end::signalled:
      kcds_syslog(KCDS_LOG_ERR, "Stop of NIMBO database did not complete.");
      return KC_EINVAL;
    case command_end::exited:
      break;
  }
  // Unlike the single-node stop, no other exit code than 0 passes as success here.
  if (out.exit_code != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Stop of NIMBO database failed with exit code %d.", out.exit_code);
    return KC_EINVAL;
  }
  kcds_syslog(KCDS_LOG_NOTICE, "Stop of NIMBO database completed successfully.");
  return 0;
}

int nimbo_svc_stop_main(int argc, char* argv[]) {
  kcds_hdl_t handle = nullptr;
  if (kcds_initialize(&handle, argc, argv) != 0) return 1;
  nimbo_handle_closer closer(&handle);
  const char* rs = kcds_get_resource_name(handle);
  const char* rg = kcds_get_resource_group_name(handle);
  stop_began = gettime();

  sleep(1);
  if (get_nimbo_config_info(handle, 0) != 0) {
    kcds_syslog(KCDS_LOG_ERR, "Error retrieving configuration information.");
    return 1;
  }
  sleep(1);
  int rc = svc_stop(handle);
  if (rc != 0) {
    kcha_resource_setstatus(rs, rg, KCHA_RSSTATUS_FAULTED, "Failed to stop Kavrel ONE NIMBO.");
  } else {
    kcha_resource_setstatus(rs, rg, KCHA_RSSTATUS_OFFLINE,
                            "Successfully stopped Kavrel ONE NIMBO.");
  }
  return rc;
}
