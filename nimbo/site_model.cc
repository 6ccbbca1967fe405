// Site model of the database data service and the two "nimbom status" readers.
#include "site_model.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "ds_utils.h"
#include "frame.h"
#include "shell_word.h"

const char NIMBO_DB_HAFAULTTOLERANT[] = "HAFaultTolerant";
const char NIMBO_DB_FAULTTOLERANT[] = "FaultTolerant";
const char NIMBO_DB_OPERATIONAL[] = "Operational";
const char NIMBO_DB_STOPPED[] = "Stopped";
const char NIMBO_DB_NONOPERATIONAL[] = "NonOperational";
const char NIMBO_DB_UNKNOWN[] = "Unknown";
const char NIMBO_DB_KC_UNKNOWN[] = "_KC_Unknown";
const char NIMBO_DB_KC_ERROR[] = "_KC_Error";

const char NIMBO_NODE_STARTING[] = "Starting";
const char NIMBO_NODE_RUNNING[] = "Running";
const char NIMBO_NODE_STOPPED[] = "Stopped";
const char NIMBO_NODE_RECOVERING[] = "Recovering";
const char NIMBO_NODE_REPAIRING[] = "Repairing";
const char NIMBO_NODE_WAITING[] = "Waiting";
const char NIMBO_NODE_STOPPING[] = "Stopping";
const char NIMBO_NODE_KC_UNKNOWN[] = "_KC_Unknown";

site_info_t site_info;
kc_node_t kc_node[MAX_KC_NODES + 1];
int site_info_initialized = 0;

namespace {

// In the order in which reported texts are matched.
const char *const kDbStates[] = {NIMBO_DB_HAFAULTTOLERANT, NIMBO_DB_FAULTTOLERANT,
                                 NIMBO_DB_OPERATIONAL,     NIMBO_DB_STOPPED,
                                 NIMBO_DB_NONOPERATIONAL,  NIMBO_DB_UNKNOWN};
const char *const kNodeStates[] = {NIMBO_NODE_STARTING,   NIMBO_NODE_RUNNING,   NIMBO_NODE_STOPPED,
                                   NIMBO_NODE_RECOVERING, NIMBO_NODE_REPAIRING, NIMBO_NODE_WAITING,
                                   NIMBO_NODE_STOPPING};

const size_t kLineBuffer = 1024;

// A popen stream that is closed on every way out.
class command_stream {
 public:
  explicit command_stream(const char *command) : fp_(popen(command, "r")) {}
  ~command_stream() {
    if (fp_ != nullptr) pclose(fp_);
  }
  command_stream(const command_stream &) = delete;
  command_stream &operator=(const command_stream &) = delete;
  FILE *get() const { return fp_; }

 private:
  FILE *fp_;
};

// A heap string from ds_string_format, freed when the operation ends.
class owned_text {
 public:
  explicit owned_text(char *text) : text_(text) {}
  ~owned_text() { free(text_); }
  owned_text(const owned_text &) = delete;
  owned_text &operator=(const owned_text &) = delete;
  char *get() const { return text_; }
  char *release() {
    char *t = text_;
    text_ = nullptr;
    return t;
  }

