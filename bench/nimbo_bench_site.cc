// The largest site of the database data service, for its benchmarks.
#include "nimbo_bench_site.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <vector>

namespace bench {

namespace {

std::string node(int k) { return "node" + std::to_string(k); }

}  // namespace

NimboSite::NimboSite(const char *program) {
  setenv("KC_STATE_DIR", cluster_.state_dir().c_str(), 1);
  setenv("KC_NODE", "node1", 1);
  root_ = cluster_.dir().file("nimbo");
  const std::string confdir = root_ + "/conf/benchdb";
  const std::string nimbom = root_ + "/bin/nimbom";
  if (!ds_test::make_dirs(root_ + "/bin") || !ds_test::make_dirs(confdir)) return;
  // A real copy, not a link: the program looks for its outputs two levels above its own resolved
  // path, so a symlink would send it to the build tree instead of root_.
  if (!ds_test::write_file(nimbom, ds_test::read_file(ds_test::bin_path("bench_nimbom"))) ||
      chmod(nimbom.c_str(), 0755) != 0 ||
      !ds_test::write_file(root_ + "/status.out", "benchdb HAFaultTolerant\n") ||
      !cluster_.init(kClusterNodes)) {
    return;
  }
  std::string nodelist;
  for (int k = 1; k <= kClusterNodes; k++) nodelist += (k > 1 ? "," : "") + node(k);
  const std::string count = std::to_string(kClusterNodes);
  if (!kcsim({"rt", "register", "NIMBO", "--basedir", KC_BIN_DIR, "--file", NIMBO_RT_FILE}) ||
      !kcsim(
          {"rg", "create", "rg", "--nodelist", nodelist, "--desired", count, "--maximum", count}) ||
      !kcsim({"rs", "create", "db", "--no-validate", "--group", "rg", "--type", "NIMBO", "-x",
              "NIMBO_ROOT=" + root_, "-x", "DB_Name=benchdb", "-x", "Confdir_list=" + confdir})) {
    return;
  }
  for (int k = 1; k <= kClusterNodes; k++) {
    if (!kcsim({"state", "rg", "rg", node(k), "Online"})) return;
  }
  std::vector<std::string> args = {program, "-R", "db", "-T", "NIMBO", "-G", "rg"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  kcds_hdl_t h = nullptr;
  // Last step, so a non-null handle means everything before it succeeded.
  if (kcds_initialize(&h, static_cast<int>(args.size()), argv.data()) == 0) handle_ = h;
}

NimboSite::~NimboSite() { close_handle(); }

void NimboSite::close_handle() {
  if (handle_ != nullptr) kcds_close(&handle_);
  handle_ = nullptr;
}

bool NimboSite::kcsim(const std::vector<std::string> &args) const {
  ds_test::RunResult r = cluster_.kcsim(args);
  if (r.exit_code != 0) fprintf(stderr, "kcsim failed: %s", r.err.c_str());
  return r.exit_code == 0;
}

bool NimboSite::write_listing(int per_node, bool interleaved) const {
  std::string text;
  auto line = [&](int k, int j) {
    int id = (k - 1) * per_node + j;
    // An odd cluster node pairs with the next one, an even one with the previous. With per_node
    // 100, id 0 on node1 mirrors id 100 on node2 and the reverse. This needs an even
    // kClusterNodes, or the last node would name mirrors that are not listed.
    int mirror = k % 2 == 1 ? id + per_node : id - per_node;
    text += std::to_string(id) + " " + node(k) + "-priv " + std::to_string(15000 + id) +
            " active running " + std::to_string(mirror) + "\n";
  };
  if (interleaved) {
    for (int j = 0; j < per_node; j++) {
      for (int k = 1; k <= kClusterNodes; k++) line(k, j);
    }
  } else {
    for (int k = 1; k <= kClusterNodes; k++) {
      for (int j = 0; j < per_node; j++) line(k, j);
    }
  }
  listing_lines_ = kClusterNodes * per_node;
  return ds_test::write_file(root_ + "/nodes.out", text);
}

bool NimboSite::run_status_commands() const {
  const std::string nimbom = root_ + "/bin/nimbom";
  bool ok = true;
  for (const char *form :
       {" status --quiet --nodes benchdb 2>/dev/null", " status --quiet benchdb 2>/dev/null"}) {
    FILE *fp = popen((nimbom + form).c_str(), "r");
    if (fp == nullptr) return false;
    static char buffer[1 << 16];
    // A short read means end of output or an error. Draining everything keeps the command from
    // blocking on a full pipe or dying on a closed one.
    while (fread(buffer, 1, sizeof buffer, fp) == sizeof buffer) {
    }
    int status = pclose(fp);
    // A failure is remembered, but the second command still runs.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

int main_with_site(int argc, char **argv, const char *program,
                   const std::function<void(NimboSite &)> &run) {
  // Strips the flags the library knows from argv, so whatever is left afterwards is an error,
  // caught before the costly setup.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  NimboSite site(program);
  if (!site.ok()) {
    fprintf(stderr, "%s: the simulated cluster could not be set up\n", argv[0]);
    return 1;
  }
  run(site);
  benchmark::Shutdown();
  site.close_handle();
  return 0;
}

}  // namespace bench
