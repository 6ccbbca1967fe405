// kcsim's resource group manager verbs: groups online and offline, the on/off switch with its
// methods, node crashes and returns, and the background manager.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kc_errors.h"
#include "kcha.h"
#include "kcsim.h"
#include "kcsim_cli.h"
#include "rgm/rgm.h"
#include "store/store.h"

namespace {

const char kRgHelp[] = R"(usage: kcsim rg online GROUP [--node NODE]...
       kcsim rg offline GROUP [--node NODE]...

online brings the group up on the given nodes, or, without --node, on the nodes of its node list
that are up and where it is neither Online nor Online: Faulted (a node left Pending Online, by
kcsim state or an online that was interrupted, is one of them), in node-list order, until
Desired_primaries nodes run it. On all of them at once: group Pending Online; for each enabled
resource in creation order: Starting, START (killed at Start_timeout), MONITOR_START, Online;
then the group is Online. A START that fails or is killed leaves the resource Start Failed (a
failed MONITOR_START: Monitor Failed) and the group Online: Faulted, and the resources after it
are not started.
offline takes the group down on the given nodes, or on every node where it is not Offline. The
group is Pending Offline on all of them before anything runs; then on all at once, for each
resource not Offline in reverse order: Stopping, MONITOR_STOP, STOP (killed at Stop_timeout),
Offline; then the group is Offline. A failed STOP leaves the resource Stop Failed and the group
Error: Stop Failed.
Every line the methods print is shown as "NODE: line", NODE being where the method ran.
Exit codes: 0 every node reached Online (Offline), 1 a method failed somewhere, 2 bad input.
)";

const char kRsHelp[] = R"(usage: kcsim rs enable RESOURCE
       kcsim rs disable RESOURCE
       kcsim rs create|set ... [--no-validate]   (see kcsim help rs for the settings)

create and set store the change as kcsim rs describes it and then, when the resource's type has a
VALIDATE method, run VALIDATE on every node of the group's node list that is up, all at once. When
one fails, its standard error is shown (one "NODE: text" block per failing node), the change is
undone and kcsim exits 1. --no-validate skips VALIDATE and keeps the change as it is. After a set
that stands, UPDATE runs on every node where the resource is online.

disable turns the on/off switch off, marks the resource Stopping on every node where it is not
Offline and runs MONITOR_STOP and STOP there, on all nodes at once (Offline, or Stop Failed with
the group Error: Stop Failed). enable turns it on and runs START and MONITOR_START on every node
where its group is online (Online, or Start Failed / Monitor Failed with the group Online:
Faulted); the group is Online again once all its enabled resources are.
)";

const char kNodeHelp[] = R"(usage: kcsim node down NODE
       kcsim node up NODE

down simulates a crash of NODE: it is marked down, every process of this cluster that runs on it
is killed with SIGKILL, its process monitor tags are forgotten and every group and resource state
on it becomes Offline. A process belongs to this cluster when its KC_STATE_DIR names the cluster's
state directory, or when it has none and its program lies in a directory that a resource's
property names (an installation's root); it runs on the node whose private host name is one of
its arguments, otherwise on the node its KC_NODE names. So method programs, process monitor
supervisors and their services, and the database node processes of that host all go, and the
caller of kcsim with its ancestors stays. Groups that it leaves below Desired_primaries are brought
online on free nodes of their node lists.
up marks NODE up and brings online on it the groups that ran there when it went down and those of
its node lists that run elsewhere on fewer than Desired_primaries nodes.
)";

const char kManagerHelp[] = R"(usage: kcsim manager start|stop|status

The resource group manager in the background: it carries out the restart and fail-over decisions
that the fault monitors' probe results lead to (kcds_fm_action), while the cluster runs.
start   starts it unless it runs already (one per cluster) and prints its pid.
stop    asks it to end and waits until it has (SIGKILL after 60 seconds).
status  prints whether it runs; exit code 0 when it does, 1 when not.
The manager also ends by itself when its cluster's state store is removed or replaced.
(`kcsim manager run` is the manager's own body, run by start.)
)";

