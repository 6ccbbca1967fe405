// Fuzzes kcsim's command line: the input's NUL-separated words are kcsim's arguments, run in this
// process against a scratch cluster (three nodes, a type without methods, a group, a resource),
// remade every 1,000 runs. Checked: the exit code is one of kcsim's (health's 3 too), and bad
// input (exit 2) changed nothing in the store. Requests that wait or start processes of their own
// (log --follow, the manager), and backup and restore, which write files the input names, are
// left out.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kcsim/kcsim.h"

namespace {

std::string g_dir;
FILE *g_null = nullptr;
sqlite3 *g_watch = nullptr;  // a connection of its own, which sees every commit of kcsim's
int g_runs = 0;

int kcsim(std::vector<std::string> words) {
  words.insert(words.begin(), "kcsim");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  FILE *saved = stderr;
  stderr = g_null;
  const int rc = kcsim_main(static_cast<int>(words.size()), argv.data());
  fflush(stdout);
  stderr = saved;
  return rc;
}

void must(const std::vector<std::string> &words) {
  if (kcsim(words) != 0) {
    fprintf(stderr, "fuzz_kcsim_args: set-up step %s failed\n", words[0].c_str());
    abort();
  }
}

void make_cluster() {
  if (g_watch != nullptr) sqlite3_close(g_watch);
  g_watch = nullptr;
  must({"init", "--force", "--nodes", "3"});
  must({"rt", "register", "T", "--basedir", g_dir, "--file", g_dir + "/t.rt"});
  must({"rg", "create", "rg", "--nodelist", "node1,node2"});
  must({"rs", "create", "r", "--group", "rg", "--type", "T", "-x", "Names=a,b"});
  must({"fault", "kcds_timerun", "3"});
  // The tables that the first use of a verb would create.
  must({"pmf", "list"});
  must({"node", "up", "node3"});
  kcsim({"manager", "status"});
  kcsim({"manager", "stop"});
  if (sqlite3_open_v2((g_dir + "/state/cluster.db").c_str(), &g_watch, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK)
    abort();
}

// Changes with every commit any other connection makes to the store.
long long data_version() {
  sqlite3_stmt *st = nullptr;
  long long v = -1;
  if (sqlite3_prepare_v2(g_watch, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

bool left_out(const std::vector<std::string> &words) {
  if (words.empty()) return false;
  for (const std::string &w : words) {
    if (w == "--follow") return true;
  }
  // backup and restore write and replace files the input names.
  if (words[0] == "backup" || words[0] == "restore") return true;
  return words[0] == "manager" && !(words.size() == 2 && words[1] == "status");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string dir = fuzz::scratch_dir("kcsim");
  g_dir = dir;
  setenv("KC_STATE_DIR", (dir + "/state").c_str(), 1);
  unsetenv("KC_NODE");
  {
    std::ofstream rt(dir + "/t.rt");
    rt << "standard Retry_count 1\nproperty Names stringarray\nproperty Flag boolean true\n"
          "property Count int 3\nproperty Text string some text\n";
  }
  g_null = fopen("/dev/null", "w");
  int null_fd = open("/dev/null", O_WRONLY);
  if (g_null == nullptr || null_fd < 0 || dup2(null_fd, 1) < 0) abort();
  close(null_fd);
  make_cluster();
  atexit([] {
    sqlite3_close(g_watch);
    const std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "fuzz_kcsim_args: %s failed\n", cmd.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<std::string> words = fuzz::words(data, size);
  if (words.size() > 24 || left_out(words)) return 0;
  if (++g_runs % 1000 == 0) make_cluster();
  const long long before = data_version();
  const int rc = kcsim(words);
  if (rc < 0 || rc > 2) {
    // Only `run` passes another program's code on, and the scratch type has no programs;
    // `health` answers with the monitoring plugins' codes, 3 for unknown.
    if (words[0] != "run" && !(words[0] == "health" && rc == 3)) abort();
  }
  if (rc == 2 && data_version() != before) {
    fprintf(stderr, "fuzz_kcsim_args: bad input changed the store\n");
    abort();
  }
  return 0;
}
