// Fuzzes the whole listing loop of "nimbom status --quiet --nodes": get_nimbo_node_info reads the
// input from the pipe of the command it starts (ds_spawn_shell is wrapped at link time: a child
// process writes the input and exits 0), over a model of three cluster nodes. Checked: the result, that no cluster node
// holds more than its 100 database nodes (as a prefix, each id once, each with a known state), and
// that an "Error:" in the first line is an error that enters no node.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <set>
#include <string>

#include "fuzz_input.h"
#include "site_model.h"

namespace {

std::string g_listing;  // what the wrapped command writes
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

namespace {

bool write_all(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A listing that fits into the pipe is written at once, and the "command" is this process:
// waiting for a pid that is no child of the caller reads as an exit with 0 (the target sets no
// time limit, so nothing is ever killed). A larger one is written by a child process.
pid_t __wrap_ds_spawn_shell(const char *, int out_fd, int, int) {
  int capacity = fcntl(out_fd, F_GETPIPE_SZ);
  if (capacity >= 0 && g_listing.size() > static_cast<size_t>(capacity)) {
    capacity = fcntl(out_fd, F_SETPIPE_SZ, static_cast<int>(g_listing.size()));
  }
  if (capacity >= 0 && g_listing.size() <= static_cast<size_t>(capacity)) {
    return write_all(out_fd, g_listing) ? getpid() : -1;
  }
  pid_t pid = fork();
  if (pid == 0) _exit(write_all(out_fd, g_listing) ? 0 : 1);
  return pid;
}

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
