// Site model of the database data service and the two "nimbom status" readers.
#include "site_model.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

#include "command_stream.h"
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

// "<nimbom> status --quiet [--nodes] <db>", with both values as shell words. Its standard error
// is read by the stream, so that a failing run can be reported with what it said.
char *format_status_command(bool nodes) {
  nimbom_words words;
  if (!words.ok()) return nullptr;
  return nodes ? ds_string_format("%s status --quiet --nodes %s", words.path(), words.db())
               : ds_string_format("%s status --quiet %s", words.path(), words.db());
}

// A status run that did not exit 0 (or was killed at its time limit) read nothing that can be
// trusted: an empty listing would look like a node without database nodes. One error line
// names the command and carries its standard error. True when the run failed.
bool status_run_failed(const char *command, const ds::CommandStatus &st, int print_errors_flag) {
  if (st.end == ds::CommandEnd::not_started || st.succeeded()) return false;
  const std::string said = ds::one_line(st.error_text);
  char how[96];
  switch (st.end) {
    case ds::CommandEnd::exited:
      snprintf(how, sizeof how, "failed with exit code %d", st.code);
      break;
    case ds::CommandEnd::signalled:
      snprintf(how, sizeof how, "was ended by signal %d", st.code);
      break;
    default:
      snprintf(how, sizeof how, "did not complete within %d seconds and was killed", st.limit);
      break;
  }
  if (said.empty()) {
    kcds_syslog(KCDS_LOG_ERR, "Command %s %s.", command, how);
    if (print_errors_flag) ds_print_error("Command %s %s.\n", command, how);
  } else {
    kcds_syslog(KCDS_LOG_ERR, "Command %s %s: %s", command, how, said.c_str());
    if (print_errors_flag) ds_print_error("Command %s %s: %s\n", command, how, said.c_str());
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A piece of a listing line: the line is split without being changed, so that it can still be
// logged as it was read.
struct text_view {
  const char *text = nullptr;
  int length = 0;
};

text_view view_of(const char *text) { return {text, static_cast<int>(strlen(text))}; }

// The number at the start of text[0, end) exactly as atoi reads a field of that text: white
// space and one sign first, then the digits up to the first other character (none reads as
// 0); a value beyond the range of long is held at its end, and the result is cut to int.
int leading_int(const char *text, const char *end) {
  const char *p = text;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
  bool negative = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) p++;
  const unsigned long long limit = static_cast<unsigned long long>(LONG_MAX) + (negative ? 1 : 0);
  const unsigned long long cutoff = limit / 10;
  const unsigned cutlast = static_cast<unsigned>(limit % 10);
  unsigned long long value = 0;
  for (; p < end && is_digit(*p); p++) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > cutoff || (value == cutoff && digit > cutlast)) {
      value = limit;
      break;
    }
    value = value * 10 + digit;
  }
  long result = 0;
  if (!negative) {
    result = static_cast<long>(value);
  } else if (value == limit) {
    result = LONG_MIN;
  } else {
    result = -static_cast<long>(value);
  }
  return static_cast<int>(result);
}

// Bytes that end a field: blank, tab and the end of the line. The newline does not.
struct field_ends {
  bool ends[256] = {};
  constexpr field_ends() {
    ends[0] = ends[static_cast<unsigned char>(' ')] = ends[static_cast<unsigned char>('\t')] = true;
  }
};
constexpr field_ends kFieldEnds;

bool ends_field(char c) { return kFieldEnds.ends[static_cast<unsigned char>(c)]; }

// The six fields of one listing line, pointing into the line.
struct status_fields {
  int nodeid = 0;
  int port = 0;
  int mirror = -1;
  text_view host;
  text_view role;
  text_view state;
};

// The next field after *cursor (past blanks and tabs), with the cursor moved to its end; false
// when the line has no more fields.
bool next_field(const char **cursor, text_view *field) {
  const char *p = *cursor;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0') return false;
  const char *start = p;
  while (!ends_field(*p)) p++;
  *cursor = p;
  *field = {start, static_cast<int>(p - start)};
  return true;
}

