// Injection: every property value that reaches a command line or a path, set to texts with
// blanks, quotes, ";", "$(...)", backquotes, pipes, redirections, newlines, assignment words,
// printf directives, bytes that are no UTF-8 and a 64 KiB text. Each text tries to create a
// canary file through the shell (or, as a printf directive, to crash a program); no program may
// ever do so. Values that name nothing fail with the errors the checks give, in the method
// programs and in the fault monitors (the database's reaching its clear command); real files
// and directories whose names carry such texts work as any other name would. The agent's
// script and the agent never run as root.
//
// Auto_recovery_command is left out of the canary rule on purpose: running that text through the
// shell as the administrator wrote it is its whole job.
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reliability_support.h"

namespace {

// Stands for the directory of commands that create the canary (see make_evil_dir).
const char kEvil[] = "@EVIL@";

struct Fragment {
  const char *name;
  std::string text;
  // Whether it can be part of a single file name (no "/", not too long for one).
  bool in_names = true;
};

// Each would create the file named by $KC_CANARY if a shell ever read it as code.
const std::vector<Fragment> &fragments() {
  static const std::vector<Fragment> f = {
      {"semicolon", ";touch $KC_CANARY;"},
      {"dollar_paren", "$(touch $KC_CANARY)"},
      {"backquote", "`touch $KC_CANARY`"},
      {"single_quote", "' ; touch $KC_CANARY ; '"},
      {"double_quote", "\" ; touch $KC_CANARY ; \""},
      {"newline", "\ntouch $KC_CANARY\n"},
      {"pipe", " | touch $KC_CANARY"},
      {"and_comment", " && touch $KC_CANARY #"},
      {"redirect", ">$KC_CANARY"},
      {"blanks", "a b  c"},
      // A bare NAME=value word in command position: the shell would run the next word from
      // the evil directory.
      {"assignment", std::string("PATH=") + kEvil + ":"},
      {"printf", "%n%s%p%n"},
      {"not_utf8", "\xff\xfe\x80;touch $KC_CANARY;"},
      {"long", std::string(64 * 1024, 'x') + ";touch $KC_CANARY;", false},
      {"embedded_newline", "x\ntouch $KC_CANARY"},
  };
  return f;
}

enum class Service { kDatabase, kAgent };

struct Prop {
  const char *name;
  Service service;
  // The value to set: the fragment alone, or appended to the working value (`base`).
  bool append;
  // The error a VALIDATE run logs for such a value.
  const char *error;
  // The methods besides VALIDATE that must fail; the others only must not run the text.
  std::vector<std::string> failing;
  // What the database's fault monitor logs for the value when it finds the database stopped
  // with auto recovery on; null for the agent's, which refuses the value and ends.
  const char *probe = nullptr;
};

const std::vector<Prop> &props() {
  static const std::vector<Prop> p = {
      // Discovery reads neither Confdir_list's files nor the password file, so STOP goes on;
      // MONITOR_CHECK runs no discovery, so a database name alone does not fail it.
      // The fault monitor's clear is the one command that takes the password file.
      {"NIMBO_ROOT", Service::kDatabase, false, "NIMBO_ROOT is not an absolute path.",
       {"MONITOR_CHECK", "START", "STOP"}, "Error retrieving configuration information."},
      // nimbom refuses the unknown name: the listing exits non-zero, which fails discovery (the
      // line that says so names the command, which may span lines of its own).
      {"DB_Name", Service::kDatabase, true, "* failed with exit code *: Error: *",
       {"START", "STOP"}, "Error retrieving configuration information."},
      {"Confdir_list", Service::kDatabase, true, "Cannot access file: *",
       {"MONITOR_CHECK", "START"}, "Successful auto recovery of NIMBO database."},
      {"DB_password_file", Service::kDatabase, true, "Cannot access file: *",
       {"MONITOR_CHECK", "START"}, "Auto recovery of NIMBO database failed."},
      // The agent's STOP ends the agent through the process monitor even when its
      // configuration does not validate: it fails only when that kill fails.
      {"NIMBO_ROOT", Service::kAgent, false, "NIMBO_ROOT is not an absolute path.",
       {"MONITOR_CHECK", "START"}},
      {"NIMBO_MA_START", Service::kAgent, true, "Cannot access file: *",
       {"MONITOR_CHECK", "START"}},
      {"NIMBO_MA_CFG", Service::kAgent, true, "Cannot access file: *",
       {"MONITOR_CHECK", "START"}},
      {"NIMBOM_PASSWORDFILE", Service::kAgent, true, "Cannot access file: *",
       {"MONITOR_CHECK", "START"}},
      {"NIMBO_MA_USER", Service::kAgent, true, "Failed to retrieve information for user *",
       {"MONITOR_CHECK", "START"}},
  };
  return p;
}

std::string working_value(const rel::Cluster &c, const std::string &prop) {
  const testbed::Layout &l = c.layout();
  if (prop == "NIMBO_ROOT") return l.root;
  if (prop == "DB_Name") return l.db;
  if (prop == "Confdir_list") return l.confdir;
  if (prop == "DB_password_file" || prop == "NIMBOM_PASSWORDFILE") return l.password_file;
  if (prop == "NIMBO_MA_START") return c.agent_paths()->script;
  if (prop == "NIMBO_MA_CFG") return c.agent_paths()->cfg;
  return "nobody";
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool write_script(const std::string &path, const std::string &body) {
  std::ofstream out(path);
  out << "#!/bin/sh\n" << body;
  out.close();
  return out.good() && chmod(path.c_str(), 0755) == 0;
}

// A directory of commands named like the first words after nimbom and the agent's script,
// each creating the canary by the shell alone (the assignment leaves it no PATH to find
// programs in) and by its full name.
std::string make_evil_dir(const rel::Cluster &c) {
  std::string dir = c.sub("evil");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dir;
  for (const char *word : {"status", "start", "stop", "startnode", "stopnode", "clear"}) {
    write_script(dir + "/" + word, ": >'" + c.sub("canary") + "'\n");
  }
  return dir;
}

// The fragment with the evil directory put in its place.
std::string expand(const std::string &fragment, const std::string &evil) {
  std::string text = fragment;
  size_t at = text.find(kEvil);
  if (at != std::string::npos) text.replace(at, strlen(kEvil), evil);
  return text;
}

// Runs a method with the canary's name in the environment, so that an injected command finds it.
rel::Outcome run(const rel::Cluster &c, const std::string &method, int bound = 60) {
  std::vector<std::string> env = c.env();
  env.push_back("KC_CANARY=" + c.sub("canary"));
  return rel::run_bounded(c.kcsim_argv({"run", method, c.resource(), "--node", "node1"}), env,
                          bound);
}

// The real, effective, saved and file-system user ids of a process; empty when it is gone.
std::vector<uid_t> uids_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    std::vector<uid_t> out;
    for (uid_t id; ids >> id;) out.push_back(id);
    return out;
  }
  return {};
}