 private:
  char *text_;
};

// "<nimbom> status --quiet [--nodes] <db> 2>/dev/null", with both values as shell words.
char *format_status_command(bool nodes) {
  nimbom_words words;
  if (!words.ok()) return nullptr;
  return nodes ? ds_string_format("%s status --quiet --nodes %s 2>/dev/null", words.path(),
                                  words.db())
               : ds_string_format("%s status --quiet %s 2>/dev/null", words.path(), words.db());
}

bool is_field_separator(char c) { return c == ' ' || c == '\t'; }

// Next run of non-separators from *cursor, cut in place; null when the line has no more.
char *next_field(char **cursor) {
  char *p = *cursor;
  while (*p != '\0' && is_field_separator(*p)) p++;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char *start = p;
  while (*p != '\0' && !is_field_separator(*p)) p++;
  if (*p != '\0') *p++ = '\0';
  *cursor = p;
  return start;
}

// The cluster node whose interconnect host name is `host` in any letter case, lowest id
// first; -1 when there is none.
int find_host_linear(const char *host) {
  for (int i = 1; i <= MAX_KC_NODES; i++) {
    if (kc_node[i].nodename != nullptr && kc_node[i].privname != nullptr &&
        strcasecmp(host, kc_node[i].privname) == 0) {
      return i;
    }
  }
  return -1;
}

// The same answer for every line of one listing, from the host names sorted once, so that a
// listing of thousands of lines does not compare each with all 64 names.
class host_index {
 public:
  host_index() {
    for (int i = 1; i <= MAX_KC_NODES; i++) {
      if (kc_node[i].nodename != nullptr && kc_node[i].privname != nullptr) {
        entries_[count_++] = {kc_node[i].privname, i};
      }
    }
    std::sort(entries_, entries_ + count_, [](const entry &a, const entry &b) {
      int c = strcasecmp(a.host, b.host);
      return c < 0 || (c == 0 && a.id < b.id);
    });
  }
  int find(const char *host) const {
    const entry *end = entries_ + count_;
    const entry *at = std::lower_bound(entries_, end, host, [](const entry &e, const char *h) {
      return strcasecmp(e.host, h) < 0;
    });
    return at != end && strcasecmp(at->host, host) == 0 ? at->id : -1;
  }

 private:
  struct entry {
    const char *host;
    int id;
  };
  entry entries_[MAX_KC_NODES];
  int count_ = 0;
};

template <typename FindHost>
int enter_node(const FindHost &find_host, int nodeid, const char *hostname, const char *state,
               int mirror, int print_errors_flag) {
  const char *node_state = nullptr;
  for (const char *name : kNodeStates) {
    if (strcasecmp(state, name) == 0) {
      node_state = name;
      break;
    }
  }
  if (node_state == nullptr) {
    ds_internal_error("Unknown node status: %s.", state);
    if (print_errors_flag) ds_print_error("INTERNAL ERROR: Unknown node status %s.\n", state);
    node_state = NIMBO_NODE_KC_UNKNOWN;
  }

  int owner_id = find_host(hostname);
  if (owner_id < 0) {
    kcds_syslog(KCDS_LOG_ERR,
                "NIMBO node %d for host %s does not match any Kavrel Cluster interconnect "
                "hostname.",
                nodeid, hostname);
    if (print_errors_flag) {
      ds_print_error(
          "NIMBO node %d for host %s does not match any Kavrel Cluster interconnect "
          "hostname.\n",
          nodeid, hostname);
    }
    return KC_EINVAL;
  }

  for (nimbo_node_t &n : kc_node[owner_id].nimbo_nodes) {
    if (n.nodeid == nodeid || n.nodeid == -1) {
      n.nodeid = nodeid;
      n.mirror = mirror;
      n.state = node_state;
      return 0;
    }
  }
  ds_internal_error("Max NIMBO nodes exceeded");
  if (print_errors_flag) ds_print_error_text("INTERNAL ERROR: Max NIMBO nodes exceeded.\n");
  return 0;
}

int handle_status_line(const host_index &hosts, const char *line, int print_errors_flag) {
  int nodeid = -1;
  int port = -1;
  int mirror = -1;
  char *hostname = nullptr;
  char *role = nullptr;
  char *state = nullptr;
  int rc = parse_node_status_line(line, &nodeid, &hostname, &port, &role, &state, &mirror);
  if (rc != 0) return rc;
  owned_text host_text(hostname), role_text(role), state_text(state);
  kcds_syslog_debug(9,
                    "NIMBO Status Line parsed to node: %d, hostname: %s, port: %d, "
                    "noderole: %s, nodestate: %s, mirror: %d",
                    nodeid, hostname, port, role, state, mirror);
  return enter_node([&](const char *host) { return hosts.find(host); }, nodeid, hostname, state,
                    mirror, print_errors_flag);
}

}  // namespace

