// kcsim: administration of the simulated cluster. Verb dispatch, help, option parsing, init, fault.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "agentkit.h"
#include "kc_version.h"
#include "kcsim.h"
#include "kcsim_cli.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace kcsim {

namespace {

// Shared by usage_error and runtime_error, which differ only in the exit code they return. A
// message longer than 2047 bytes is cut off by vsnprintf rather than overrunning the buffer. The
// caller owns the va_list and must call va_end after this returns. An empty verb is for errors
// that belong to no verb and leaves out the middle part.
void vreport(const std::string &verb, const char *format, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, format, ap);
  if (verb.empty())
    fprintf(stderr, "kcsim: %s\n", buf);
  else
    fprintf(stderr, "kcsim: %s: %s\n", verb.c_str(), buf);
}

// Both members point at string literals, so an entry owns nothing and can be handed around freely.
struct HelpEntry {
  const char *verb;
  const char *text;
};

// Besides holding the texts, this table is the list of known verbs: kcsim_main refuses a verb that
// help_text does not find here. A new verb therefore needs an entry here and a line in the
// dispatch of kcsim_main. The entry with the empty verb is the general help.
const HelpEntry kHelp[] = {
    {"", R"(Usage: kcsim VERB [ARGS...]
  or:  kcsim help [VERB]
  or:  kcsim --version

Administration of the simulated cluster kept in $KC_STATE_DIR (default /var/run/kcsim).

Verbs:
  init       create the cluster's nodes
  rt         register a resource type
  rg         create or delete a resource group, bring it online or take it offline
  rs         create, change, enable, disable, clear or delete a resource
  state      set the state of a resource group or resource on a node
  node       take a node down or bring it back
  manager    the background resource group manager
  run        run a resource's method program as the framework does
  status     show nodes, groups, resources, process monitor tags (exit 1: something failed)
  health     one line for monitoring systems: OK, WARNING or CRITICAL (exit 0, 1, 2; 3 unknown)
  log        show the system log of the simulated cluster
  fault      make framework calls fail on purpose
  pmf        process monitor records
  down       stop every process the process monitor runs
  backup     write a consistent copy of the cluster's store to a file
  restore    replace the cluster's store by such a copy

"kcsim VERB --help" (or "kcsim help VERB") describes a verb.
Exit codes: 0 done, 1 the operation failed, 2 bad input (nothing changed).
)"},
    {"init", R"(usage: kcsim init --nodes N [--force]
       kcsim init --node NAME=PRIVNAME [--node NAME=PRIVNAME]... [--force]

Creates a new cluster in $KC_STATE_DIR. --nodes N makes nodes node1..nodeN (1 <= N <= 64) with
private interconnect names node1-priv..nodeN-priv; each --node adds one node, with ids 1, 2, ...
in the order given; names and private names must be unique. An existing cluster is replaced only
with --force, which first ends every process the old cluster's process monitor runs.
)"},
    {"rt", R"(usage: kcsim rt register NAME --basedir DIR --file RTFILE

Registers resource type NAME whose programs live in DIR (an absolute path). RTFILE lists, one per
line ("#" starts a comment line):
  method METHOD PROGRAM          METHOD: START STOP VALIDATE UPDATE MONITOR_START MONITOR_STOP
                                 MONITOR_CHECK PROBE (PROBE names the fault monitor program)
  standard PROPERTY DEFAULT      default of a standard property for resources of this type
  property NAME TYPE [DEFAULT]   extension property; TYPE: string int boolean stringarray
                                 (a stringarray default is comma-separated; "" is empty)
RTFILE must be a regular file of at most 16 MiB, with lines of fewer than 4,095 bytes and no NUL.
)"},
    {"rg", R"(usage: kcsim rg create NAME --nodelist NODE[,NODE...] [--desired N] [--maximum N]
       kcsim rg delete NAME
       kcsim rg online|offline GROUP [--node NODE]...   (see kcsim rg online --help)

create makes resource group NAME with the node list in the order given. Desired_primaries and
Maximum_primaries default to 1; desired may not be above maximum. The group starts Unmanaged on
every node.
delete removes a group that has no resources and is Offline or Unmanaged on every node.
)"},
    {"rs", R"(usage: kcsim rs create NAME --group G --type T [-p PROP=VALUE]... [-x EXT=VALUE]...
                                          [-x 'EXT{NODE}=VALUE']... [--disabled] [--no-validate]
       kcsim rs set NAME [-p PROP=VALUE]... [-x EXT=VALUE]... [-x 'EXT{NODE}=VALUE']...
                         [--no-validate]
       kcsim rs enable NAME
       kcsim rs disable NAME
       kcsim rs clear NAME [--node NODE]...
       kcsim rs delete NAME

-p sets a standard property (Start_timeout, Stop_timeout, Validate_timeout, Update_timeout,
Monitor_start_timeout, Monitor_stop_timeout, Monitor_check_timeout, Thorough_probe_interval,
Retry_count, Retry_interval, Debug_level), -x an extension property declared by the type, or
Probe_timeout; EXT{NODE} gives the value on that node only. Values are checked against the
property's type (boolean: TRUE or FALSE; stringarray: comma-separated). A new resource is enabled
unless --disabled is given, and Offline on every node. When the type has a VALIDATE method it runs
on the group's nodes and a refusal undoes the change (exit 1); --no-validate skips it. A set is
followed by UPDATE where the resource is online (kcsim rs enable --help tells more).
clear forgets the failed state of a resource on the nodes given (every node without --node): a
Start Failed, Stop Failed or Monitor Failed state (or status 2, faulted, while Offline) becomes
Offline, the fault monitor's history there starts anew, and the group's Error: Stop Failed or
Online: Faulted on such a node becomes Offline once none of its resources runs or failed there.
Nothing runs: before each node is cleared the process monitor is asked, and where it still runs
processes of the resource the failed state is kept (exit 1). "kcsim rg online GROUP" then brings
the group back.
delete removes a resource that is Offline on every node and that the process monitor runs nothing
for, with its properties and states.
)"},
    {"state", R"(usage: kcsim state rg GROUP NODE STATE
       kcsim state rs RESOURCE NODE STATE

Sets a state by number or name (any case; "_" or "-" may stand for a space, the colon may be left
out). Nothing runs: it is how a test puts the cluster where a method expects it.
Group states: 0 Unmanaged, 1 Online, 2 Offline, 3 Pending Online, 4 Pending Offline,
  5 Error: Stop Failed, 6 Online: Faulted.
Resource states: 0 Online, 1 Offline, 2 Start Failed, 3 Stop Failed, 4 Monitor Failed,
  5 Online: Not Monitored, 6 Starting, 7 Stopping, 8 Detached.
)"},
    {"node", R"(usage: kcsim node up|down NODE

Marks a node up or down (shown by status; a state, not a configuration change).
)"},
    {"run", R"(usage: kcsim run METHOD RESOURCE --node NODE [--timeout SECONDS]

Runs the program that RESOURCE's type names for METHOD, from the type's base directory, as
  PROGRAM -R RESOURCE -T TYPE -G GROUP
with KC_NODE=NODE, standard input, output and error passed through. The method's time-out is the
resource's Start_timeout (START), Stop_timeout (STOP), Validate_timeout, Update_timeout,
Monitor_start_timeout, Monitor_stop_timeout or Monitor_check_timeout; PROBE runs without one.
--timeout overrides it. At the time-out the program's whole process group is killed (SIGKILL) and
kcsim exits 31. Otherwise kcsim exits with the program's exit code (128+N when killed by signal N).
)"},
    {"status", R"(usage: kcsim status [--json] [GROUP|RESOURCE]...

Shows the nodes, resource types, groups with their state per node, resources with state, status
number and message per node, process monitor tags, pending faults and control requests; with
names, only those groups and resources.
Like a health check, it exits 1 when something failed, and says what under "Failed:": a group
that is Online: Faulted or Error: Stop Failed on a node, a resource that is Start Failed, Stop
Failed or Monitor Failed on a node or has status 2 (faulted) where it is not Offline, a process
monitor tag that gave up, a group left Pending Online or Pending Offline on a node by an
operation whose process is gone or that has taken longer than the time-outs of its methods allow
(and 10 s more), with the method it was at. With names only their failures count. Exit 0 when
nothing failed.
--json writes one JSON object instead (its schema is in README.md, which the package installs in
/usr/share/doc/kcnimbo-sim/).
)"},
    {"health", R"(usage: kcsim health [GROUP|RESOURCE]...

Prints one line on the cluster's health for a monitoring system, and exits with the code that
monitoring plugins use:
  CLUSTER OK: 4 of 4 nodes up, 2 groups, 2 resources          exit 0
  CLUSTER WARNING: node node3 down                            exit 1
  CLUSTER CRITICAL: resource db-rs on node2 Stop Failed       exit 2
  CLUSTER UNKNOWN: no usable cluster store in /var/run/kcsim  exit 3
CRITICAL is what "kcsim status" counts as failed (its exit 1). WARNING: a node that is down, a
group online on fewer nodes than its Desired_primaries (but on one at least), a resource that is
Online: Not Monitored, or degraded (status 3). Up to three of them are named, then how many
more. UNKNOWN also for bad input. With names only those groups and resources count (and no
node).
)"},
    {"log",
     R"(usage: kcsim log [--raw | --json] [-n N] [--since TIME] [--level LEVEL] [--follow]
                 [--node NODE] [--resource RESOURCE] [--program PROGRAM]

Prints the system log lines of the simulated cluster in the order they were written:
  MON DD HH:MM:SS NODE PROGRAM[PID]: [TYPE,GROUP,RESOURCE] LEVEL: MESSAGE
LEVEL is ERROR, NOTICE, INFO (and the other syslog names) or DEBUG(n) for a debug line of level n.
--raw prints only the messages, one per line; --json one JSON object per line (README.md).
-n N, --lines N   only the last N lines that match
--since TIME      only lines written at TIME or later: "YYYY-MM-DD[ HH:MM[:SS]]" or
                  "HH:MM[:SS]" (today) in local time, "@SECONDS" since the epoch, or "-N[smhd]"
                  (N seconds, minutes, hours or days ago)
--level LEVEL     only lines of LEVEL or more urgent: a name above (ERR and WARN too) or 0-7;
                  DEBUG keeps everything
--follow          keeps printing new lines until interrupted, starting at the end of the log
                  (with -n or --since, the lines they pick are printed first)
--node, --resource, --program keep the lines of that node, resource or program.
)"},
    {"fault", R"(usage: kcsim fault CALL RESULT [--count N]

Makes the next N (default 1) calls of the framework operation CALL (e.g. kcha_resourcegroup_get)
answer RESULT instead of doing their work. RESULT 0 removes a pending fault. Operations that
answer a pointer answer null; those that answer a number answer RESULT.
)"},
    {"pmf", R"(usage: kcsim pmf list [--json] [--node NODE]

Lists the process monitor's tags with their state and processes.
)"},
    {"manager", R"(usage: kcsim manager start|stop|status

The background resource group manager, which carries out the fault monitors' decisions.
)"},
    {"down", R"(usage: kcsim down

Stops every process the process monitor runs in this cluster.
)"},
    {"backup", R"(usage: kcsim backup FILE [--force]

Writes a copy of the cluster's store to FILE: one consistent state of it, taken while the cluster
runs (SQLite's online backup; writers are waited for up to 30 seconds). The copy is one file
that needs nothing beside it; it is written under another name beside FILE and renamed to FILE
once complete, so FILE never holds half a copy. An existing FILE is replaced only with --force.
)"},
    {"restore", R"(usage: kcsim restore FILE [--force]

Replaces the cluster's store in $KC_STATE_DIR, whole, by FILE (a copy kcsim backup wrote): its
nodes, types, groups, resources, states, process monitor tags and log. FILE must pass SQLite's
check and be a cluster store. Refused while the cluster runs (the manager, process monitor tags
or their processes, a group not Offline on a node); --force first stops the manager and every
process the process monitor runs, and waits for operations on groups still under way. The
restored store's configuration number is set beyond the old store's, so that no process takes an
answer it remembers for one of the restored store.
)"},
};


// The build's file with the files SQLite keeps beside it.
void remove_build_files(const std::string &build) {
  // The empty suffix stands for the build file itself and comes last, so that file outlives the
  // ones beside it. A file that does not exist makes unlink fail, which is ignored, as usually not
  // all four are there.
  for (const char *suffix : {"-wal", "-shm", "-journal", ""}) unlink((build + suffix).c_str());
}

// Works in an order that delays the irreversible: first the checks that change nothing, then the
// end of the old cluster's processes, then a complete new store under a temporary name, and last
// the rename that makes it live. The position in nodes decides the node id. The caller has already
// checked names and count.
int init_cluster(const std::vector<std::pair<std::string, std::string>> &nodes, bool force) {
  const std::string dir = kc::state_dir();
  const std::string path = kc::store_path();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return usage_error("init", "%s is not a directory (KC_STATE_DIR names the cluster's directory)",
                       dir.c_str());
  // Only the presence of the path counts here, so a file that is no store also needs --force
  // before it is replaced.
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !force)
    return usage_error("init", "a cluster already exists in %s (use --force to replace it)",
                       dir.c_str());
  // A directory that is already there is fine. Only the last path component is created, so the
  // parent must exist.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return runtime_error("init", "cannot create %s: %s", dir.c_str(), strerror(errno));
  // Checked before the old cluster is touched: in a directory without write permission the build
  // would fail anyway, but only after the old processes had been stopped.
  if (access(dir.c_str(), W_OK) != 0)
    return runtime_error("init", "cannot create the store in %s: %s", dir.c_str(), strerror(errno));
  // The old cluster's process monitor tags vanish with its store, and nothing could reach their
  // processes afterwards; so they end first. A file that is no store has no processes.
  kc::Store old;
  if (exists) {
    // A failed open is no error here. The old handle then stays closed, the file is treated as
    // having no processes, and the replacement goes on.
    if (old.open() == 0) {
      // If the processes cannot all be stopped, init gives up while the old store is still in
      // place, since that store is the only record through which they can be reached.
      int rc = stop_cluster_processes(old);
      if (rc != 0)
        return runtime_error("init",
                             "cannot stop the processes of the cluster in %s (%s); it was kept",
                             dir.c_str(), error_text(rc).c_str());
      // Everything committed moves from the log into the file, so that the old store stays
      // whole however the replacement below ends.
      old.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }
  // Built beside the live store and renamed over it, so a failure leaves the old cluster intact.
  // The build holds a lock on its file while it runs: a later init or `kcsim down` removes only
  // the files of builds that were killed.
  remove_init_leftovers();
  // The process id ends the name, and remove_init_leftovers reads it back from there to find out
  // whether the builder still lives. With process id 4321 the name ends in 4321, and SQLite's
  // companions add -wal, -shm or -journal after it.
  const std::string tmp = path + kStoreBuildInfix + std::to_string(getpid());
  // O_EXCL makes the open fail instead of taking over a file that is already there. The descriptor
  // lives until the function returns, so the lock covers the build, the rename and the cleanup
  // after a failure.
  kc::Fd lock(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!lock.valid() || flock(lock.get(), LOCK_EX) != 0) {
    // Saved first because the unlink below may overwrite errno, and the message needs the reason
    // of the open or flock.
    const int err = errno;
    // Removed only if this call created it; when the open itself failed, a file of that name
    // belongs to someone else.
    if (lock.valid()) unlink(tmp.c_str());
    return runtime_error("init", "cannot create the store in %s: %s", dir.c_str(), strerror(err));
  }
  int rc;
  {
    // The inner block ends this connection's life before the rename below. The rename moves a
    // single file, so whatever SQLite still kept beside it would not move along.
    kc::Store store;
    rc = store.open_path(tmp, true);
    if (rc == 0) {
      // All nodes go in within one write, and the first error ends the loop and becomes rc, which
      // leads to the removal of the build further down.
      rc = store.write([&](kc::Store &s) -> int {
        kc::Stmt ins;
        int r = s.prepare("INSERT INTO nodes(id, name, privname, up) VALUES (?1, ?2, ?3, 1)", &ins);
        if (r != 0) return r;
        for (size_t i = 0; i < nodes.size(); ++i) {
          // SQLite refuses to bind values to a statement that has been stepped and not reset, so
          // each round starts with a reset; on the first round it has nothing to do.
          ins.reset();
          // Ids start at 1, not 0: with --node a=x --node b=y, node a gets id 1 and b gets id 2.
          // The literal 1 in the statement marks each node as up.
          ins.bind(1, static_cast<int64_t>(i + 1)).bind(2, nodes[i].first).bind(3, nodes[i].second);
          r = ins.run();
          if (r != 0) return r;
        }
        return 0;
      });
    }
  }
  if (rc == 0) {
    // The old store's log was emptied into its file above; its leftovers must not pair with the
    // new file.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    // Both names are in the same directory, so the rename swaps the file in one step: another
    // process that opens the path finds either the old store or the new one, never a part of it.
    if (rename(tmp.c_str(), path.c_str()) != 0) rc = KC_ENOSTORE;
  }
  // Processes that hold the old store look at the file again after a commit: the old store's last
  // one, once the new store is in place, sends them to it.
  if (rc == 0 && old.is_open())
    old.write([](kc::Store &s) -> int { return kc::bump_config_seq(s); });
  // The outcome of the last write to the old store is deliberately not part of rc, because the new
  // store is already live by then. A failure seen here comes from the build or the rename, so the
  // temporary files are still under their own name and can be removed.
  if (rc != 0) {
    remove_build_files(tmp);
    return runtime_error("init", "cannot create the store in %s: %s", dir.c_str(),
                         error_text(rc).c_str());
  }
  printf("cluster of %zu nodes created in %s\n", nodes.size(), dir.c_str());
  return kExitOk;
}

}  // namespace