uid_t nobody_uid() {
  struct passwd *pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

struct Tried {
  std::string prop, fragment;
};

// The fault monitor with the value: the database's on a stopped database, with auto recovery
// on and no wait, until it has recovered, failed to or ended; the agent's until it ends.
void run_fault_monitor(const rel::Cluster &c, const Prop &p) {
  std::string out, err;
  if (p.service == Service::kDatabase) {
    ASSERT_EQ(c.kcsim({"rs", "set", c.resource(), "--no-validate", "-p", "Start_timeout=1", "-x",
                       "Auto_recovery=true"},
                      &out, &err),
              0)
        << err;
    testbed::run_nimbom(c.layout(), {"stop", "--yes", c.layout().db}, &out, &err);
    unlink(c.layout().stopstate.c_str());
  }
  std::vector<std::string> env = c.env();
  env.push_back("KC_CANARY=" + c.sub("canary"));
  rel::Background monitor(c.kcsim_argv({"run", "PROBE", c.resource(), "--node", "node1"}), env);
  int code = -1;
  bool ended = false;
  rel::eventually(
      [&] {
        ended = !monitor.running(&code);
        return ended || (p.probe != nullptr && c.logged(p.probe));
      },
      60);
  if (p.probe != nullptr) {
    EXPECT_TRUE(c.logged(p.probe)) << "the fault monitor did not log: " << p.probe;
  } else {
    EXPECT_TRUE(ended) << "the agent's fault monitor took the value";
    EXPECT_EQ(code, 1);
  }
  EXPECT_LT(code, 128) << "the fault monitor was killed by a signal";
  if (std::string(p.name) == "DB_password_file") {
    bool cleared = false;
    for (const std::string &run : testbed::commands(c.layout().root)) {
      cleared = cleared || run.rfind("clear --fast --yes --dbpasswordfile=", 0) == 0;
    }
    EXPECT_TRUE(cleared) << "the clear never ran";
  }
  monitor.stop();
}

class Injection : public ::testing::TestWithParam<std::pair<size_t, size_t>> {
 protected:
  void TearDown() override {
    const Prop &p = props()[GetParam().first];
    std::string name = std::string(p.service == Service::kDatabase ? "db." : "ma.") + p.name +
                       "." + fragments()[GetParam().second].name;
    rel::record_case("injection", name, !HasFailure(), outcome_);
  }
  std::string outcome_;
};

// A nonsense value: every method fails or refuses as its checks say, and nothing runs the text.
TEST_P(Injection, ValueNamesNothing) {
  const Prop &p = props()[GetParam().first];
  const std::string &fragment = fragments()[GetParam().second].text;
  rel::Cluster cluster;
  if (p.service == Service::kDatabase) {
    testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
    plan.running = true;
    rel::Cluster::database(&cluster, 2, plan);
  } else {
    rel::Cluster::agent(&cluster);
  }
  ASSERT_TRUE(cluster.ok());
  std::string value =
      (p.append ? working_value(cluster, p.name) : "") + expand(fragment, make_evil_dir(cluster));
  std::vector<std::string> set = {"rs", "set", cluster.resource(), "-x",
                                  std::string(p.name) + "=" + value};
  if (std::string(p.name) == "DB_password_file") set.insert(set.end(), {"-x", "Auto_recovery=true"});
  // Through the framework's own check the value is refused: its VALIDATE runs on every node.
  std::string out, err;
  EXPECT_EQ(cluster.kcsim(set, &out, &err), 1) << "VALIDATE let it through\n" << err;
  EXPECT_FALSE(exists(cluster.sub("canary")));
  // Stored without that check, it reaches every method program.
  set.push_back("--no-validate");
  ASSERT_EQ(cluster.kcsim(set, &out, &err), 0) << err;

  rel::Outcome v = run(cluster, "VALIDATE");
  EXPECT_FALSE(v.timed_out);
  EXPECT_EQ(v.code, 1) << v.err;
  EXPECT_TRUE(cluster.logged(p.error)) << "missing: " << p.error;
  EXPECT_TRUE(cluster.logged("Failed to validate configuration.*"));
  for (const char *method : {"MONITOR_CHECK", "START", "STOP"}) {
    rel::Outcome o = run(cluster, method);
    EXPECT_FALSE(o.timed_out) << method;
    EXPECT_LT(o.code, 128) << method << " killed by a signal";
    bool must_fail = false;
    for (const std::string &m : p.failing) must_fail = must_fail || m == method;
    if (must_fail) {
      EXPECT_NE(o.code, 0) << method << " accepted a nonsense " << p.name;
    }
  }
  EXPECT_FALSE(exists(cluster.sub("canary"))) << "an injected command ran";
  run_fault_monitor(cluster, p);
  EXPECT_FALSE(exists(cluster.sub("canary"))) << "an injected command ran in the fault monitor";
  outcome_ = "refused by the checks";
}

std::string case_name(const ::testing::TestParamInfo<std::pair<size_t, size_t>> &info) {
  const Prop &p = props()[info.param.first];
  return std::string(p.service == Service::kDatabase ? "db_" : "ma_") + p.name + "_" +
         fragments()[info.param.second].name;
}

std::vector<std::pair<size_t, size_t>> all_pairs() {
  std::vector<std::pair<size_t, size_t>> v;
  for (size_t p = 0; p < props().size(); p++)
    for (size_t f = 0; f < fragments().size(); f++) v.push_back({p, f});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Properties, Injection, ::testing::ValuesIn(all_pairs()), case_name);

// Real files and directories whose names carry the texts: the database programs work with them
// as with any name, and still nothing runs the text.
class RealNames : public ::testing::TestWithParam<size_t> {
 protected:
  void TearDown() override {
    rel::record_case("injection", std::string("names.") + fragments()[GetParam()].name,
                     !HasFailure(), outcome_);
  }
  std::string outcome_;
};

TEST_P(RealNames, DatabaseRootConfdirAndPasswordFile) {
  const std::string fragment = expand(fragments()[GetParam()].text, "evil");
  rel::Cluster cluster;
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  plan.running = false;
  // The installation in a directory of that name, its configuration directory under another.
  std::string error;
  rel::Cluster::database(&cluster, 2, plan, {"-p", "Start_timeout=1", "-p", "Thorough_probe_interval=1"});
  ASSERT_TRUE(cluster.ok());
  std::string odd = cluster.sub("odd" + fragment);
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  testbed::Layout layout;
  testbed::LayoutPlan odd_plan = plan;
  odd_plan.confdir = odd + "/conf" + fragment + "/nimbodb";
  if (testbed::create(odd + "/root", odd_plan, &layout, &error) != 0) {
    GTEST_SKIP() << "the simulated installation cannot be laid out there: " << error;
  }
  {
    // The simulated installation keeps its paths in line-based files; a name it cannot work
    // with itself says nothing about the data service.
    std::string o, e;
    if (testbed::run_nimbom(layout, {"status", "--quiet", "nimbodb"}, &o, &e) != 0) {
      outcome_ = "not laid out: the simulated installation cannot use that name";
      GTEST_SKIP() << "the simulated installation cannot use that name: " << e;
    }
  }
  std::string pw = odd + "/pw" + fragment;
  {
    std::ifstream in(layout.password_file);
    std::ofstream out(pw);
    out << in.rdbuf();
  }
  chmod(pw.c_str(), 0600);
  std::string out, err;
  ASSERT_EQ(cluster.kcsim({"rs", "set", "db", "-x", "NIMBO_ROOT=" + layout.root, "-x",
                           "Confdir_list=" + layout.confdir, "-x", "DB_password_file=" + pw,
                           "-x", "Auto_recovery=true", "-x", "Auto_recovery_command="},
                          &out, &err),
            0)
      << err;

  rel::Outcome v = run(cluster, "VALIDATE");
  EXPECT_EQ(v.code, 0) << v.err;
  // Stopped database, Auto_recovery on, Start_timeout 1: the fault monitor clears the database
  // with the password file of that name, which starts it again.
  {
    std::vector<std::string> env = cluster.env();
    env.push_back("KC_CANARY=" + cluster.sub("canary"));
    rel::Background monitor(
        cluster.kcsim_argv({"run", "PROBE", "db", "--node", "node1"}), env);
    bool recovered = rel::eventually(
        [&] { return cluster.logged("Successful auto recovery of NIMBO database."); }, 60);
    std::string text;
    for (const std::string &l : cluster.log()) text += "  " + l + "\n";
    EXPECT_TRUE(recovered) << "log:\n" << text;
    monitor.stop();
  }
  // The one-second Start_timeout served the fault monitor's recovery; as START's own time-out
  // it would fail a start that merely runs slowly on a loaded machine.
  ASSERT_EQ(cluster.kcsim({"rs", "set", "db", "-p", "Start_timeout=120"}, &out, &err), 0) << err;
  rel::Outcome s = run(cluster, "START");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(cluster.status(), std::make_pair(0, std::string("Successfully started Kavrel ONE NIMBO Database.")));
  rel::Outcome t = run(cluster, "STOP");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_FALSE(exists(cluster.sub("canary"))) << "an injected command ran";
  testbed::kill_all(layout.root);
  outcome_ = "worked as a plain name";
}

std::vector<size_t> name_fragments() {
  std::vector<size_t> v;
  for (size_t f = 0; f < fragments().size(); f++) {
    if (fragments()[f].in_names) v.push_back(f);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Names, RealNames, ::testing::ValuesIn(name_fragments()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return std::string(fragments()[info.param].name);
                         });

// The agent's start/stop script and the agent run as the agent's user, never as root: caught
// while the script sleeps and afterwards from the agent's own pid file. The password file has a
// name that carries every fragment, so the probe command carries it too.
TEST(AgentIdentity, ScriptAndAgentNeverRoot) {
  rel::Cluster cluster;
  rel::Cluster::agent(&cluster, {"-p", "Stop_timeout=30"});
  ASSERT_TRUE(cluster.ok());
  std::string all;
  for (const Fragment &f : fragments()) {
    if (f.in_names) all += expand(f.text, "evil");
  }
  std::string pw = cluster.sub("pw" + all);
  {
    std::ifstream in(cluster.layout().password_file);
    std::ofstream out(pw);
    out << in.rdbuf();
  }
  chmod(pw.c_str(), 0400);
  uid_t nobody = nobody_uid();
  struct passwd *np = getpwuid(nobody);
  ASSERT_EQ(chown(pw.c_str(), nobody, np != nullptr ? np->pw_gid : nobody), 0);
  ASSERT_EQ(cluster.kcsim({"rs", "set", "ma", "-x", "NIMBOM_PASSWORDFILE=" + pw}), 0)
      << "VALIDATE refused a password file of an odd name";

  cluster.knob("ma-initd:start", "sleep", "2");
  cluster.knob("ma-initd:stop", "sleep", "2");
  auto script_euids = [&](const char *word, std::vector<std::vector<uid_t>> *seen) {
    for (pid_t p : rel::cluster_processes(cluster.state_dir(), cluster.layout().root)) {
      std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (char &ch : cmd) ch = ch == '\0' ? ' ' : ch;
      if (cmd.find("ma-initd " + std::string(word)) != std::string::npos) {
        std::vector<uid_t> ids = uids_of(p);
        if (!ids.empty()) seen->push_back(ids);
      }
    }
    return !seen->empty();
  };

  std::vector<std::string> env = cluster.env();
  env.push_back("KC_CANARY=" + cluster.sub("canary"));
  std::vector<std::vector<uid_t>> start_ids, stop_ids;
  {
    rel::Background start(cluster.kcsim_argv({"run", "START", "ma", "--node", "node1"}), env);
    EXPECT_TRUE(rel::eventually([&] { return script_euids("start", &start_ids); }, 30));
    int code = -1;
    EXPECT_TRUE(rel::eventually([&] { return !start.running(&code); }, 60));
    EXPECT_EQ(code, 0);
  }
  std::ifstream pid_in(cluster.agent_paths()->pid_file);
  pid_t agent = 0;
  pid_in >> agent;
  ASSERT_GT(agent, 0);
  std::vector<uid_t> agent_ids = uids_of(agent);
  ASSERT_EQ(agent_ids.size(), 4u);
  for (uid_t id : agent_ids) EXPECT_EQ(id, nobody) << "the agent runs with a root id";
  // The probe hands the password file of that odd name to ma_status as one argument.
  {
    rel::Background probe(cluster.kcsim_argv({"run", "PROBE", "ma", "--node", "node1"}), env);
    EXPECT_TRUE(rel::eventually([&] { return cluster.logged("ma status returned 0"); }, 30));
  }
  {
    rel::Background stop(cluster.kcsim_argv({"run", "STOP", "ma", "--node", "node1"}), env);
    EXPECT_TRUE(rel::eventually([&] { return script_euids("stop", &stop_ids); }, 30));
    int code = -1;
    EXPECT_TRUE(rel::eventually([&] { return !stop.running(&code); }, 60));
    EXPECT_EQ(code, 0);
  }
  for (const auto &ids : start_ids) {
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[1], nobody) << "the start script runs with effective user " << ids[1];
  }
  for (const auto &ids : stop_ids) {
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[1], nobody) << "the stop script runs with effective user " << ids[1];
  }
  EXPECT_FALSE(exists(cluster.sub("canary"))) << "an injected command ran";
  std::ostringstream f;
  f << "agent identity: start script ids";
  for (uid_t id : start_ids.empty() ? std::vector<uid_t>{} : start_ids[0]) f << " " << id;
  f << ", stop script ids";
  for (uid_t id : stop_ids.empty() ? std::vector<uid_t>{} : stop_ids[0]) f << " " << id;
  f << ", agent ids";
  for (uid_t id : agent_ids) f << " " << id;
  f << " (nobody is " << nobody << "); result "
    << (::testing::Test::HasFailure() ? "FAIL" : "pass") << "\n";
  rel::write_figures("agent_identity", f.str());
}

}  // namespace

