// The identity a command of the process monitor or of a timed run gets: the caller's effective user
// and group as real, effective and saved ids, with that user's supplementary groups.
//
// The shell drops an effective id that differs from the real one, so a root process that only
// switched its effective uid would otherwise run the command as root. capture_identity() is called
// in the caller before fork (it may use the user database); apply_identity() is called in the
// forked child and makes only system calls.
#ifndef KC_PLATFORM_PMF_IDENTITY_H
#define KC_PLATFORM_PMF_IDENTITY_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kc {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups of the user (at least gid)
};

// The calling process's effective user and group, and the supplementary groups of that user from
// the user database (only the group itself when the user is unknown). 0, or KC_ENOMEM.
int capture_identity(Identity *out);

// Makes uid/gid the real, effective and saved ids of the calling process and groups its
// supplementary groups, first taking the super-user's effective id back when the real or saved uid
// allows it. Checks the result. 0, or an errno value; on failure the process must not go on to run
// the command. Async-signal-safe: only system calls.
int apply_identity(const Identity &id) noexcept;

// While alive, a process whose real uid is root but which switched its effective ids to another
// user (as a method does around kcds_pmf_start) has root's effective ids back, so that it can use
// the cluster's store, which belongs to root; the switched ids return when it ends. Does nothing
// in any other process.
class FrameworkPrivilege {
 public:
  FrameworkPrivilege();
  ~FrameworkPrivilege();
  FrameworkPrivilege(const FrameworkPrivilege &) = delete;
  FrameworkPrivilege &operator=(const FrameworkPrivilege &) = delete;

 private:
  bool switched_ = false;
  uid_t euid_ = 0;
  gid_t egid_ = 0;
};

// "65534,100" style list of groups, for the store and messages.
std::string groups_text(const std::vector<gid_t> &groups);
// Parses groups_text(); unparsable entries are skipped.
std::vector<gid_t> parse_groups(const std::string &text);

}  // namespace kc

#endif  // KC_PLATFORM_PMF_IDENTITY_H
