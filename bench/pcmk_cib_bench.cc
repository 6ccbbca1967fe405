// What a method program costs on the Pacemaker backend next to its yardstick, measured in
// alternating pairs (yardstick and Pacemaker run by turns, the order swapped every pair, so that
// drift of the machine falls on both alike):
//
//   VALIDATE, 64 nodes   nimbo_validate against a file-backed CIB of 64 nodes (CIB_file) next to
//                        the same VALIDATE of the same site on the stand-in (target: at most 1.5x)
//   agent monitor, lab   the nimbo agent's monitor of a running instance on node1 of a live lab
//                        next to one `cibadmin --query --local` there (target: at most 2x); only
//                        with --lab (bench/pcmk_lab_bench.sh brings a lab up and passes it)
//   CIB refresh, lab     what a fault monitor's refresh reads after a change, in the process
//                        (no process start): the lean copy (two queries and a version check,
//                        put together) next to the whole CIB read and parsed as before; with --lab
//
// Both sites answer `nimbom status` from a static listing (a fake nimbom), the same for both.
// Prints one line per comparison: the medians, the median of the per-pair ratios and the target.
//
// usage: pcmk_cib_bench [--pairs N] [--lab LAB_SH [--agent PATH]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pcmk/pcmk_cib.h"
#include "pcmk/pcmk_cluster.h"
#include "testkit/testkit.h"

extern char **environ;

