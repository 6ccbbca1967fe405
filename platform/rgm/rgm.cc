// Resource group manager: method runs, state changes, groups online and offline, the on/off switch,
// validation and updates, and the fault monitors' restart and fail-over decisions.
#include "rgm.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/framework.h"
#include "kc_errors.h"
#include "kcha.h"
#include "pmf/pmf.h"
#include "rgm_internal.h"
#include "store/store.h"

namespace kc {

namespace rgm {

// Formats into a fixed buffer, so a message of 2048 bytes or more is cut at 2047 characters, not
// rejected. The log context is set before each write so that the line carries the program name
// "rgm" whichever thread logs it.
void log_line(int priority, const char *format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  LogContext ctx;
  ctx.program = "rgm";
  set_log_context(ctx);
  log_write(priority, 0, buf);
}

std::string kcsim_path() {
  char self[PATH_MAX];
  // readlink does not terminate what it writes, so one byte is held back for the NUL added below.
  // For a program at /opt/kc/bin/pmf_test the answer is /opt/kc/bin/kcsim. If the link cannot be
  // read the bare name is returned, which execv looks up in the current directory, not in PATH.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kcsim";
  self[n] = '\0';
  std::string dir(self);
  size_t slash = dir.rfind('/');
  // The manager may run from a test binary's directory too; kcsim lives beside this program.
  return (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/kcsim";
}

int load_nodes(Store &s, std::vector<NodeRow> *out) {
  out->clear();
  Stmt st;
  int r = s.prepare("SELECT id, name, privname, up FROM nodes ORDER BY id", &st);
  if (r != 0) return r;
  while ((r = st.step()) == SQLITE_ROW) {
    NodeRow n;
    n.id = static_cast<uint32_t>(st.column_int(0));
    n.name = st.column_text(1);
    n.privname = st.column_text(2);
    n.up = st.column_int(3) != 0;
    out->push_back(n);
  }
  return r == SQLITE_DONE ? 0 : Store::failure(r);
}

// Fills g with the group's row, its nodes, its resources and its state on each of its nodes; an
// unknown name gives KC_ENOOBJ. The callers in this file run it inside store.read or store.write.
// The result is a snapshot: later state changes do not show in g.states, so code that needs the
// current state reads it again.
int load_group(Store &s, const std::string &name, GroupView *g) {
  *g = GroupView();
  Stmt st;
  int r = s.prepare("SELECT name, desired, maximum FROM rgroups WHERE name=?1", &st);
  if (r != 0) return r;
  st.bind(1, name);
  r = st.step();
  if (r == SQLITE_DONE) return KC_ENOOBJ;
  if (r != SQLITE_ROW) return Store::failure(r);
  g->name = st.column_text(0);
  g->desired = static_cast<int>(st.column_int(1));
  g->maximum = static_cast<int>(st.column_int(2));
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  if ((r = group_nodelist(s, g->name, &names, &ids)) != 0) return r;
  std::vector<NodeRow> all;
  if ((r = load_nodes(s, &all)) != 0) return r;
  // The outer loop runs over the group's ids, so nodes keep the order group_nodelist gave and not
  // the id order of load_nodes. With ids {2, 1}, node 2 comes first, and both bringing a group
  // online and choosing a fail-over target try nodes in that order.
  for (uint32_t id : ids) {
    for (const NodeRow &n : all) {
      if (n.id == id) g->nodes.push_back(n);
    }
  }
  Stmt rs;
  // This order is the start order in online_on_node, and offline_on_node walks it backwards, so a
  // change here changes both.
  r = s.prepare("SELECT name, rg, rtype, enabled FROM resources WHERE rg=?1 ORDER BY rowid", &rs);
  if (r != 0) return r;
  rs.bind(1, g->name);
  while ((r = rs.step()) == SQLITE_ROW) {
    ResourceRow row;
    row.name = rs.column_text(0);
    row.group = rs.column_text(1);
    row.type = rs.column_text(2);
    row.enabled = static_cast<int>(rs.column_int(3));
    g->resources.push_back(row);
  }
  if (r != SQLITE_DONE) return Store::failure(r);
  // Each node in g->nodes gets an entry, Unmanaged when none is recorded, so later lookups of
  // g.states[n.id] for these nodes find a real value instead of inserting a zero.
  for (const NodeRow &n : g->nodes) {
    int state = KCHA_RGSTATE_UNMANAGED;
    if ((r = rg_state(s, g->name, n.id, &state)) != 0) return r;
    g->states[n.id] = state;
  }
  return 0;
}

namespace {

// One object's state on one node from a "SELECT state ... WHERE <object>=?1 AND node_id=?2"
// query; none recorded is none_state.
int read_state(Store &s, const char *sql, const std::string &object, uint32_t node_id,
               int none_state, int *out) {
  // When prepare fails, *out is left untouched, which is why callers that ignore the return code
  // initialise their variable first.
  Stmt st;
  int r = s.prepare(sql, &st);
  if (r != 0) return r;
  st.bind(1, object).bind(2, static_cast<int64_t>(node_id));
  r = st.step();
  *out = none_state;
  if (r == SQLITE_ROW)
    *out = static_cast<int>(st.column_int(0));
  else if (r != SQLITE_DONE)
    return Store::failure(r);
  return 0;
}

}  // namespace

int rg_state(Store &s, const std::string &group, uint32_t node_id, int *out) {
  return read_state(s, "SELECT state FROM rg_state WHERE rg=?1 AND node_id=?2", group, node_id,
                    KCHA_RGSTATE_UNMANAGED, out);
}

int rs_state(Store &s, const std::string &resource, uint32_t node_id, int *out) {
  return read_state(s, "SELECT state FROM rs_state WHERE rs=?1 AND node_id=?2", resource, node_id,
                    KCHA_RSSTATE_OFFLINE, out);
}

// A node id without a row counts as down and is not an error; a nonzero return means that the
// query itself failed.
int node_is_up(Store &s, uint32_t node_id, bool *up) {
  Stmt st;
  int r = s.prepare("SELECT up FROM nodes WHERE id=?1", &st);
  if (r != 0) return r;
  st.bind(1, static_cast<int64_t>(node_id));
  r = st.step();
  *up = r == SQLITE_ROW && st.column_int(0) != 0;
  if (r != SQLITE_ROW && r != SQLITE_DONE) return Store::failure(r);
  return 0;
}

int put_rg_state(Store &s, const std::string &group, uint32_t node_id, int state) {
  Stmt st;
  int r = s.prepare(
      "INSERT INTO rg_state(rg, node_id, state) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(rg, node_id) DO UPDATE SET state=excluded.state",
      &st);
  if (r != 0) return r;
  st.bind(1, group).bind(2, static_cast<int64_t>(node_id)).bind(3, static_cast<int64_t>(state));
  if ((r = st.run()) != 0) return r;
  // A Pending state records since when and which process is bringing it about; any other state
  // ends the record.
  if ((r = s.exec(kProgressSchema)) != 0) return r;
  Stmt pr;
  if (state == KCHA_RGSTATE_PENDING_ONLINE || state == KCHA_RGSTATE_PENDING_OFFLINE) {
    ProcEntry me;
    const uint64_t start = read_proc(getpid(), &me) ? me.start : 0;
    r = s.prepare(
        "INSERT INTO rg_progress(rg, node_id, since_us, pid, pid_start, step) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '') ON CONFLICT(rg, node_id) DO UPDATE SET "
        "since_us=excluded.since_us, pid=excluded.pid, pid_start=excluded.pid_start, step=''",
        &pr);
    if (r != 0) return r;
    pr.bind(1, group).bind(2, static_cast<int64_t>(node_id)).bind(3, now_us());
    pr.bind(4, static_cast<int64_t>(getpid())).bind(5, static_cast<int64_t>(start));
  } else {
    r = s.prepare("DELETE FROM rg_progress WHERE rg=?1 AND node_id=?2", &pr);
    if (r != 0) return r;
    pr.bind(1, group).bind(2, static_cast<int64_t>(node_id));
  }
  return pr.run();
}

// Records the method the group's operation on the node runs next.
static void note_step(Store &store, const std::string &group, uint32_t node_id,
                      const char *method, const std::string &resource) {
  // Only a record that exists (the group is Pending there) is updated; a store that takes no
  // write leaves the last step shown, which is all this is for.
  store.write([&](Store &s) -> int {
    int r = s.exec(kProgressSchema);
    if (r != 0) return r;
    Stmt st;
    r = s.prepare("UPDATE rg_progress SET step=?3 WHERE rg=?1 AND node_id=?2", &st);
    if (r != 0) return r;
    st.bind(1, group).bind(2, static_cast<int64_t>(node_id));
    st.bind(3, std::string(method) + " of resource " + resource);
    return st.run();
  });
}

// An existing row has just its state replaced, so the status and message already stored for the
// resource survive a state change. A new row starts with status Unknown and an empty message.
int put_rs_state(Store &s, const std::string &resource, uint32_t node_id, int state) {
  Stmt st;
  int r = s.prepare(
      "INSERT INTO rs_state(rs, node_id, state, status, message) VALUES (?1, ?2, ?3, ?4, '') "
      "ON CONFLICT(rs, node_id) DO UPDATE SET state=excluded.state",
      &st);
  if (r != 0) return r;
  st.bind(1, resource).bind(2, static_cast<int64_t>(node_id)).bind(3, static_cast<int64_t>(state));
  st.bind(4, static_cast<int64_t>(KCHA_RSSTATUS_UNKNOWN));
  return st.run();
}

// Writes all the changes in a single store.write, stopping at the first error. Changes for a node
// that is down are skipped and still give 0, so a caller that must know whether the node survived
// has to ask node_up afterwards, as online_on_node does.
int apply_changes(Store &store, const std::vector<StateChange> &changes) {
  return store.write([&](Store &s) -> int {
    for (const StateChange &c : changes) {
      bool up = false;
      int r = node_is_up(s, c.node_id, &up);
      if (r != 0) return r;
      // A crashed node's states stay as the crash left them.
      if (!up) continue;
      r = c.group ? put_rg_state(s, c.object, c.node_id, c.state)
                  : put_rs_state(s, c.object, c.node_id, c.state);
      if (r != 0) return r;
    }
    return 0;
  });
}

int set_rg(Store &store, const std::string &group, uint32_t node_id, int state) {
  return apply_changes(store, {{true, group, node_id, state}});
}

int set_rs(Store &store, const std::string &resource, uint32_t node_id, int state) {
  return apply_changes(store, {{false, resource, node_id, state}});
}

// A read that fails leaves the initial false, so a node whose state cannot be read is treated as
// down.
bool node_up(Store &store, uint32_t node_id) {
  bool up = false;
  store.read([&](Store &s) { return node_is_up(s, node_id, &up); });
  return up;
}

bool is_online_state(int rg) {
  return rg == KCHA_RGSTATE_ONLINE || rg == KCHA_RGSTATE_ONLINE_FAULTED;
}

// Differs from is_online_state by also counting Pending Online. Choosing nodes to bring online
// uses the narrower test, while enabling a resource and looking for a free fail-over node use this
// one, because there a group on its way up must count as present.
bool is_running_state(int rg) {
  return rg == KCHA_RGSTATE_ONLINE || rg == KCHA_RGSTATE_ONLINE_FAULTED ||
         rg == KCHA_RGSTATE_PENDING_ONLINE;
}

// Starts one thread for each job and returns after all of them have ended, so jobs may capture the
// caller's locals by reference. A job must not let an exception escape, as that would end the
// whole process.
void run_parallel(const std::vector<std::function<void()>> &jobs) {
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (const auto &job : jobs) threads.emplace_back(job);
  for (std::thread &t : threads) t.join();
}

namespace {

// Runs job(i) for each of count nodes at once; KC_ESTATE when any of them failed.
int on_every_node(size_t count, const std::function<bool(size_t)> &job) {
  // One char for each job instead of vector<bool>, whose packed bits share bytes: threads that set
  // neighbouring bits at once would overwrite each other's results.
  std::vector<char> ok(count, 0);
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < count; ++i) {
    // The index is captured by value because the loop variable moves on and is gone before the
    // threads run.
    jobs.push_back([&, i] { ok[i] = job(i) ? 1 : 0; });
  }
  run_parallel(jobs);
  for (char c : ok) {
    if (!c) return KC_ESTATE;
  }
  return 0;
}

// Opens the store and reads the group; error names a group that does not exist.
int open_group(Store *store, const std::string &group, GroupView *g, std::string *error) {
  int rc = store->open();
  if (rc != 0) return rc;
  rc = store->read([&](Store &s) { return load_group(s, group, g); });
  if (rc == KC_ENOOBJ) *error = "unknown resource group \"" + group + "\"";
  return rc;
}

// open_group, then the group's lock, then the group read again as it stands under the lock.
int open_locked_group(Store *store, const std::string &group, GroupView *g,
                      std::unique_ptr<GroupLock> *lock, std::string *error) {
  int rc = open_group(store, group, g, error);
  if (rc != 0) return rc;
  *lock = std::make_unique<GroupLock>(g->name);
  if ((rc = (*lock)->result()) != 0) {
    *error = "the lock of resource group " + g->name + " cannot be taken: " + (*lock)->error();
    return rc;
  }
  *g = GroupView();
  rc = store->read([&](Store &s) { return load_group(s, group, g); });
  if (rc == KC_ENOOBJ) *error = "unknown resource group \"" + group + "\"";
  return rc;
}

// Two results have to agree: rc tells whether the method could be run at all, exit_code what the
// method itself answered.
bool method_ok(int rc, const MethodRun &run) { return rc == 0 && run.exit_code == 0; }

std::mutex failed_mutex;
std::vector<std::string> &failed_steps() {
  static std::vector<std::string> steps;
  return steps;
}

// Runs one method and logs what a framework logs about a failed one.
bool step(const std::string &resource, const char *method, const NodeRow &node,
          MethodRun *out = nullptr) {
  MethodRun run;
  int rc = rgm_run_method(resource, method, node.name, false, &run);
  if (out != nullptr) *out = run;
  if (method_ok(rc, run)) return true;
  {
    // The first ones are what a command reports; a manager that runs for days keeps no more.
    std::lock_guard<std::mutex> guard(failed_mutex);
    if (failed_steps().size() < 64)
      failed_steps().push_back(std::string(method) + " of resource " + resource + " on node " +
                               node.name);
  }
  if (rc != 0) {
    log_line(KCDS_LOG_ERR, "Cannot run the %s method of resource <%s> on node <%s>: %s.", method,
             resource.c_str(), node.name.c_str(), kcds_error_string(rc));
  } else if (run.exit_code == KC_ETIMEDOUT) {
    log_line(KCDS_LOG_ERR, "%s method of resource <%s> on node <%s> timed out and was killed.",
             method, resource.c_str(), node.name.c_str());
  } else {
    log_line(KCDS_LOG_ERR, "%s method of resource <%s> on node <%s> failed with exit code %d.",
             method, resource.c_str(), node.name.c_str(), run.exit_code);
  }
  return false;
}

void log_group_state(Store &store, const std::string &group, const NodeRow &node) {
  int state = KCHA_RGSTATE_UNMANAGED;
  store.read([&](Store &s) { return rg_state(s, group, node.id, &state); });
  // The states of a node that is down are no longer updated, so the state just read may be out of
  // date and is not logged.
  if (!node_up(store, node.id)) return;
  log_line(KCDS_LOG_INFO, "Resource group <%s> is %s on node <%s>.", group.c_str(),
           rg_state_name(state) != nullptr ? rg_state_name(state) : "?", node.name.c_str());
}

}  // namespace

bool start_resource(Store &store, const std::string &resource, const std::string &group,
                    const NodeRow &node) {
  set_rs(store, resource, node.id, KCHA_RSSTATE_STARTING);
  note_step(store, group, node.id, "START", resource);
  if (!step(resource, "START", node)) {
    set_rs(store, resource, node.id, KCHA_RSSTATE_START_FAILED);
    set_rg(store, group, node.id, KCHA_RGSTATE_ONLINE_FAULTED);
    return false;
  }
  note_step(store, group, node.id, "MONITOR_START", resource);
  if (!step(resource, "MONITOR_START", node)) {
    set_rs(store, resource, node.id, KCHA_RSSTATE_MONITOR_FAILED);
    set_rg(store, group, node.id, KCHA_RGSTATE_ONLINE_FAULTED);
    return false;
  }
  set_rs(store, resource, node.id, KCHA_RSSTATE_ONLINE);
  return true;
}

bool stop_resource(Store &store, const std::string &resource, const std::string &group,
                   const NodeRow &node) {
  set_rs(store, resource, node.id, KCHA_RSSTATE_STOPPING);
  // A monitor that cannot be stopped would go on repairing what STOP takes down.
  note_step(store, group, node.id, "MONITOR_STOP", resource);
  bool stopped = step(resource, "MONITOR_STOP", node);
  if (stopped) {
    note_step(store, group, node.id, "STOP", resource);
    stopped = step(resource, "STOP", node);
  }
  if (!stopped) {
    set_rs(store, resource, node.id, KCHA_RSSTATE_STOP_FAILED);
    set_rg(store, group, node.id, KCHA_RGSTATE_ERROR_STOP_FAILED);
    return false;
  }
  set_rs(store, resource, node.id, KCHA_RSSTATE_OFFLINE);
  return true;
}

// Runs in a thread of its own for each node, hence its own Store. It starts the enabled resources
// in order and gives up at the first failure, leaving those already started running;
// start_resource has then marked the group faulted. The final node_up matters because a node that
// went down meanwhile has its state writes skipped without an error.
bool online_on_node(const GroupView &g, const NodeRow &node) {
  Store store;
  if (store.open() != 0) return false;
  bool ok = true;
  for (const ResourceRow &r : g.resources) {
    if (!r.enabled) continue;
    int cur = KCHA_RSSTATE_OFFLINE;
    // The state is read afresh because g holds none for resources. One that is already ONLINE is
    // not started twice, so repeating an online picks up where a failed one stopped.
    store.read([&](Store &s) { return rs_state(s, r.name, node.id, &cur); });
    if (cur == KCHA_RSSTATE_ONLINE) continue;
    if (!start_resource(store, r.name, g.name, node)) {
      ok = false;
      break;
    }
  }
  if (ok) set_rg(store, g.name, node.id, KCHA_RGSTATE_ONLINE);
  log_group_state(store, g.name, node);
  return ok && node_up(store, node.id);
}

// Stops resources in reverse start order, whether enabled or not, as a disabled one may still be
// up after a failed stop. The first failure ends the walk: with A, B and C, if C stops and B
// fails, A is not touched and the group stays in Error Stop Failed.
bool offline_on_node(const GroupView &g, const NodeRow &node) {
  Store store;
  if (store.open() != 0) return false;
  for (auto it = g.resources.rbegin(); it != g.resources.rend(); ++it) {
    int cur = KCHA_RSSTATE_OFFLINE;
    store.read([&](Store &s) { return rs_state(s, it->name, node.id, &cur); });
    if (cur == KCHA_RSSTATE_OFFLINE) continue;
    if (!stop_resource(store, it->name, g.name, node)) {
      log_group_state(store, g.name, node);
      return false;
    }
  }
  set_rg(store, g.name, node.id, KCHA_RGSTATE_OFFLINE);
  log_group_state(store, g.name, node);
  return true;
}

// Names match without regard to case, and the result keeps the order they were given in. Repeats
// are dropped, so {"node1", "NODE1"} gives one entry; two would make two threads run the same
// methods on one node at once.
int resolve_nodes(const GroupView &g, const std::vector<std::string> &names,
                  std::vector<NodeRow> *out, std::string *error) {
  out->clear();
  for (const std::string &name : names) {
    const NodeRow *found = nullptr;
    for (const NodeRow &n : g.nodes) {
      if (lower(n.name) == lower(name)) found = &n;
    }
    if (found == nullptr) {
      *error = "node \"" + name + "\" is not in the node list of resource group " + g.name;
      return KC_EINVAL;
    }
    bool dup = false;
    for (const NodeRow &n : *out) dup = dup || n.id == found->id;
    if (!dup) out->push_back(*found);
  }
  return 0;
}

}  // namespace rgm

using namespace rgm;

std::vector<std::string> rgm_failed_methods() {
  std::lock_guard<std::mutex> guard(rgm::failed_mutex);
  return rgm::failed_steps();
}

int rgm_has_method(const std::string &resource, const std::string &method, bool *has) {
  *has = false;
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  return store.read([&](Store &s) -> int {
    ResourceRow row;
    int r = find_resource(s, resource, &row);
    if (r != 0) return r;
    Stmt st;
    r = s.prepare("SELECT 1 FROM rt_methods WHERE rtype=?1 AND method=?2", &st);
    if (r != 0) return r;
    st.bind(1, row.type).bind(2, method);
    r = st.step();
    *has = r == SQLITE_ROW;
    return (r == SQLITE_ROW || r == SQLITE_DONE) ? 0 : Store::failure(r);
  });
}

int rgm_run_method(const std::string &resource, const std::string &method, const std::string &node,
                   bool capture_stderr, MethodRun *out) {
  *out = MethodRun();
  bool has_method = false;
  if (int rc = rgm_has_method(resource, method, &has_method)) return rc;
  if (!has_method) return 0;

  Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return KC_EINTERNAL;
  Fd out_rd(out_pipe[0]), out_wr(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return KC_EINTERNAL;
  Fd err_rd(err_pipe[0]), err_wr(err_pipe[1]);
  SpawnSpec spec;
  spec.path = kcsim_path();
  spec.argv = {"kcsim", "run", method, resource, "--node", node};
  spec.in = devnull.get();
  spec.out = out_wr.get();
  spec.err = err_wr.get();
  SpawnError failed;
  pid_t pid = spawn(spec, &failed);
  // A kcsim that cannot be executed answers as an inaccessible program does.
  if (pid < 0) return strcmp(failed.what, "exec") == 0 ? KC_EACCESS : KC_EINTERNAL;
  out_wr.reset();
  err_wr.reset();
  out->ran = true;
  // Methods of several nodes run at once: each line they print goes on as "NODE: line", whole.
  // Captured standard error is kept as it is; the caller labels it.
  std::string partial[2];
  auto relay = [&](int which, const char *data, size_t n, bool flush) {
    if (which == 1 && capture_stderr) {
      out->error_text.append(data, n);
      return;
    }
    FILE *to = which == 0 ? stdout : stderr;
    std::string &pending = partial[which];
    pending.append(data, n);
    size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      fputs((node + ": " + pending.substr(start, nl + 1 - start)).c_str(), to);
      start = nl + 1;
    }
    pending.erase(0, start);
    if (flush && !pending.empty()) {
      fputs((node + ": " + pending + "\n").c_str(), to);
      pending.clear();
    }
    fflush(to);
  };
  int status = 0;
  bool reaped = false;
  int polls_after_end = 0;
  Fd *pipes[2] = {&out_rd, &err_rd};
  // The pipes may be held open by something the method left running; the child's end decides,
  // with what is still coming right after it (at most 200 more reads).
  for (;;) {
    struct pollfd p[2];
    nfds_t count = 0;
    int which_of[2];
    for (int w = 0; w < 2; ++w) {
      if (!pipes[w]->valid()) continue;
      p[count] = {pipes[w]->get(), POLLIN, 0};
      which_of[count++] = w;
    }
    if (count == 0) break;
    int pr = poll(p, count, 100);
    for (nfds_t i = 0; pr > 0 && i < count; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        relay(which_of[i], buf, static_cast<size_t>(n), false);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[which_of[i]]->reset();
      }
    }
    if (!reaped) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (reaped && (pr == 0 || ++polls_after_end > 200)) break;
  }
  relay(0, "", 0, true);
  relay(1, "", 0, true);
  while (!reaped) {
    pid_t w = waitpid(pid, &status, 0);
    if (w == pid)
      reaped = true;
    else if (w < 0 && errno != EINTR)
      return KC_EINTERNAL;
  }
  if (WIFEXITED(status))
    out->exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out->exit_code = 128 + WTERMSIG(status);
  else
    out->exit_code = 1;
  return 0;
}

