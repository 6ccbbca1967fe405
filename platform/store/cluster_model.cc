// The simulated cluster's configuration rules and the lookups the libraries and kcsim share.
#include "cluster_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "cli/cli.h"
#include "kc_errors.h"

namespace kc {

// ---- ValuePool, lower ---------------------------------------------------------------------------

char *ValuePool::keep_string(const std::string &s) {
  // The caller gets a pointer into the pool's own copy, so the argument may be a temporary;
  // keep_array relies on this for its elements.
  strings_.push_back(s);
  return strings_.back().data();
}

kcha_str_array_t *ValuePool::keep_array(const std::vector<std::string> &values) {
  // The record goes into the pool first and is filled in place. head.array points into the ptrs of
  // the same record, so filling a local one and copying it over would leave the pointer aimed at
  // the local's buffer.
  arrays_.emplace_back();
  Array &a = arrays_.back();
  a.ptrs.reserve(values.size());
  for (const std::string &v : values) a.ptrs.push_back(keep_string(v));
  a.head.array_cnt = static_cast<uint32_t>(a.ptrs.size());
  // Taken only after the loop, when ptrs has stopped growing and its buffer no longer moves. An
  // empty list gives a count of 0 and a null array.
  a.head.array = a.ptrs.empty() ? nullptr : a.ptrs.data();
  return &a.head;
}

kcds_property_value_t *ValuePool::keep_value() {
  values_.emplace_back();
  kcds_property_value_t *v = &values_.back();
  // The whole value starts as zero bytes, so a member the caller leaves alone reads as zero.
  memset(v, 0, sizeof(*v));
  return v;
}

std::string lower(const std::string &s) {
  std::string out = s;
  // tolower is defined only for unsigned char values and EOF; a plain char above 127 may be
  // negative, hence the cast.
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- names and states ---------------------------------------------------------------------------

bool valid_name(const std::string &name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

// The index in each table is the state number, so reordering names or inserting one in the middle
// changes what existing numbers mean.
const char *const kRgStates[] = {"Unmanaged",      "Online",          "Offline",
                                 "Pending Online", "Pending Offline", "Error: Stop Failed",
                                 "Online: Faulted"};
const char *const kRsStates[] = {"Online",      "Offline",        "Start Failed",
                                 "Stop Failed", "Monitor Failed", "Online: Not Monitored",
                                 "Starting",    "Stopping",       "Detached"};

// Makes spellings comparable: "Online: Faulted" and "online_faulted" both fold to "online
// faulted". A colon is dropped without leaving a blank, and runs of blanks are kept as they are.
std::string fold_state(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == ':') continue;
    if (c == '_' || c == '-') c = ' ';
    out.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

int parse_state(const std::string &text, const char *const *names, int count, int *out) {
  long long n;
  // A number is tried before a name. For groups the range is 0 to 6, so "7" fails here, is then
  // compared as a name, matches none and ends in KC_EINVAL. *out is written only on a match.
  if (parse_int(text, 0, count - 1, &n)) {
    *out = static_cast<int>(n);
    return 0;
  }
  std::string want = fold_state(text);
  for (int i = 0; i < count; ++i) {
    // Both sides are folded and the whole name has to match: "Faulted" alone does not find
    // "Online: Faulted".
    if (fold_state(names[i]) == want) {
      *out = i;
      return 0;
    }
  }
  return KC_EINVAL;
}

}  // namespace

// The counts come from the tables themselves, so a name added to a table widens both the accepted
// numbers and the range check of the name lookup.
int rg_state_count() { return static_cast<int>(sizeof kRgStates / sizeof kRgStates[0]); }
int rs_state_count() { return static_cast<int>(sizeof kRsStates / sizeof kRsStates[0]); }

const char *rg_state_name(int state) {
  return state >= 0 && state < rg_state_count() ? kRgStates[state] : nullptr;
}

const char *rs_state_name(int state) {
  return state >= 0 && state < rs_state_count() ? kRsStates[state] : nullptr;
}

int parse_rg_state(const std::string &text, int *out) {
  return parse_state(text, kRgStates, rg_state_count(), out);
}

int parse_rs_state(const std::string &text, int *out) {
  return parse_state(text, kRsStates, rs_state_count(), out);
}

// ---- standard properties and methods -----------------------------------------------------------

const std::vector<StandardProp> &standard_props() {
  // Built once on first use and then left unchanged; find_standard_prop hands out pointers into
  // this vector, which a later change could invalidate. A row holds the name, the default, the
  // lowest and highest accepted value, and the handle field that load_resource_snapshot fills.
  static const std::vector<StandardProp> props = {
      {"Start_timeout", 300, 1, 2147483647, &kcds_handle::start_timeout},
      {"Stop_timeout", 300, 1, 2147483647, &kcds_handle::stop_timeout},
      {"Validate_timeout", 300, 1, 2147483647, &kcds_handle::validate_timeout},
      {"Update_timeout", 300, 1, 2147483647, &kcds_handle::update_timeout},
      {"Monitor_start_timeout", 300, 1, 2147483647, &kcds_handle::monitor_start_timeout},
      {"Monitor_stop_timeout", 300, 1, 2147483647, &kcds_handle::monitor_stop_timeout},
      {"Monitor_check_timeout", 300, 1, 2147483647, &kcds_handle::monitor_check_timeout},
      {"Thorough_probe_interval", 60, 1, 2147483647, &kcds_handle::thorough_probe_interval},
      {"Retry_count", 2, -1, 2147483647, &kcds_handle::retry_count},
      {"Retry_interval", 370, 0, 2147483647, &kcds_handle::retry_interval},
      {"Debug_level", 0, 0, 9, &kcds_handle::debug_level},
  };
  return props;
}

const StandardProp *find_standard_prop(const std::string &name) {
  std::string want = lower(name);
  for (const StandardProp &p : standard_props()) {
    // Returning the table row gives callers the table's spelling, so a type file that says
    // "start_timeout" is stored as "Start_timeout".
    if (lower(p.name) == want) return &p;
  }
  return nullptr;
}

const std::vector<std::string> &method_names() {
  static const std::vector<std::string> names = {"START",         "STOP",          "VALIDATE",
                                                 "UPDATE",        "MONITOR_START", "MONITOR_STOP",
                                                 "MONITOR_CHECK", "PROBE"};
  return names;
}

bool valid_method(const std::string &method) {
  for (const std::string &m : method_names()) {
    // Compared exactly, unlike property names: "START" is a method, "start" is not.
    if (m == method) return true;
  }
  return false;
}

const StandardProp *method_timeout_prop(const std::string &method) {
  // Maps to property names rather than repeating numbers, so defaults and ranges stay in the
  // standard_props table alone.
  static const std::map<std::string, std::string> timeouts = {
      {"START", "Start_timeout"},
      {"STOP", "Stop_timeout"},
      {"VALIDATE", "Validate_timeout"},
      {"UPDATE", "Update_timeout"},
      {"MONITOR_START", "Monitor_start_timeout"},
      {"MONITOR_STOP", "Monitor_stop_timeout"},
      {"MONITOR_CHECK", "Monitor_check_timeout"},
  };
  auto it = timeouts.find(method);
  // PROBE and unknown methods both end as null, so a caller has to check the result before using
  // it.
  return it == timeouts.end() ? nullptr : find_standard_prop(it->second);
}

// ---- values -------------------------------------------------------------------------------------

bool parse_int(const std::string &text, long long min, long long max, long long *out) {
  return cli::parse_int(text, min, max, out);
}

int parse_prop_type(const std::string &text, kcds_prop_type_t *out) {
  std::string t = lower(text);
  // "int" and "integer" give the same type, while prop_type_name writes back only "int". On
  // failure *out is left alone.
  if (t == "string")
    *out = KCDS_PROP_STRING;
  else if (t == "int" || t == "integer")
    *out = KCDS_PROP_INT;
  else if (t == "boolean")
    *out = KCDS_PROP_BOOLEAN;
  else if (t == "stringarray")
    *out = KCDS_PROP_STRINGARRAY;
  else
    return KC_EINVAL;
  return 0;
}

const char *prop_type_name(kcds_prop_type_t type) {
  switch (type) {
    case KCDS_PROP_STRING:
      return "string";
    case KCDS_PROP_INT:
      return "int";
    case KCDS_PROP_BOOLEAN:
      return "boolean";
    case KCDS_PROP_STRINGARRAY:
      return "stringarray";
  }
  // Reached for a number that is none of the enumerators, which is possible where a type is cast
  // from a stored integer. With no default label above, a compiler can warn when a new enumerator
  // has no name yet.
  return "unknown";
}

std::vector<std::string> split_array(const std::string &text) {
  std::vector<std::string> out;
  // Without this the loop would return one empty element for an empty text, and normalize_value
  // would refuse the empty array.
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, comma - start));
    // After a trailing comma start equals the size of the text and substr yields an empty string,
    // so "a," splits into "a" and "".
    start = comma + 1;
  }
  return out;
}