// Runs in two passes: it first collects the names of the builds, then removes files, so the
// directory does not change while it is being read. The set folds a build and its companions into
// one entry: names ending in 4321, 4321-wal and 4321-shm are handled once. It reports nothing, and
// a directory that cannot be opened means there is nothing to do.
void remove_init_leftovers() {
  const std::string dir = kc::state_dir();
  const std::string prefix = std::string("cluster.db") + kStoreBuildInfix;
  std::set<std::string> builds;
  {
    kc::Dir d(dir.c_str());
    if (d.get() == nullptr) return;
    while (struct dirent *e = readdir(d.get())) {
      const std::string name = e->d_name;
      // With a start position of 0, rfind can match only at the beginning, so this keeps names
      // that start with the prefix.
      if (name.rfind(prefix, 0) != 0) continue;
      size_t end = prefix.size();
      while (end < name.size() && isdigit(static_cast<unsigned char>(name[end]))) ++end;
      const std::string suffix = name.substr(end);
      // A name qualifies only with one to nine digits, followed by nothing or by one of SQLite's
      // suffixes. Nine digits at most keep the value within an int for atoi below (999999999 is
      // less than 2147483647). So 4321-wal is accepted, while 4321.bak or a name without digits is
      // left alone.
      if (end == prefix.size() || end - prefix.size() > 9 ||
          (!suffix.empty() && suffix != "-wal" && suffix != "-shm" && suffix != "-journal"))
        continue;
      // Only the part up to the last digit is stored; remove_build_files adds the suffixes again.
      builds.insert(name.substr(0, end));
    }
  }
  for (const std::string &name : builds) {
    const pid_t pid = static_cast<pid_t>(atoi(name.c_str() + prefix.size()));
    if (pid == getpid()) continue;
    const std::string build = dir + "/" + name;
    // A build that runs holds the lock on its file; one whose builder is gone is left over.
    kc::Fd fd(open(build.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // LOCK_NB turns a lock held by a running builder into an immediate failure instead of a wait,
    // and that build is skipped. If the file cannot be opened, for instance because only its -wal
    // is left, the decision falls to the check of the process id.
    if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A builder that has just made its file takes the lock a moment later.
    if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
      struct stat st;
      // A living process id may be a builder between its open and its flock, or an unrelated
      // process that was given the same number later. Age decides: a file changed 10 seconds ago
      // is kept, one changed 90 seconds ago is removed. Without a file to judge by, the build is
      // kept.
      if (!fd.valid() || fstat(fd.get(), &st) != 0 || time(nullptr) - st.st_mtime < 60) continue;
    }
    remove_build_files(build);
  }
}

// For bad input, found before anything was changed. It prints the message and returns the exit
// code, so callers can write it as a return statement. The format is interpreted, so text from
// outside, such as a parser's message, has to be passed as an argument to "%s"; a percent sign in
// it would otherwise be read as a conversion.
int usage_error(const std::string &verb, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(verb, format, ap);
  va_end(ap);
  return kExitUsage;
}

// The counterpart of usage_error for an operation that was accepted but failed, with the same
// calling rules and the other exit code.
int runtime_error(const std::string &verb, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(verb, format, ap);
  va_end(ap);
  return kExitFail;
}

namespace {

// How a look at the store's own table ended.
enum class Check { kStore, kForeign, kFailed };

// Reads the configuration number, which every store holds from its init on: a file that SQLite
// reads but that lacks it (another database, an empty file) is no cluster store.
Check check_store(kc::Store &store, int *rc) {
  // Set inside the callback and read after it, because the callback's return value has room only
  // for an error number, not for the kind of failure.
  bool foreign = false;
  *rc = store.read([&](kc::Store &s) -> int {
    // Set again on entry so that no verdict from an earlier pass survives if the callback is run
    // more than once.
    foreign = false;
    kc::Stmt st;
    int r = s.prepare("SELECT value FROM meta WHERE key='config_seq'", &st);
    // A busy store says nothing about what the file is, so this goes back without a verdict.
    if (r == kc::kStoreBusy) return r;
    if (r != 0) {
      const int code = kc::last_store_failure().code;
      // SQLite answers a plain SQLITE_ERROR when the table named in the statement does not exist,
      // which marks some other database. For NOTADB the low byte is compared, since extended codes
      // carry their detail in the higher bits.
      foreign = code == SQLITE_ERROR || (code & 0xff) == SQLITE_NOTADB;
      return r;
    }
    r = st.step();
    if (r == SQLITE_ROW) return 0;
    // SQLITE_DONE means that the table exists but holds no such key, so the file is not a cluster
    // store either. NOTADB is tested again because SQLite may read the file's content only at the
    // first step.
    foreign = r == SQLITE_DONE || (r & 0xff) == SQLITE_NOTADB;
    return kc::Store::failure(r);
  });
  // The foreign flag matters only when the read failed; a successful read settles the question by
  // itself.
  if (*rc == 0) return Check::kStore;
  return foreign ? Check::kForeign : Check::kFailed;
}

// Failures after which the file may still be read as it stands: SQLite could not create or
// write what it keeps beside it.
bool refused_by_file_system(int code) {
  // SQLite's extended codes keep the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and
  // 778 & 0xff is 10, SQLITE_IOERR. Masking lets one comparison cover the whole family.
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY ||
         primary == SQLITE_FULL || primary == SQLITE_PERM;
}

// Gives the store's own words without the introduction that error_text puts before them, because
// the callers' messages already say that the store is at fault.
std::string failure_text(int rc) {
  const kc::StoreFailure f = kc::last_store_failure();
  return f.text.empty() ? error_text(rc) : f.text;
}

}  // namespace

// Returns 0 with *store ready for use, or an exit code after the message has been printed; callers
// return that code as it is and must not take it for a framework error number. With
// StoreUse::kRead the result may be a snapshot instead of the normal connection, so a caller that
// is going to write must not ask for kRead.
int open_store(const std::string &verb, kc::Store *store, StoreUse use) {
  const std::string path = kc::store_path();
  // A missing store counts as bad input, with a hint to run init, whereas one that exists but
  // cannot be read is a failed operation. Testing existence first keeps the two apart.
  if (access(path.c_str(), F_OK) != 0)
    return usage_error(verb, "no cluster in %s (run kcsim init first)", kc::state_dir().c_str());
  if (access(path.c_str(), R_OK) != 0)
    return runtime_error(verb, "cannot open the cluster store %s: %s", path.c_str(),
                         strerror(errno));
  // The last failure is remembered outside the store object. Without clearing it, a message from
  // an earlier operation could be taken for the reason of this open.
  kc::clear_store_failure();
  int rc = store->open();
  // The table is looked at only after a successful open. check_store overwrites rc, so from here
  // on rc belongs to whichever of the two steps failed.
  Check check = rc == 0 ? check_store(*store, &rc) : Check::kFailed;
  if (check == Check::kStore) return 0;
  *store = kc::Store();
  // The second condition covers a file that open() itself rejected as no database, in which case
  // check_store never ran and could not say kForeign.
  if (check == Check::kForeign || (kc::last_store_failure().code & 0xff) == SQLITE_NOTADB)
    return runtime_error(verb, "%s is not a cluster store (kcsim init --force makes a new one)",
                         path.c_str());
  // Code and text are copied now because the snapshot attempt below may record a failure of its
  // own, and the user should be told about the first one.
  const kc::StoreFailure why = kc::last_store_failure();
  const std::string text = failure_text(rc);
  // A full disk or a read-only file system keeps SQLite from setting up its shared index, not
  // the file from being read: what it holds can still be shown, and a change is told why not.
  if (refused_by_file_system(why.code)) {
    kc::Store snapshot;
    int src = snapshot.open_snapshot();
    // The snapshot has to pass the same check as a normal open. If it does not, control falls
    // through to the final message, which says that the store cannot be read at all.
    if (src == 0 && check_store(snapshot, &src) == Check::kStore) {
      if (use == StoreUse::kRead) {
        *store = std::move(snapshot);
        return 0;
      }
      // Reached when the content is readable but the caller wants to write: the message says
      // "cannot change" and gives the reason of the original open, not of the snapshot.
      return runtime_error(verb, "cannot change the cluster store %s: %s", path.c_str(),
                           text.c_str());
    }
  }
  return runtime_error(verb, "cannot read the cluster store %s: %s", path.c_str(), text.c_str());
}

// Also serves as the test for a known verb. The match is exact, and *out stays untouched when it
// returns false. An empty verb matches and gives the general help.
bool help_text(const std::string &verb, std::string *out) {
  for (const HelpEntry &h : kHelp) {
    if (verb == h.verb) {
      *out = h.text;
      return true;
    }
  }
  return false;
}

// Goes from the most specific explanation to the least: a busy store, a lock held by another
// process, the store's own message, and then the framework's text for the number. It uses the last
// recorded store failure, so it should be called before another store operation can replace that.
std::string error_text(int rc) {
  if (rc == kc::kStoreBusy) return "the cluster store stayed busy";
  // A store another process kept locked: the store says so, and by whom where it can tell.
  if (rc == KC_ETIMEDOUT) {
    const kc::StoreFailure f = kc::last_store_failure();
    // The code is compared as well, so that a time-out of another kind is not explained by an
    // unrelated store message.
    if (f.code == kc::kStoreLockedCode && !f.text.empty()) return f.text;
  }
  // What the store itself said tells more than the framework's number.
  if (rc == KC_ENOSTORE) {
    const kc::StoreFailure f = kc::last_store_failure();
    if (!f.text.empty()) return "the cluster store failed: " + f.text;
  }
  return kcds_error_string(rc);
}

// Writes the document compactly on one line. With the replace handler, bytes that are not valid
// UTF-8 come out as the replacement character; the library's default handler would throw an
// exception instead.
void print_json(const nlohmann::ordered_json &doc) {
  const std::string text =
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
}

int verb_init(int argc, char **argv) {
  Parsed p;
  std::string err;
  // Parsing starts at index 1 because index 0 holds the verb itself, as kcsim_main passes it.
  if (!parse_opts(argc, argv, 1, {{"--nodes", true}, {"--node", true, true}, {"--force", false}},
                  &p, &err))
    return usage_error("init", "%s", err.c_str());
  if (!p.positional.empty())
    return usage_error("init", "unexpected argument \"%s\"", p.positional[0].c_str());
  std::vector<std::pair<std::string, std::string>> nodes;
  // Equal values mean that both forms were given or neither, and both cases are refused with the
  // same message.
  if (p.has("--nodes") == p.has("--node"))
    return usage_error("init", "give either --nodes N or one or more --node NAME=PRIVNAME");
  if (p.has("--nodes")) {
    long long n;
    if (!kc::parse_int(p.get("--nodes"), 1, kc::kMaxNodes, &n))
      return usage_error("init", "--nodes needs a number from 1 to %d, not \"%s\"", kc::kMaxNodes,
                         p.get("--nodes").c_str());
    for (long long i = 1; i <= n; ++i) {
      std::string name = "node" + std::to_string(i);
      nodes.emplace_back(name, name + "-priv");
    }
  } else {
    std::set<std::string> seen, seen_priv;
    for (const std::string &item : p.all("--node")) {
      // The split is at the first equals sign: "a=b=c" gives the name "a" and the private name
      // "b=c", and each part is then judged by valid_name.
      size_t eq = item.find('=');
      if (eq == std::string::npos)
        return usage_error("init", "--node needs NAME=PRIVNAME, not \"%s\"", item.c_str());
      std::string name = item.substr(0, eq), priv = item.substr(eq + 1);
      if (!kc::valid_name(name)) return usage_error("init", "bad node name \"%s\"", name.c_str());
      if (!kc::valid_name(priv))
        return usage_error("init", "bad private host name \"%s\"", priv.c_str());
      // Names are compared in lower case, so Node1 and node1 count as the same node, but the name
      // is stored as it was typed. The insert both tests and records it.
      if (!seen.insert(kc::lower(name)).second)
        return usage_error("init", "node \"%s\" given twice", name.c_str());
      // Processes are told apart by the private host name in their arguments: it must be unique.
      if (!seen_priv.insert(kc::lower(priv)).second)
        return usage_error("init", "private host name \"%s\" given twice", priv.c_str());
      nodes.emplace_back(name, priv);
    }
    // Only the --node form needs this limit, as parse_int has already bounded the number given
    // with --nodes.
    if (nodes.size() > static_cast<size_t>(kc::kMaxNodes))
      return usage_error("init", "at most %d nodes", kc::kMaxNodes);
  }
  return init_cluster(nodes, p.has("--force"));
}

// Checks all its input before it opens the store, so a mistake is answered as bad input without
// the store being touched.
int verb_fault(int argc, char **argv) {
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {{"--count", true}}, &p, &err))
    return usage_error("fault", "%s", err.c_str());
  if (p.positional.size() != 2)
    return usage_error("fault", "usage: kcsim fault CALL RESULT [--count N]");
  const std::string &call = p.positional[0];
  if (!kc::fault_call_known(call.c_str()))
    return usage_error("fault", "unknown framework operation \"%s\"", call.c_str());
  long long result, count = 1;
  // The bounds are symmetric and lie within a 32-bit int, so the later conversions lose nothing.
  if (!kc::parse_int(p.positional[1], -2147483647LL, 2147483647LL, &result))
    return usage_error("fault", "RESULT must be an integer, not \"%s\"", p.positional[1].c_str());
  if (p.has("--count") && !kc::parse_int(p.get("--count"), 1, 2147483647LL, &count))
    return usage_error("fault", "--count needs a positive number, not \"%s\"",
                       p.get("--count").c_str());
  kc::Store store;
  int rc = open_store("fault", &store);
  if (rc != 0) return rc;
  rc = store.write([&](kc::Store &s) -> int {
    kc::Stmt st;
    int r;
    // Result 0 removes the request, and a --count given with it has no effect. Deleting when no
    // fault is pending matches no row and still succeeds.
    if (result == 0) {
      r = s.prepare("DELETE FROM faults WHERE call=?1", &st);
      if (r != 0) return r;
      st.bind(1, call);
    } else {
      // With OR REPLACE a row whose key is already taken is overwritten, so the remaining calls
      // start from the new count instead of being added to the old one.
      r = s.prepare("INSERT OR REPLACE INTO faults(call, result, remaining) VALUES (?1, ?2, ?3)",
                    &st);
      if (r != 0) return r;
      st.bind(1, call).bind(2, static_cast<int64_t>(result)).bind(3, static_cast<int64_t>(count));
    }
    r = st.run();
    // The sequence number is raised inside the same write as the row, and only if the row was
    // changed without error.
    return r != 0 ? r : kc::bump_fault_seq(s);
  });
  if (rc != 0) return runtime_error("fault", "%s", error_text(rc).c_str());
  return kExitOk;
}

}  // namespace kcsim