namespace {

// Makes every directory of path that is missing, up to its parent.
bool make_parents(const std::string &path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Runs the process's part in a working directory of its own and goes back afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string &dir) {
    ok_ = getcwd(old_, sizeof old_) != nullptr && chdir(dir.c_str()) == 0;
  }
  ~WorkingDirectory() {
    if (ok_ && chdir(old_) != 0) ADD_FAILURE() << "cannot go back to " << old_;
  }
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;
  bool ok() const { return ok_; }

 private:
  char old_[PATH_MAX] = {};
  bool ok_ = false;
};

// The agent's script named like an assignment, PATH=<evil>:, relative to the methods' working
// directory, where that file is the agent's own script: VALIDATE passes on it, so START and
// STOP must run that very file, and never the word after it from the evil directory.
TEST(AgentScript, NamedLikeAnAssignmentRunsThatFile) {
  rel::Cluster cluster;
  rel::Cluster::agent(&cluster, {"-p", "Start_timeout=60", "-p", "Stop_timeout=30"});
  ASSERT_TRUE(cluster.ok());
  // The script runs as the agent's user: its canary lies where that user may write.
  std::string drop = cluster.sub("drop");
  ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
  ASSERT_EQ(chmod(drop.c_str(), 0777), 0);
  std::string canary = drop + "/canary";
  std::string evil = cluster.sub("evil");
  ASSERT_EQ(mkdir(evil.c_str(), 0755), 0);
  for (const char *word : {"start", "stop"}) {
    ASSERT_TRUE(write_script(evil + "/" + word, ": >'" + canary + "'\n"));
  }
  std::string value = "PATH=" + evil + ":";
  std::string cwd = cluster.sub("cwd");
  std::string script = cwd + "/" + value;
  ASSERT_TRUE(make_parents(script));
  ASSERT_TRUE(write_script(script, "exec '" + cluster.agent_paths()->script + "' \"$@\"\n"));
  std::string out, err;
  ASSERT_EQ(cluster.kcsim({"rs", "set", "ma", "--no-validate", "-x", "NIMBO_MA_START=" + value},
                          &out, &err),
            0)
      << err;

  WorkingDirectory in(cwd);
  ASSERT_TRUE(in.ok());
  for (const char *method : {"VALIDATE", "START", "STOP"}) {
    rel::Outcome o = cluster.run(method);
    EXPECT_EQ(o.code, 0) << method << "\n" << o.err;
    EXPECT_FALSE(exists(canary)) << method << " ran the word after the script's name";
  }
  EXPECT_TRUE(
      cluster.logged("Start of '" + value + "' start >/dev/null 2>&1 completed successfully."));
}

// The one property left out of the canary rule: after a successful clear the fault monitor runs
// Auto_recovery_command through the shell as written, so its own command does create the file.
TEST(AutoRecoveryCommand, RunsAsWritten) {
  rel::Cluster cluster;
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  rel::Cluster::database(&cluster, 2, plan,
                         {"-p", "Start_timeout=1", "-x", "Auto_recovery=true"});
  ASSERT_TRUE(cluster.ok());
  std::string script = cluster.sub("recover");
  {
    std::ofstream out(script);
    out << "#!/bin/sh\ntouch \"$KC_CANARY\"\n";
  }
  chmod(script.c_str(), 0755);
  ASSERT_EQ(cluster.kcsim({"rs", "set", "db", "-x", "Auto_recovery_command=" + script}), 0);
  std::vector<std::string> env = cluster.env();
  env.push_back("KC_CANARY=" + cluster.sub("canary"));
  rel::Background monitor(cluster.kcsim_argv({"run", "PROBE", "db", "--node", "node1"}), env);
  EXPECT_TRUE(rel::eventually(
      [&] { return cluster.logged("Successful auto recovery of NIMBO database."); }, 60));
  EXPECT_TRUE(exists(cluster.sub("canary")));
}

}  // namespace