int normalize_value(kcds_prop_type_t type, const std::string &in, std::string *out,
                    std::string *error) {
  // *out is written only when the result is 0, and *error only when it is not.
  switch (type) {
    case KCDS_PROP_STRING:
      *out = in;
      return 0;
    case KCDS_PROP_INT: {
      long long v;
      // The bounds are those of a 32-bit signed integer, so "99999999999" is refused. Writing the
      // number out again leaves one spelling for each value: "+03" becomes "3" and "-0" becomes
      // "0".
      if (!parse_int(in, -2147483647LL - 1, 2147483647LL, &v)) {
        *error = "\"" + in + "\" is not an integer";
        return KC_ETYPE;
      }
      *out = std::to_string(v);
      return 0;
    }
    case KCDS_PROP_BOOLEAN: {
      std::string l = lower(in);
      // The case is folded first, so "True" is accepted and stored as "TRUE". Other numbers are
      // not read as true: "2" is refused.
      if (l == "true" || l == "yes" || l == "1")
        *out = "TRUE";
      else if (l == "false" || l == "no" || l == "0")
        *out = "FALSE";
      else {
        *error = "\"" + in + "\" is not a boolean (TRUE or FALSE)";
        return KC_ETYPE;
      }
      return 0;
    }
    case KCDS_PROP_STRINGARRAY:
      // Only the elements are checked; the text itself is kept as given. "" has no elements and
      // passes, while "a," fails on its last one.
      for (const std::string &e : split_array(in)) {
        if (e.empty()) {
          *error = "\"" + in + "\" has an empty element";
          return KC_ETYPE;
        }
      }
      *out = in;
      return 0;
  }
  *error = "unknown property type";
  return KC_ETYPE;
}

