// Another process for the benchmarks that commits a change to the simulated cluster's store
// whenever it is asked to, so that a benchmark can time what follows a commit it did not make:
// the answers a process remembers hold only until somebody commits.
#ifndef BENCH_COMMITTER_H
#define BENCH_COMMITTER_H

#include <sys/types.h>

namespace bench {

class Committer {
 public:
  // Forks the process, which sets the status message of resource `rs` in group `rg` on its node
  // (KC_NODE) on every request, through a store connection of its own.
  Committer(const char *rs, const char *rg);
  // Ends and reaps the other process.
  ~Committer();
  Committer(const Committer &) = delete;
  Committer &operator=(const Committer &) = delete;

  // One commit by the other process, done when this returns; false when it failed.
  bool commit() const;

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int done_ = -1;
};

}  // namespace bench

#endif  // BENCH_COMMITTER_H