int rgm_group_online(const std::string &group, const std::vector<std::string> &nodes,
                     std::string *error) {
  Store store;
  GroupView g;
  std::unique_ptr<GroupLock> lock;
  int rc = open_locked_group(&store, group, &g, &lock, error);
  if (rc != 0) return rc;
  std::vector<NodeRow> targets;
  if (!nodes.empty()) {
    if ((rc = resolve_nodes(g, nodes, &targets, error)) != 0) return rc;
    for (const NodeRow &n : targets) {
      if (!n.up) {
        *error = "node " + n.name + " is down";
        return KC_EINVAL;
      }
    }
  } else {
    // A node left Pending Online (by `kcsim state`, or by an online that was interrupted) has
    // nothing running for it: it is brought online like one where the group is Offline.
    int running = 0;
    for (const NodeRow &n : g.nodes) running += is_online_state(g.states[n.id]) ? 1 : 0;
    for (const NodeRow &n : g.nodes) {
      if (running >= g.desired) break;
      if (!n.up || is_online_state(g.states[n.id])) continue;
      targets.push_back(n);
      ++running;
    }
  }
  std::vector<StateChange> pending;
  for (const NodeRow &n : targets)
    pending.push_back({true, g.name, n.id, KCHA_RGSTATE_PENDING_ONLINE});
  // Every node is Pending Online before any START runs: each START sees the others coming.
  if ((rc = apply_changes(store, pending)) != 0) return rc;
  return on_every_node(targets.size(), [&](size_t i) { return online_on_node(g, targets[i]); });
}

