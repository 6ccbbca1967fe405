// nimbo_testbed: lays out simulated NIMBO installations and drives their knobs from the shell.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "kc_version.h"
#include "tb_util.h"
#include "testbed.h"

namespace {

// Turns a command line into calls on the testbed library. run finds the verb's row in kVerbs,
// parses the options against that row and checks the number of arguments before handing over to
// the verb's code; create does its own argument checks. create gathers its options into a
// LayoutPlan and validates them before the library lays anything out. Functions hand their exit
// code back up instead of exiting, so that main can pass it through finish_output: 2 for bad
// input, 1 from pid for a stopped node, and otherwise 0 or the library's own code.
const char kHelp[] =
    "Usage: nimbo_testbed create DIR --db NAME NODES [AGENTS] [OPTION]...\n"
    "  or:  nimbo_testbed info|kill|commands DIR\n"
    "  or:  nimbo_testbed nsup DIR [HOST]\n"
    "  or:  nimbo_testbed knob DIR [--count N] COMMAND KNOB [VALUE]...\n"
    "  or:  nimbo_testbed knob DIR --clear\n"
    "  or:  nimbo_testbed pid DIR NODE\n"
    "Lays out simulated NIMBO installations and drives them from the shell.\n"
    "\n"
    "Verbs:\n"
    "  create DIR    lay out an installation in DIR and print its root\n"
    "  info DIR      paths of a layout, as key=value lines\n"
    "  kill DIR      end every dru_nsup_srv and ma of DIR\n"
    "  nsup DIR      start the node supervisor again after a kill; with HOST, the supervisor\n"
    "                of that host of a layout with host supervisors, here\n"
    "  knob DIR      add a fault knob: COMMAND (of nimbom, the agent or its script) does as\n"
    "                KNOB says, N times or until cleared; --clear removes every knob\n"
    "  pid DIR NODE  process id of a running database node (exit 1 when it is stopped)\n"
    "  commands DIR  nimbom runs that ended, one per line\n"
    "\n"
    "Database nodes of create (NODES, one of the two):\n"
    "  --node ID=HOST[,mirror=ID][,port=PORT]\n"
    "                      one database node (repeatable); without a mirror a spare node\n"
    "  --pairs N [--spares K]\n"
    "                      N mirror pairs: node 2k on node(2k+1)-priv mirrors node 2k+1 on\n"
    "                      node(2k+2)-priv; K spare nodes after them\n"
    "\n"
    "Management agents of create (AGENTS):\n"
    "  --agent NODE=PORT   an agent for cluster node NODE (repeatable, also --agent-port);\n"
    "                      PORT none: its configuration has no port line\n"
    "  --agents N          agents for node1 ... nodeN, each on a free port\n"
    "\n"
    "Options of create:\n"
    "  --agent-user USER   owner of the agents' files and of the password file\n"
    "  --password-file F   administrator password from the first line of F\n"
    "                      (default: a random one)\n"
    "  --no-agent-password\n"
    "                      the agents ask for no password\n"
    "  --confdir DIR       configuration directory (default ROOT/conf/NAME)\n"
    "  --running           start the database once laid out\n"
    "  --stopstate         write a stopstate naming every node running\n"
    "  --host-supervisors  no node supervisor for the installation: each host runs its own\n"
    "                      (nsup DIR HOST), and a node starts only where its host's serves\n"
    "  --force             replace an installation already in DIR, ending its processes\n"
    "\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "The knobs and the files of a layout are described in the testbed's README.md (the\n"
    "package installs it as /usr/share/doc/kcnimbo-sim/README.testbed.md).\n";

constexpr char kProgram[] = "nimbo_testbed";

// "nimbo_testbed: VERB: TEXT" and the exit code of a bad input (2), as every program of ours.
int usage_error(const std::string& verb, const std::string& text) {
  // The code is returned so that a caller can report and leave in a single statement. run passes
  // an empty verb when none was given.
  kc::cli::report(kProgram, verb, text);
  return kc::cli::kExitUsage;
}

// Reads ID=HOST followed by comma-separated options. "3=node4-priv,mirror=2,port=5000" gives id 3,
// host "node4-priv", mirror 2 and port 5000. On false, *n may be partly filled, so the caller must
// discard it. Whether the mirror exists or names this node back is not checked here.
bool parse_node(const std::string& arg, testbed::DbNode* n) {
  size_t eq = arg.find('=');
  long v;
  if (eq == std::string::npos || !tb::parse_int(arg.substr(0, eq), 0, 1000000, &v)) return false;
  n->id = static_cast<int>(v);
  std::string rest = arg.substr(eq + 1);
  size_t comma = rest.find(',');
  // Without a comma, find gives npos and substr takes the whole rest as the host; the loop below
  // is then skipped.
  n->host = rest.substr(0, comma);
  while (comma != std::string::npos) {
    size_t next = rest.find(',', comma + 1);
    // For the last option next is npos, which as a length means up to the end. A trailing comma
    // yields an empty option, which matches neither prefix and is rejected. When an option is
    // repeated, the later value overwrites the earlier one.
    std::string opt = rest.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
    if (opt.rfind("mirror=", 0) == 0 && tb::parse_int(opt.substr(7), 0, 1000000, &v))
      n->mirror = static_cast<int>(v);
    else if (opt.rfind("port=", 0) == 0 && tb::parse_int(opt.substr(5), 1, 65535, &v))
      n->port = static_cast<int>(v);
    else
      return false;
    comma = next;
  }
  // An empty host, as in "3=" or "3=,port=5000", is refused only here, after the options have been
  // read.
  return !n->host.empty();
}

// The first flag says that the option takes a value, the second that it may be repeated. kVerbs
// copies this vector when it is initialized, so the definition must stay above that table.
const std::vector<kc::cli::OptionDef> kCreateOptions = {{"--db", true},
                                                        {"--node", true, true},
                                                        {"--pairs", true},
                                                        {"--spares", true},
                                                        {"--agent", true, true},
                                                        {"--agent-port", true, true},
                                                        {"--agents", true},
                                                        {"--agent-user", true},
                                                        {"--password-file", true},
                                                        {"--no-agent-password", false},
                                                        {"--confdir", true},
                                                        {"--running", false},
                                                        {"--stopstate", false},
                                                        {"--host-supervisors", false},
                                                        {"--force", false}};

// Reads the options into a plan, then checks how they combine, then looks at the directory. A bad
// command line therefore returns before testbed::create is called, which matters with --force
// because an existing installation would be replaced.
int create(const kc::cli::Parsed& p) {
  const std::string verb = "create";
  if (p.positional.empty()) return usage_error(verb, "needs a directory");
  if (p.positional.size() > 1)
    return usage_error(verb, "unexpected argument \"" + p.positional[1] + "\"");
  testbed::LayoutPlan plan;
  plan.db = p.get("--db");
  // -1 means that --pairs was not given. The parser accepts nothing below 1, so the later test for
  // pairs > 0 is the same as asking whether the option was there.
  long pairs = -1, spares = 0;
  for (const std::string& v : p.all("--node")) {
    testbed::DbNode n;
    if (!parse_node(v, &n)) return usage_error(verb, "bad --node \"" + v + "\"");
    plan.nodes.push_back(n);
  }
  if (p.has("--pairs") && !tb::parse_int(p.get("--pairs"), 1, 1000, &pairs))
    return usage_error(verb,
                       "--pairs needs a number from 1 to 1000, not \"" + p.get("--pairs") + "\"");
  if (p.has("--spares") && !tb::parse_int(p.get("--spares"), 0, 1000, &spares))
    return usage_error(verb,
                       "--spares needs a number from 0 to 1000, not \"" + p.get("--spares") + "\"");
  // Without --pairs the spare count would be silently ignored, since it is used only when the
  // pairs are built.
  if (p.has("--spares") && !p.has("--pairs"))
    return usage_error(verb, "--spares goes with --pairs");
  // In the order given, whichever of the two names was used.
  for (const auto& [name, v] : p.opts) {
    // The loop walks the raw option list, because asking for each name separately would lose the
    // order between --agent and --agent-port. The name is kept so that an error quotes the
    // spelling the user typed.
    if (name != "--agent" && name != "--agent-port") continue;
    testbed::AgentPlan ag;
    size_t eq = v.find('=');
    long port;
    if (eq == std::string::npos) return usage_error(verb, "bad " + name + " \"" + v + "\"");
    ag.node = v.substr(0, eq);
    // "node1=none" clears port_line and leaves port at its default, while "node1=1862" sets the
    // port. Other words and numbers outside 1 to 65535 are refused.
    if (v.substr(eq + 1) == "none")
      ag.port_line = false;
    else if (tb::parse_int(v.substr(eq + 1), 1, 65535, &port))
      ag.port = static_cast<int>(port);
    else
      return usage_error(verb, "bad " + name + " \"" + v + "\"");
    plan.agents.push_back(ag);
  }
  // Comes after the loop above, so add_agents receives a plan that already holds the agents named
  // one by one.
  if (p.has("--agents")) {
    long n;
    if (!tb::parse_int(p.get("--agents"), 1, 64, &n))
      return usage_error(verb,
                         "--agents needs a number from 1 to 64, not \"" + p.get("--agents") + "\"");
    testbed::add_agents(&plan, static_cast<int>(n));
  }
  plan.agent_user = p.get("--agent-user");
  if (p.has("--password-file")) {
    const std::string f = p.get("--password-file");
    std::string text;
    if (!tb::read_file(f, &text)) return usage_error(verb, "cannot read " + f);
    std::vector<std::string> lines = tb::split_lines(text);
    // Only the first line counts: a file holding "abc" and then "def" gives "abc". The empty()
    // test guards lines[0] for a file without lines, and an empty first line is refused just below
    // instead of becoming an empty password.
    plan.password = lines.empty() ? "" : lines[0];
    if (plan.password.empty()) return usage_error(verb, f + " holds no password");
  }
  plan.agent_password = !p.has("--no-agent-password");
  plan.confdir = p.get("--confdir");
  plan.running = p.has("--running");
  plan.stopstate = p.has("--stopstate");
  plan.host_supervisors = p.has("--host-supervisors");
  if (plan.db.empty()) return usage_error(verb, "needs --db NAME");
  if (pairs > 0) {
    if (!plan.nodes.empty()) return usage_error(verb, "give --pairs or --node, not both");
    // Just the nodes are taken from the result of testbed::pairs, so the agents, password and
    // flags gathered above stay in the plan. --node entries were refused one line earlier because
    // this assignment would overwrite them.
    plan.nodes = testbed::pairs(plan.db, static_cast<int>(pairs), static_cast<int>(spares)).nodes;
  }
  const std::string& dir = p.positional[0];
  // Laying out anew ends what the old installation runs: only when asked to.
  if (testbed::is_layout(dir) && !p.has("--force"))
    return usage_error(verb, "an installation already exists in " + tb::absolute(dir) +
                                 " (use --force to replace it)");
  testbed::Layout layout;
  std::string err;
  // Unlike the checks above, a failure here passes on the library's own code, which need not be 2.
  int rc = testbed::create(dir, plan, &layout, &err);
  if (rc != 0) {
    kc::cli::report(kProgram, verb, err);
    return rc;
  }
  printf("%s\n", layout.root.c_str());
  return 0;
}

// A directory that cannot be opened as a layout counts as bad input and gives exit code 2.
int info(const std::string& dir) {
  testbed::Layout l;
  std::string err;
  if (testbed::open(dir, &l, &err) != 0) return usage_error("info", err);
  printf(
      "root=%s\ndb=%s\nconfdir=%s\nnimbom=%s\npassword_file=%s\nknobs_file=%s\nlog_file=%s\n"
      "stopstate=%s\nagent_script=%s\n",
      l.root.c_str(), l.db.c_str(), l.confdir.c_str(), l.nimbom.c_str(), l.password_file.c_str(),
      l.knobs_file.c_str(), l.log_file.c_str(), l.stopstate.c_str(), l.agent_script.c_str());
  // The node name is part of the key, so several agents stay apart in the output: an agent of
  // node1 on port 1862 prints "agent.node1.port=1862".
  for (const testbed::AgentPaths& g : l.agents) {
    printf("agent.%s.port=%d\nagent.%s.cfg=%s\nagent.%s.script=%s\n", g.node.c_str(), g.port,
           g.node.c_str(), g.cfg.c_str(), g.node.c_str(), g.script.c_str());
  }
  return 0;
}

// With --clear the directory must stand alone; a COMMAND, a KNOB or a --count beside it is
// refused, so a mistyped command does not wipe the knobs. Otherwise one knob is built from the
// words after DIR.
int knob(const kc::cli::Parsed& p) {
  const std::vector<std::string>& a = p.positional;
  if (p.has("--clear")) {
    if (a.size() != 1 || p.has("--count"))
      return usage_error("knob", "--clear takes the directory alone");
    return testbed::clear_knobs(tb::absolute(a[0]));
  }
  testbed::Knob k;
  long count;
  if (p.has("--count")) {
    if (!tb::parse_int(p.get("--count"), 1, 1000000, &count))
      return usage_error(
          "knob", "--count needs a number from 1 to 1000000, not \"" + p.get("--count") + "\"");
    // Without --count the field keeps its default. Zero is outside the accepted range, so the user
    // cannot ask for it explicitly.
    k.count = static_cast<int>(count);
  }
  // This check also makes a.begin() + 3 valid below; with exactly three words that range is empty
  // and the knob has no value.
  if (a.size() < 3) return usage_error("knob", "needs DIR, COMMAND and KNOB");
  k.command = a[1];
  k.name = a[2];
  // The remaining words are joined by single spaces, so a value of several words need not be
  // quoted in the shell: "5" and "s" become "5 s".
  k.value = tb::join(std::vector<std::string>(a.begin() + 3, a.end()), " ");
  int rc = testbed::add_knob(tb::absolute(a[0]), k);
  if (rc != 0) kc::cli::report(kProgram, "knob", "cannot add the knob");
  return rc;
}

// The verbs with their options and how many arguments they take (DIR first).
struct Verb {
  const char* name;
  std::vector<kc::cli::OptionDef> options;
  // Both limits count DIR itself. The usual minimum is 1 because run reports a missing directory
  // separately.
  size_t min_args, max_args;
};
// run looks verbs up here but dispatches them by name further down, so a new verb needs both a row
// and a branch. knob has a minimum of 1 so that "knob DIR --clear" gets through; the function
// itself asks for three words when adding a knob.
const Verb kVerbs[] = {
    {"create", kCreateOptions, 0, 99},  // create checks its arguments itself
    {"info", {}, 1, 1},
    {"kill", {}, 1, 1},
    {"commands", {}, 1, 1},
    {"nsup", {}, 1, 2},
    {"knob", {{"--count", true}, {"--clear", false}}, 1, 1000},
    {"pid", {}, 2, 2},
};

int run(int argc, char** argv) {
  if (argc < 2) return usage_error("", "no verb given (nimbo_testbed --help lists them)");
  const std::string verb = argv[1];
  // Help is looked for before the verb is checked and its options are parsed, so a request for it
  // does not end in a complaint about the rest of the line.
  if (verb == "--help" || verb == "-h" || verb == "help" || kc::cli::wants_help(argc, argv, 2)) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (verb == "--version") {
    fputs(KC_VERSION_LINE("nimbo_testbed"), stdout);
    return 0;
  }
  const Verb* v = nullptr;
  for (const Verb& candidate : kVerbs) {
    if (verb == candidate.name) v = &candidate;
  }
  if (v == nullptr) return kc::cli::unknown_verb(kProgram, verb);
  kc::cli::Parsed p;
  std::string err;
  if (!kc::cli::parse_opts(argc, argv, 2, v->options, &p, &err)) return usage_error(verb, err);
  // create leaves before the count checks below, so the limits in its row are not applied.
  if (verb == "create") return create(p);
  const std::vector<std::string>& args = p.positional;
  if (args.empty()) return usage_error(verb, "needs a directory");
  // Once args is known not to be empty, only pid, with its minimum of 2, can fail this test, which
  // is why the message names NODE.
  if (args.size() < v->min_args) return usage_error(verb, "needs DIR NODE");
  // args[max_args] is the first word too many: for "info a b" the limit is 1 and the message
  // quotes "b".
  if (args.size() > v->max_args)
    return usage_error(verb, "unexpected argument \"" + args[v->max_args] + "\"");
  if (verb == "info") return info(args[0]);
  if (verb == "kill") {
    // The exit code is 0 even when the count is 0, so killing an installation with nothing left
    // running is not an error.
    printf("%d processes ended\n", testbed::kill_all(args[0]));
    return 0;
  }
  if (verb == "knob") return knob(p);
  if (verb == "nsup") {
    // An empty host asks for the supervisor of the whole installation, not of a single host.
    std::string host = args.size() == 2 ? args[1] : "";
    int rc = testbed::start_node_supervisor(args[0], host);
    if (rc != 0)
      kc::cli::report(kProgram, verb,
                      "cannot start the node supervisor of " + args[0] +
                          (host.empty() ? "" : " for host " + host));
    return rc;
  }
  if (verb == "pid") {
    testbed::Layout l;
    long id;
    if (testbed::open(args[0], &l, &err) != 0) return usage_error(verb, err);
    if (!tb::parse_int(args[1], 0, 1000000, &id))
      return usage_error(verb, "NODE needs a node id, not \"" + args[1] + "\"");
    long pid = testbed::node_pid(l, static_cast<int>(id));
    // A negative pid means that the node is not running. It gives exit code 1, so a script can
    // tell a stopped node from a bad command line, which gives 2.
    if (pid < 0) {
      kc::cli::report(kProgram, verb, "node " + std::to_string(id) + " is not running");
      return 1;
    }
    printf("%ld\n", pid);
    return 0;
  }
  // Reached by commands alone, since the other verbs in the table have returned by now. A verb
  // added to kVerbs without its own branch would also end up here.
  for (const std::string& c : testbed::commands(args[0])) printf("%s\n", c.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return kc::cli::finish_output(kProgram, run(argc, argv)); }
