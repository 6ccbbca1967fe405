// Fuzzes the whole listing loop of "nimbom status --quiet --nodes": get_nimbo_node_info reads the
// input through the stream popen hands it (popen and pclose are wrapped at link time to give a
// memory stream), over a model of three cluster nodes. Checked: the result, that no cluster node
// holds more than its 100 database nodes (as a prefix, each id once, each with a known state), and
// that an "Error:" in the first line is an error that enters no node.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "fuzz_input.h"
#include "site_model.h"

namespace {

std::string g_listing;  // what the wrapped popen streams
FILE *g_null = fopen("/dev/null", "w");

bool known_node_state(const char *state) {
  for (const char *s : {NIMBO_NODE_STARTING, NIMBO_NODE_RUNNING, NIMBO_NODE_STOPPED,
                        NIMBO_NODE_RECOVERING, NIMBO_NODE_REPAIRING, NIMBO_NODE_WAITING,
                        NIMBO_NODE_STOPPING, NIMBO_NODE_KC_UNKNOWN}) {
    if (state == s) return true;
  }
  return false;
}

// The first line as the loop's 1024-byte buffer takes it, up to a NUL.
bool first_line_reports_error(const std::string &listing) {
  std::string first = listing.substr(0, std::min<size_t>(listing.size(), 1023));
  size_t nl = first.find('\n');
  if (nl != std::string::npos) first.resize(nl + 1);
  return strstr(first.c_str(), "Error:") != nullptr;
}

}  // namespace

extern "C" {

FILE *__wrap_popen(const char *, const char *) {
  if (g_listing.empty()) return fopen("/dev/null", "r");
  return fmemopen(g_listing.data(), g_listing.size(), "r");
}

int __wrap_pclose(FILE *fp) { return fclose(fp) == 0 ? 0 : -1; }

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_listing.assign(reinterpret_cast<const char *>(data), size);
  reset_site_model();
  for (int i = 1; i <= 3; i++) {
    kc_node[i].nodename = strdup(("node" + std::to_string(i)).c_str());
    kc_node[i].privname = strdup(("node" + std::to_string(i) + "-priv").c_str());
  }
  site_info.nimbom_path = strdup("/opt/nimbo/bin/nimbom");
  site_info.db_name = strdup("db");
  // Every error is also printed, as VALIDATE has it; the text goes nowhere.
  FILE *saved = stderr;
  stderr = g_null;
  const int rc = get_nimbo_node_info(nullptr, 1);
  stderr = saved;
  if (rc != 0 && rc != 1 && rc != 3) abort();
  int entered = 0;
  for (int i = 0; i <= MAX_KC_NODES; i++) {
    std::set<int> ids;
    bool free_seen = false;
    for (const nimbo_node_t &n : kc_node[i].nimbo_nodes) {
      if (n.nodeid == -1) {
        free_seen = true;
        continue;
      }
      // Used entries form a prefix, each database node id once, with a state of the list.
      if (free_seen || n.nodeid < 0 || !ids.insert(n.nodeid).second || !known_node_state(n.state))
        abort();
      if (i < 1 || i > 3) abort();  // only cluster nodes that exist hold database nodes
      entered++;
    }
  }
  if (first_line_reports_error(g_listing) && (rc != 3 || entered != 0)) abort();
  return 0;
}

}  // extern "C"