nimbom_words::nimbom_words()
    : path_(ds_shell_word(site_info.nimbom_path != nullptr ? site_info.nimbom_path : "")),
      db_(ds_shell_word(site_info.db_name != nullptr ? site_info.db_name : "")) {}

nimbom_words::~nimbom_words() {
  free(path_);
  free(db_);
}

void reset_site_model(void) {
  // A program builds its model once; a second discovery in one process (tests, benchmarks)
  // must not lose the copies of the first.
  for (int i = 0; i <= MAX_KC_NODES; i++) {
    kc_node_t &n = kc_node[i];
    free(n.nodename);
    free(n.privname);
    n.nodename = nullptr;
    n.privname = nullptr;
    n.in_nodelist = 0;
    for (int j = 0; j < MAX_NIMBO_NODES; j++) {
      n.nimbo_nodes[j].nodeid = -1;
      n.nimbo_nodes[j].mirror = -1;
    }
  }
  free(site_info.nimbo_root);
  free(site_info.db_name);
  free(site_info.nimbom_path);
  free(site_info.local_nodename);
  site_info.nimbo_root = nullptr;
  site_info.db_name = nullptr;
  site_info.nimbom_path = nullptr;
  site_info.confdir = nullptr;
  site_info.local_nodeid = -1;
  site_info.local_nodename = nullptr;
  site_info.nodelist_count = 0;
  site_info.nodes_online = 0;
  site_info.nodes_pending_online = 0;
  site_info.autorecovery_failed = 0;
  site_info.start_error = 0;
}

int get_nimbo_node_info(kcds_hdl_t, int print_errors_flag) {
  owned_text command(format_status_command(true));
  if (command.get() == nullptr) {
    if (print_errors_flag) ds_print_error_text("Out of memory.\n");
    return KC_ENOMEM;
  }
  command_stream stream(command.get());
  FILE *fp = stream.get();
  if (fp == nullptr) {
    const char *why = strerror(errno);
    kcds_syslog(KCDS_LOG_ERR, "Unable to to run %s: %s.", command.get(), why);
    if (print_errors_flag) ds_print_error("Unable to run %s: %s.\n", command.get(), why);
    return KC_EINVAL;
  }

  host_index hosts;
  int result = 0;
  bool check_for_errors = true;
  bool error_mode = false;
  char line[kLineBuffer];
  for (;;) {
    if (feof(fp)) break;
    if (fgets(line, sizeof line, fp) == nullptr) {
      if (feof(fp)) break;
      kcds_syslog(KCDS_LOG_ERR, "Error reading line from nimbom command: %s.", strerror(errno));
      result = KC_EINVAL;
      break;
    }
    // A last line without its newline is a line all the same: dropping it would make a
    // database node vanish from the model.
    if (check_for_errors && strstr(line, "Error:") != nullptr) {
      kcds_syslog(KCDS_LOG_ERR, "Error reported from command: %s.", command.get());
      if (print_errors_flag) ds_print_error("Error reported from command: %s.\n", command.get());
      result = KC_EINVAL;
      error_mode = true;
    } else if (!error_mode) {
      check_for_errors = false;
      int rc = handle_status_line(hosts, line, print_errors_flag);
      if (rc != 0) {
        result = rc;
        break;
      }
      continue;
    }
    kcds_syslog(KCDS_LOG_ERR, "%s", line);
    if (print_errors_flag) ds_print_error_text(line);
  }
  return result;
}