// The same for a field read as a number, which *value receives as leading_int reads it: the
// digits are summed while they are scanned, and only a field that does not begin with one to
// 18 digits (a sign, white space, a longer number) is read again. With `mirror`, a field that
// does not begin with a digit reads as -1.
bool next_number_field(const char **cursor, int *value, bool mirror) {
  const char *p = *cursor;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0') return false;
  const char *start = p;
  unsigned long long sum = 0;
  for (unsigned digit; (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) < 10; p++) {
    sum = sum * 10 + digit;
  }
  bool summed = p != start && p - start <= 18;
  while (!ends_field(*p)) p++;
  *cursor = p;
  if (summed) {
    *value = static_cast<int>(static_cast<long>(sum));
  } else {
    *value = mirror && !is_digit(*start) ? -1 : leading_int(start, p);
  }
  return true;
}

// Splits the line into its first six fields. False when it has fewer or a negative number.
bool split_status_line(const char *line, status_fields *f) {
  const char *cursor = line;
  return next_number_field(&cursor, &f->nodeid, false) && next_field(&cursor, &f->host) &&
         next_number_field(&cursor, &f->port, false) && next_field(&cursor, &f->role) &&
         next_field(&cursor, &f->state) && next_number_field(&cursor, &f->mirror, true) &&
         f->nodeid >= 0 && f->port >= 0 && f->mirror >= -1;
}

// A field as a string of its own, for the messages that need one.
class field_text {
 public:
  explicit field_text(text_view v) {
    size_t n = std::min(static_cast<size_t>(v.length), sizeof text_ - 1);
    memcpy(text_, v.text, n);
    text_[n] = '\0';
  }
  const char *get() const { return text_; }

 private:
  char text_[kLineBuffer];
};