// Turns a manager result into kcsim's message and exit code. Missing objects and invalid values
// are the user's input and end as usage errors, with `error` as the text when it is filled;
// KC_ESTATE means a method failed; other codes are runtime errors described by their number alone,
// so `error` is not shown for them.
int report(const std::string &verb, int rc, const std::string &error) {
  if (rc == 0) return kcsim::kExitOk;
  if (rc == KC_ENOOBJ || rc == KC_EINVAL) {
    return kcsim::usage_error(verb, "%s",
                              error.empty() ? kcsim::error_text(rc).c_str() : error.c_str());
  }
  if (rc == KC_ESTATE) {
    // The method is named here too: a store that takes no write may have lost its log line.
    const std::vector<std::string> failed = kc::rgm_failed_methods();
    if (failed.empty())
      return kcsim::runtime_error(verb, "%s", "a method failed (see kcsim status)");
    // Only the first failed method is named; `kcsim status` is where the user finds the rest.
    return kcsim::runtime_error(verb, "%s failed (see kcsim status)", failed.front().c_str());
  }
  return kcsim::runtime_error(verb, "%s", kcsim::error_text(rc).c_str());
}

// One line per node of the node list with the group's state there.
void show_group(const std::string &group) {
  kc::Store store;
  if (store.open() != 0) return;
  kc::rgm::GroupView g;
  if (store.read([&](kc::Store &s) { return kc::rgm::load_group(s, group, &g); }) != 0) return;
  for (const kc::rgm::NodeRow &n : g.nodes) {
    // A state value without a name is printed as "?", since passing a null pointer to %s is
    // undefined.
    const char *name = kc::rg_state_name(g.states[n.id]);
    printf("%s %s: %s%s\n", g.name.c_str(), n.name.c_str(), name != nullptr ? name : "?",
           n.up ? "" : " (node down)");
  }
}

// Handles `rg online` and `rg offline`; kcsim_rgm_main lets no other sub-verb in, which is why
// whatever is not "online" can be taken as offline below. --node may be repeated, and an empty
// list leaves the choice of nodes to the manager code.
int rg_verb(int argc, char **argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  const std::string verb = "rg " + sub;
  kcsim::Parsed p;
  std::string err;
  if (!kcsim::parse_opts(argc, argv, 2, {{"--node", true, true}}, &p, &err)) {
    return kcsim::usage_error(verb, "%s", err.c_str());
  }
  if (p.positional.size() != 1) {
    return kcsim::usage_error(verb, "usage: kcsim %s GROUP [--node NODE]...", verb.c_str());
  }
  kc::Store store;
  if (int rc = kcsim::open_store(verb, &store)) return rc;
  // The store was opened only to have an unusable one reported under this verb's name. Replacing
  // the handle drops it before the group operation, which takes no store from here and runs
  // methods. The other verbs below do the same.
  store = kc::Store();
  std::string error;
  const std::vector<std::string> nodes = p.all("--node");
  int rc = sub == "online" ? kc::rgm_group_online(p.positional[0], nodes, &error)
                           : kc::rgm_group_offline(p.positional[0], nodes, &error);
  // The states are shown after a failed method as well, where they matter most. For bad input the
  // group or node may not exist, so there is nothing to show.
  if (rc != KC_ENOOBJ && rc != KC_EINVAL) show_group(p.positional[0]);
  return report(verb, rc, error);
}

// Switches one resource on or off. Reading argv[1] without a check relies on kcsim_rgm_main having
// matched "enable" or "disable" there already.
int rs_verb(int argc, char **argv) {
  const std::string sub = argv[1];
  const std::string verb = "rs " + sub;
  if (argc != 3) return kcsim::usage_error(verb, "usage: kcsim %s RESOURCE", verb.c_str());
  kc::Store store;
  if (int rc = kcsim::open_store(verb, &store)) return rc;
  store = kc::Store();
  std::string error;
  return report(verb, kc::rgm_resource_switch(argv[2], sub == "enable", &error), error);
}

