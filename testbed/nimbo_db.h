// The simulated database: its definition (nodes, hosts, mirror pairs), its state file, the
// node processes, and the rules that turn node liveness into node and database states.
#ifndef TESTBED_NIMBO_DB_H
#define TESTBED_NIMBO_DB_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tb {

struct NodeDef {
  int id = 0;
  std::string host;
  int port = 0;
  int mirror = -1;  // -1: a spare node
};

// Text of a definition file (CONFDIR/def) and its parser. The parser checks that ids are
// distinct and that every mirror names a node that names it back.
std::string format_definition(const std::string& db, const std::vector<NodeDef>& nodes);
bool parse_definition(const std::string& text, std::string* db, std::vector<NodeDef>* nodes,
                      std::string* error);

// Where the pieces of an installation live.
std::string databases_file(const std::string& root);                  // lines "DB CONFDIR"
std::string db_home(const std::string& root, const std::string& db);  // ROOT/var/DB
std::string invocation_log(const std::string& root);
std::string knobs_path(const std::string& root);
std::string node_program(const std::string& root);

// The node supervisor, `dru_nsup_srv -L`: one process per installation that starts database
// nodes on request, so a node is never a descendant of whoever ran nimbom (a method program
// under a process monitor would otherwise count the node as its own and end it with itself).
// It serves on an abstract local socket named after the root, answers only its own user or
// the super-user, and ends once ROOT/var is gone.
//
// An installation laid out with host supervisors (ROOT/var/nsup exists) has none of that kind:
// each host runs its own, `dru_nsup_srv -L HOST`, serving on the socket ROOT/var/nsup/HOST and
// starting only the nodes of HOST, so that a node runs where its host runs (in a lab cluster,
// inside that cluster node, and ends with it). nimbom then starts a node only through the
// supervisor of the node's host, and fails when none serves there.
// Every call below takes HOST empty for the installation-wide supervisor.
std::string nsup_dir(const std::string& root);
bool host_supervised(const std::string& root);
int nsup_main(const std::string& root, const std::string& host);
// Starts the node supervisor detached unless one already serves the installation (the host).
bool start_nsup(const std::string& root, const std::string& host, std::string* error);
// Asks the node supervisor to start a node: 0 started, 1 refused (*error says why), -1 no
// node supervisor serves the installation (the host).
int nsup_start_node(const std::string& root, const std::string& host, const std::string& db, int id,
                    pid_t* pid, std::string* error);

class Database {
 public:
  // Finds the database by its exact name in ROOT/etc/databases and reads its definition.
  bool load(const std::string& root, const std::string& name, std::string* error);
  // The state file is read and written by the caller while it holds lock_path().
  bool read_state();
  bool write_state() const;
  std::string lock_path() const { return home_ + "/lock"; }

  const std::vector<NodeDef>& nodes() const { return nodes_; }
  const NodeDef* node(int id) const;
  const std::string& name() const { return name_; }
  const std::string& confdir() const { return confdir_; }
  const std::string& home() const { return home_; }
  bool stopped() const { return stopped_; }
  void set_stopped(bool s) { stopped_ = s; }
  void bump_generation() { ++generation_; }

  // A node runs while its recorded process is alive and is really that node's process.
  bool running(int id) const;
  pid_t pid(int id) const;
  std::string node_state(int id) const;  // "running" or "stopped"
  std::string role(int id) const;        // "active" or "spare"
  // "Stopped" after a database stop; otherwise from the mirror pairs.
  std::string db_state() const;

  // Through the node supervisor when one serves the installation, else directly.
  bool start_node(int id, std::string* error);
  // Starts the node's process here and now (what the node supervisor does).
  bool spawn_node(int id, pid_t* pid, std::string* error) const;
  bool stop_node(int id);
  // CONFDIR/stopstate: one line "ID:PORT:HOST:running|stopped" per node.
  bool write_stopstate(std::string* error) const;
  bool remove_stopstate() const;
  // The administrator password of the database.
  bool password(std::string* out) const;

 private:
  struct Run {
    pid_t pid = 0;
    unsigned long long start = 0;
  };
  std::string root_, name_, confdir_, home_;
  std::vector<NodeDef> nodes_;
  bool stopped_ = true;
  long generation_ = 0;
  std::map<int, Run> runs_;
};

}  // namespace tb

#endif  // TESTBED_NIMBO_DB_H
