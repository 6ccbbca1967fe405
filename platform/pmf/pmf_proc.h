// The process table as the process monitor sees it: which live processes belong to a tag, so that a
// stop reaches every one of them, even after the tag's supervisor was killed.
//
// Which processes belong to a tag depends on its child monitor level. The command runs as
// /bin/sh -c COMMAND; that shell is the started process, and the programs it runs count as the
// command itself (level 0), so that a fault monitor named by its bare name is what level 0 watches.
//   * level -1, the whole tree: a process that carries the tag's marker in its environment (every
//     command of a tag starts with it and its children inherit it), the recorded started process,
//     and every descendant of those or of the tag's live supervisor;
//   * level N >= 0: the recorded started process (pid and start time, so a reused pid is never
//     taken) and its descendants down to N + 1 generations, as long as their line of parents is
//     intact; what the command leaves behind beyond that is not the tag's.
// Every process the process monitor of a cluster starts, supervisors included, also carries the
// cluster's marker, so that the cluster can end them all even when their tag is gone.
// Zombies count as gone.
#ifndef KC_PLATFORM_PMF_PROC_H
#define KC_PLATFORM_PMF_PROC_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kc {

// Name of the environment variable that marks the processes of a tag.
inline constexpr const char kPmfMarkerVar[] = "KC_PMF_TAG";
// Name of the environment variable that marks the processes of a cluster's process monitor; its
// value is the path of the cluster's store.
inline constexpr const char kPmfClusterVar[] = "KC_PMF_CLUSTER";

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';    // 'Z' zombie, 'X' dead
  uint64_t start = 0;  // start time in clock ticks after boot
};

// Reads a file (a /proc entry: its size says nothing) into out, stopping once more than limit
// bytes are in; false when it cannot be opened or read.
bool read_file(const std::string &path, std::string *out, size_t limit);

// One process's entry; false when it does not exist.
bool read_proc(pid_t pid, ProcEntry *out);
// Every process of the system.
std::vector<ProcEntry> scan_procs();
// True when the process's environment holds exactly this "NAME=value" entry.
bool proc_has_env(pid_t pid, const std::string &entry);
// True when pid runs, is no zombie and (when start is not 0) started at start.
bool proc_alive(pid_t pid, uint64_t start);

// What identifies a tag's processes.
struct TagProcs {
  int level = -1;        // child monitor level
  std::string marker;    // "KC_PMF_TAG=<token>"; empty: none
  pid_t supervisor = 0;  // 0: none recorded
  uint64_t supervisor_start = 0;
  pid_t root = 0;  // the started process (the shell); 0: none recorded
  uint64_t root_start = 0;
};

// Live processes of the tag, without the supervisor and without the calling process.
std::vector<ProcEntry> tag_member_procs(const TagProcs &tag);
std::vector<pid_t> tag_members(const TagProcs &tag);
// What a stop of the tag ends: its members, and at a level of 0 or more also every process that
// descends from a member or carries the tag's marker and has left the tag's process group for
// another one in the same session (the commands a fault monitor runs in groups of their own,
// and what they left behind). What left the session (a daemon, a database server) and what
// stayed in the group beyond the level are not the tag's.
std::vector<ProcEntry> tag_stop_procs(const TagProcs &tag);

// Live processes other than the calling one that carry this "NAME=value" environment entry.
std::vector<ProcEntry> procs_with_env(const std::string &entry);
// Live processes of process group pgid other than the calling one.
std::vector<ProcEntry> group_procs(pid_t pgid);

// Sends sig once to every process that find() returns (SIGCONT after it, so that a stopped process
// acts on it) and asks find() again until it returns none and every process signalled is gone;
// one that find() no longer returns (its line of parents broke) is still waited for. True when
// all are gone, false when deadline_ms (monotonic clock; negative: none) passed first.
bool end_processes(const std::function<std::vector<ProcEntry>()> &find, int sig,
                   int64_t deadline_ms);

// Sends sig to every pid; pids that are already gone are skipped.
void signal_all(const std::vector<pid_t> &pids, int sig);

}  // namespace kc

#endif  // KC_PLATFORM_PMF_PROC_H