// ---- resource type files
// -------------------------------------------------------------------------

namespace {

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  // Takes ownership of fd. The -1 of a failed open may be passed in; ok() then reports it and the
  // destructor skips it.
  explicit UniqueFd(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by the second time the number may belong to
  // another open file.
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::string> split_words(const std::string &line, size_t max_words) {
  // The last word takes the rest of the line, so a default value may contain blanks.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    // With max_words 4, "property Root string /opt/with space" reaches this point with three words
    // taken, and the fourth becomes "/opt/with space". With max_words 0 the test cannot hold,
    // since the left side is at least 1, so 0 means no limit.
    if (words.size() + 1 == max_words) {
      size_t end = line.size();
      while (end > i && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
      words.push_back(line.substr(i, end - i));
      break;
    }
    size_t j = i;
    while (j < line.size() && !isspace(static_cast<unsigned char>(line[j]))) ++j;
    words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

}  // namespace

int parse_rt_file(const std::string &path, RtFile *out, std::string *error) {
  // Opened without blocking and read only as a regular file: a FIFO, a device or a directory
  // named by mistake is refused at once instead of waited on or read for ever.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    *error = path + ": " + strerror(errno);
    return KC_EACCESS;
  }
  struct stat st;
  // Asks the open descriptor and not the path, so the type and size belong to the very file read
  // below, even if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) {
    *error = path + ": " + strerror(errno);
    return KC_EACCESS;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return KC_EINVAL;
  }
  const std::string too_big =
      path + ": larger than " + std::to_string(kMaxRtFileBytes / (1024 * 1024)) + " MiB";
  // Refuses a large file before reading any of it. The size can still change afterwards, so the
  // read loop keeps its own check.
  if (st.st_size > static_cast<off_t>(kMaxRtFileBytes)) {
    *error = too_big;
    return KC_EINVAL;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    // A signal interrupted the call before any data was transferred, so nothing is lost by reading
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": read error: " + strerror(errno);
      return KC_EACCESS;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxRtFileBytes) {  // grew while being read
      *error = too_big;
      return KC_EINVAL;
    }
  }
  // Declarations collect in a local value that moves to *out only at the very end, so a failed
  // parse leaves the caller's *out as it was.
  RtFile rt;
  std::unordered_set<std::string> declared;  // lower-case names, so a repeat is found at once
  int lineno = 0;
  // Captures by reference, so the message carries the number of the line being parsed at the time
  // of the call. Returning KC_EINVAL lets a branch refuse in one statement.
  auto fail = [&](const std::string &why) {
    *error = path + ":" + std::to_string(lineno) + ": " + why;
    return KC_EINVAL;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    ++lineno;
    size_t nl = text.find('\n', pos);
    // A last line without a newline runs to the end of the text. A final newline adds no extra
    // empty line, because the loop stops once pos reaches the size.
    const size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // This check and the next come before the comment test, so they hold for comment lines too.
    if (line.find('\0') != std::string::npos) return fail("NUL byte in the line");
    // The longest accepted line is 4094 bytes, not counting the newline but counting a carriage
    // return, which is stripped only afterwards.
    if (line.size() >= kMaxRtLineBytes) return fail("line too long");
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Two words are enough to see the keyword; the branches split the line again with limits of
    // their own. split_words returns no empty word, so head[0][0] exists whenever head is not
    // empty.
    std::vector<std::string> head = split_words(line, 2);
    if (head.empty() || head[0][0] == '#') continue;
    const std::string &kw = head[0];
    if (kw == "method") {
      std::vector<std::string> w = split_words(line, 0);
      // Split without a limit, so a surplus word makes the count 4 and is refused instead of
      // becoming part of the program name.
      if (w.size() != 3) return fail("expected: method METHOD PROGRAM");
      if (!valid_method(w[1])) return fail("unknown method \"" + w[1] + "\"");
      // The slash test stops paths such as "../bin/sh"; "." and ".." contain no slash and need
      // their own tests.
      if (w[2].find('/') != std::string::npos || w[2] == "." || w[2] == "..")
        return fail("program \"" + w[2] + "\" must be a file name in the base directory");
      // Method names have a single accepted spelling, so the map itself finds a repeat. Property
      // names ignore case and need the lower-case set.
      if (rt.methods.count(w[1]) != 0) return fail("method " + w[1] + " named twice");
      rt.methods[w[1]] = w[2];
    } else if (kw == "standard") {
      std::vector<std::string> w = split_words(line, 0);
      if (w.size() != 3) return fail("expected: standard NAME DEFAULT");
      const StandardProp *sp = find_standard_prop(w[1]);
      if (sp == nullptr) return fail("unknown standard property \"" + w[1] + "\"");
      long long v;
      // The range comes from the property's table row: Debug_level allows 0 to 9, so a default of
      // 12 is refused.
      if (!parse_int(w[2], sp->min_value, sp->max_value, &v))
        return fail("bad default \"" + w[2] + "\" for " + sp->name);
      if (!declared.insert(lower(sp->name)).second)
        return fail(std::string(sp->name) + " declared twice");
      PropDecl d;
      d.name = sp->name;
      d.standard = true;
      d.type = KCDS_PROP_INT;
      d.has_default = true;
      d.default_value = std::to_string(v);
      rt.props.push_back(d);
    } else if (kw == "property") {
      std::vector<std::string> w = split_words(line, 4);
      // The limit of 4 lets a default keep its inner blanks, so w has three words without a
      // default and four with one.
      if (w.size() < 3) return fail("expected: property NAME TYPE [DEFAULT]");
      if (!valid_name(w[1])) return fail("bad property name \"" + w[1] + "\"");
      // Keeps the two kinds of names apart, since load_resource_snapshot uses this same lookup to
      // tell a standard value from an extension one. Probe_timeout is not in the table and may
      // therefore be declared here.
      if (find_standard_prop(w[1]) != nullptr)
        return fail("\"" + w[1] + "\" is a standard property");
      PropDecl d;
      d.name = w[1];
      if (parse_prop_type(w[2], &d.type) != 0)
        return fail("unknown property type \"" + w[2] + "\"");
      if (w.size() == 4) {
        // A bare line cannot show an empty default; "" stands for one.
        const std::string value = w[3] == "\"\"" ? std::string() : w[3];
        std::string why;
        // An empty default suits a string or a string array; for an int or a boolean it is refused
        // here.
        if (normalize_value(d.type, value, &d.default_value, &why) != 0)
          return fail("bad default for " + d.name + ": " + why);
        d.has_default = true;
      }
      // insert reports false in second when the name is already there, so "a" after "A" is a
      // repeat even if the types differ.
      if (!declared.insert(lower(d.name)).second) return fail(d.name + " declared twice");
      rt.props.push_back(d);
    } else {
      return fail("unknown keyword \"" + kw + "\"");
    }
  }
  *out = std::move(rt);
  return 0;
}