// The n bytes at a and at b are the same; n is the length of a field, a few bytes. Compared a
// word at a time, the last word overlapping the one before.
bool same_bytes(const char *a, const char *b, int n) {
  auto word = [](const char *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
  };
  auto half = [](const char *p) {
    uint32_t h;
    memcpy(&h, p, sizeof h);
    return h;
  };
  if (n >= 8) {
    for (int i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (int i = 0; i < n; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// a equals b[0, length) in any letter case, as strcasecmp compares.
bool equals_ignoring_case(const char *a, text_view b) {
  return strncasecmp(a, b.text, static_cast<size_t>(b.length)) == 0 && a[b.length] == '\0';
}

// The program's own spelling of a reported node state; null when it is none of the seven.
// Lines tend to repeat the state of the line before, whose answer is kept.
class state_names {
 public:
  const char *find(text_view state) {
    if (state.length == last_length_ && same_bytes(state.text, last_, last_length_)) {
      return last_name_;
    }
    const char *name = nullptr;
    for (const char *candidate : kNodeStates) {
      // The first letters sort out all but one name before the comparison proper.
      if ((candidate[0] | 0x20) == (state.text[0] | 0x20) &&
          equals_ignoring_case(candidate, state)) {
        name = candidate;
        break;
      }
    }
    if (static_cast<size_t>(state.length) <= sizeof last_) {
      memcpy(last_, state.text, static_cast<size_t>(state.length));
      last_length_ = state.length;
      last_name_ = name;
    }
    return name;
  }

 private:
  char last_[16] = {};
  int last_length_ = -1;
  const char *last_name_ = nullptr;
};

// The cluster node of a reported host name: the lowest id whose interconnect host name it is,
// in any letter case. One hash probe a line, and none while the lines name the host of the line
// before, as they do while nimbom lists the database nodes of one cluster node.
class host_table {
 public:
  host_table() {
    for (int i = 1; i <= MAX_KC_NODES; i++) {
      const char *priv = kc_node[i].privname;
      if (kc_node[i].nodename == nullptr || priv == nullptr) continue;
      unsigned at = hash(view_of(priv));
      while (slots_[at] != 0 && strcasecmp(kc_node[slots_[at]].privname, priv) != 0) {
        at = (at + 1) % kSlots;
      }
      if (slots_[at] == 0) slots_[at] = static_cast<unsigned char>(i);
    }
  }

  int find(text_view host) {
    if (host.length == last_length_ && same_bytes(host.text, last_, last_length_)) {
      return last_id_;
    }
    int id = -1;
    for (unsigned at = hash(host); slots_[at] != 0; at = (at + 1) % kSlots) {
      if (equals_ignoring_case(kc_node[slots_[at]].privname, host)) {
        id = slots_[at];
        break;
      }
    }
    if (id > 0 && static_cast<size_t>(host.length) <= sizeof last_) {
      memcpy(last_, host.text, static_cast<size_t>(host.length));
      last_length_ = host.length;
      last_id_ = id;
    }
    return id;
  }

 private:
  static constexpr unsigned kSlots = 2 * MAX_KC_NODES;

  // Of the text in one letter case, so that names equal but for case share a slot.
  static unsigned hash(text_view text) {
    unsigned h = 2166136261u;
    for (int i = 0; i < text.length; i++) {
      h = (h ^ static_cast<unsigned char>(tolower(static_cast<unsigned char>(text.text[i])))) *
          16777619u;
    }
    return h % kSlots;
  }

  unsigned char slots_[kSlots] = {};  // cluster node ids; 0 marks a free slot
  char last_[64] = {};
  int last_length_ = -1;
  int last_id_ = -1;
};

// The entry of a database node in its cluster node's array: the one that holds the node, else
// the first free one; null when all 100 hold other nodes. A listing names the nodes of every
// cluster node in the same order each time, so the entry after the one the previous line of
// that cluster node took is tried first; and a node id above every id held goes to the free
// entry without a search, as every id does while a listing fills an empty model.
class entry_finder {
 public:
  nimbo_node_t *find(int kc, int nodeid) {
    place &p = places_[kc];
    nimbo_node_t *nodes = kc_node[kc].nimbo_nodes;
    if (!p.known) {
      p.known = true;
      while (p.used < MAX_NIMBO_NODES && nodes[p.used].nodeid != -1) {
        p.highest = std::max(p.highest, nodes[p.used].nodeid);
        p.used++;
      }
    }
    int at = -1;
    if (p.next < p.used && nodes[p.next].nodeid == nodeid) {
      at = p.next;
    } else if (p.used == 0 || nodeid > p.highest) {
      at = p.used < MAX_NIMBO_NODES ? p.used : -1;
    } else {
      for (int i = 0; i < MAX_NIMBO_NODES && at < 0; i++) {
        if (nodes[i].nodeid == nodeid || nodes[i].nodeid == -1) at = i;
      }
    }
    if (at < 0) return nullptr;
    if (at == p.used) {
      p.used++;
      p.highest = p.used == 1 ? nodeid : std::max(p.highest, nodeid);
    }
    p.next = at + 1;
    return &nodes[at];
  }

 private:
  struct place {
    bool known = false;  // used and highest are counted when a line first names the node
    int used = 0;        // entries before the first free one
    int highest = 0;     // the largest node id among them
    int next = 0;
  };
  place places_[MAX_KC_NODES + 1];
};

// Enters the database nodes of one listing (or of one call) into kc_node.
class model_writer {
 public:
  int enter(int nodeid, text_view hostname, text_view state, int mirror, int print_errors_flag) {
    const char *node_state = states_.find(state);
    if (node_state == nullptr) {
      field_text text(state);
      ds_internal_error("Unknown node status: %s.", text.get());
      if (print_errors_flag) {
        ds_print_error("INTERNAL ERROR: Unknown node status %s.\n", text.get());
      }
      node_state = NIMBO_NODE_KC_UNKNOWN;
    }

    int owner_id = hosts_.find(hostname);
    if (owner_id < 0) {
      field_text host(hostname);
      kcds_syslog(KCDS_LOG_ERR,
                  "NIMBO node %d for host %s does not match any Kavrel Cluster interconnect "
                  "hostname.",
                  nodeid, host.get());
      if (print_errors_flag) {
        ds_print_error(
            "NIMBO node %d for host %s does not match any Kavrel Cluster interconnect "
            "hostname.\n",
            nodeid, host.get());
      }
      return KC_EINVAL;
    }

    nimbo_node_t *n = entries_.find(owner_id, nodeid);
    if (n == nullptr) {
      ds_internal_error("Max NIMBO nodes exceeded");
      if (print_errors_flag) ds_print_error_text("INTERNAL ERROR: Max NIMBO nodes exceeded.\n");
      return 0;
    }
    n->nodeid = nodeid;
    n->mirror = mirror;
    n->state = node_state;
    return 0;
  }

 private:
  state_names states_;
  host_table hosts_;
  entry_finder entries_;
};

// Parses one listing line, which stays as it was read, and enters its node.
int handle_status_line(model_writer &model, const char *line, int print_errors_flag) {
  status_fields f;
  if (!split_status_line(line, &f)) {
    kcds_syslog(KCDS_LOG_ERR, "Error parsing node status line (%s).", line);
    return KC_EINVAL;
  }
  kcds_syslog_debug(9,
                    "NIMBO Status Line parsed to node: %d, hostname: %.*s, port: %d, "
                    "noderole: %.*s, nodestate: %.*s, mirror: %d",
                    f.nodeid, f.host.length, f.host.text, f.port, f.role.length, f.role.text,
                    f.state.length, f.state.text, f.mirror);
  return model.enter(f.nodeid, f.host, f.state, f.mirror, print_errors_flag);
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
  ds::CommandStream stream(command.get());
  if (!stream.started()) {
    const char *why = strerror(errno);
    kcds_syslog(KCDS_LOG_ERR, "Unable to to run %s: %s.", command.get(), why);
    if (print_errors_flag) ds_print_error("Unable to run %s: %s.\n", command.get(), why);
    return KC_EINVAL;
  }

  model_writer model;
  int result = 0;
  bool check_for_errors = true;
  bool error_mode = false;
  char line[kLineBuffer];
  for (;;) {
    if (stream.at_end()) break;
    ptrdiff_t length = stream.read_line(line, sizeof line);
    if (length == 0) break;
    if (length < 0) {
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
      int rc = handle_status_line(model, line, print_errors_flag);
      if (rc != 0) {
        result = rc;
        break;
      }
      continue;
    }
    kcds_syslog(KCDS_LOG_ERR, "%s", line);
    if (print_errors_flag) ds_print_error_text(line);
  }
  if (status_run_failed(command.get(), stream.finish(), print_errors_flag) && result == 0) {
    result = KC_EINVAL;
  }
  return result;
}

int parse_node_status_line(const char *line, int *nodeid, char **hostname, int *port, char **role,
                           char **state, int *mirror) {
  *hostname = nullptr;
  *role = nullptr;
  *state = nullptr;
  status_fields f;
  bool ok = split_status_line(line, &f);
  owned_text host(ok ? strndup(f.host.text, static_cast<size_t>(f.host.length)) : nullptr);
  owned_text role_copy(ok ? strndup(f.role.text, static_cast<size_t>(f.role.length)) : nullptr);
  owned_text state_copy(ok ? strndup(f.state.text, static_cast<size_t>(f.state.length)) : nullptr);
  if (!ok || host.get() == nullptr || role_copy.get() == nullptr || state_copy.get() == nullptr) {
    kcds_syslog(KCDS_LOG_ERR, "Error parsing node status line (%s).", line);
    return KC_EINVAL;
  }
  *nodeid = f.nodeid;
  *port = f.port;
  *mirror = f.mirror;
  *hostname = host.release();
  *role = role_copy.release();
  *state = state_copy.release();
  return 0;
}

int add_nimbo_node_to_config(int nodeid, const char *hostname, const char *state, int mirror,
                             int print_errors_flag) {
  model_writer model;
  return model.enter(nodeid, view_of(hostname), view_of(state), mirror, print_errors_flag);
}

int get_nimbo_status(kcds_hdl_t, site_info_t *site) {
  site->db_state = NIMBO_DB_KC_UNKNOWN;
  int result = 0;
  owned_text command(format_status_command(false));
  if (command.get() == nullptr) {
    site->db_state = NIMBO_DB_KC_ERROR;
    result = KC_ENOMEM;
  } else {
    ds::CommandStream stream(command.get());
    char line[kLineBuffer];
    if (!stream.started()) {
      kcds_syslog(KCDS_LOG_ERR, "Unable to to run %s: %s.", command.get(), strerror(errno));
      site->db_state = NIMBO_DB_KC_ERROR;
      result = KC_EINVAL;
    } else if (stream.at_end()) {
      site->db_state = NIMBO_DB_KC_ERROR;
      result = KC_EINVAL;
    } else if (stream.read_line(line, sizeof line) <= 0) {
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
    if (stream.started() && status_run_failed(command.get(), stream.finish(), 0)) {
      site->db_state = NIMBO_DB_KC_ERROR;
      if (result == 0) result = KC_EINVAL;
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

nimbo_node_index::nimbo_node_index() {
  int count = 0;
  for (int i = 1; i <= MAX_KC_NODES; i++) {
    if (kc_node[i].nodename == nullptr) continue;
    for (const nimbo_node_t &n : kc_node[i].nimbo_nodes) {
      if (n.nodeid < 0) break;
      count++;
    }
  }
  // At most half the slots in use, so that a probe seldom goes past its first slot.
  int bits = 4;
  while ((1 << bits) < 2 * count) bits++;
  size_t slots = size_t{1} << bits;
  ids_ = static_cast<int *>(malloc(slots * sizeof *ids_));
  owners_ = static_cast<unsigned char *>(calloc(slots, 1));
  if (ids_ == nullptr || owners_ == nullptr) {
    // find() then asks the model itself.
    free(ids_);
    free(owners_);
    ids_ = nullptr;
    owners_ = nullptr;
    return;
  }
  mask_ = static_cast<unsigned>(slots - 1);
  shift_ = 32 - bits;
  for (int i = 1; i <= MAX_KC_NODES; i++) {
    if (kc_node[i].nodename == nullptr) continue;
    for (const nimbo_node_t &n : kc_node[i].nimbo_nodes) {
      if (n.nodeid < 0) break;
      unsigned at = slot(n.nodeid);
      while (owners_[at] != 0 && ids_[at] != n.nodeid) at = (at + 1) & mask_;
      // The lowest cluster node id that holds the node keeps it.
      if (owners_[at] == 0) {
        ids_[at] = n.nodeid;
        owners_[at] = static_cast<unsigned char>(i);
      }
    }
  }
}

nimbo_node_index::~nimbo_node_index() {
  free(ids_);
  free(owners_);
}

unsigned nimbo_node_index::slot(int nodeid) const {
  return (static_cast<uint32_t>(nodeid) * 2654435769u) >> shift_;
}

int nimbo_node_index::find(int nodeid) const {
  if (owners_ == nullptr) return get_kc_node_by_nimbo_node(nodeid);
  for (unsigned at = slot(nodeid); owners_[at] != 0; at = (at + 1) & mask_) {
    if (ids_[at] == nodeid) return owners_[at];
  }
  return -1;
}

int gettime(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int>(ts.tv_sec);
}
