// Reading /proc to find the processes of a process monitor tag.
#include "pmf_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "pmf_fd.h"
#include "pmf_util.h"

namespace kc {

// Success does not mean the whole file was read. The limit is checked after each chunk is
// appended, so out can end up to 4096 bytes over it: with limit 8192, at most 12288. When the file
// cannot be opened, out keeps its old content; when a later read fails, it holds what came before.
bool read_file(const std::string &path, std::string *out, size_t limit) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) break;
  }
  return true;
}

bool read_proc(pid_t pid, ProcEntry *out) {
  std::string text;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &text, 8192)) return false;
  // The command name is in parentheses and may itself hold blanks and parentheses.
  size_t close_paren = text.rfind(')');
  // The state letter sits two characters after the last parenthesis. In "12 (a) b) S 1 12",
  // searching from the end skips the one inside the name and finds "S".
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return false;
  const char *p = text.c_str() + close_paren + 2;
  out->pid = pid;
  out->state = *p;
  // Fields after the state: ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime.
  char *end = nullptr;
  p++;
  long values[19];
  // Index 0 is ppid and index 18 is starttime. A field such as tpgid may be -1; strtoull accepts
  // the sign and wraps the value, so parsing goes on. The start time is taken from the unsigned
  // value, before the cast to long.
  for (int i = 0; i < 19; i++) {
    values[i] = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (end == p) return false;
    values[i] = static_cast<long>(v);
    if (i == 18) out->start = v;
    p = end;
  }
  out->ppid = static_cast<pid_t>(values[0]);
  out->pgid = static_cast<pid_t>(values[1]);
  out->sid = static_cast<pid_t>(values[2]);
  return true;
}

// The table is not an atomic snapshot: processes come and go while it is read. One that ends
// between readdir and read_proc is left out, and the list is empty when /proc cannot be opened.
std::vector<ProcEntry> scan_procs() {
  std::vector<ProcEntry> out;
  Dir dir("/proc");
  if (dir.get() == nullptr) return out;
  while (struct dirent *d = readdir(dir.get())) {
    char *end = nullptr;
    long pid = strtol(d->d_name, &end, 10);
    // Only names that are entirely a positive number are processes; "self" or "meminfo" are
    // skipped.
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    ProcEntry e;
    if (read_proc(static_cast<pid_t>(pid), &e)) out.push_back(e);
  }
  return out;
}

bool proc_has_env(pid_t pid, const std::string &entry) {
  std::string env;
  if (!read_file("/proc/" + std::to_string(pid) + "/environ", &env, 1u << 20)) return false;
  size_t pos = 0;
  // Entries in environ are separated by NUL bytes. The whole entry is compared, so a marker ending
  // in "12" does not match one ending in "123".
  while (pos < env.size()) {
    size_t nul = env.find('\0', pos);
    if (nul == std::string::npos) nul = env.size();
    if (env.compare(pos, nul - pos, entry) == 0 && nul - pos == entry.size()) return true;
    pos = nul + 1;
  }
  return false;
}

bool proc_alive(pid_t pid, uint64_t start) {
  if (pid <= 0) return false;
  ProcEntry e;
  if (!read_proc(pid, &e)) return false;
  if (e.state == 'Z' || e.state == 'X') return false;
  // A start of 0 turns off the check for a reused pid, so any live process with that pid counts.
  return start == 0 || e.start == start;
}

std::vector<ProcEntry> tag_member_procs(const TagProcs &tag) {
  std::vector<ProcEntry> procs = scan_procs();
  const pid_t self = getpid();
  std::unordered_map<pid_t, const ProcEntry *> by_pid;
  // The map points into procs, which must not be changed or reordered from here on.
  for (const ProcEntry &e : procs) by_pid[e.pid] = &e;
  auto live = [](const ProcEntry &e) { return e.state != 'Z' && e.state != 'X'; };
  auto matches = [&](pid_t pid, uint64_t start) {
    auto it = by_pid.find(pid);
    return pid > 0 && it != by_pid.end() && (start == 0 || it->second->start == start);
  };

  std::vector<ProcEntry> out;
  if (tag.level >= 0) {
    // At a level of 0 or more the started process is the only way in: once it has left the table,
    // or its pid belongs to a process with another start time, the tag has no members.
    if (!matches(tag.root, tag.root_start)) return out;
    std::unordered_map<pid_t, std::vector<const ProcEntry *>> children;
    for (const ProcEntry &e : procs) children[e.ppid].push_back(&e);
    std::vector<std::pair<const ProcEntry *, int>> pending = {{by_pid[tag.root], 0}};
    while (!pending.empty()) {
      auto [e, depth] = pending.back();
      pending.pop_back();
      // An entry that is left out here is still walked through, so its children are considered.
      if (live(*e) && e->pid != self && e->pid != tag.supervisor) out.push_back(*e);
      // The started process has depth 0. At level 0 its children, depth 1, are listed but not
      // expanded; at level 1 the walk ends with depth 2.
      if (depth > tag.level) continue;
      for (const ProcEntry *c : children[e->pid]) pending.emplace_back(c, depth + 1);
    }
    return out;
  }

  std::set<pid_t> roots;
  // The supervisor serves only as an ancestor for the walk below; the final loop drops it from the
  // result.
  if (tag.supervisor > 0 && matches(tag.supervisor, tag.supervisor_start) &&
      live(*by_pid[tag.supervisor])) {
    roots.insert(tag.supervisor);
  }
  if (matches(tag.root, tag.root_start)) roots.insert(tag.root);
  for (const ProcEntry &e : procs) {
    if (!live(e) || e.pid == self) continue;
    if (!tag.marker.empty() && proc_has_env(e.pid, tag.marker)) roots.insert(e.pid);
  }

  // A process whose ancestor belongs to the tag belongs to it too; walking up from each process
  // with a memo keeps this linear in the size of the table.
  std::unordered_map<pid_t, bool> member;
  for (pid_t r : roots) member[r] = true;
  for (const ProcEntry &e : procs) {
    std::vector<pid_t> chain;
    pid_t cur = e.pid;
    bool found = false;
    // The walk ends before pid 1, and the depth cap ends it should the parent links of an
    // inconsistent table form a loop.
    for (int depth = 0; depth < 4096 && cur > 1; depth++) {
      auto m = member.find(cur);
      if (m != member.end()) {
        found = m->second;
        break;
      }
      chain.push_back(cur);
      auto it = by_pid.find(cur);
      if (it == by_pid.end()) break;
      cur = it->second->ppid;
    }
    // The answer goes to the whole chain, negative ones too. With 100 a root, 200 its child and
    // 300 the child of 200, starting at 300 settles 200 as well.
    for (pid_t c : chain) member[c] = found;
  }
  for (const ProcEntry &e : procs) {
    if (!live(e) || e.pid == self || e.pid == tag.supervisor) continue;
    if (member[e.pid]) out.push_back(e);
  }
  return out;
}

