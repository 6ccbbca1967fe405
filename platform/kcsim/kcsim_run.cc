// kcsim run: runs a resource's method program as the framework would, with its time-out enforced.
//
// The program runs in a process group of its own. kcsim makes itself a child subreaper, so that
// the program's children stay its descendants even when the program exits; at the time-out (or
// when kcsim itself is interrupted) the whole group is killed and every member reaped before
// kcsim exits, leaving nothing of the method behind.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kcsim_cli.h"
#include "pmf/pmf.h"
#include "store/store.h"

namespace kcsim {

namespace {

constexpr int kExitTimedOut = KC_ETIMEDOUT;

// One place turns a wait status into an exit code.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFail;
}

// Kills the group and reaps every member (our descendants, thanks to the subreaper). Survivors of
// a non-blocking round cannot exist: SIGKILL cannot be caught, so the blocking wait ends.
void kill_and_reap_group(pid_t pgid) {
  for (;;) {
    kill(-pgid, SIGKILL);
    int status;
    pid_t r = waitpid(-pgid, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
  }
}

// Reaps children that are not the method program (orphans handed to us as subreaper).
void reap_others(pid_t program, bool *program_done, int *program_status) {
  for (;;) {
    int status;
    pid_t r = waitpid(-1, &status, WNOHANG);
    if (r <= 0) return;
    if (r == program) {
      *program_done = true;
      *program_status = status;
    }
  }
}

struct MethodPlan {
  std::string path;
  std::string resource, type, group, node;
  int timeout = 0;  // 0: none
};

}  // namespace

int verb_run(int argc, char **argv) {
  const std::string verb = "run";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {{"--node", true}, {"--timeout", true}}, &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 2 || !p.has("--node"))
    return usage_error(verb, "usage: kcsim run METHOD RESOURCE --node NODE [--timeout SECONDS]");
  std::string method;
  for (char c : p.positional[0])
    method.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
  if (!kc::valid_method(method))
    return usage_error(verb, "unknown method \"%s\"", p.positional[0].c_str());
  long long override_timeout = 0;
  if (p.has("--timeout") && !kc::parse_int(p.get("--timeout"), 1, 2147483647LL, &override_timeout))
    return usage_error(verb, "--timeout needs a positive number of seconds, not \"%s\"",
                       p.get("--timeout").c_str());

  kc::Store store;
  int rc = open_store(verb, &store);
  if (rc != 0) return rc;
  MethodPlan plan;
  std::string problem;
  rc = store.read([&](kc::Store &s) -> int {
    problem.clear();
    kc::ResourceRow row;
    int r = kc::find_resource(s, p.positional[1], &row);
    if (r == KC_ENOOBJ) {
      problem = "unknown resource \"" + p.positional[1] + "\"";
      return KC_EINVAL;
    }
    if (r != 0) return r;
    kcds_handle h;
    r = kc::find_node(s, p.get("--node"), &h.node_id, &h.node);
    if (r == KC_ENOOBJ) {
      problem = "unknown node \"" + p.get("--node") + "\"";
      return KC_EINVAL;
    }
    if (r != 0) return r;
    h.resource = row.name;
    h.group = row.group;
    h.type = row.type;
    r = kc::find_type(s, h.type, nullptr, &h.basedir);
    if (r != 0) return r;
    r = kc::load_resource_snapshot(s, &h);
    if (r != 0) return r;
    auto it = h.methods.find(method);
    if (it == h.methods.end()) {
      problem = "resource type " + h.type + " has no " + method + " method";
      return KC_EINVAL;
    }
    plan.path = h.basedir + "/" + it->second;
    plan.resource = h.resource;
    plan.type = h.type;
    plan.group = h.group;
    plan.node = h.node;
    const kc::StandardProp *tp = kc::method_timeout_prop(method);
    plan.timeout = tp != nullptr ? h.*(tp->field) : 0;
    return 0;
  });
  store = kc::Store();  // the program must not inherit our connection
  if (rc != 0) {
    if (!problem.empty()) return usage_error(verb, "%s", problem.c_str());
    return runtime_error(verb, "%s", error_text(rc).c_str());
  }
  if (override_timeout > 0) plan.timeout = static_cast<int>(override_timeout);
  if (access(plan.path.c_str(), X_OK) != 0)
    return runtime_error(verb, "cannot run %s: %s", plan.path.c_str(), strerror(errno));

  kc::EnvBlock env({"KC_NODE"}, {"KC_NODE=" + plan.node});

  sigset_t wait_set, old_set;
  sigemptyset(&wait_set);
  sigaddset(&wait_set, SIGCHLD);
  sigaddset(&wait_set, SIGINT);
  sigaddset(&wait_set, SIGTERM);
  sigaddset(&wait_set, SIGHUP);
  sigprocmask(SIG_BLOCK, &wait_set, &old_set);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  fflush(nullptr);

  // In a process group of its own, so that a time-out reaches everything it started; standard
  // input, output and error are kcsim's.
  kc::SpawnSpec spec;
  spec.argv = {plan.path, "-R", plan.resource, "-T", plan.type, "-G", plan.group};
  spec.envp = env.envp();
  spec.own_group = true;
  spec.mask = &old_set;
  kc::SpawnError failed;
  pid_t child = kc::spawn(spec, &failed);
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &old_set, nullptr);
    if (strcmp(failed.what, "exec") == 0) {
      fprintf(stderr, "kcsim: run: cannot execute %s: %s\n", plan.path.c_str(),
              strerror(failed.err));
      return 127;
    }
    return runtime_error(verb, "cannot %s: %s", failed.what, strerror(failed.err));
  }

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool done = false;
  int status = 0;
  int result = kExitFail;
  for (;;) {
    reap_others(child, &done, &status);
    if (done) {
      result = exit_code_of(status);
      break;
    }
    struct timespec wait_for = {1, 0};
    if (plan.timeout > 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t elapsed_ns =
          (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
      int64_t left_ns = static_cast<int64_t>(plan.timeout) * 1000000000LL - elapsed_ns;
      if (left_ns <= 0) {
        fprintf(stderr,
                "kcsim: run: %s method of resource %s on node %s timed out after %d seconds; "
                "killed its process group\n",
                method.c_str(), plan.resource.c_str(), plan.node.c_str(), plan.timeout);
        kill_and_reap_group(child);
        result = kExitTimedOut;
        break;
      }
      if (left_ns < 1000000000LL) wait_for = {0, static_cast<long>(left_ns)};
    }
    siginfo_t info;
    int sig = sigtimedwait(&wait_set, &info, &wait_for);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
      fprintf(stderr, "kcsim: run: interrupted; killed the %s method of resource %s\n",
              method.c_str(), plan.resource.c_str());
      kill_and_reap_group(child);
      result = 128 + sig;
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

}  // namespace kcsim