// Turns "help VERB" into "VERB --help", refuses unknown verbs and a relative state directory, and
// then passes control on. The verbs that have their own main functions come before the general
// help output, the others after it. The value returned is the exit code.
int kcsim_main(int argc, char **argv) {
  using namespace kcsim;
  if (argc < 2) {
    std::string text;
    help_text("", &text);
    fputs(text.c_str(), stderr);
    return kExitUsage;
  }
  std::string verb = argv[1];
  // "help VERB" answers as "VERB --help" does, so that both show the same text.
  char help_flag[] = "--help";
  // Stands in for argv after "help VERB". It is declared at function level because argv points to
  // it until the verb returns, and help_flag is an array because argv's elements are not const.
  // The null second entry is never used as a verb: the switch below happens only when a verb was
  // given.
  char *help_argv[] = {argv[0], argc > 2 ? argv[2] : nullptr, help_flag, nullptr};
  if (verb == "--version") {
    fputs(KC_VERSION_LINE("kcsim"), stdout);
    return kExitOk;
  }
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::string text;
    // Plain "help", "--help" and "-h" leave this empty, which selects the general text.
    std::string which = (verb == "help" && argc > 2) ? argv[2] : "";
    if (!help_text(which, &text)) return usage_error("", "unknown verb \"%s\"", which.c_str());
    if (which.empty()) {
      fputs(text.c_str(), stdout);
      return kExitOk;
    }
    // Matches the three entries of help_argv, so any further words after "help VERB" are dropped.
    argc = 3;
    argv = help_argv;
    verb = which;
  }
  std::string text;
  // The empty verb is tested separately because help_text finds the general entry for it; without
  // that test, an empty argument would pass as a known verb.
  if (!help_text(verb, &text) || verb.empty())
    return usage_error("", "unknown verb \"%s\" (kcsim --help lists them)", verb.c_str());
  // Shifts the arguments by one, so that the verb takes the place of the program name. For "kcsim
  // fault CALL 5", argc 4 becomes vargc 3 and vargv[0] is "fault".
  int vargc = argc - 1;
  char **vargv = argv + 1;
  // Read after the possible switch to help_argv, so for "kcsim help rg" it is "--help" and matches
  // none of the subcommands below.
  const std::string sub = argc > 2 ? argv[2] : "";
  const bool rs_config = verb == "rs" && (sub == "create" || sub == "set");
  const bool helping = wants_help(vargc, vargv, 1);
  // Every process of a cluster must name the same directory, whatever its working directory.
  const char *state_env = getenv("KC_STATE_DIR");
  // Help stays available even with a bad setting, as it needs no cluster. An unset or empty
  // variable passes this check.
  if (!helping && state_env != nullptr && state_env[0] != '\0' && state_env[0] != '/')
    return usage_error("", "KC_STATE_DIR must be an absolute path, not \"%s\"", state_env);
  // The process monitor's and the resource group manager's verbs answer their own --help;
  // `rs create|set` take their settings from this file's help, their VALIDATE from the manager.
  if (verb == "pmf") return kcsim_pmf_main(vargc, vargv);
  if (verb == "down") return kcsim_down_main(vargc, vargv);
  // Has to come before the general help output: "kcsim rg online --help" is answered by
  // kcsim_rgm_main, while "kcsim rg --help" falls through to the text of kHelp. The other rg and
  // rs subcommands go on to verb_rg and verb_rs.
  if ((verb == "rg" && (sub == "online" || sub == "offline")) ||
      (verb == "rs" && (sub == "enable" || sub == "disable")) || verb == "node" ||
      verb == "manager" || (rs_config && !helping))
    return kcsim_rgm_main(vargc, vargv);
  if (helping) {
    fputs(text.c_str(), stdout);
    return kExitOk;
  }
  if (verb == "init") return verb_init(vargc, vargv);
  if (verb == "rt") return verb_rt(vargc, vargv);
  if (verb == "rg") return verb_rg(vargc, vargv);
  if (verb == "rs") return verb_rs(vargc, vargv);
  if (verb == "state") return verb_state(vargc, vargv);
  if (verb == "node") return verb_node(vargc, vargv);
  if (verb == "run") return verb_run(vargc, vargv);
  if (verb == "status") return verb_status(vargc, vargv);
  if (verb == "health") return verb_health(vargc, vargv);
  if (verb == "backup") return verb_backup(vargc, vargv);
  if (verb == "restore") return verb_restore(vargc, vargv);
  if (verb == "log") return verb_log(vargc, vargv);
  if (verb == "fault") return verb_fault(vargc, vargv);
  // Ends a verb that has an entry in kHelp but no line in the dispatch above, so that it is
  // reported instead of silently succeeding.
  return usage_error("", "unknown verb \"%s\"", verb.c_str());
}
