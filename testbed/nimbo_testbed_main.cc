// nimbo_testbed: lays out simulated NIMBO installations and drives their knobs from the shell.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kc_version.h"
#include "tb_util.h"
#include "testbed.h"

namespace {

// Turns one shell command line into calls of the testbed library and maps the results to text and
// an exit code. main takes the first word as the verb and hands the remaining words on; create
// gathers its options into a LayoutPlan, while the other verbs take an existing directory as their
// first word. Nothing is kept between runs in this program, so what one verb leaves for the next
// lives in the layout's directory. Errors go to stderr and results to stdout, which keeps the
// output of create, info and pid usable in scripts.
const char kHelp[] =
    "Usage: nimbo_testbed create DIR --db NAME NODES [AGENTS] [OPTION]...\n"
    "  or:  nimbo_testbed info|kill|commands DIR\n"
    "  or:  nimbo_testbed nsup DIR [HOST]\n"
    "  or:  nimbo_testbed knob DIR [--count N] COMMAND KNOB [VALUE]...\n"
    "  or:  nimbo_testbed knob DIR --clear\n"
    "  or:  nimbo_testbed pid DIR NODE\n"
    "Lays out simulated NIMBO installations and drives them from the shell.\n"
    "\n"
    "Commands:\n"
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
    "  --no-agent-password the agents ask for no password\n"
    "  --confdir DIR       configuration directory (default ROOT/conf/NAME)\n"
    "  --running           start the database once laid out\n"
    "  --stopstate         write a stopstate naming every node running\n"
    "  --host-supervisors  no node supervisor for the installation: each host runs its own\n"
    "                      (nsup DIR HOST), and a node starts only where its host's serves\n"
    "\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "The knobs and the files of a layout are described in the testbed's README.md.\n";

// Returns 2, so a caller can print the complaint with the full help and leave in one statement.
int usage_error(const std::string& text) {
  fprintf(stderr, "Error: %s\n%s", text.c_str(), kHelp);
  return 2;
}

// Reads ID=HOST followed by comma-separated options. For "0=node1-priv,mirror=1,port=15000" the id
// is 0 and rest starts at the host; the first comma is at 10 and the next at 19, so the option is
// the 8 characters "mirror=1". The last option has no comma after it and runs to the end. An
// unknown option, a number out of range or an empty host fails the whole argument, and n may then
// be partly filled.
bool parse_node(const std::string& arg, testbed::DbNode* n) {
  size_t eq = arg.find('=');
  long v;
  if (eq == std::string::npos || !tb::parse_int(arg.substr(0, eq), 0, 1000000, &v)) return false;
  n->id = static_cast<int>(v);
  std::string rest = arg.substr(eq + 1);
  size_t comma = rest.find(',');
  n->host = rest.substr(0, comma);
  while (comma != std::string::npos) {
    size_t next = rest.find(',', comma + 1);
    std::string opt = rest.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
    if (opt.rfind("mirror=", 0) == 0 && tb::parse_int(opt.substr(7), 0, 1000000, &v))
      n->mirror = static_cast<int>(v);
    else if (opt.rfind("port=", 0) == 0 && tb::parse_int(opt.substr(5), 1, 65535, &v))
      n->port = static_cast<int>(v);
    else
      return false;
    comma = next;
  }
  return !n->host.empty();
}

int create(const std::vector<std::string>& a) {
  if (a.empty()) return usage_error("create needs a directory");
  testbed::LayoutPlan plan;
  // Emptied so that the check after the loop really means "--db was given", whatever name a fresh
  // plan carries.
  plan.db.clear();
  // The parser accepts 1 to 1000 pairs, so -1 can only mean that --pairs was not given.
  long pairs = -1, spares = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    // Fetches the word after the option and moves i onto it. When the option is the last word it
    // returns false and leaves i alone, so no branch matches and the final else reports that
    // option by name as incomplete.
    auto value = [&](std::string* out) {
      if (i + 1 >= a.size()) return false;
      *out = a[++i];
      return true;
    };
    std::string v;
    if (a[i] == "--db" && value(&v)) {
      plan.db = v;
    } else if (a[i] == "--node" && value(&v)) {
      testbed::DbNode n;
      if (!parse_node(v, &n)) return usage_error("bad --node " + v);
      plan.nodes.push_back(n);
    } else if (a[i] == "--pairs" && value(&v)) {
      if (!tb::parse_int(v, 1, 1000, &pairs)) return usage_error("bad --pairs " + v);
    } else if (a[i] == "--spares" && value(&v)) {
      if (!tb::parse_int(v, 0, 1000, &spares)) return usage_error("bad --spares " + v);
    } else if ((a[i] == "--agent" || a[i] == "--agent-port") && value(&v)) {
      testbed::AgentPlan ag;
      size_t eq = v.find('=');
      long port;
      if (eq == std::string::npos) return usage_error("bad --agent " + v);
      ag.node = v.substr(0, eq);
      // "none" is checked before the number, as it would otherwise be refused as a bad port; it
      // drops the port line from the agent's configuration.
      if (v.substr(eq + 1) == "none")
        ag.port_line = false;
      else if (tb::parse_int(v.substr(eq + 1), 1, 65535, &port))
        ag.port = static_cast<int>(port);
      else
        return usage_error("bad --agent " + v);
      plan.agents.push_back(ag);
    } else if (a[i] == "--agents" && value(&v)) {
      long n;
      if (!tb::parse_int(v, 1, 64, &n)) return usage_error("bad --agents " + v);
      testbed::add_agents(&plan, static_cast<int>(n));
    } else if (a[i] == "--agent-user" && value(&v)) {
      plan.agent_user = v;
    } else if (a[i] == "--password-file" && value(&v)) {
      std::string text;
      if (!tb::read_file(v, &text)) return usage_error("cannot read " + v);
      std::vector<std::string> lines = tb::split_lines(text);
      // Only the first line counts. A file without lines and one whose first line is empty both
      // end in the "holds no password" error.
      plan.password = lines.empty() ? "" : lines[0];
      if (plan.password.empty()) return usage_error(v + " holds no password");
    } else if (a[i] == "--no-agent-password") {
      plan.agent_password = false;
    } else if (a[i] == "--confdir" && value(&v)) {
      plan.confdir = v;
    } else if (a[i] == "--running") {
      plan.running = true;
    } else if (a[i] == "--stopstate") {
      plan.stopstate = true;
    } else if (a[i] == "--host-supervisors") {
      plan.host_supervisors = true;
    } else {
      return usage_error("unknown or incomplete option " + a[i]);
    }
  }
  if (plan.db.empty()) return usage_error("create needs --db NAME");
  if (pairs > 0) {
    // The nodes come from one source only: a generated set would replace the ones given by hand.
    if (!plan.nodes.empty()) return usage_error("give --pairs or --node, not both");
    // Takes just the nodes of the generated plan, so the agents, password and switches already
    // read from the command line stay as they are.
    plan.nodes = testbed::pairs(plan.db, static_cast<int>(pairs), static_cast<int>(spares)).nodes;
  }
  testbed::Layout layout;
  std::string err;
  int rc = testbed::create(a[0], plan, &layout, &err);
  if (rc != 0) {
    fprintf(stderr, "Error: %s\n", err.c_str());
    return rc;
  }
  // The root is the only thing printed on success, so a script can capture it directly.
  printf("%s\n", layout.root.c_str());
  return 0;
}