std::string format_rt_file(const RtFile &rt) {
  std::string text;
  // Methods come out in the map's key order, not in the order of the file they were read from;
  // properties keep their order.
  for (const auto &[method, program] : rt.methods) text += "method " + method + " " + program + "\n";
  for (const PropDecl &d : rt.props) {
    if (d.standard) {
      text += "standard " + d.name + " " + d.default_value + "\n";
      continue;
    }
    text += "property " + d.name + " " + prop_type_name(d.type);
    // An empty default is written as "", the form the parser reads as one; a bare line has none.
    if (d.has_default) text += " " + (d.default_value.empty() ? "\"\"" : d.default_value);
    text += "\n";
  }
  return text;
}

// ---- lookups ------------------------------------------------------------------------------------

namespace {

// Runs a one-row query; 0 with the row's step done, KC_ENOOBJ without a row.
int one_row(Stmt &st) {
  int rc = st.step();
  if (rc == SQLITE_ROW) return 0;
  // No row is a normal answer and gets its own code, so callers can tell a missing object from a
  // failing store. After a 0 the caller reads the columns from the same statement.
  if (rc == SQLITE_DONE) return KC_ENOOBJ;
  return Store::failure(rc);
}

}  // namespace

int find_node(Store &store, const std::string &name, uint32_t *id, std::string *canonical) {
  Stmt st;
  int rc = store.prepare("SELECT id, name FROM nodes WHERE name=?1", &st);
  if (rc != 0) return rc;
  st.bind(1, name);
  rc = one_row(st);
  if (rc != 0) return rc;
  // The out pointers may be null when the caller needs only one value or just the existence check.
  // They are not written unless a row was found.
  if (id != nullptr) *id = static_cast<uint32_t>(st.column_int(0));
  if (canonical != nullptr) *canonical = st.column_text(1);
  return 0;
}

