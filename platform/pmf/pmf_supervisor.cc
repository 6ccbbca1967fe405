// Supervisor of one process monitor tag.
#include "pmf_supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agentkit.h"
#include "kc_errors.h"
#include "pmf.h"
#include "pmf_fd.h"
#include "pmf_identity.h"
#include "pmf_proc.h"
#include "pmf_spawn.h"
#include "pmf_util.h"
#include "store/store.h"

namespace kc {

bool RestartWindow::allow(int64_t now_ms) {
  while (!times_.empty() && times_.front() <= now_ms - interval_ms_) times_.pop_front();
  if (count_ >= 0 && static_cast<int>(times_.size()) >= count_) return false;
  times_.push_back(now_ms);
  return true;
}

namespace {

enum Stage { kStageIdentity = 0, kStageExec = 1, kStageFork = 2, kStageStore = 3, kStageStopped = 4 };

void report(Fd &ready, int err, int stage) {
  if (!ready.valid()) return;
  int msg[2] = {err, stage};
  ssize_t n;
  do {
    n = write(ready.get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ready.reset();
}

int stage_of(const SpawnError &e) {
  if (e.what[0] == 'i') return kStageIdentity;
  if (e.what[0] == 'e') return kStageExec;
  return kStageFork;
}

class Supervisor {
 public:
  Supervisor(Store &store, std::string store_file, PmfTag tag)
      : store_(store), store_file_(std::move(store_file)), tag_(std::move(tag)) {}

  int start(Fd &ready);
  void loop();

 private:
  pid_t spawn(SpawnError *err);
  // Records the running command: 1, or 0 when the tag is no longer "running" (or "starting"):
  // stopped or gone; -1 when the store could not be written.
  int record_run(bool first);
  // Re-reads the state; "" when the row is gone.
  std::string state_now();
  void record_end(const char *state);
  // Ends what is left of the instance that just ended and waits until it is gone: with the whole
  // tree watched, every process that carries the tag's marker; otherwise the process group of
  // the started shell (group), whose leader the caller has not reaped yet.
  void end_leftovers(pid_t group);
  // Handles the end of the monitored command; false when the supervisor is done.
  bool on_end();

  Store &store_;
  std::string store_file_;
  PmfTag tag_;
  RestartWindow window_{tag_.retry_count, tag_.retry_interval};
  Identity id_;
  std::vector<std::string> env_extra_;
  std::string marker_;  // the tag's marker entry
  pid_t cur_ = 0;
  int last_exit_ = -1;
};

pid_t Supervisor::spawn(SpawnError *err) {
  EnvBlock env({kPmfMarkerVar, kPmfClusterVar}, env_extra_);
  return spawn_shell(tag_.resolved, id_, env.envp(), err);
}

int Supervisor::record_run(bool first) {
  ProcEntry e;
  uint64_t start = read_proc(cur_, &e) ? e.start : 0;
  ProcEntry me;
  uint64_t my_start = read_proc(getpid(), &me) ? me.start : 0;
  int changed = 0;
  const int rc = store_.write([&](Store &s) {
    Stmt st;
    int r = s.prepare(
        "UPDATE pmf_tags SET state=CASE WHEN state='starting' THEN 'running' ELSE state END, "
        "supervisor_pid=?2, supervisor_start=?3, pid=?4, pid_start=?5, "
        "restarts=restarts+?6, last_exit=?7, updated_us=?8 "
        "WHERE id=?1 AND state IN ('starting', 'running')",
        &st);
    if (r != 0) return r;
    st.bind(1, tag_.id).bind(2, static_cast<int64_t>(getpid()));
    st.bind(3, static_cast<int64_t>(my_start)).bind(4, static_cast<int64_t>(cur_));
    st.bind(5, static_cast<int64_t>(start)).bind(6, first ? 0 : 1).bind(7, last_exit_);
    st.bind(8, now_us());
    r = st.run();
    changed = sqlite3_changes(s.raw());
    return r;
  });
  if (rc != 0) return -1;
  return changed > 0 ? 1 : 0;
}

std::string Supervisor::state_now() {
  PmfTag t;
  int rc = pmf_load_id(store_, tag_.id, &t);
  if (rc == KC_ENOTAG) return "";
  // A store that cannot be read is no reason to stop restarting: go by the last known state.
  if (rc != 0) return kPmfRunning;
  return t.state;
}

void Supervisor::record_end(const char *state) {
  store_.write([&](Store &s) {
    Stmt st;
    int r = s.prepare(
        "UPDATE pmf_tags SET state=?2, last_exit=?3, updated_us=?4 WHERE id=?1 AND state<>?5", &st);
    if (r != 0) return r;
    st.bind(1, tag_.id).bind(2, state).bind(3, last_exit_).bind(4, now_us());
    st.bind(5, kPmfStopping);
    return st.run();
  });
}

void Supervisor::end_leftovers(pid_t group) {
  if (tag_.child_mon_level < 0) {
    TagProcs procs;
    procs.level = -1;
    procs.marker = marker_;
    procs.supervisor = getpid();
    end_processes([&] { return tag_member_procs(procs); }, SIGKILL, -1);
    return;
  }
  // The shell that was started need not have run its command by exec (dash forks for it): killed,
  // it leaves the command running, which would then run twice beside the restarted copy.
  if (group <= 1) return;
  kill(-group, SIGKILL);
  end_processes([&] { return group_procs(group); }, SIGKILL, -1);
}

int Supervisor::start(Fd &ready) {
  id_.uid = tag_.uid;
  id_.gid = tag_.gid;
  id_.groups = parse_groups(tag_.groups);
  if (id_.groups.empty()) id_.groups.push_back(id_.gid);
  marker_ = std::string(kPmfMarkerVar) + "=" + tag_.token;
  env_extra_ = {marker_, pmf_cluster_marker(store_file_)};

  SpawnError err;
  cur_ = spawn(&err);
  if (cur_ < 0) {
    report(ready, err.err, stage_of(err));
    return 1;
  }
  // A stop that came while this supervisor started found no command and took the row away (or
  // is ending it): what was just started belongs to no tag and is ended again, and the start
  // fails. A store that cannot be written is no reason to give up: the command runs.
  if (record_run(true) == 0) {
    end_leftovers(cur_);
    int st = 0;
    while (waitpid(cur_, &st, 0) < 0 && errno == EINTR) {
    }
    cur_ = 0;
    report(ready, ESRCH, kStageStopped);
    return 1;
  }
  report(ready, 0, 0);
  return 0;
}

bool Supervisor::on_end() {
  const std::string name = pmf_tag_name(tag_);
  const std::string state = state_now();
  if (state.empty() || state == kPmfStopping) return false;
  if (state == kPmfUnmonitored || state == kPmfExited) {
    pmf_log(KCDS_LOG_INFO, "Tag <%s> ended with exit code %d; it is not monitored.", name.c_str(),
            last_exit_);
    record_end(kPmfExited);
    return false;
  }
  if (state != kPmfRunning) return false;
  if (!window_.allow(mono_ms())) {
    pmf_log(KCDS_LOG_ERR,
            "Tag <%s> ended with exit code %d after %d restarts within %d seconds; the "
            "process monitor gives up on it.",
            name.c_str(), last_exit_, window_.in_window(), tag_.retry_interval);
    record_end(kPmfGivenUp);
    return false;
  }
  SpawnError err;
  cur_ = spawn(&err);
  if (cur_ < 0) {
    pmf_log(KCDS_LOG_ERR,
            "Tag <%s> cannot be restarted (%s: %s); the process monitor gives up "
            "on it.",
            name.c_str(), err.what, strerror(err.err));
    record_end(kPmfGivenUp);
    return false;
  }
  pmf_log(KCDS_LOG_NOTICE,
          "Tag <%s> ended with exit code %d; restarted it (%d of %d within %d "
          "seconds).",
          name.c_str(), last_exit_, window_.in_window(), tag_.retry_count, tag_.retry_interval);
  record_run(false);
  return true;
}

void Supervisor::loop() {
  const bool whole_tree = tag_.child_mon_level < 0;
  for (;;) {
    // Looked at before it is reaped, an ended shell stays a zombie, so its pid (the id of its
    // process group) cannot pass to another process while the rest of the group is ended.
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      // Nothing left to wait for: with the whole tree watched this is the end; with any other
      // level the end was handled when the started process was reaped.
      if (!whole_tree) break;
      end_leftovers(0);
      if (!on_end()) break;
      continue;
    }
    const pid_t pid = info.si_pid;
    const bool started_one = pid == cur_;
    if (started_one && !whole_tree) end_leftovers(pid);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!started_one) continue;
    last_exit_ = exit_code_of(st);
    cur_ = 0;
    if (!whole_tree && !on_end()) break;
  }
}

}  // namespace

int supervisor_main(const std::string &store_path, int64_t id, int ready_fd) {
  Fd ready(ready_fd);
  fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
  setsid();
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGINT, SIG_IGN);

  Store store;
  if (store.open_path(store_path, false) != 0) {
    report(ready, ENOENT, kStageStore);
    return 1;
  }
  PmfTag tag;
  const int loaded = pmf_load_id(store, id, &tag);
  if (loaded != 0 || tag.state != kPmfStarting) {
    // Gone or being stopped: a stop came first.
    const bool stopped = loaded == KC_ENOTAG || (loaded == 0 && tag.state == kPmfStopping);
    report(ready, ESRCH, stopped ? kStageStopped : kStageStore);
    return 1;
  }
  // Watching the whole tree means keeping it: processes that double-fork are reparented here
  // instead of to init.
  if (tag.child_mon_level < 0) prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Children see the node of their tag, and log lines of this process carry the tag's resource.
  setenv("KC_NODE", tag.node.c_str(), 1);
  LogContext ctx;
  ctx.program = "kcpmfd";
  ctx.type = tag.rtype;
  ctx.group = tag.group;
  ctx.resource = tag.resource;
  ctx.system_log = log_context().system_log;
  set_log_context(ctx);

  Supervisor sup(store, store_path, tag);
  int rc = sup.start(ready);
  if (rc == 0) sup.loop();
  return rc;
}

}  // namespace kc