int rgm_group_offline(const std::string &group, const std::vector<std::string> &nodes,
                      std::string *error) {
  Store store;
  GroupView g;
  std::unique_ptr<GroupLock> lock;
  int rc = open_locked_group(&store, group, &g, &lock, error);
  if (rc != 0) return rc;
  std::vector<NodeRow> chosen;
  if (!nodes.empty()) {
    if ((rc = resolve_nodes(g, nodes, &chosen, error)) != 0) return rc;
  } else {
    chosen = g.nodes;
  }
  std::vector<NodeRow> targets;
  for (const NodeRow &n : chosen) {
    const int st = g.states[n.id];
    if (n.up && st != KCHA_RGSTATE_OFFLINE && st != KCHA_RGSTATE_UNMANAGED) targets.push_back(n);
  }
  std::vector<StateChange> pending;
  for (const NodeRow &n : targets) {
    pending.push_back({true, g.name, n.id, KCHA_RGSTATE_PENDING_OFFLINE});
  }
  // All at once, so that each STOP counts every leaving node as leaving.
  if ((rc = apply_changes(store, pending)) != 0) return rc;
  return on_every_node(targets.size(), [&](size_t i) { return offline_on_node(g, targets[i]); });
}

int rgm_resource_switch(const std::string &resource, bool enable, std::string *error) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  ResourceRow row;
  GroupView g;
  rc = store.read([&](Store &s) { return find_resource(s, resource, &row); });
  if (rc == KC_ENOOBJ) *error = "unknown resource \"" + resource + "\"";
  if (rc != 0) return rc;
  GroupLock lock(row.group);
  if ((rc = lock.result()) != 0) {
    *error = "the lock of resource group " + row.group + " cannot be taken: " + lock.error();
    return rc;
  }
  rc = store.write([&](Store &s) -> int {
    int r = find_resource(s, resource, &row);
    if (r != 0) return r;
    Stmt st;
    r = s.prepare("UPDATE resources SET enabled=?2 WHERE name=?1", &st);
    if (r != 0) return r;
    st.bind(1, row.name).bind(2, static_cast<int64_t>(enable ? 1 : 0));
    if ((r = st.run()) != 0) return r;
    if ((r = bump_config_seq(s)) != 0) return r;
    return load_group(s, row.group, &g);
  });
  if (rc == KC_ENOOBJ) *error = "unknown resource \"" + resource + "\"";
  if (rc != 0) return rc;

  std::vector<NodeRow> targets;
  std::vector<StateChange> first;
  rc = store.read([&](Store &s) -> int {
    for (const NodeRow &n : g.nodes) {
      if (!n.up) continue;
      int cur = KCHA_RSSTATE_OFFLINE;
      int r = rs_state(s, row.name, n.id, &cur);
      if (r != 0) return r;
      if (enable ? (is_running_state(g.states[n.id]) && cur != KCHA_RSSTATE_ONLINE)
                 : cur != KCHA_RSSTATE_OFFLINE) {
        targets.push_back(n);
      }
    }
    return 0;
  });
  if (rc != 0) return rc;
  if (!enable) {
    // Stopping everywhere first: the STOP methods pick the node that stops the whole service
    // among the nodes in this state.
    for (const NodeRow &n : targets)
      first.push_back({false, row.name, n.id, KCHA_RSSTATE_STOPPING});
    if ((rc = apply_changes(store, first)) != 0) return rc;
  }
  return on_every_node(targets.size(), [&](size_t i) -> bool {
    Store own;
    if (own.open() != 0) return false;
    const NodeRow &n = targets[i];
    if (!enable) return stop_resource(own, row.name, g.name, n);
    if (!start_resource(own, row.name, g.name, n)) return false;
    // The group is whole again once every enabled resource runs.
    bool all = true;
    own.read([&](Store &s) -> int {
      for (const ResourceRow &r : g.resources) {
        int cur = KCHA_RSSTATE_OFFLINE;
        int e = rs_state(s, r.name, n.id, &cur);
        if (e != 0) return e;
        const bool on = lower(r.name) == lower(row.name) ? true : r.enabled != 0;
        if (on && cur != KCHA_RSSTATE_ONLINE) all = false;
      }
      return 0;
    });
    if (all) set_rg(own, g.name, n.id, KCHA_RGSTATE_ONLINE);
    return true;
  });
}