// `rs create` and `rs set` as the platform's verb makes them, then VALIDATE on every node of the
// node list when the type has it; a refusal undoes the change, so that a configuration VALIDATE
// refuses is never left behind for START to find. --no-validate is how the method programs' own
// tests store such configurations, to run VALIDATE and the others on them. A set that stands is
// followed by UPDATE where the resource is online, as a framework tells a running resource.
int rs_config_verb(int argc, char **argv) {
  const std::string sub = argv[1];
  const std::string verb = "rs " + sub;
  std::vector<char *> args;
  bool validate = true;
  std::string name;
  // --no-validate is taken out here and the remaining words are passed on to verb_rs in their
  // order. The search starts at 2, after the verb and sub-verb.
  for (int i = 0; i < argc; ++i) {
    if (i >= 2 && strcmp(argv[i], "--no-validate") == 0) {
      validate = false;
      continue;
    }
    args.push_back(argv[i]);
  }
  // The resource is the first word after the sub-verb that is neither an option nor its value.
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string a = args[i];
    // This flag has no value. Without the test it would be taken for an option followed by its
    // value, and the resource name after it would be skipped.
    if (a == "--disabled") continue;
    // After "--" the next word is the name even if it starts with a dash. If nothing follows, the
    // name stays empty.
    if (a == "--") {
      if (i + 1 < args.size()) name = args[i + 1];
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      // "--opt value" and "-p value" take the next word; "--opt=value" and "-pvalue" do not.
      const bool glued = a.rfind("--", 0) == 0 ? a.find('=') != std::string::npos : a.size() > 2;
      // For `rs set -p A=1 db`, "-p" has two characters and is not glued, so "A=1" is skipped and
      // "db" becomes the name. With "-pA=1" the option is longer than two characters, nothing more
      // is skipped, and "db" is found again.
      if (!glued) ++i;
      continue;
    }
    name = a;
    break;
  }
  // Whether to validate is known only for a resource that exists (set) or whose type exists
  // (create); otherwise the verb itself refuses the request below.
  if (validate && sub == "set" && !name.empty()) {
    kc::Store store;
    if (int rc = kcsim::open_store(verb, &store)) return rc;
    store = kc::Store();
    bool has = false;
    int h = kc::rgm_has_method(name, "VALIDATE", &has);
    // An unknown resource is let through on purpose: `has` stays false, validation is switched
    // off, and verb_rs gives the refusal.
    if (h != 0 && h != KC_ENOOBJ) {
      return kcsim::runtime_error(verb, "cannot read the type of %s (%s)", name.c_str(),
                                  kcsim::error_text(h).c_str());
    }
    validate = has;
  }
  // The properties as they were before the set, needed to undo it. They must be saved before
  // verb_rs changes them, and are saved only when VALIDATE will run, since nothing else here
  // restores them.
  std::vector<kc::PropRow> before;
  if (sub == "set" && validate && kc::rgm_save_props(name, &before) != 0) {
    return kcsim::runtime_error(verb, "cannot read the properties of %s", name.c_str());
  }
  // Counted before the null pointer is added, so the new argument list has the same shape as
  // main's: argv[argc] is null and not part of the count.
  const int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  // From here the change is stored. Each later step that refuses it has to undo it before
  // returning.
  int rc = kcsim::verb_rs(count, args.data());
  if (rc != kcsim::kExitOk) return rc;
  if (validate && sub == "create") {
    // For a create the question can be asked only now, because the look-up goes by the resource's
    // name and the resource did not exist earlier.
    bool has = false;
    int h = kc::rgm_has_method(name, "VALIDATE", &has);
    if (h != 0) {
      // Without knowing whether the type has VALIDATE the new resource cannot be checked, so it is
      // removed again. The message claims that no change was made only when the removal worked.
      int undo = kc::rgm_forget_resource(name);
      return kcsim::runtime_error(verb, "cannot read the type of %s (%s)%s", name.c_str(),
                                  kcsim::error_text(h).c_str(),
                                  undo == 0 ? "; the change was not made" : "");
    }
    validate = has;
  }
  if (validate) {
    std::string text, what_failed;
    int v = kc::rgm_validate_everywhere(name, &text, &what_failed);
    if (v != 0) {
      // The text collected from the failing nodes goes out first, so that kcsim's own summary line
      // is the last thing the user reads.
      fputs(text.c_str(), stderr);
      // Undoing depends on the sub-verb: a created resource is forgotten, a set one gets its saved
      // properties back. If that fails too, the message says so, because the refused configuration
      // is then still stored.
      int undo =
          sub == "create" ? kc::rgm_forget_resource(name) : kc::rgm_restore_props(name, before);
      if (undo != 0) {
        return kcsim::runtime_error(
            verb, "VALIDATE of %s %s, and the change could not be undone: %s", name.c_str(),
            what_failed.c_str(), kcsim::error_text(undo).c_str());
      }
      return kcsim::runtime_error(verb, "VALIDATE of %s %s; the change was not made", name.c_str(),
                                  what_failed.c_str());
    }
  }
  // Reached with --no-validate too, so UPDATE follows every set that stands. A failure here is
  // reported, but the stored change is kept.
  if (sub == "set") {
    std::string error;
    rc = kc::rgm_update_online(name, &error);
    if (rc != 0) return report(verb, rc, error);
  }
  return kcsim::kExitOk;
}