int find_node_id(Store &store, uint32_t id, std::string *name, std::string *privname) {
  Stmt st;
  int rc = store.prepare("SELECT name, privname FROM nodes WHERE id=?1", &st);
  if (rc != 0) return rc;
  st.bind(1, static_cast<int64_t>(id));
  rc = one_row(st);
  if (rc != 0) return rc;
  if (name != nullptr) *name = st.column_text(0);
  if (privname != nullptr) *privname = st.column_text(1);
  return 0;
}

int local_node(Store &store, std::string *name, uint32_t *id) {
  const char *env = getenv("KC_NODE");
  // An empty KC_NODE counts as unset.
  if (env == nullptr || *env == '\0') return KC_ENONODE;
  int rc = find_node(store, env, id, name);
  // Only "no such node" is translated; other store errors pass through unchanged.
  return rc == KC_ENOOBJ ? KC_ENONODE : rc;
}

int find_resource(Store &store, const std::string &name, ResourceRow *out) {
  Stmt st;
  int rc = store.prepare("SELECT name, rg, rtype, enabled FROM resources WHERE name=?1", &st);
  if (rc != 0) return rc;
  st.bind(1, name);
  rc = one_row(st);
  if (rc != 0) return rc;
  // Unlike the optional pointers of the neighbouring lookups, out must not be null here.
  out->name = st.column_text(0);
  out->group = st.column_text(1);
  out->type = st.column_text(2);
  out->enabled = static_cast<int>(st.column_int(3));
  return 0;
}