int rgm_validate_everywhere(const std::string &resource, std::string *error_text,
                            std::string *what_failed) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  GroupView g;
  rc = store.read([&](Store &s) -> int {
    ResourceRow row;
    int r = find_resource(s, resource, &row);
    if (r != 0) return r;
    return load_group(s, row.group, &g);
  });
  if (rc != 0) return rc;
  std::vector<NodeRow> targets;
  for (const NodeRow &n : g.nodes) {
    if (n.up) targets.push_back(n);
  }
  std::vector<MethodRun> runs(targets.size());
  std::vector<int> results(targets.size(), 0);
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < targets.size(); ++i) {
    jobs.push_back([&, i] {
      results[i] = rgm_run_method(resource, "VALIDATE", targets[i].name, true, &runs[i]);
    });
  }
  run_parallel(jobs);
  int out = 0;
  error_text->clear();
  std::string how;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (results[i] == 0 && runs[i].exit_code == 0) continue;
    out = KC_ESTATE;
    const std::string &node = targets[i].name;
    std::string text = runs[i].error_text;
    std::string said;
    if (results[i] != 0) {
      text = kcds_error_string(results[i]);
      said = "could not be run on " + node + " (" + text + ")";
    } else if (runs[i].exit_code == 31) {
      said = "timed out on " + node;
    } else if (runs[i].exit_code > 128) {
      said = "was killed by signal " + std::to_string(runs[i].exit_code - 128) + " on " + node;
    } else {
      said = "refused on " + node + " (exit " + std::to_string(runs[i].exit_code) + ")";
    }
    how += (how.empty() ? "" : ", ") + said;
    // Every line names its node: the nodes' answers arrive together.
    if (!text.empty() && text.back() != '\n') text += '\n';
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      *error_text += node + ": " + text.substr(start, nl + 1 - start);
      start = nl + 1;
    }
  }
  if (what_failed != nullptr) *what_failed = how;
  return out;
}

