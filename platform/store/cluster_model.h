// The simulated cluster's configuration rules, shared by the libraries and kcsim: names, state
// tables, standard properties, typed values, resource type files and the property lookup.
#ifndef KC_PLATFORM_CLUSTER_MODEL_H
#define KC_PLATFORM_CLUSTER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agentkit.h"
#include "db.h"
#include "handle.h"

namespace kc {

constexpr int kMaxNodes = 64;

// Node, group, resource and type names: 1 to 255 characters of letters, digits and "._-".
bool valid_name(const std::string &name);

// State tables (numbers as in kcha.h). Names compare without regard to case; "_" and "-" may stand
// for a space and the colon may be left out ("online_faulted", "Error Stop Failed").
const char *rg_state_name(int state);  // null when out of range
const char *rs_state_name(int state);
int rg_state_count();
int rs_state_count();
// Number or name to state: 0 and *out set, or KC_EINVAL.
int parse_rg_state(const std::string &text, int *out);
int parse_rs_state(const std::string &text, int *out);

// Standard resource properties: integer seconds or counts, with the stand-in's defaults.
struct StandardProp {
  const char *name;
  int default_value;
  int min_value;
  int max_value;
  int kcds_handle::*field;
};
const std::vector<StandardProp> &standard_props();
const StandardProp *find_standard_prop(const std::string &name);
// The standard property that holds the time-out of a method ("START" -> Start_timeout); null for
// methods without one (PROBE).
const StandardProp *method_timeout_prop(const std::string &method);

// The methods a resource type file may name.
bool valid_method(const std::string &method);
const std::vector<std::string> &method_names();

// Extension property named like a standard one and answered by kcds_get_ext_probe_timeout.
constexpr const char *kProbeTimeout = "Probe_timeout";
constexpr int kProbeTimeoutDefault = 30;

// Typed values. Text forms: string as is; int decimal; boolean TRUE/FALSE (input also true/false,
// yes/no, 1/0 in any case); string array comma-separated, "" being the empty array.
int parse_prop_type(const std::string &text, kcds_prop_type_t *out);  // 0 or KC_EINVAL
const char *prop_type_name(kcds_prop_type_t type);
// Checks and normalizes a value of the type: 0, or KC_ETYPE with *error saying why.
int normalize_value(kcds_prop_type_t type, const std::string &in, std::string *out,
                    std::string *error);
std::vector<std::string> split_array(const std::string &text);
// Whole-string decimal integer in [min, max] (cli/cli.h: no blanks, no other characters).
bool parse_int(const std::string &text, long long min, long long max, long long *out);

// A resource type file (see README): methods and property declarations.
struct PropDecl {
  std::string name;
  bool standard = false;
  kcds_prop_type_t type = KCDS_PROP_INT;
  bool has_default = false;
  std::string default_value;  // normalized
};
struct RtFile {
  std::map<std::string, std::string> methods;  // METHOD -> program file name
  std::vector<PropDecl> props;
};
// The largest type file read, and the longest line in it.
inline constexpr size_t kMaxRtFileBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxRtLineBytes = 4095;
// 0, or KC_EINVAL / KC_EACCESS with *error naming the file and line. Only a regular file of at
// most kMaxRtFileBytes is read.
int parse_rt_file(const std::string &path, RtFile *out, std::string *error);
// rt as a type file that parse_rt_file reads back to the same methods and declarations.
std::string format_rt_file(const RtFile &rt);

// Lookups inside a transaction. 0, KC_ENOOBJ when there is no such object, else a store error.
int find_node(Store &store, const std::string &name, uint32_t *id, std::string *canonical);
int find_node_id(Store &store, uint32_t id, std::string *name, std::string *privname);
// The node named by KC_NODE: 0, or KC_ENONODE when unset or unknown.
int local_node(Store &store, std::string *name, uint32_t *id);

struct ResourceRow {
  std::string name;
  std::string group;
  std::string type;
  int enabled = 1;
};
int find_resource(Store &store, const std::string &name, ResourceRow *out);
int find_group(Store &store, const std::string &name, std::string *canonical);
int find_type(Store &store, const std::string &name, std::string *canonical, std::string *basedir);
int group_nodelist(Store &store, const std::string &group, std::vector<std::string> *names,
                   std::vector<uint32_t> *ids);

// Fills the group, standard and extension property snapshot of h (resource, group and type
// already set, node_id 0 for no local node) from the store.
int load_resource_snapshot(Store &store, kcds_handle *h);

// Declared property of a type: 0, or KC_ENOPROP. Standard properties are known to every type.
int find_prop_decl(Store &store, const std::string &type, const std::string &name, PropDecl *out);

}  // namespace kc

#endif  // KC_PLATFORM_CLUSTER_MODEL_H
