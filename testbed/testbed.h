// Lays out simulated NIMBO installations for tests and the demo, sets their fault knobs,
// reads what `nimbom` really ran, and ends every process a layout started.
//
// A layout lives entirely in the directory given to create(); nothing is written elsewhere.
// Its programs are copies of the ones built into the build's bin/ directory, so the root is
// self-contained and a test may change modes of its files freely. See testbed/README.md.
#ifndef TESTBED_TESTBED_H
#define TESTBED_TESTBED_H

#include <string>
#include <vector>

namespace testbed {

// One database node of the definition.
struct DbNode {
  int id = 0;
  std::string host;  // host it runs on: a private interconnect name such as "node1-priv"
  int port = 0;      // 0: 15000 + id
  int mirror = -1;   // id of its mirror node; -1 makes it a spare node
};

// The management agent of one cluster node.
struct AgentPlan {
  std::string node;       // cluster node name, such as "node1"
  int port = 0;           // the configuration's port
  bool port_line = true;  // false: no port line, so agent and data service fall back to 1862
};

struct LayoutPlan {
  std::string db = "nimbodb";
  std::vector<DbNode> nodes;
  std::vector<AgentPlan> agents;
  std::string agent_user;      // owner of each agent's files and of the password file
  std::string password;        // administrator password; empty: a random one
  bool agent_password = true;  // agents demand the administrator password
  bool running = false;        // run `nimbom start` once laid out
  bool stopstate = false;      // write a stopstate naming every node running (as if the
                               // database had been stopped while it ran whole)
  std::string confdir;         // empty: ROOT/conf/DB
  // No installation-wide node supervisor: each host runs its own (start_node_supervisor with
  // the host) and a node starts only where its host's supervisor serves. Not with `running`.
  bool host_supervisors = false;
};

// Mirror pairs: node 2k on host node(2k+1)-priv mirrors node 2k+1 on node(2k+2)-priv; then
// `spares` spare nodes on the hosts that follow. Four nodes in two pairs: pairs("db", 2).
LayoutPlan pairs(const std::string& db, int npairs, int nspares = 0);
// Adds an agent for each of the cluster nodes node1 ... nodeN, each on a free port.
void add_agents(LayoutPlan* plan, int ncluster_nodes);

struct AgentPaths {
  std::string node;
  int port = 0;          // the port the agent listens on (1862 without a port line)
  std::string cfg;       // ROOT/ma/NODE/mgt.cfg
  std::string script;    // ROOT/ma/NODE/ma-initd: start/stop of this node's agent
  std::string pid_file;  // ROOT/ma/NODE/ma.pid, written by the script
  std::string log;       // ROOT/ma/NODE/ma.log
};

struct Layout {
  std::string root;           // NIMBO_ROOT
  std::string db;             // DB_Name
  std::string confdir;        // Confdir_list (last component is the database name)
  std::string nimbom;         // ROOT/bin/nimbom
  std::string password_file;  // ROOT/etc/nimbo.pw (DB_password_file, NIMBOM_PASSWORDFILE)
  std::string knobs_file;     // ROOT/etc/knobs
  std::string log_file;       // ROOT/var/log/nimbom.log: every nimbom invocation
  std::string stopstate;      // CONFDIR/stopstate
  std::string agent_script;   // ROOT/bin/ma-initd: picks the agent of cluster node $KC_NODE
  std::vector<AgentPaths> agents;
  const AgentPaths* agent(const std::string& node) const;
};

// Lays out `plan` in `dir` (created when missing; the path is made absolute, never resolved
// through links). 0 on success; otherwise non-zero with *error set.
int create(const std::string& dir, const LayoutPlan& plan, Layout* out, std::string* error);
// True when dir holds a layout that create() made.
bool is_layout(const std::string& dir);
// Reads back the paths of a layout made earlier.
int open(const std::string& dir, Layout* out, std::string* error);

// A fault knob: `command` is a nimbom subcommand key (status, status-nodes, start, stop,
// startnode, startnode:N, stopnode, stopnode:N, clear, *), "ma", "ma:PORT" or
// "ma-initd:start|stop"; count 0 means for ever, N fires N times (nimbom knobs only: a
// counted agent or script knob is refused with 2).
struct Knob {
  std::string command;
  std::string name;
  std::string value;
  int count = 0;
};
int add_knob(const std::string& root, const Knob& knob);
int clear_knobs(const std::string& root);

// Sends SIGKILL to every process of the layout (database nodes, the node supervisor, agents,
// running nimbom and scripts) and waits until they are gone. Answers how many were ended.
int kill_all(const std::string& root);

// create() starts the layout's node supervisor, which starts every database node, so that
// nodes never belong to the process tree of the nimbom caller. After kill_all() nimbom
// starts nodes itself until this is called again. 0 when one serves.
// With `host`, the node supervisor of that host of a layout with host supervisors, started
// detached from the caller but in its namespaces: the nodes of the host run where it runs.
int start_node_supervisor(const std::string& root, const std::string& host = "");

// Process id of the running process of database node `id`, or -1.
long node_pid(const Layout& layout, int id);

// One nimbom run, as the log file records it.
struct Invocation {
  long pid = 0;
  std::string host;       // the host name of the system that ran it
  bool finished = false;  // false: it began and has not ended (or was killed)
  int exit_code = -1;
  std::string args;  // arguments after the program name, joined by single blanks
};
std::vector<Invocation> invocations(const std::string& root);
// Arguments of the finished runs, in the order they ended.
std::vector<std::string> commands(const std::string& root);

// Runs a program with arguments (argv[0] is the path), collecting its output.
// Answers the exit code, 128 + signal when it was killed, -1 when it could not be run.
int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        const std::vector<std::string>& extra_env = {});
int run_nimbom(const Layout& layout, const std::vector<std::string>& args, std::string* out,
               std::string* err);

// Directory of the built programs (nimbom, dru_nsup_srv, ma, ma_status, nimbo_testbed).
std::string program_dir();
std::string program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago and that, while this process lives, no
// other caller of free_port on this machine is handed.
int free_port();

// A fresh temporary directory (mode 0755, so an agent user can reach a layout in it) whose
// destructor ends the processes of any layout inside and removes it.
class ScopedDir {
 public:
  ScopedDir();
  ~ScopedDir();
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testbed

#endif  // TESTBED_TESTBED_H