namespace {

using Env = std::map<std::string, std::string>;

constexpr int kNodes = 64;

// Runs argv with the process's environment plus env, output discarded; the exit code and the
// wall time in milliseconds.
int timed_run(const std::vector<std::string> &argv, const Env &env, double *ms) {
  std::vector<std::string> vars;
  for (char **e = environ; *e != nullptr; e++) {
    std::string v = *e;
    if (env.count(v.substr(0, v.find('='))) == 0) vars.push_back(v);
  }
  for (const auto &[k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char *> args, envp;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (std::string &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
  std::vector<std::string> argv;
  Env env;
  int want_rc = 0;
};

// pairs alternating runs of yardstick and subject; false with a message when a run does not end
// as it must.
bool compare(const char *what, const char *yardstick_name, const Side &yardstick,
             const Side &subject, int pairs, double target) {
  std::vector<double> ys, ss, ratios;
  for (int i = 0; i < pairs + 1; i++) {
    double y = 0, s = 0;
    for (int k = 0; k < 2; k++) {
      bool subject_turn = (k == 0) == (i % 2 == 0);
      const Side &side = subject_turn ? subject : yardstick;
      double ms = 0;
      int rc = timed_run(side.argv, side.env, &ms);
      if (rc != side.want_rc) {
        fprintf(stderr, "pcmk_cib_bench: %s: %s exited %d, not %d\n", what, side.argv[0].c_str(),
                rc, side.want_rc);
        return false;
      }
      (subject_turn ? s : y) = ms;
    }
    if (i == 0) continue;  // the first pair warms the caches
    ys.push_back(y);
    ss.push_back(s);
    ratios.push_back(s / y);
  }
  double r = median(ratios);
  printf("%-22s %9.1f ms %9.1f ms  %-30s ratio %5.2f  target <= %.1f  %s\n", what, median(ss),
         median(ys), yardstick_name, r, target, r <= target ? "ok" : "MISSED");
  return true;
}

// One site of 64 cluster nodes and a database resource over all of them, on the stand-in and as
// a CIB file, with one installation and one fake nimbom for both.
class Site {
 public:
  Site() {
    const std::string d = tmp_.path();
    root_ = d + "/nimbo";
    state_ = d + "/state";
    cib_ = d + "/cib.xml";
    for (const char *sub : {"", "/bin", "/lib", "/lib/server", "/conf", "/conf/benchdb"}) {
      mkdir((root_ + sub).c_str(), 0755);
    }
    std::string nodes, listing;
    for (int i = 1; i <= kNodes; i++) {
      nodes += (i > 1 ? "," : "") + std::string("node") + std::to_string(i);
      listing += std::to_string(i - 1) + " node" + std::to_string(i) + "-priv " +
                 std::to_string(15000 + i) + " active running " + std::to_string((i - 1) ^ 1) +
                 "\n";
    }
    ok_ = kc::testkit::write_file(root_ + "/nodes.out", listing) &&
          kc::testkit::write_file(root_ + "/status.out", "benchdb FaultTolerant\n") &&
          kc::testkit::write_file(root_ + "/bin/nimbom",
                                  "#!/bin/sh\nif [ \"$3\" = --nodes ]; then exec cat '" + root_ +
                                      "/nodes.out'; else exec cat '" + root_ + "/status.out'; fi\n",
                                  true) &&
          kc::testkit::write_file(root_ + "/lib/server/dru_nsup_srv", "#!/bin/sh\n", true) &&
          kc::testkit::write_file(root_ + "/conf/benchdb/cfg", "x\n") &&
          kc::testkit::write_file(root_ + "/conf/benchdb/def", "x\n") &&
          kc::testkit::write_file(cib_, cib_text());
    const std::string rt = KC_SOURCE_DIR "/nimbo/nimbo.rt";
    ok_ = ok_ && kcsim({"init", "--nodes", std::to_string(kNodes)}) &&
          kcsim({"rt", "register", "nimbo", "--basedir", KC_BIN_DIR, "--file", rt}) &&
          kcsim({"rg", "create", "db-rg", "--nodelist", nodes, "--desired",
                 std::to_string(kNodes), "--maximum", std::to_string(kNodes)}) &&
          kcsim({"rs", "create", "db", "--no-validate", "--group", "db-rg", "--type", "nimbo", "-x",
                 "NIMBO_ROOT=" + root_, "-x", "DB_Name=benchdb", "-x",
                 "Confdir_list=" + root_ + "/conf/benchdb"});
    for (int i = 1; ok_ && i <= kNodes; i++) {
      ok_ = kcsim({"state", "rg", "db-rg", "node" + std::to_string(i), "Online"});
    }
  }
  bool ok() const { return ok_; }

  Side stand_in() const {
    return {{KC_BIN_DIR "/nimbo_validate", "-R", "db", "-T", "nimbo", "-G", "db-rg"},
            {{"KC_STATE_DIR", state_}, {"KC_NODE", "node1"}, {"KC_BACKEND", ""}}};
  }
  Side pacemaker() const {
    return {{KC_BIN_DIR "/nimbo_validate", "-R", "db", "-T", "nimbo", "-G", "db-rg"},
            {{"KC_BACKEND", "pacemaker"},
             {"CIB_file", cib_},
             {"KC_NODE", "node1"},
             {"KC_STATE_DIR", tmp_.path() + "/pcmk-state"},
             {"KC_PCMK_RTFILE", KC_SOURCE_DIR "/nimbo/nimbo.rt"},
             {"KC_PCMK_BASEDIR", KC_BIN_DIR}}};
  }

 private:
  bool kcsim(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {KC_BIN_DIR "/kcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    kc::testkit::RunResult r = kc::testkit::run(argv, {{"KC_STATE_DIR", state_}});
    if (r.code != 0) fprintf(stderr, "pcmk_cib_bench: kcsim %s: %s", args[0].c_str(), r.err.c_str());
    return r.code == 0;
  }

  // A CIB as a running cluster of 64 nodes writes it (valid against Pacemaker's schema): every
  // node online with its private host name, the database clone over all of them, running.
  std::string cib_text() const {
    std::string nodes, states;
    for (int i = 1; i <= kNodes; i++) {
      const std::string n = std::to_string(i);
      nodes += "<node id=\"" + n + "\" uname=\"node" + n + "\"><instance_attributes id=\"nodes-" +
               n + "\"><nvpair id=\"nodes-" + n +
               "-priv\" name=\"kc-private-hostname\" value=\"node" + n +
               "-priv\"/></instance_attributes></node>";
      states += "<node_state id=\"" + n + "\" uname=\"node" + n +
                "\" in_ccm=\"true\" crmd=\"online\" crm-debug-origin=\"do_update_resource\" "
                "join=\"member\" expected=\"member\"><lrm id=\"" + n +
                "\"><lrm_resources><lrm_resource id=\"db\" type=\"nimbo\" class=\"ocf\" "
                "provider=\"kvrl\"><lrm_rsc_op id=\"db_last_0\" operation_key=\"db_start_0\" "
                "operation=\"start\" crm-debug-origin=\"do_update_resource\" "
                "crm_feature_set=\"3.16.2\" transition-key=\"1:1:0:x\" transition-magic=\"0:0;1:1:0:x\" "
                "exit-reason=\"\" on_node=\"node" + n + "\" call-id=\"9\" rc-code=\"0\" "
                "op-status=\"0\" interval=\"0\" last-rc-change=\"1\" exec-time=\"900\" "
                "queue-time=\"0\" op-digest=\"0\"/></lrm_resource></lrm_resources></lrm>"
                "<transient_attributes id=\"" + n + "\"><instance_attributes id=\"status-" + n +
                "\"><nvpair id=\"status-" + n + "-op\" name=\"kc-db-op\" value=\"online\"/>"
                "<nvpair id=\"status-" + n + "-st\" name=\"kc-db-status\" value=\"0\"/>"
                "</instance_attributes></transient_attributes></node_state>";
    }
    return "<cib crm_feature_set=\"3.16.2\" validate-with=\"pacemaker-3.9\" epoch=\"90\" "
           "num_updates=\"12\" admin_epoch=\"0\" have-quorum=\"1\" dc-uuid=\"1\"><configuration>"
           "<crm_config><cluster_property_set id=\"cib-bootstrap-options\"><nvpair "
           "id=\"opt-stonith\" name=\"stonith-enabled\" value=\"false\"/></cluster_property_set>"
           "</crm_config><nodes>" + nodes +
           "</nodes><resources><clone id=\"db-rg\"><meta_attributes id=\"db-rg-meta\"><nvpair "
           "id=\"db-rg-max\" name=\"clone-max\" value=\"64\"/></meta_attributes><primitive "
           "id=\"db\" class=\"ocf\" provider=\"kvrl\" type=\"nimbo\"><instance_attributes "
           "id=\"db-ia\"><nvpair id=\"db-root\" name=\"NIMBO_ROOT\" value=\"" + root_ +
           "\"/><nvpair id=\"db-name\" name=\"DB_Name\" value=\"benchdb\"/><nvpair "
           "id=\"db-confdir\" name=\"Confdir_list\" value=\"" + root_ + "/conf/benchdb\"/>"
           "</instance_attributes><operations><op id=\"db-start\" name=\"start\" interval=\"0\" "
           "timeout=\"300s\"/><op id=\"db-stop\" name=\"stop\" interval=\"0\" timeout=\"300s\"/>"
           "<op id=\"db-monitor\" name=\"monitor\" interval=\"10s\" timeout=\"60s\"/>"
           "</operations></primitive></clone></resources><constraints/></configuration><status>" +
           states + "</status></cib>";
  }

  kc::testkit::ScopedTempDir tmp_;
  std::string root_, state_, cib_;
  bool ok_ = false;
};

// One read of the live CIB as a refresh takes it, lean or whole; false when it fails.
bool read_once(const kc::pcmk::ClusterCalls &c, bool lean, double *ms) {
  auto start = std::chrono::steady_clock::now();
  kc::pcmk::Cib cib;
  std::string error;
  int rc;
  if (lean) {
    xmlNode *heads = nullptr, *rest = nullptr;
    if (c.query_lean(&heads, &rest) != 0) return false;
    kc::pcmk::Doc h(heads->doc), r(rest->doc);
    rc = cib.assemble_lean(heads, rest, &error);
  } else {
    xmlNode *whole = nullptr;
    if (c.query(&whole) != 0) return false;
    rc = cib.adopt(whole, &error);
  }
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return rc == 0 && !cib.nodes().empty();
}

// The refresh's read in pairs on one connection: lean copy against the whole CIB.
bool refresh_inside(int pairs) {
  const kc::pcmk::ClusterCalls *c = kc::pcmk::cluster_calls();
  if (c == nullptr || c->connect() != 0) {
    fprintf(stderr, "%s", "pcmk_cib_bench: the CIB manager cannot be reached\n");
    return false;
  }
  std::vector<double> lean, whole, ratios;
  for (int i = 0; i < pairs * 10 + 1; i++) {
    double l = 0, w = 0;
    bool lean_first = i % 2 == 0;
    if (!read_once(*c, lean_first, lean_first ? &l : &w) ||
        !read_once(*c, !lean_first, lean_first ? &w : &l)) {
      fprintf(stderr, "%s", "pcmk_cib_bench: a read of the CIB failed\n");
      c->disconnect();
      return false;
    }
    if (i == 0) continue;
    lean.push_back(l);
    whole.push_back(w);
    ratios.push_back(l / w);
  }
  c->disconnect();
  double r = median(ratios);
  printf("%-22s %9.2f ms %9.2f ms  %-30s ratio %5.2f\n", "CIB refresh, lab", median(lean),
         median(whole), "whole CIB, read and parsed", r);
  return true;
}

// Inside node1 of the lab (the bench runs itself there through lab.sh exec): the agent's monitor
// of the running instance db:0 next to one cibadmin query.
int lab_inside(const std::string &agent, int pairs) {
  Side monitor{{agent, "monitor"},
               {{"OCF_ROOT", "/usr/lib/ocf"},
                {"OCF_RESOURCE_INSTANCE", "db:0"},
                {"OCF_RESOURCE_TYPE", "nimbo"},
                {"OCF_RESOURCE_PROVIDER", "kvrl"},
                {"OCF_RESKEY_CRM_meta_on_node", "node1"},
                {"OCF_RESKEY_CRM_meta_interval", "3000"},
                {"OCF_RESKEY_CRM_meta_timeout", "30000"}}};
  Side query{{"cibadmin", "--query", "--local"}, {}};
  if (!compare("agent monitor, lab", "cibadmin --query --local", query, monitor, pairs, 2.0)) {
    return 1;
  }
  return refresh_inside(pairs) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  int pairs = 30;
  std::string lab, agent = "/usr/lib/ocf/resource.d/kvrl/nimbo";
  bool inside = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--pairs" && i + 1 < argc) {
      pairs = atoi(argv[++i]);
    } else if (a == "--lab" && i + 1 < argc) {
      lab = argv[++i];
    } else if (a == "--agent" && i + 1 < argc) {
      agent = argv[++i];
    } else if (a == "--inside-lab") {
      inside = true;
    } else {
      fprintf(stderr, "%s",
              "usage: pcmk_cib_bench [--pairs N] [--lab LAB_SH [--agent PATH]]\n"
              "Times VALIDATE on a 64-node CIB file against the stand-in and, with --lab, the\n"
              "agent's monitor on node1 of a running lab against one cibadmin query.\n");
      return 2;
    }
  }
  if (pairs < 1) pairs = 1;
  if (inside) return lab_inside(agent, pairs);

  printf("%-22s %12s %12s  %-30s\n", "", "pacemaker", "yardstick", "");
  Site site;
  if (!site.ok()) {
    fprintf(stderr, "%s", "pcmk_cib_bench: the site could not be set up\n");
    return 1;
  }
  if (!compare("VALIDATE, 64 nodes", "stand-in VALIDATE", site.stand_in(), site.pacemaker(),
               pairs, 1.5)) {
    return 1;
  }
  if (lab.empty()) {
    printf("%-22s (no lab: run bench/pcmk_lab_bench.sh BUILD_DIR for the live figures)\n",
           "agent monitor, lab");
    return 0;
  }
  fflush(stdout);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::vector<std::string> inner = {lab,   "exec",    "node1",       self, "--inside-lab",
                                    "--pairs", std::to_string(pairs), "--agent", agent};
  // The inner run prints its own line; its output goes where ours goes.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (std::string &s : inner) args.push_back(s.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