std::vector<pid_t> tag_members(const TagProcs &tag) {
  std::vector<pid_t> out;
  for (const ProcEntry &e : tag_member_procs(tag)) out.push_back(e.pid);
  return out;
}

std::vector<ProcEntry> tag_stop_procs(const TagProcs &tag) {
  std::vector<ProcEntry> out = tag_member_procs(tag);
  // Level -1 already covers marked processes and all descendants, so there is nothing to add.
  if (tag.level < 0 || out.empty()) return out;
  // The started process leads the tag's group; its session is the supervisor's.
  pid_t group = 0, session = 0;
  for (const ProcEntry &e : out) {
    if (e.pid == tag.root) {
      group = e.pgid;
      session = e.sid;
    }
  }
  // Without the started process among the live members there is no group or session to compare
  // with, so only the members are returned.
  if (group <= 1 || session <= 1) return out;
  std::vector<ProcEntry> procs = scan_procs();
  const pid_t self = getpid();
  std::unordered_map<pid_t, std::vector<const ProcEntry *>> children;
  for (const ProcEntry &e : procs) children[e.ppid].push_back(&e);
  std::set<pid_t> taken;
  for (const ProcEntry &e : out) taken.insert(e.pid);
  std::vector<pid_t> pending(taken.begin(), taken.end());
  for (const ProcEntry &e : procs) {
    if (!tag.marker.empty() && e.state != 'Z' && e.state != 'X' && e.pid != self &&
        proc_has_env(e.pid, tag.marker)) {
      pending.push_back(e.pid);
    }
  }
  // Descendants and marked processes that left the group for one of their own, within the
  // session: commands a member runs in a group of its own, or their orphans.
  std::set<pid_t> visited;
  while (!pending.empty()) {
    pid_t p = pending.back();
    pending.pop_back();
    // A process can be queued both as a marked one and as a child; the set expands it once.
    if (!visited.insert(p).second) continue;
    for (const ProcEntry *c : children[p]) pending.push_back(c->pid);
  }
  for (const ProcEntry &e : procs) {
    if (visited.count(e.pid) == 0 || taken.count(e.pid) != 0) continue;
    if (e.state == 'Z' || e.state == 'X' || e.pid == self || e.pid == tag.supervisor) continue;
    // With group 500 and session 400, a process in group 620 of session 400 is added. One still in
    // group 500, or one in session 700, is not.
    if (e.sid == session && e.pgid != group) out.push_back(e);
  }
  return out;
}

std::vector<ProcEntry> procs_with_env(const std::string &entry) {
  std::vector<ProcEntry> out;
  const pid_t self = getpid();
  for (const ProcEntry &e : scan_procs()) {
    if (e.pid == self || e.state == 'Z' || e.state == 'X') continue;
    if (proc_has_env(e.pid, entry)) out.push_back(e);
  }
  return out;
}

std::vector<ProcEntry> group_procs(pid_t pgid) {
  std::vector<ProcEntry> out;
  // Guards callers that have no group recorded, such as 0.
  if (pgid <= 1) return out;
  const pid_t self = getpid();
  for (const ProcEntry &e : scan_procs()) {
    if (e.pgid == pgid && e.pid != self && e.state != 'Z' && e.state != 'X') out.push_back(e);
  }
  return out;
}

bool end_processes(const std::function<std::vector<ProcEntry>()> &find, int sig,
                   int64_t deadline_ms) {
  // Pids signalled so far with their start times; a pid already in the map is not signalled again
  // in later rounds.
  std::map<pid_t, uint64_t> known;
  for (;;) {
    bool left = false;
    for (const ProcEntry &e : find()) {
      left = true;
      if (e.pid > 1 && known.emplace(e.pid, e.start).second) {
        kill(e.pid, sig);
        // SIGKILL ends a stopped process without being continued.
        if (sig != SIGKILL && sig != SIGCONT) kill(e.pid, SIGCONT);
      }
    }
    // The start time keeps a reused pid from being waited for.
    for (const auto &[pid, start] : known) left = left || proc_alive(pid, start);
    if (!left) return true;
    // Checked after signalling, so even a deadline already past gives one round of signals.
    if (deadline_ms >= 0 && mono_ms() >= deadline_ms) return false;
    sleep_ms(20);
  }
}

void signal_all(const std::vector<pid_t> &pids, int sig) {
  for (pid_t p : pids) {
    // kill treats 0 and negative values as process groups or as every process it may signal, and
    // pid 1 is init.
    if (p > 1) kill(p, sig);
  }
}

}  // namespace kc