// Runs UPDATE where the resource is online, monitored or not. A failed UPDATE is logged and gives
// KC_ESTATE but changes no state: resource and group stay as they were.
int rgm_update_online(const std::string &resource, std::string *error) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  GroupView g;
  std::string name;
  std::vector<NodeRow> targets;
  rc = store.read([&](Store &s) -> int {
    ResourceRow row;
    int r = find_resource(s, resource, &row);
    if (r != 0) return r;
    name = row.name;
    if ((r = load_group(s, row.group, &g)) != 0) return r;
    for (const NodeRow &n : g.nodes) {
      int cur = KCHA_RSSTATE_OFFLINE;
      if ((r = rs_state(s, row.name, n.id, &cur)) != 0) return r;
      if (n.up && (cur == KCHA_RSSTATE_ONLINE || cur == KCHA_RSSTATE_ONLINE_NOT_MONITORED)) {
        targets.push_back(n);
      }
    }
    return 0;
  });
  if (rc == KC_ENOOBJ) *error = "unknown resource \"" + resource + "\"";
  if (rc != 0) return rc;
  return on_every_node(targets.size(), [&](size_t i) { return step(name, "UPDATE", targets[i]); });
}

// Takes a copy of the resource's property rows, node_id included, in the form rgm_restore_props
// writes back. A name without rows gives an empty list and 0.
int rgm_save_props(const std::string &resource, std::vector<PropRow> *out) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  return store.read([&](Store &s) -> int {
    out->clear();
    Stmt st;
    int r = s.prepare("SELECT name, node_id, value FROM rs_props WHERE rs=?1", &st);
    if (r != 0) return r;
    st.bind(1, resource);
    while ((r = st.step()) == SQLITE_ROW) {
      out->push_back({st.column_text(0), st.column_int(1), st.column_text(2)});
    }
    return r == SQLITE_DONE ? 0 : Store::failure(r);
  });
}