int info(const std::string& dir) {
  testbed::Layout l;
  std::string err;
  if (testbed::open(dir, &l, &err) != 0) {
    fprintf(stderr, "Error: %s\n", err.c_str());
    return 2;
  }
  printf(
      "root=%s\ndb=%s\nconfdir=%s\nnimbom=%s\npassword_file=%s\nknobs_file=%s\nlog_file=%s\n"
      "stopstate=%s\nagent_script=%s\n",
      l.root.c_str(), l.db.c_str(), l.confdir.c_str(), l.nimbom.c_str(), l.password_file.c_str(),
      l.knobs_file.c_str(), l.log_file.c_str(), l.stopstate.c_str(), l.agent_script.c_str());
  // Each agent adds three lines whose keys carry its node name, such as agent.node1.port, so
  // several agents stay apart in a flat list.
  for (const testbed::AgentPaths& g : l.agents) {
    printf("agent.%s.port=%d\nagent.%s.cfg=%s\nagent.%s.script=%s\n", g.node.c_str(), g.port,
           g.node.c_str(), g.cfg.c_str(), g.node.c_str(), g.script.c_str());
  }
  return 0;
}

int knob(const std::vector<std::string>& a) {
  // Clearing is recognised only as DIR --clear with nothing else.
  if (a.size() == 2 && a[1] == "--clear") return testbed::clear_knobs(tb::absolute(a[0]));
  testbed::Knob k;
  size_t i = 1;
  long count;
  // With "DIR --count 3 status exit 7" i moves from 1 to 3, so the command is status, the knob
  // exit and the value "7". Without --count the Knob keeps its own default count.
  if (i + 1 < a.size() && a[i] == "--count") {
    if (!tb::parse_int(a[i + 1], 1, 1000000, &count)) return usage_error("bad --count");
    k.count = static_cast<int>(count);
    i += 2;
  }
  if (a.size() < i + 2) return usage_error("knob needs COMMAND and KNOB");
  k.command = a[i];
  k.name = a[i + 1];
  // Words after the knob's name are joined with single blanks, so a value of several words needs
  // no quoting; with no words left the value is empty.
  k.value = tb::join(std::vector<std::string>(a.begin() + static_cast<long>(i) + 2, a.end()), " ");
  int rc = testbed::add_knob(tb::absolute(a[0]), k);
  if (rc != 0) fprintf(stderr, "Error: cannot add the knob.\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("no command given");
  std::string verb = args[0];
  args.erase(args.begin());
  if (verb == "--help" || verb == "-h" || verb == "help") {
    fputs(kHelp, stdout);
    return 0;
  }
  if (verb == "--version") {
    fputs(KC_VERSION_LINE("nimbo_testbed"), stdout);
    return 0;
  }
  // Comes before the general check for a directory because create has its own message for a
  // missing one.
  if (verb == "create") return create(args);
  if (args.empty()) return usage_error(verb + " needs a directory");
  if (verb == "info") return info(args[0]);
  if (verb == "kill") {
    printf("%d processes ended\n", testbed::kill_all(args[0]));
    return 0;
  }
  if (verb == "knob") return knob(args);
  // nsup and pid match only with a fitting number of words; otherwise control falls through to the
  // usage error at the end.
  if (verb == "nsup" && args.size() <= 2) {
    std::string host = args.size() == 2 ? args[1] : "";
    int rc = testbed::start_node_supervisor(args[0], host);
    if (rc != 0)
      fprintf(stderr, "Error: cannot start the node supervisor of %s%s.\n", args[0].c_str(),
              host.empty() ? "" : (" for host " + host).c_str());
    return rc;
  }
  if (verb == "pid" && args.size() == 2) {
    testbed::Layout l;
    std::string err;
    long id;
    // The layout is opened first and the id parsed only if that worked. An empty err selects the
    // text about the node id.
    if (testbed::open(args[0], &l, &err) != 0 || !tb::parse_int(args[1], 0, 1000000, &id)) {
      fprintf(stderr, "Error: %s\n", err.empty() ? "bad node id" : err.c_str());
      return 2;
    }
    long pid = testbed::node_pid(l, static_cast<int>(id));
    // A stopped node gives 1 and an unusable layout or id gives 2, so a script can tell the two
    // apart.
    if (pid < 0) {
      fprintf(stderr, "Error: node %ld is not running.\n", id);
      return 1;
    }
    printf("%ld\n", pid);
    return 0;
  }
  if (verb == "commands") {
    for (const std::string& c : testbed::commands(args[0])) printf("%s\n", c.c_str());
    return 0;
  }
  return usage_error("unknown command " + verb);
}
