// The method handle of libagentkit as every room fills and reads it.
//
// kcds_initialize() fills one kcds_handle from the store: the method arguments, the local node
// (KC_NODE), and a snapshot of the resource's group, standard properties and extension properties
// (per-node values already resolved for the local node). The handle owns every value it hands out;
// ValuePool keeps them alive until kcds_close().
#ifndef KC_PLATFORM_STORE_HANDLE_H
#define KC_PLATFORM_STORE_HANDLE_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentkit.h"
#include "kcha.h"

namespace kc {

// Owner of values handed out through a handle; addresses stay stable until the pool dies.
class ValuePool {
 public:
  ValuePool() = default;
  ValuePool(const ValuePool &) = delete;
  ValuePool &operator=(const ValuePool &) = delete;

  char *keep_string(const std::string &s);
  kcha_str_array_t *keep_array(const std::vector<std::string> &values);
  kcds_property_value_t *keep_value();

 private:
  struct Array {
    kcha_str_array_t head{};
    std::vector<char *> ptrs;
  };
  std::list<std::string> strings_;
  std::list<Array> arrays_;
  std::list<kcds_property_value_t> values_;
};

// One extension property as the handle sees it on the local node.
struct ExtProp {
  std::string name;  // as declared by the type
  kcds_prop_type_t type = KCDS_PROP_STRING;
  bool has_value = false;  // a value (own, per-node or the type's default) exists
  std::string value;       // text form: string as is, int decimal, boolean "TRUE"/"FALSE",
                           // string array comma-separated ("" is the empty array)
};

// Lower-cases ASCII; property, node and state names compare without regard to case.
std::string lower(const std::string &s);

}  // namespace kc

struct kcds_handle {
  // Method arguments as given to kcds_initialize (copied).
  std::vector<std::string> args;
  std::string program;  // basename of argv[0]

  std::string resource;    // -R
  std::string type;        // -T
  std::string group;       // -G
  std::string node;        // KC_NODE as stored; empty when KC_NODE is unset
  uint32_t node_id = 0;    // 0 when the local node is unknown
  std::string basedir;     // the type's base directory
  int64_t config_seq = 0;  // configuration sequence number at initialize time

  // Resource group.
  std::vector<std::string> nodelist;
  int desired_primaries = 1;
  int maximum_primaries = 1;

  // Resource: on/off switch and standard properties (seconds unless said otherwise).
  int on_off = 1;
  int start_timeout = 300;
  int stop_timeout = 300;
  int validate_timeout = 300;
  int update_timeout = 300;
  int monitor_start_timeout = 300;
  int monitor_stop_timeout = 300;
  int monitor_check_timeout = 300;
  int thorough_probe_interval = 60;
  int retry_count = 2;
  int retry_interval = 370;
  int debug_level = 0;
  // The process's log lines also go to syslog(3) (the Pacemaker backend's handles).
  bool system_log = false;

  // Extension properties keyed by kc::lower(name); "probe_timeout" is always present.
  std::map<std::string, kc::ExtProp> ext;

  // Program of each method (upper-case method name -> program file name in basedir).
  std::map<std::string, std::string> methods;

  kc::ValuePool pool;
};

namespace kc {
// Method arguments: exactly one each of -R, -T and -G, each with a non-empty value, as separate
// words or glued ("-Rname"); nothing else. Fills program, args, resource, type and group of h.
// 0 or KC_EINVAL.
int parse_method_args(int argc, char *argv[], kcds_handle *h);
}  // namespace kc

#endif  // KC_PLATFORM_STORE_HANDLE_H
