// The identity rule of commands started by the process monitor and by timed runs.
#include "pmf_identity.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "kc_errors.h"

namespace kc {

int capture_identity(Identity *out) {
  out->uid = geteuid();
  out->gid = getegid();
  out->groups.clear();

  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  int rc;
  while ((rc = getpwuid_r(out->uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr) {
    int n = 32;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // The group asked for, not the one in the user's entry, is the primary group: the caller
    // chose it with setegid.
    while (getgrouplist(pw.pw_name, out->gid, list.data(), &n) < 0) {
      if (n <= static_cast<int>(list.size())) n = static_cast<int>(list.size()) * 2;
      if (n > 65536) break;
      list.resize(static_cast<size_t>(n));
    }
    if (n > 0 && n <= static_cast<int>(list.size())) {
      list.resize(static_cast<size_t>(n));
      out->groups = std::move(list);
    }
  }
  if (out->groups.empty()) out->groups.push_back(out->gid);
  return KC_OK;
}

int apply_identity(const Identity &id) noexcept {
  uid_t r, e, s;
  if (getresuid(&r, &e, &s) != 0) return errno;
  // A method that switched only its effective uid still has root as real and saved uid; taking it
  // back is what lets the group list be set at all.
  if (e != 0 && (r == 0 || s == 0)) {
    if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) return errno;
  }
  if (geteuid() == 0) {
    if (setgroups(id.groups.size(), id.groups.data()) != 0) return errno;
  }
  if (setresgid(id.gid, id.gid, id.gid) != 0) return errno;
  if (setresuid(id.uid, id.uid, id.uid) != 0) return errno;

  gid_t rg, eg, sg;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0) return errno;
  if (r != id.uid || e != id.uid || s != id.uid) return EPERM;
  if (rg != id.gid || eg != id.gid || sg != id.gid) return EPERM;
  // Once a user other than root is set, no way back to root may remain.
  if (id.uid != 0 && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0) {
    return EPERM;
  }
  return 0;
}

FrameworkPrivilege::FrameworkPrivilege() : euid_(geteuid()), egid_(getegid()) {
  if (euid_ == 0 || getuid() != 0) return;
  if (seteuid(0) != 0) return;
  switched_ = true;
  if (setegid(0) != 0) egid_ = getegid();
}

FrameworkPrivilege::~FrameworkPrivilege() {
  if (!switched_) return;
  // Group first: only root may still set it.
  if (setegid(egid_) != 0 || seteuid(euid_) != 0) {
    // Staying root would run the caller's next steps with more rights than it asked for.
    abort();
  }
}

std::string groups_text(const std::vector<gid_t> &groups) {
  std::string out;
  for (gid_t g : groups) {
    if (!out.empty()) out += ',';
    out += std::to_string(g);
  }
  return out;
}

std::vector<gid_t> parse_groups(const std::string &text) {
  std::vector<gid_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(item.c_str(), &end, 10);
    if (!item.empty() && end != nullptr && *end == '\0' && errno == 0) {
      out.push_back(static_cast<gid_t>(v));
    }
    pos = comma + 1;
  }
  return out;
}

}  // namespace kc