int find_group(Store &store, const std::string &name, std::string *canonical) {
  Stmt st;
  int rc = store.prepare("SELECT name FROM rgroups WHERE name=?1", &st);
  if (rc != 0) return rc;
  st.bind(1, name);
  rc = one_row(st);
  if (rc != 0) return rc;
  if (canonical != nullptr) *canonical = st.column_text(0);
  return 0;
}

int find_type(Store &store, const std::string &name, std::string *canonical, std::string *basedir) {
  Stmt st;
  int rc = store.prepare("SELECT name, basedir FROM rtypes WHERE name=?1", &st);
  if (rc != 0) return rc;
  st.bind(1, name);
  rc = one_row(st);
  if (rc != 0) return rc;
  if (canonical != nullptr) *canonical = st.column_text(0);
  if (basedir != nullptr) *basedir = st.column_text(1);
  return 0;
}

int group_nodelist(Store &store, const std::string &group, std::vector<std::string> *names,
                   std::vector<uint32_t> *ids) {
  Stmt st;
  int rc = store.prepare(
      "SELECT n.id, n.name FROM rg_nodes g JOIN nodes n ON n.id = g.node_id WHERE g.rg=?1 "
      "ORDER BY g.pos",
      &st);
  // An unknown group is not an error here: the query has no rows, and the result is 0 with empty
  // lists. A caller that must know whether the group exists has to ask find_group or read its row.
  if (rc != 0) return rc;
  st.bind(1, group);
  if (names != nullptr) names->clear();
  if (ids != nullptr) ids->clear();
  // Both lists are filled in the same pass, so names and ids at the same index belong to the same
  // node. A failure during the loop can leave them partly filled.
  while ((rc = st.step()) == SQLITE_ROW) {
    if (ids != nullptr) ids->push_back(static_cast<uint32_t>(st.column_int(0)));
    if (names != nullptr) names->push_back(st.column_text(1));
  }
  return rc == SQLITE_DONE ? 0 : Store::failure(rc);
}

int find_prop_decl(Store &store, const std::string &type, const std::string &name, PropDecl *out) {
  Stmt st;
  int rc = store.prepare(
      "SELECT name, standard, ptype, has_default, default_value FROM rt_props "
      "WHERE rtype=?1 AND name=?2",
      &st);
  if (rc != 0) return rc;
  st.bind(1, type).bind(2, name);
  // one_row is not used because a missing row is no failure here; it leads on to the built-in
  // declarations below.
  rc = st.step();
  if (rc == SQLITE_ROW) {
    out->name = st.column_text(0);
    out->standard = st.column_int(1) != 0;
    out->type = static_cast<kcds_prop_type_t>(st.column_int(2));
    out->has_default = st.column_int(3) != 0;
    out->default_value = st.column_text(4);
    return 0;
  }
  if (rc != SQLITE_DONE) return Store::failure(rc);
  // The type's own row wins over the table. A type that does not declare Start_timeout still
  // answers with 300. The type itself is not checked, so this also answers for an unknown one.
  if (const StandardProp *sp = find_standard_prop(name)) {
    out->name = sp->name;
    out->standard = true;
    out->type = KCDS_PROP_INT;
    out->has_default = true;
    out->default_value = std::to_string(sp->default_value);
    return 0;
  }
  // Probe_timeout is known to every type as well, but as an extension property, hence standard is
  // false.
  if (lower(name) == lower(kProbeTimeout)) {
    out->name = kProbeTimeout;
    out->standard = false;
    out->type = KCDS_PROP_INT;
    out->has_default = true;
    out->default_value = std::to_string(kProbeTimeoutDefault);
    return 0;
  }
  return KC_ENOPROP;
}

