// Pacemaker's tools, run without a shell; their exit codes become framework error numbers.
#include "pcmk_live.h"

#include <cstdlib>
#include <vector>

#include "kc_errors.h"
#include "pcmk_run.h"

namespace kc::pcmk {

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') i++;
  return s.substr(i);
}

// crm_attribute's exit code for an attribute that is not set (CRM_EX_NOSUCH).
constexpr int kNoSuch = 105;

}  // namespace

int query_cib(Cib *cib) {
  std::string out;
  if (run_tool({"cibadmin", "--query", "--local"}, &out) != 0) return KC_ENOSTORE;
  std::string error;
  return cib->parse(out, &error) == 0 ? 0 : KC_ENOSTORE;
}

std::string local_node_name() {
  const char *env = getenv("KC_NODE");
  if (env != nullptr && *env != '\0') return env;
  std::string out;
  if (run_tool({"crm_node", "--name"}, &out) != 0) return "";
  return trim(out);
}

const XmlNode *find_primitive(const Cib &cib, const std::string &name) {
  if (const XmlNode *p = cib.primitive(name)) return p;
  size_t colon = name.rfind(':');
  return colon == std::string::npos ? nullptr : cib.primitive(name.substr(0, colon));
}

int set_node_attr(const std::string &node, const std::string &name, const std::string &value) {
  std::string out;
  int rc = run_tool(
      {"crm_attribute", "--node", node, "--lifetime", "reboot", "--name", name, "--update", value},
      &out);
  return rc == 0 ? 0 : KC_EINVAL;
}

int get_node_attr(const std::string &node, const std::string &name, std::string *value) {
  std::string out;
  int rc = run_tool({"crm_attribute", "--node", node, "--lifetime", "reboot", "--name", name,
                     "--query", "--quiet"},
                    &out);
  if (rc == kNoSuch) return KC_ENOPROP;
  if (rc != 0) return KC_EINVAL;
  *value = trim(out);
  return 0;
}

}  // namespace kc::pcmk