int parse_node_status_line(const char *line, int *nodeid, char **hostname, int *port, char **role,
                           char **state, int *mirror) {
  *hostname = nullptr;
  *role = nullptr;
  *state = nullptr;
  owned_text copy(strdup(line));
  if (copy.get() == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Out of memory.");
    return KC_ENOMEM;
  }
  char *cursor = copy.get();
  char *fields[6] = {};
  int found = 0;
  while (found < 6 && (fields[found] = next_field(&cursor)) != nullptr) found++;

  bool ok = found == 6;
  int id = 0, port_number = 0, mirror_id = -1;
  if (ok) {
    id = atoi(fields[0]);
    port_number = atoi(fields[2]);
    if (isdigit(static_cast<unsigned char>(fields[5][0]))) mirror_id = atoi(fields[5]);
    ok = id >= 0 && port_number >= 0 && mirror_id >= -1;
  }
  owned_text host(ok ? strdup(fields[1]) : nullptr);
  owned_text role_copy(ok ? strdup(fields[3]) : nullptr);
  owned_text state_copy(ok ? strdup(fields[4]) : nullptr);
  if (!ok || host.get() == nullptr || role_copy.get() == nullptr || state_copy.get() == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Error parsing node status line (%s).", line);
    return KC_EINVAL;
  }
  *nodeid = id;
  *port = port_number;
  *mirror = mirror_id;
  *hostname = host.release();
  *role = role_copy.release();
  *state = state_copy.release();
  return 0;
}

int add_nimbo_node_to_config(int nodeid, const char *hostname, const char *state, int mirror,
                             int print_errors_flag) {
  return enter_node(find_host_linear, nodeid, hostname, state, mirror, print_errors_flag);
}

int get_nimbo_status(kcds_hdl_t, site_info_t *site) {
  site->db_state = NIMBO_DB_KC_UNKNOWN;
  int result = 0;
  owned_text command(format_status_command(false));
  if (command.get() == nullptr) {
    site->db_state = NIMBO_DB_KC_ERROR;
    result = KC_ENOMEM;
  } else {
    command_stream stream(command.get());
    FILE *fp = stream.get();
    char line[kLineBuffer];
    if (fp == nullptr) {
      kcds_syslog(KCDS_LOG_ERR, "Unable to to run %s: %s.", command.get(), strerror(errno));
      site->db_state = NIMBO_DB_KC_ERROR;
      result = KC_EINVAL;
    } else if (feof(fp)) {
      site->db_state = NIMBO_DB_KC_ERROR;
      result = KC_EINVAL;
    } else if (fgets(line, sizeof line, fp) == nullptr) {
      kcds_syslog(KCDS_LOG_ERR, "Error while reading output of %s.", command.get());
      site->db_state = NIMBO_DB_KC_ERROR;
      result = KC_ESTATE;
    } else {
      line[strcspn(line, "\n")] = '\0';
      const char *text = line;
      while (*text != '\0' && !isspace(static_cast<unsigned char>(*text))) text++;
      while (*text != '\0' && isspace(static_cast<unsigned char>(*text))) text++;
      kcds_syslog_debug(9, "NIMBOM Status [%s].", text);
      result = KC_ESTATE;
      for (const char *name : kDbStates) {
        if (strcasecmp(text, name) == 0) {
          site->db_state = name;
          result = 0;
          break;
        }
      }
      if (result != 0) ds_internal_error("Unknown database status: %s", text);
    }
  }
  kcds_syslog_debug(9, "Database status is %s.", site->db_state);
  return result;
}

int database_running(void) {
  const char *s = site_info.db_state;
  if (s == nullptr) return 0;
  return strcmp(s, NIMBO_DB_FAULTTOLERANT) == 0 || strcmp(s, NIMBO_DB_OPERATIONAL) == 0 ||
         strcmp(s, NIMBO_DB_HAFAULTTOLERANT) == 0;
}

int all_local_nodes_running(void) {
  int id = site_info.local_nodeid;
  if (id < 1 || id > MAX_KC_NODES) return 1;
  for (const nimbo_node_t &n : kc_node[id].nimbo_nodes) {
    if (n.nodeid < 0) break;
    if (n.state != nullptr && strcmp(n.state, NIMBO_NODE_STOPPED) == 0) return 0;
  }
  return 1;
}

int get_kc_node_by_nimbo_node(int nodeid) {
  for (int i = 1; i <= MAX_KC_NODES; i++) {
    if (kc_node[i].nodename == nullptr) continue;
    for (const nimbo_node_t &n : kc_node[i].nimbo_nodes) {
      if (n.nodeid < 0) break;
      if (n.nodeid == nodeid) return i;
    }
  }
  return -1;
}

int gettime(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int>(ts.tv_sec);
}