// Both the word count and the sub-verb are checked before the store is opened, so past this point
// anything that is not "down" is "up".
int node_verb(int argc, char **argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  const std::string verb = "node " + sub;
  if (argc != 3 || (sub != "down" && sub != "up")) {
    return kcsim::usage_error("node", "usage: kcsim node down|up NODE");
  }
  kc::Store store;
  if (int rc = kcsim::open_store(verb, &store)) return rc;
  store = kc::Store();
  std::string error;
  int rc = sub == "down" ? kc::rgm_node_down(argv[2], &error) : kc::rgm_node_up(argv[2], &error);
  return report(verb, rc, error);
}

// Runs the four manager requests. "run" is accepted but left out of the usage line, since `start`
// uses it for the background process and users are not expected to type it.
int manager_verb(int argc, char **argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  const std::string verb = "manager " + sub;
  if (argc != 2 || (sub != "start" && sub != "stop" && sub != "status" && sub != "run")) {
    return kcsim::usage_error("manager", "usage: kcsim manager start|stop|status");
  }
  kc::Store store;
  if (int rc = kcsim::open_store(verb, &store)) return rc;
  store = kc::Store();
  // The manager's body runs in this very process and its result becomes the exit code. The store
  // handle has been dropped by now, so it is not held for as long as the manager lives.
  if (sub == "run") return kc::rgm_manager_run();
  kc::ManagerInfo info;
  if (sub == "start") {
    bool already = false;
    int rc = kc::rgm_manager_start(&already, &info);
    if (rc != 0) return report(verb, rc, "");
    // Finding a manager already running is a success as well: the wording changes, but the pid is
    // printed and the exit code is 0 in both cases.
    printf("resource group manager %s (pid %d)\n", already ? "runs already" : "started",
           static_cast<int>(info.pid));
    return kcsim::kExitOk;
  }
  if (sub == "stop") {
    // The 60 is the number of seconds promised in kManagerHelp; change the two together.
    int rc = kc::rgm_manager_stop(60);
    if (rc != 0) return report(verb, rc, "");
    printf("resource group manager stopped\n");
    return kcsim::kExitOk;
  }
  int rc = kc::rgm_manager_status(&info);
  if (rc != 0) return report(verb, rc, "");
  if (!info.running) {
    printf("resource group manager not running\n");
    // Not running is an answer and not an error, so it goes to standard output. The exit code
    // still differs, which lets a script test for it.
    return kcsim::kExitFail;
  }
  printf("resource group manager running (pid %d)\n", static_cast<int>(info.pid));
  return kcsim::kExitOk;
}

}  // namespace

// The verb word in argv[0] picks the help text and then the handler. Help is answered before any
// handler runs, so it needs no store and works for each of the four verbs.
int kcsim_rgm_main(int argc, char **argv) {
  const std::string verb = argc >= 1 ? argv[0] : "";
  const std::string sub = argc >= 2 ? argv[1] : "";
  const char *help = verb == "rg"        ? kRgHelp
                     : verb == "rs"      ? kRsHelp
                     : verb == "node"    ? kNodeHelp
                     : verb == "manager" ? kManagerHelp
                                         : nullptr;
  if (help == nullptr) return kcsim::usage_error("", "unknown verb \"%s\"", verb.c_str());
  if (kcsim::wants_help(argc, argv, 1)) {
    fputs(help, stdout);
    return kcsim::kExitOk;
  }
  // The sub-verbs of rg and rs are matched here, and their handlers rely on it. node and manager
  // get every call and check their own words.
  if (verb == "rg" && (sub == "online" || sub == "offline")) return rg_verb(argc, argv);
  if (verb == "rs" && (sub == "enable" || sub == "disable")) return rs_verb(argc, argv);
  if (verb == "rs" && (sub == "create" || sub == "set")) return rs_config_verb(argc, argv);
  if (verb == "node") return node_verb(argc, argv);
  if (verb == "manager") return manager_verb(argc, argv);
  // Reached only by rg or rs with a missing or unknown sub-verb. The full help goes to standard
  // error with the usage exit code, whereas requested help goes to standard output with success.
  fputs(help, stderr);
  return kcsim::kExitUsage;
}