// Replaces the whole set of properties instead of merging, so one that was added after the rows
// were saved is gone afterwards. Deletion, inserts and the new configuration sequence belong to
// one write.
int rgm_restore_props(const std::string &resource, const std::vector<PropRow> &rows) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  return store.write([&](Store &s) -> int {
    ResourceRow row;
    int r = find_resource(s, resource, &row);
    if (r != 0) return r;
    Stmt del;
    if ((r = s.prepare("DELETE FROM rs_props WHERE rs=?1", &del)) != 0) return r;
    del.bind(1, row.name);
    if ((r = del.run()) != 0) return r;
    Stmt ins;
    r = s.prepare("INSERT INTO rs_props(rs, name, node_id, value) VALUES (?1, ?2, ?3, ?4)", &ins);
    if (r != 0) return r;
    for (const PropRow &p : rows) {
      // The statement is used again for each row, and SQLite refuses new bindings on one that has
      // been stepped and not reset.
      ins.reset();
      ins.bind(1, row.name).bind(2, p.name).bind(3, p.node_id).bind(4, p.value);
      if ((r = ins.run()) != 0) return r;
    }
    return bump_config_seq(s);
  });
}

// Removes just the records: properties and states first, then the resource itself. It runs no
// method and does not look at the state, so a resource that is still running has to be stopped
// before this is called.
int rgm_forget_resource(const std::string &resource) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  return store.write([&](Store &s) -> int {
    ResourceRow row;
    int r = find_resource(s, resource, &row);
    if (r != 0) return r;
    for (const char *sql : {"DELETE FROM rs_props WHERE rs=?1", "DELETE FROM rs_state WHERE rs=?1",
                            "DELETE FROM resources WHERE name=?1"}) {
      Stmt st;
      if ((r = s.prepare(sql, &st)) != 0) return r;
      st.bind(1, row.name);
      if ((r = st.run()) != 0) return r;
    }
    return bump_config_seq(s);
  });
}

