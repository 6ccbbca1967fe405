// Another process that commits on request.
#include "committer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kcha.h"

namespace bench {

// Forks a child that turns every byte on one pipe into a commit and answers 'y' or 'n' on a
// second, so commit() blocks until the outcome is known.
Committer::Committer(const char *rs, const char *rg) {
  int ask[2], done[2];
  if (pipe(ask) != 0) return;
  if (pipe(done) != 0) {
    close(ask[0]);
    close(ask[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Kept open, this copy of the write end would hide the parent's close, and the read below
    // would never see end of file.
    close(ask[1]);
    close(done[0]);
    char c;
    for (long n = 0; read(ask[0], &c, 1) == 1; n++) {
      const std::string message = "commit " + std::to_string(n);
      c = kcha_resource_setstatus(rs, rg, 3, message.c_str()) == 0 ? 'y' : 'n';
      if (write(done[1], &c, 1) != 1) break;
    }
    _exit(0);
  }
  close(ask[0]);
  close(done[1]);
  if (pid_ < 0) {
    close(ask[1]);
    close(done[0]);
    return;
  }
  ask_ = ask[1];
  done_ = done[0];
}

Committer::~Committer() {
  // Must precede waitpid, since end of file here ends the child's loop.
  if (ask_ >= 0) close(ask_);
  if (done_ >= 0) close(done_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

bool Committer::commit() const {
  char c = 'c';
  return ask_ >= 0 && write(ask_, &c, 1) == 1 && read(done_, &c, 1) == 1 && c == 'y';
}

}  // namespace bench
