// nimbom: every run is logged, knobs are applied around the real command, and the state
// file is only touched under the database's lock.
#include "nimbom.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "knobs.h"
#include "nimbo_db.h"
#include "tb_util.h"

namespace tb {
namespace {

// Runs one administration command against the simulated database and records the run in a log.
// nimbom_main logs the start, run_command parses the arguments, takes the matching knobs, loads
// the database and calls one do_ function, and nimbom_main logs the exit code. The do_ functions
// collect their normal output in a vector instead of printing it, so that shape_output can distort
// it before it reaches stdout; errors go straight to stderr. Each do_ function reads the state
// only after taking the database's lock, and those that change it write it back before the lock is
// released.
const char kUsage[] =
    "usage: nimbom status [--quiet] [--nodes] DB\n"
    "       nimbom start DB\n"
    "       nimbom stop --yes DB\n"
    "       nimbom startnode N DB\n"
    "       nimbom stopnode [--no-repair] --yes N DB\n"
    "       nimbom clear [--fast] --yes --dbpasswordfile=FILE DB\n";

struct Command {
  std::string sub;
  bool quiet = false, nodes = false, yes = false, no_repair = false, fast = false;
  std::string password_file;
  // Keeps "--dbpasswordfile=" with nothing after it apart from an option that was not given at
  // all.
  bool has_password_file = false;
  // Stays -1 except for startnode and stopnode, which is how knob_keys knows whether a node was
  // named.
  int node = -1;
  std::string db;
};

void error_line(const std::string& text) { fprintf(stderr, "Error: %s\n", text.c_str()); }

// Answers 0 or prints the usage error and answers 2.
int parse(const std::vector<std::string>& args, Command* c) {
  if (args.empty()) {
    error_line("No command given.");
    fputs(kUsage, stderr);
    return 2;
  }
  c->sub = args[0];
  static const char* const known[] = {"status", "start", "stop", "startnode", "stopnode", "clear"};
  bool is_known = false;
  for (const char* k : known) is_known = is_known || c->sub == k;
  if (!is_known) {
    error_line("Unknown command " + c->sub + ".");
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool ok = true;
    // Each option is tied to the subcommands that take it, so "start --yes" is refused as unknown
    // for start rather than ignored.
    if (a == "--quiet" && c->sub == "status")
      c->quiet = true;
    else if (a == "--nodes" && c->sub == "status")
      c->nodes = true;
    else if (a == "--yes" && (c->sub == "stop" || c->sub == "stopnode" || c->sub == "clear"))
      c->yes = true;
    else if (a == "--no-repair" && c->sub == "stopnode")
      c->no_repair = true;
    else if (a == "--fast" && c->sub == "clear")
      c->fast = true;
    else if (a.rfind("--dbpasswordfile=", 0) == 0 && c->sub == "clear") {
      c->password_file = a.substr(strlen("--dbpasswordfile="));
      c->has_password_file = true;
    } else if (a.rfind("--", 0) == 0)
      ok = false;
    else
      positional.push_back(a);
    if (!ok) {
      error_line("Unknown option " + a + " for " + c->sub + ".");
      return 2;
    }
  }
  // startnode and stopnode take N and DB, the others DB alone. With "stopnode --yes 1 nimdb" the
  // positionals are "1" and "nimdb", wherever the option stands between them.
  size_t want = (c->sub == "startnode" || c->sub == "stopnode") ? 2 : 1;
  if (positional.size() != want) {
    error_line("Wrong number of arguments for " + c->sub + ".");
    fputs(kUsage, stderr);
    return 2;
  }
  if (want == 2) {
    long n;
    if (!parse_int(positional[0], 0, 1000000, &n)) {
      error_line("Invalid node number " + positional[0] + ".");
      return 2;
    }
    c->node = static_cast<int>(n);
  }
  c->db = positional.back();
  // Checked after the argument count, so a malformed command line is reported before a missing
  // confirmation.
  if (!c->yes && (c->sub == "stop" || c->sub == "stopnode" || c->sub == "clear")) {
    error_line(c->sub + " asks for confirmation; give --yes to run it unattended.");
    return 2;
  }
  if (c->sub == "clear" && !c->has_password_file) {
    error_line("clear needs --dbpasswordfile=FILE.");
    return 2;
  }
  return 0;
}

// Lists the names under which a knob may address this run. "stopnode 1" answers to "*", "stopnode"
// and "stopnode:1". The two forms of status have separate names, so a knob on "status" leaves the
// node listing alone.
std::vector<std::string> knob_keys(const Command& c) {
  std::vector<std::string> keys = {"*"};
  if (c.sub == "status") {
    keys.push_back(c.nodes ? "status-nodes" : "status");
  } else {
    keys.push_back(c.sub);
    if (c.node >= 0) keys.push_back(c.sub + ":" + std::to_string(c.node));
  }
  return keys;
}

// Forced node states, from values "ID=TEXT".
std::string forced_node_state(const Knobs& knobs, int id, const std::string& real) {
  // Starts from the real state and lets the last matching value win; values without "=" or with an
  // unreadable id are passed over.
  std::string state = real;
  for (const std::string& v : knobs.all("node_state")) {
    size_t eq = v.find('=');
    long n;
    if (eq != std::string::npos && parse_int(v.substr(0, eq), 0, 1000000, &n) && n == id)
      state = v.substr(eq + 1);
  }
  return state;
}

int do_status(const Command& c, Database& db, const Knobs& knobs, std::vector<std::string>* out) {
  // Status passes false here where the commands that write state pass true.
  FileLock lock(db.lock_path(), false);
  db.read_state();
  if (!c.nodes) {
    // A state knob changes only what is printed; the stored state is untouched.
    std::string state = knobs.get("state", db.db_state());
    if (knobs.has("malformed"))
      out->push_back(db.name());
    else if (c.quiet)
      out->push_back(db.name() + " " + state);
    else
      out->push_back("Database " + db.name() + " is " + state + ".");
    return 0;
  }
  if (!c.quiet) out->push_back("ID HOST PORT ROLE STATE MIRROR");
  std::string mode = knobs.has("malformed") ? knobs.get("malformed", "short") : "";
  // A malformed knob without a value counts as "short", the form that leaves out the mirror
  // column.
  if (mode.empty() && knobs.has("malformed")) mode = "short";
  for (const NodeDef& n : db.nodes()) {
    std::string state = forced_node_state(knobs, n.id, db.node_state(n.id));
    // Maps 0 to -1 and 1 to -2. Plain negation would leave node 0 looking valid.
    std::string id = std::to_string(mode == "negative" ? -1 - n.id : n.id);
    std::string line =
        id + " " + n.host + " " + std::to_string(n.port) + " " + db.role(n.id) + " " + state;
    if (mode == "junk")
      line = "??? node listing garbled ???";
    else if (mode != "short")
      line += " " + (n.mirror < 0 ? std::string("-") : std::to_string(n.mirror));
    out->push_back(line);
  }
  return 0;
}

int do_start(Database& db, std::vector<std::string>* out) {
  FileLock lock(db.lock_path(), true);
  db.read_state();
  // "Already running" needs both the flag and every node up; a single dead node makes start go
  // through the list again.
  bool all_up = !db.stopped();
  for (const NodeDef& n : db.nodes()) all_up = all_up && db.running(n.id);
  if (all_up) {
    out->push_back("Database " + db.name() + " is already running.");
    return 0;
  }
  db.set_stopped(false);
  int rc = 0;
  for (const NodeDef& n : db.nodes()) {
    std::string err;
    if (!db.start_node(n.id, &err)) {
      error_line(err);
      rc = 3;
    }
  }
  // Written even after a failure, so the nodes that did start stay on record and a partly started
  // database can be seen as such.
  db.write_state();
  if (rc == 0) out->push_back("Database " + db.name() + " started.");
  return rc;
}

int do_stop(Database& db, std::vector<std::string>* out) {
  FileLock lock(db.lock_path(), true);
  db.read_state();
  // Returns before the stopstate is written; a second stop would otherwise overwrite the record
  // with every node stopped.
  if (db.stopped()) {
    out->push_back("Database " + db.name() + " is already stopped.");
    return 0;
  }
  std::string err;
  // Must come before the loop below, because it records which nodes were running at the moment of
  // the stop. If it cannot be written, no node is stopped.
  if (!db.write_stopstate(&err)) {
    error_line(err);
    return 3;
  }
  int rc = 0;
  for (const NodeDef& n : db.nodes()) {
    if (!db.stop_node(n.id)) {
      error_line("Node " + std::to_string(n.id) + " does not stop.");
      rc = 3;
    }
  }
  db.set_stopped(true);
  db.write_state();
  if (rc == 0) out->push_back("Database " + db.name() + " stopped.");
  return rc;
}

int do_startnode(const Command& c, Database& db, std::vector<std::string>* out) {
  FileLock lock(db.lock_path(), true);
  db.read_state();
  std::string id = std::to_string(c.node);
  if (!db.node(c.node)) {
    error_line("Node " + id + " does not exist in database " + db.name() + ".");
    return 2;
  }
  // A single node can be started only in a database that is not marked stopped. A database whose
  // nodes merely died is not marked so, and its nodes can be started one by one.
  if (db.stopped()) {
    error_line("Database " + db.name() + " is not running; start it with nimbom start.");
    return 3;
  }
  if (db.running(c.node)) {
    out->push_back("Node " + id + " is already running.");
    return 0;
  }
  std::string err;
  bool ok = db.start_node(c.node, &err);
  db.write_state();
  if (!ok) {
    error_line(err);
    return 3;
  }
  out->push_back("Node " + id + " started.");
  return 0;
}

int do_stopnode(const Command& c, Database& db, std::vector<std::string>* out) {
  FileLock lock(db.lock_path(), true);
  db.read_state();
  std::string id = std::to_string(c.node);
  const NodeDef* n = db.node(c.node);
  if (!n) {
    error_line("Node " + id + " does not exist in database " + db.name() + ".");
    return 2;
  }
  if (!db.running(c.node)) {
    // The same finding is an error with --no-repair and a success without it. It is made before
    // the mirror check, so a stopped node is never refused on account of its mirror.
    if (c.no_repair) {
      error_line("Node " + id + " is already stopped.");
      return 1;
    }
    out->push_back("Node " + id + " is already stopped.");
    return 0;
  }
  // Spare nodes have a negative mirror and skip this test; a paired node may stop only while its
  // partner still runs.
  if (n->mirror >= 0 && !db.running(n->mirror)) {
    error_line("Cannot stop node " + id + ": its mirror node " + std::to_string(n->mirror) +
               " is not running and the database would lose data.");
    return 3;
  }
  bool ok = db.stop_node(c.node);
  db.write_state();
  if (!ok) {
    error_line("Node " + id + " does not stop.");
    return 3;
  }
  out->push_back("Node " + id + " stopped.");
  return 0;
}

bool same_secret(const std::string& a, const std::string& b) {
  // Compared in full whatever the first difference, so timing says nothing about it.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Runs over the whole of a and takes 0 where b is shorter. A difference in length has already
  // set diff, so "guess" (5) never equals "s3cret" (6).
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

int do_clear(const Command& c, Database& db, std::vector<std::string>* out) {
  std::string given;
  // The password is settled before the lock is taken and before any node is stopped, so a refused
  // clear changes nothing.
  if (!read_file(c.password_file, &given)) {
    error_line("Cannot read the password file " + c.password_file + ": " + strerror(errno) + ".");
    return 4;
  }
  std::vector<std::string> lines = split_lines(given);
  std::string candidate = lines.empty() ? "" : lines[0];
  // Drops the carriage return left by a file with CRLF line ends, which would otherwise make a
  // right password fail.
  if (!candidate.empty() && candidate.back() == '\r') candidate.pop_back();
  std::string secret;
  if (!db.password(&secret) || !same_secret(candidate, secret)) {
    error_line("Wrong administrator password for database " + db.name() + ".");
    return 4;
  }
  FileLock lock(db.lock_path(), true);
  db.read_state();
  int rc = 0;
  for (const NodeDef& n : db.nodes()) {
    if (!db.stop_node(n.id)) {
      error_line("Node " + std::to_string(n.id) + " does not stop.");
      rc = 3;
    }
  }
  // The new generation begins only once every node is down. If one does not stop, the old
  // generation and its stopstate are kept.
  if (rc == 0) {
    // A cleared database is a new one: no stop record of the old one survives.
    db.remove_stopstate();
    db.bump_generation();
    db.set_stopped(false);
    for (const NodeDef& n : db.nodes()) {
      std::string err;
      if (!db.start_node(n.id, &err)) {
        error_line(err);
        rc = 3;
      }
    }
  }
  db.write_state();
  if (rc == 0) out->push_back("Database " + db.name() + " cleared" + (c.fast ? " (fast)." : "."));
  return rc;
}

// The order of the steps decides the result: error_first goes ahead of prepended lines, overlong
// then lengthens whatever line is first, and silent comes last to discard everything. Each
// prepended line goes to the very front, so the last of several stands first.
void shape_output(const Knobs& knobs, std::vector<std::string>* out) {
  for (const std::string& v : knobs.all("prepend")) out->insert(out->begin(), v);
  for (const std::string& v : knobs.all("extra")) out->push_back(v);
  if (knobs.has("error_first")) {
    std::string text = knobs.get("error_first");
    if (text.empty()) text = "simulated failure";
    // The prefix is added only where it is missing, so a value may be given with or without
    // "Error:".
    if (text.rfind("Error:", 0) != 0) text = "Error: " + text;
    out->insert(out->begin(), text);
  }
  long len;
  if (knobs.has("overlong") && parse_int(knobs.get("overlong", "2000"), 1, 1 << 24, &len)) {
    std::string pad(static_cast<size_t>(len), 'x');
    if (out->empty())
      out->push_back(pad);
    else
      (*out)[0] += " " + pad;
  }
  if (knobs.has("silent")) out->clear();
}

int run_command(const std::string& root, const std::vector<std::string>& args) {
  Command c;
  int rc = parse(args, &c);
  if (rc != 0) return rc;
  // Taken after parsing, so a rejected command line uses up no knob with a limited count.
  Knobs knobs = take_knobs(knobs_path(root), knob_keys(c), true, getenv("NIMBOM_KNOBS"));
  // The delay comes before any lock is taken, so a sleeping run does not hold up others on the
  // database.
  if (knobs.has("sleep")) {
    double seconds = atof(knobs.get("sleep").c_str());
    if (seconds > 0) sleep_ms(static_cast<long>(seconds * 1000));
  }
  // Ends the run before the database is even loaded, so nothing changes. A value that is no code
  // from 0 to 255 gives 1.
  if (knobs.has("exit")) {
    long code;
    if (!parse_int(knobs.get("exit"), 0, 255, &code)) code = 1;
    error_line("nimbom " + c.sub + " failed (simulated fault).");
    return static_cast<int>(code);
  }
  Database db;
  std::string err;
  if (!db.load(root, c.db, &err)) {
    error_line(err);
    return 2;
  }
  std::vector<std::string> out;
  if (c.sub == "status")
    rc = do_status(c, db, knobs, &out);
  else if (c.sub == "start")
    rc = do_start(db, &out);
  else if (c.sub == "stop")
    rc = do_stop(db, &out);
  else if (c.sub == "startnode")
    rc = do_startnode(c, db, &out);
  else if (c.sub == "stopnode")
    rc = do_stopnode(c, db, &out);
  else
    rc = do_clear(c, db, &out);
  shape_output(knobs, &out);
  bool no_newline = knobs.has("no_newline");
  for (size_t i = 0; i < out.size(); ++i) {
    fputs(out[i].c_str(), stdout);
    // Only the last line loses its newline; the lines before it stay separated.
    if (!(no_newline && i + 1 == out.size())) fputc('\n', stdout);
  }
  fflush(stdout);
  long code;
  // Unlike exit, this replaces the code after the command has done its work and printed its
  // output.
  if (knobs.has("exit_after") && parse_int(knobs.get("exit_after"), 0, 255, &code))
    rc = static_cast<int>(code);
  return rc;
}

}  // namespace

int nimbom_main(int argc, char** argv) {
  // Two steps up from the executable: /t/bin/nimbom belongs to the root /t.
  std::string root = parent(parent(self_path()));
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string line = join(args, " ");
  std::string log = invocation_log(root);
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) snprintf(host, sizeof host, "-");
  std::string who = std::to_string(getpid()) + "\t" + host;
  // Written before anything else can fail, so a run that is killed leaves a begin line without an
  // exit line. Both lines carry the same process id, host and arguments, which lets a reader pair
  // them.
  append_file(log, now_iso() + "\t" + who + "\tbegin\t" + line + "\n", 0644);
  int rc = run_command(root, args);
  append_file(log, now_iso() + "\t" + who + "\texit " + std::to_string(rc) + "\t" + line + "\n",
              0644);
  return rc;
}

}  // namespace tb