int rgm_carry_out(const FmDecision &d) {
  Store store;
  int rc = store.open();
  if (rc != 0) return rc;
  GroupView g;
  ResourceRow row;
  rc = store.read([&](Store &s) { return find_resource(s, d.resource, &row); });
  if (rc != 0) return rc;
  GroupLock lock(row.group);
  if ((rc = lock.result()) != 0) {
    log_line(KCDS_LOG_ERR, "The lock of resource group <%s> cannot be taken: %s.",
             row.group.c_str(), lock.error().c_str());
    return rc;
  }
  rc = store.read([&](Store &s) -> int {
    int r = find_resource(s, d.resource, &row);
    if (r != 0) return r;
    return load_group(s, row.group, &g);
  });
  if (rc != 0) return rc;
  const NodeRow *node = nullptr;
  for (const NodeRow &n : g.nodes) {
    if (lower(n.name) == lower(d.node)) node = &n;
  }
  if (node == nullptr || !node->up) return 0;
  int cur = KCHA_RSSTATE_OFFLINE;
  store.read([&](Store &s) { return rs_state(s, row.name, node->id, &cur); });
  // Whatever happened since the decision (an offline, a disable) has settled the resource already.
  if (cur == KCHA_RSSTATE_OFFLINE || cur == KCHA_RSSTATE_STOPPING || cur == KCHA_RSSTATE_STARTING) {
    return 0;
  }
  if (d.action == FmAction::kRestart) {
    log_line(KCDS_LOG_NOTICE, "Restarting resource <%s> on node <%s> as its fault monitor asked.",
             row.name.c_str(), node->name.c_str());
    if (!stop_resource(store, row.name, g.name, *node)) return KC_ESTATE;
    if (!start_resource(store, row.name, g.name, *node)) return KC_ESTATE;
    log_line(KCDS_LOG_NOTICE, "Resource <%s> restarted on node <%s>.", row.name.c_str(),
             node->name.c_str());
    return 0;
  }
  if (d.action != FmAction::kFailover) return 0;
  const NodeRow *free_node = nullptr;
  for (const NodeRow &n : g.nodes) {
    if (free_node == nullptr && n.up && n.id != node->id && !is_running_state(g.states[n.id]) &&
        g.states[n.id] != KCHA_RGSTATE_PENDING_OFFLINE &&
        g.states[n.id] != KCHA_RGSTATE_ERROR_STOP_FAILED) {
      free_node = &n;
    }
  }
  if (free_node == nullptr) {
    log_line(KCDS_LOG_ERR,
             "Resource group <%s> cannot fail over from node <%s>: no other node of its node list "
             "is free. Resource <%s> stays faulted there.",
             g.name.c_str(), node->name.c_str(), row.name.c_str());
    set_rg(store, g.name, node->id, KCHA_RGSTATE_ONLINE_FAULTED);
    return 0;
  }
  log_line(KCDS_LOG_NOTICE, "Failing over resource group <%s> from node <%s> to node <%s>.",
           g.name.c_str(), node->name.c_str(), free_node->name.c_str());
  std::string error;
  int off = rgm_group_offline(g.name, {node->name}, &error);
  int on = rgm_group_online(g.name, {free_node->name}, &error);
  return off != 0 ? off : on;
}

}  // namespace kc