int load_resource_snapshot(Store &store, kcds_handle *h) {
  int rc;
  {
    // The block ends the statement's life before the next query starts. A failure in this or a
    // later step returns at once and leaves h partly filled.
    Stmt st;
    rc = store.prepare("SELECT desired, maximum FROM rgroups WHERE name=?1", &st);
    if (rc != 0) return rc;
    st.bind(1, h->group);
    rc = one_row(st);
    if (rc != 0) return rc;
    h->desired_primaries = static_cast<int>(st.column_int(0));
    h->maximum_primaries = static_cast<int>(st.column_int(1));
  }
  rc = group_nodelist(store, h->group, &h->nodelist, nullptr);
  if (rc != 0) return rc;
  {
    Stmt st;
    rc = store.prepare("SELECT method, program FROM rt_methods WHERE rtype=?1", &st);
    if (rc != 0) return rc;
    st.bind(1, h->type);
    // Cleared first, so a handle that is loaded again keeps no methods from the previous load.
    h->methods.clear();
    while ((rc = st.step()) == SQLITE_ROW) h->methods[st.column_text(0)] = st.column_text(1);
    if (rc != SQLITE_DONE) return Store::failure(rc);
  }

  // Property values are laid down in layers, each overwriting the one before: built-in default,
  // type default, value for all nodes, value for the local node. With a type default of 20 and
  // values of 40 and 50, Start_timeout goes 300, 20, 40, 50.
  for (const StandardProp &sp : standard_props()) h->*(sp.field) = sp.default_value;
  h->ext.clear();
  // Entered before the type's declarations are read, so Probe_timeout exists even if the type does
  // not mention it. A type that declares it replaces this whole entry below.
  ExtProp probe;
  probe.name = kProbeTimeout;
  probe.type = KCDS_PROP_INT;
  probe.has_value = true;
  probe.value = std::to_string(kProbeTimeoutDefault);
  h->ext[lower(kProbeTimeout)] = probe;

  auto set_value = [h](const std::string &name, bool standard, const std::string &value) {
    if (standard) {
      const StandardProp *sp = find_standard_prop(name);
      long long v;
      // A stored value that does not parse or is out of range is skipped, and the field keeps what
      // the earlier layer gave it.
      if (sp != nullptr && parse_int(value, sp->min_value, sp->max_value, &v))
        h->*(sp->field) = static_cast<int>(v);
      return;
    }
    auto it = h->ext.find(lower(name));
    // Values fill only declared extension properties; a value whose name the type does not declare
    // is dropped.
    if (it == h->ext.end()) return;
    it->second.has_value = true;
    it->second.value = value;
  };

  {
    Stmt st;
    rc = store.prepare(
        "SELECT name, standard, ptype, has_default, default_value FROM rt_props WHERE rtype=?1",
        &st);
    if (rc != 0) return rc;
    st.bind(1, h->type);
    while ((rc = st.step()) == SQLITE_ROW) {
      std::string name = st.column_text(0);
      bool standard = st.column_int(1) != 0;
      bool has_default = st.column_int(3) != 0;
      if (!standard) {
        ExtProp p;
        p.name = name;
        p.type = static_cast<kcds_prop_type_t>(st.column_int(2));
        // The entry has to exist before set_value runs, as that only fills entries already in the
        // map. The key is lower case, the name inside keeps its spelling.
        h->ext[lower(name)] = p;
      }
      if (has_default) set_value(name, standard, st.column_text(4));
    }
    if (rc != SQLITE_DONE) return Store::failure(rc);
  }
  {
    // Values for all nodes first, then the local node's own, which win.
    Stmt st;
    rc = store.prepare(
        "SELECT name, node_id, value FROM rs_props WHERE rs=?1 AND (node_id=0 OR node_id=?2) "
        "ORDER BY node_id",
        &st);
    // A node_id of 0 makes both halves of the condition pick the same rows, so without a local
    // node only the values for all nodes apply.
    if (rc != 0) return rc;
    st.bind(1, h->resource).bind(2, static_cast<int64_t>(h->node_id));
    while ((rc = st.step()) == SQLITE_ROW) {
      std::string name = st.column_text(0);
      // This query yields no standard flag, so the table lookup decides which kind of property the
      // value belongs to.
      set_value(name, find_standard_prop(name) != nullptr, st.column_text(2));
    }
    if (rc != SQLITE_DONE) return Store::failure(rc);
  }
  {
    Stmt st;
    rc = store.prepare("SELECT enabled FROM resources WHERE name=?1", &st);
    if (rc != 0) return rc;
    st.bind(1, h->resource);
    // A resource without a row ends the load with KC_ENOOBJ, although the rest of h is filled by
    // then.
    rc = one_row(st);
    if (rc != 0) return rc;
    h->on_off = st.column_int(0) != 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace kc
