// The supervisor of one process monitor tag (the program kcpmfd): runs the tag's command, restarts
// it by the tag's retry rule, records every start and the give-up in the store.
//
// It leads a session of its own. With child monitor level -1 it is the child subreaper of
// everything it starts, so processes that double-fork stay its descendants, and the command counts
// as ended when the whole tree is gone; with a level of 0 or more the command ends when the started
// shell ends. Before it restarts or gives up, it ends what is left of the instance that ended (the
// started shell's process group; with level -1, every process with the tag's marker), so that no
// restarted command ever runs beside a leftover copy.
#ifndef KC_PLATFORM_PMF_SUPERVISOR_H
#define KC_PLATFORM_PMF_SUPERVISOR_H

#include <cstdint>
#include <deque>
#include <string>

namespace kc {

// Decides whether an ended command is started again: at most retry_count restarts within any
// retry_interval seconds (a negative retry_count has no limit).
class RestartWindow {
 public:
  RestartWindow(int retry_count, int retry_interval_s)
      : count_(retry_count), interval_ms_(static_cast<int64_t>(retry_interval_s) * 1000) {}
  // True (and the restart counted) when a restart at now_ms is allowed.
  bool allow(int64_t now_ms);
  int in_window() const { return static_cast<int>(times_.size()); }

 private:
  int count_;
  int64_t interval_ms_;
  std::deque<int64_t> times_;
};

// Runs the supervisor of tag id in the store at store_path, reporting its start on ready_fd:
// two ints, {0, 0} once the command runs, or {errno, stage} (0 identity, 1 exec, 2 fork, 3 store).
// Returns the program's exit code.
int supervisor_main(const std::string &store_path, int64_t id, int ready_fd);

}  // namespace kc

#endif  // KC_PLATFORM_PMF_SUPERVISOR_H
