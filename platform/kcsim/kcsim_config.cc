// kcsim verbs that change the cluster: resource types, groups, resources, states, node up/down.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kcsim.h"
#include "kcsim_cli.h"
#include "pmf/pmf.h"
#include "rgm/rgm.h"
#include "store/store.h"

namespace kcsim {

namespace {

// A failed check inside a transaction: the message is kept for the caller, the transaction rolls
// back, and the exit code says "bad input".
struct Check {
  // An empty message means that no check has failed; finish() uses that to tell bad input from an
  // operation that broke down.
  std::string message;
  // Returns a nonzero code, so `return check.fail(...)` both records the text and makes the body
  // end in failure. What finish() goes by is the message, not this particular number.
  int fail(const std::string &m) {
    message = m;
    return KC_EINVAL;
  }
};

// Success is tested first, then the message. So KC_EINVAL from fail() ends as a usage error with
// the check's own text, while the same number from a store function, with no message set, ends as
// a runtime error with error_text().
int finish(const std::string &verb, int rc, const Check &check) {
  if (rc == 0) return kExitOk;
  if (!check.message.empty()) return usage_error(verb, "%s", check.message.c_str());
  return runtime_error(verb, "%s", error_text(rc).c_str());
}

// Runs body(store, check) as the verb's one write transaction on the cluster's store and turns
// the outcome into the verb's exit code. A retried body starts with no failed check.
template <typename Body>
int checked_write(const std::string &verb, Body body) {
  kc::Store store;
  // A failure here has been reported by open_store() and is already an exit code, so it must not
  // pass through finish(), which takes its argument for a framework error number.
  int rc = open_store(verb, &store);
  if (rc != 0) return rc;
  Check check;
  rc = store.write([&](kc::Store &s) -> int {
    check.message.clear();
    // The body can run more than once, so it must not depend on what an earlier run left in
    // captured variables. Containers it fills are either local to it or cleared at its start.
    return body(s, check);
  });
  return finish(verb, rc, check);
}

// A resource or node the command names must exist: a failed check when it does not.
int known_resource(kc::Store &s, const std::string &name, kc::ResourceRow *row, Check &check) {
  // Fills row on success. Callers go on with row.name in their SQL instead of the name typed on
  // the command line, so that the rows they write carry the stored spelling.
  int r = kc::find_resource(s, name, row);
  if (r == KC_ENOOBJ) return check.fail("unknown resource \"" + name + "\"");
  return r;
}

// The name the store has for the node is not asked for (nullptr): callers key their rows by the
// id.
int known_node(kc::Store &s, const std::string &name, uint32_t *id, Check &check) {
  int r = kc::find_node(s, name, id, nullptr);
  if (r == KC_ENOOBJ) return check.fail("unknown node \"" + name + "\"");
  return r;
}

// One -p / -x setting: NAME=VALUE or NAME{NODE}=VALUE.
struct Setting {
  std::string name;
  std::string node;  // empty: all nodes
  std::string value;
  bool standard_flag;  // given with -p
};

// Splits one setting into its parts: "Port{n1}=80" gives name "Port", node "n1" and value "80". An
// empty value passes here; whether the property accepts it is decided in apply_settings(). When
// the result is false, out may be partly filled and must not be used.
bool parse_setting(const std::string &text, bool standard_flag, Setting *out, std::string *why) {
  // The first '=' separates name and value, so a value may hold more of them: "Opts=a=b" gives the
  // value "a=b". With eq == 0 refused below, the left side has at least one character, which
  // left.back() needs.
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    *why = "\"" + text + "\" is not NAME=VALUE";
    return false;
  }
  std::string left = text.substr(0, eq);
  out->value = text.substr(eq + 1);
  out->standard_flag = standard_flag;
  out->node.clear();
  size_t brace = left.find('{');
  if (brace != std::string::npos) {
    if (left.back() != '}' || brace == 0) {
      *why = "\"" + text + "\" is not NAME{NODE}=VALUE";
      return false;
    }
    // For "Port{n1}" the size is 8 and the brace is at 4, so 8 - 4 - 2 = 2 characters are taken.
    // The length cannot wrap below zero: the text ends in '}' and has a '{' before it, so it is at
    // least two longer than brace. "Port{}" gives 0 and is refused as naming no node.
    out->node = left.substr(brace + 1, left.size() - brace - 2);
    // Only after the node has been copied out may the text be cut back to the bare name, since
    // both come from the same string.
    left = left.substr(0, brace);
    if (out->node.empty()) {
      *why = "\"" + text + "\" names no node";
      return false;
    }
  }
  out->name = left;
  // The name is checked once the node part is gone; with the braces still on it, the check would
  // be about the wrong text.
  if (!kc::valid_name(out->name)) {
    *why = "bad property name \"" + out->name + "\"";
    return false;
  }
  return true;
}

// Checks every setting against the resource's type and stores them; a bad one fails the whole
// transaction with check.message set.
int apply_settings(kc::Store &s, const std::string &resource, const std::string &type,
                   const std::vector<Setting> &settings, Check &check) {
  // One prepared statement serves all settings and is reset before each use. The upsert lets `rs
  // create` and `rs set` share this function: a new property is inserted, one already set is
  // overwritten.
  kc::Stmt up;
  int r = s.prepare(
      "INSERT INTO rs_props(rs, name, node_id, value) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(rs, name, node_id) DO UPDATE SET value=excluded.value",
      &up);
  if (r != 0) return r;
  for (const Setting &set : settings) {
    kc::PropDecl decl;
    // The declaration decides the rest: whether -p or -x is the right flag, how the value is
    // checked, and the spelling of the name that is stored (decl.name, not what was typed).
    r = kc::find_prop_decl(s, type, set.name, &decl);
    if (r == KC_ENOPROP)
      return check.fail("resource type " + type + " has no property \"" + set.name + "\"");
    if (r != 0) return r;
    // Probe_timeout is standard by name but typed per resource type: either flag sets it.
    const bool either = kc::lower(decl.name) == kc::lower(kc::kProbeTimeout);
    // Using the wrong flag is an error even though the declaration alone would settle the kind.
    // The two tests mirror each other, and Probe_timeout is let through by both.
    if (set.standard_flag && !decl.standard && !either)
      return check.fail("\"" + decl.name + "\" is an extension property: set it with -x");
    if (!set.standard_flag && decl.standard && !either)
      return check.fail("\"" + decl.name + "\" is a standard property: set it with -p");
    std::string value, why;
    if (decl.standard) {
      const kc::StandardProp *sp = kc::find_standard_prop(decl.name);
      long long v;
      // The null test comes first because the range is read through sp. The same test guards the
      // message, which shows 0 for both limits when there is no table entry.
      if (sp == nullptr || !kc::parse_int(set.value, sp->min_value, sp->max_value, &v))
        return check.fail("bad value \"" + set.value + "\" for " + decl.name +
                          " (an integer from " + std::to_string(sp != nullptr ? sp->min_value : 0) +
                          " to " + std::to_string(sp != nullptr ? sp->max_value : 0) + ")");
      // The number is turned back into text from its parsed form, so the store holds one spelling
      // of it and not whatever was typed.
      value = std::to_string(v);
    } else if (kc::normalize_value(decl.type, set.value, &value, &why) != 0) {
      return check.fail("bad value for " + decl.name + " (" + kc::prop_type_name(decl.type) +
                        "): " + why);
    }
    // Node id 0 stands for "all nodes". As the id is part of the row's key, a value for all nodes
    // and values for single nodes of the same property exist side by side, and setting one does
    // not touch the others.
    uint32_t node_id = 0;
    if (!set.node.empty()) {
      // Tested before the node is looked up, so a standard property with a node part gets this
      // message even if the node is unknown as well.
      if (decl.standard)
        return check.fail("standard property " + decl.name + " has no per-node values");
      r = known_node(s, set.node, &node_id, check);
      if (r != 0) return r;
    }
    // A statement that has run must be reset before SQLite accepts new bindings for it.
    up.reset();
    up.bind(1, resource).bind(2, decl.name).bind(3, static_cast<int64_t>(node_id)).bind(4, value);
    r = up.run();
    if (r != 0) return r;
  }
  return 0;
}

// Works on the command line alone, before the store is opened, so a malformed or doubled setting
// is reported without starting a transaction. Whether the property exists and takes the value is
// left to apply_settings().
bool collect_settings(const Parsed &p, std::vector<Setting> *out, std::string *why) {
  // A property set twice in one command is a mistake, not "the last one wins".
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto &[opt, text] : p.opts) {
    // The parsed options of `rs create` also hold --group, --type and --disabled, which are no
    // settings.
    if (opt != "-p" && opt != "-x") continue;
    Setting set;
    if (!parse_setting(text, opt == "-p", &set, why)) return false;
    // The key is name and node in lower case, without the flag. So "-p Port=1 -x port=2" counts as
    // given twice, while "Port=1" with "Port{n1}=2" does not: their keys differ in the node part,
    // "" against "n1".
    if (!seen.emplace(kc::lower(set.name), kc::lower(set.node)).second) {
      *why = "property \"" + set.name + (set.node.empty() ? "" : "{" + set.node + "}") +
             "\" given twice";
      return false;
    }
    out->push_back(set);
  }
  return true;
}

// Registers a type as rows in three tables: the type itself, its method programs and its property
// declarations. The type file is read and parsed in full before the store is opened, so a bad file
// never starts a transaction.
int rt_register(int argc, char **argv) {
  const std::string verb = "rt register";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 2, {{"--basedir", true}, {"--file", true}}, &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 1 || !p.has("--basedir") || !p.has("--file"))
    return usage_error(verb, "usage: kcsim rt register NAME --basedir DIR --file RTFILE");
  const std::string name = p.positional[0];
  const std::string basedir = p.get("--basedir");
  if (!kc::valid_name(name))
    return usage_error(verb, "bad resource type name \"%s\"", name.c_str());
  struct stat st;
  // The empty test must come first, as the next one looks at the first character. A relative path
  // would mean something else in every process with another working directory.
  if (basedir.empty() || basedir[0] != '/')
    return usage_error(verb, "--basedir needs an absolute path, not \"%s\"", basedir.c_str());
  if (stat(basedir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return usage_error(verb, "base directory %s does not exist", basedir.c_str());
  // Only a directory is refused here. If stat() fails, for example because the file is missing,
  // parse_rt_file() below is left to report it.
  if (stat(p.get("--file").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return usage_error(verb, "%s is a directory, not a resource type file",
                       p.get("--file").c_str());
  kc::RtFile rt;
  if (kc::parse_rt_file(p.get("--file"), &rt, &err) != 0)
    return usage_error(verb, "%s", err.c_str());
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    // The wanted answer is KC_ENOOBJ: 0 means that the name is taken, and any other number is a
    // failure of the store that must not be mistaken for "free". `rg create` and `rs create` look
    // up their names in the same way.
    int r = kc::find_type(s, name, nullptr, nullptr);
    if (r == 0) return check.fail("resource type \"" + name + "\" is already registered");
    if (r != KC_ENOOBJ) return r;
    kc::Stmt st1;
    r = s.prepare("INSERT INTO rtypes(name, basedir) VALUES (?1, ?2)", &st1);
    if (r != 0) return r;
    st1.bind(1, name).bind(2, basedir);
    if ((r = st1.run()) != 0) return r;
    kc::Stmt st2;
    r = s.prepare("INSERT INTO rt_methods(rtype, method, program) VALUES (?1, ?2, ?3)", &st2);
    if (r != 0) return r;
    for (const auto &[method, program] : rt.methods) {
      st2.reset();
      st2.bind(1, name).bind(2, method).bind(3, program);
      if ((r = st2.run()) != 0) return r;
    }
    kc::Stmt st3;
    r = s.prepare(
        "INSERT INTO rt_props(rtype, name, standard, ptype, has_default, default_value) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        &st3);
    if (r != 0) return r;
    for (const kc::PropDecl &d : rt.props) {
      st3.reset();
      st3.bind(1, name)
          .bind(2, d.name)
          .bind(3, static_cast<int64_t>(d.standard ? 1 : 0))
          .bind(4, static_cast<int64_t>(d.type))
          .bind(5, static_cast<int64_t>(d.has_default ? 1 : 0));
      // A default that is the empty string and no default at all are different things, hence the
      // flag in column 5 and NULL here. The NULL has to be bound explicitly because SQLite keeps
      // bindings across a reset, and the previous property's default could otherwise end up in
      // this row.
      if (d.has_default)
        st3.bind(6, d.default_value);
      else
        st3.bind_null(6);
      if ((r = st3.run()) != 0) return r;
    }
    // Raised in the same transaction as the rows, so that processes which remember answers under
    // the old number ask again once the change is visible. If the verb rolls back, the number
    // stays as it was too.
    return kc::bump_config_seq(s);
  });
}

// Creates the group and its node list in one transaction. The group row is inserted before the
// nodes are looked up, so an unknown or repeated node relies on the rollback to take that row out
// again.
int rg_create(int argc, char **argv) {
  const std::string verb = "rg create";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 2, {{"--nodelist", true}, {"--desired", true}, {"--maximum", true}},
                  &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 1 || !p.has("--nodelist"))
    return usage_error(verb,
                       "usage: kcsim rg create NAME --nodelist NODE[,NODE...] [--desired N] "
                       "[--maximum N]");
  const std::string name = p.positional[0];
  if (!kc::valid_name(name))
    return usage_error(verb, "bad resource group name \"%s\"", name.c_str());
  long long desired = 1, maximum = 1;
  if (p.has("--desired") && !kc::parse_int(p.get("--desired"), 0, kc::kMaxNodes, &desired))
    return usage_error(verb, "--desired needs a number from 0 to %d, not \"%s\"", kc::kMaxNodes,
                       p.get("--desired").c_str());
  if (p.has("--maximum") && !kc::parse_int(p.get("--maximum"), 1, kc::kMaxNodes, &maximum))
    return usage_error(verb, "--maximum needs a number from 1 to %d, not \"%s\"", kc::kMaxNodes,
                       p.get("--maximum").c_str());
  // Compared after both defaults are in place: `--desired 2` alone is refused, because the maximum
  // is still 1. It takes `--desired 2 --maximum 2`. A desired count of 0 is allowed, a maximum of
  // 0 is not.
  if (desired > maximum)
    return usage_error(verb, "Desired_primaries %lld is above Maximum_primaries %lld", desired,
                       maximum);
  std::vector<std::string> list = kc::split_array(p.get("--nodelist"));
  if (list.empty()) return usage_error(verb, "--nodelist names no node");
  if (list.size() > static_cast<size_t>(kc::kMaxNodes))
    return usage_error(verb, "--nodelist names more than %d nodes", kc::kMaxNodes);
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    int r = kc::find_group(s, name, nullptr);
    if (r == 0) return check.fail("resource group \"" + name + "\" already exists");
    if (r != KC_ENOOBJ) return r;
    kc::Stmt g;
    r = s.prepare("INSERT INTO rgroups(name, desired, maximum) VALUES (?1, ?2, ?3)", &g);
    if (r != 0) return r;
    g.bind(1, name).bind(2, static_cast<int64_t>(desired)).bind(3, static_cast<int64_t>(maximum));
    if ((r = g.run()) != 0) return r;
    kc::Stmt n;
    r = s.prepare("INSERT INTO rg_nodes(rg, pos, node_id) VALUES (?1, ?2, ?3)", &n);
    if (r != 0) return r;
    // Declared inside the body so that a retried transaction starts with an empty set; otherwise
    // every node would look repeated the second time.
    std::set<uint32_t> seen;
    for (size_t i = 0; i < list.size(); ++i) {
      uint32_t id = 0;
      r = kc::find_node(s, list[i], &id, nullptr);
      if (r == KC_ENOOBJ) return check.fail("unknown node \"" + list[i] + "\" in --nodelist");
      if (r != 0) return r;
      // Repeats are found by id and not by text, so two spellings that resolve to the same node
      // are caught as well.
      if (!seen.insert(id).second)
        return check.fail("node \"" + list[i] + "\" appears twice in --nodelist");
      n.reset();
      // The place in --nodelist is kept as pos, counted from 0: "n2,n1" stores n2 at 0 and n1 at
      // 1. The order given on the command line therefore survives in the store.
      n.bind(1, name).bind(2, static_cast<int64_t>(i)).bind(3, static_cast<int64_t>(id));
      if ((r = n.run()) != 0) return r;
    }
    return kc::bump_config_seq(s);
  });
}

// Inserts the resource and its settings as one change. Only what was given with -p or -x gets a
// row in rs_props; defaults are not copied from the type.
int rs_create(int argc, char **argv) {
  const std::string verb = "rs create";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 2,
                  {{"--group", true},
                   {"--type", true},
                   {"-p", true, true},
                   {"-x", true, true},
                   {"--disabled", false}},
                  &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 1 || !p.has("--group") || !p.has("--type"))
    return usage_error(verb,
                       "usage: kcsim rs create NAME --group G --type T [-p PROP=VALUE]... "
                       "[-x EXT=VALUE]...");
  const std::string name = p.positional[0];
  if (!kc::valid_name(name)) return usage_error(verb, "bad resource name \"%s\"", name.c_str());
  std::vector<Setting> settings;
  if (!collect_settings(p, &settings, &err)) return usage_error(verb, "%s", err.c_str());
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    kc::ResourceRow existing;
    int r = kc::find_resource(s, name, &existing);
    if (r == 0) return check.fail("resource \"" + name + "\" already exists");
    if (r != KC_ENOOBJ) return r;
    std::string group, type;
    // group and type receive the names as the store has them, and these go into the new row, so
    // that later comparisons in SQL against the group and type tables match.
    r = kc::find_group(s, p.get("--group"), &group);
    if (r == KC_ENOOBJ) return check.fail("unknown resource group \"" + p.get("--group") + "\"");
    if (r != 0) return r;
    r = kc::find_type(s, p.get("--type"), &type, nullptr);
    if (r == KC_ENOOBJ) return check.fail("unknown resource type \"" + p.get("--type") + "\"");
    if (r != 0) return r;
    kc::Stmt st;
    r = s.prepare("INSERT INTO resources(name, rg, rtype, enabled) VALUES (?1, ?2, ?3, ?4)", &st);
    if (r != 0) return r;
    st.bind(1, name).bind(2, group).bind(3, type).bind(
        4, static_cast<int64_t>(p.has("--disabled") ? 0 : 1));
    if ((r = st.run()) != 0) return r;
    // A bad setting fails here, after the resource row went in. The rollback removes both, so no
    // resource is left behind with half of its settings.
    r = apply_settings(s, name, type, settings, check);
    if (r != 0) return r;
    return kc::bump_config_seq(s);
  });
}

int rs_set(int argc, char **argv) {
  const std::string verb = "rs set";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 2, {{"-p", true, true}, {"-x", true, true}}, &p, &err))
    return usage_error(verb, "%s", err.c_str());
  // A call without any setting is a usage error, so that it does not raise the configuration
  // number for nothing.
  if (p.positional.size() != 1 || p.opts.empty())
    return usage_error(verb, "usage: kcsim rs set NAME [-p PROP=VALUE]... [-x EXT=VALUE]...");
  std::vector<Setting> settings;
  if (!collect_settings(p, &settings, &err)) return usage_error(verb, "%s", err.c_str());
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    kc::ResourceRow row;
    int r = known_resource(s, p.positional[0], &row, check);
    if (r != 0) return r;
    r = apply_settings(s, row.name, row.type, settings, check);
    if (r != 0) return r;
    return kc::bump_config_seq(s);
  });
}

// Takes the lock of the group named (is_group) or of the resource's group; false after saying why
// it cannot be taken. A name the store does not know takes no lock: the delete reports it.
bool lock_group_of(const std::string &verb, const std::string &name, bool is_group,
                   std::unique_ptr<kc::GroupLock> *lock) {
  // A store object of its own, used for a short read that is over before the lock is asked for.
  // The lock is therefore never waited for inside a transaction, where it could hold up the very
  // operation that has the lock.
  kc::Store store;
  std::string group;
  // Not reported here: the caller goes on to checked_write(), which opens the store again and says
  // what is wrong with it.
  if (store.open() != 0) return true;
  const int r = store.read([&](kc::Store &s) -> int {
    if (is_group) return kc::find_group(s, name, &group);
    kc::ResourceRow row;
    int e = kc::find_resource(s, name, &row);
    group = row.group;
    return e;
  });
  if (r != 0) return true;
  *lock = std::make_unique<kc::GroupLock>(group);
  // The lock object belongs to the caller's unique_ptr. Callers declare that before
  // checked_write() and keep it until they return, so it covers the whole transaction.
  if ((*lock)->result() == 0) return true;
  // The exit code that runtime_error() returns is dropped; callers return kExitFail on false.
  runtime_error(verb, "the lock of resource group %s cannot be taken: %s", group.c_str(),
                (*lock)->error().c_str());
  return false;
}

// Changes only the enabled flag. No method is run and the rows in rs_state stay as they are.
// Enabling a resource that is already enabled succeeds and still raises the configuration number.
int rs_switch(int argc, char **argv, bool enable) {
  const std::string verb = enable ? "rs enable" : "rs disable";
  if (argc != 3) return usage_error(verb, "usage: kcsim %s NAME", verb.c_str());
  const std::string name = argv[2];
  // Not while an operation on its group runs: that one may be about to start it.
  std::unique_ptr<kc::GroupLock> lock;
  if (!lock_group_of(verb, name, false, &lock)) return kExitFail;
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    kc::ResourceRow row;
    int r = known_resource(s, name, &row, check);
    if (r != 0) return r;
    kc::Stmt st;
    r = s.prepare("UPDATE resources SET enabled=?2 WHERE name=?1", &st);
    if (r != 0) return r;
    st.bind(1, row.name).bind(2, static_cast<int64_t>(enable ? 1 : 0));
    if ((r = st.run()) != 0) return r;
    return kc::bump_config_seq(s);
  });
}

// Rows of the object in the tables of other modules, which exist once those modules ran.
int delete_optional(kc::Store &s, const char *table, const char *column, const std::string &value) {
  // Asks sqlite_master first because preparing a DELETE on a table that does not exist is an SQL
  // error, which would fail the whole transaction. No such table means nothing to delete, hence 0.
  kc::Stmt probe;
  int r = s.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", &probe);
  if (r != 0) return r;
  probe.bind(1, table);
  r = probe.step();
  if (r == SQLITE_DONE) return 0;
  // step() answers with SQLite's own codes, unlike prepare() and run(), whose result can be
  // returned as it is. It has to be converted before it leaves the function.
  if (r != SQLITE_ROW) return kc::Store::failure(r);
  // Table and column names cannot be bound as parameters, so they are pasted into the text.
  // Callers must pass fixed names from the code here, never input; the value itself is bound.
  const std::string sql = std::string("DELETE FROM ") + table + " WHERE " + column + "=?1";
  kc::Stmt del;
  if ((r = s.prepare(sql.c_str(), &del)) != 0) return r;
  del.bind(1, value);
  return del.run();
}

// Runs the statements in the order given, each with the same value as ?1, and stops at the first
// failure. It relies on the caller's transaction to undo those that already ran.
int delete_rows(kc::Store &s, const std::vector<const char *> &sqls, const std::string &value) {
  for (const char *sql : sqls) {
    kc::Stmt st;
    int r = s.prepare(sql, &st);
    if (r != 0) return r;
    st.bind(1, value);
    if ((r = st.run()) != 0) return r;
  }
  return 0;
}

// Where the object is in a state it may not be deleted in: "STATE on NODE" for the first such
// node (in id order) that sql, binding the object's name, answers (node name, state), or "".
int busy_where(kc::Store &s, const std::string &sql, const std::string &object,
               const char *(*state_name)(int), std::string *where) {
  // The query itself must select only the states that stand in the way and put the node name in
  // column 0 and the state in column 1. No row leaves where empty with result 0, so callers have
  // to look at both.
  kc::Stmt st;
  int r = s.prepare(sql.c_str(), &st);
  if (r != 0) return r;
  st.bind(1, object);
  where->clear();
  r = st.step();
  if (r == SQLITE_ROW) {
    // state_name may answer null for a number it does not know; building a std::string from null
    // is undefined, so "?" is shown instead.
    const char *name = state_name(static_cast<int>(st.column_int(1)));
    *where = std::string(name != nullptr ? name : "?") + " on " + st.column_text(0);
    return 0;
  }
  return r == SQLITE_DONE ? 0 : kc::Store::failure(r);
}

// Rows of the resource on one node in a table of another module (see delete_optional).
int delete_optional_on_node(kc::Store &s, const char *table, const std::string &resource,
                            const std::string &node) {
  // These tables are matched by the node's name, whereas rs_state and rs_props use its id, so
  // callers must pass the name.
  kc::Stmt probe;
  int r = s.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", &probe);
  if (r != 0) return r;
  probe.bind(1, table);
  r = probe.step();
  if (r == SQLITE_DONE) return 0;
  if (r != SQLITE_ROW) return kc::Store::failure(r);
  const std::string sql = std::string("DELETE FROM ") + table + " WHERE resource=?1 AND node=?2";
  kc::Stmt del;
  if ((r = s.prepare(sql.c_str(), &del)) != 0) return r;
  del.bind(1, resource).bind(2, node);
  return del.run();
}

// A resource goes only when nothing of it runs: Offline everywhere, no process monitor tag.
int rs_delete(int argc, char **argv) {
  const std::string verb = "rs delete";
  if (argc != 3) return usage_error(verb, "usage: kcsim rs delete NAME");
  const std::string name = argv[2];
  // Not while an operation on its group runs: that one may be about to start it.
  std::unique_ptr<kc::GroupLock> lock;
  if (!lock_group_of(verb, name, false, &lock)) return kExitFail;
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    kc::ResourceRow row;
    int r = known_resource(s, name, &row, check);
    if (r != 0) return r;
    std::string where;
    // A node without a row in rs_state gives no answer here and so counts as Offline: a resource
    // that was never started can be deleted.
    r = busy_where(s,
                   "SELECT n.name, r.state FROM rs_state r JOIN nodes n ON n.id = r.node_id "
                   "WHERE r.rs=?1 AND r.state != " +
                       std::to_string(KCHA_RSSTATE_OFFLINE) + " ORDER BY n.id LIMIT 1",
                   row.name, kc::rs_state_name, &where);
    if (r != 0) return r;
    if (!where.empty())
      return check.fail("resource " + row.name + " is " + where +
                        ": take it offline first (kcsim rs disable), or forget a failed state "
                        "(kcsim rs clear)");
    std::vector<kc::PmfTag> tags;
    // The tags are read inside this transaction, so the check and the deletes below see the same
    // state of the store. A tag stands in the way even if none of its processes is alive, which is
    // stricter than `rs clear`.
    if ((r = kc::pmf_list_in_tx(s, &tags)) != 0) return r;
    for (const kc::PmfTag &t : tags) {
      if (kc::lower(t.resource) == kc::lower(row.name))
        return check.fail("the process monitor still runs " + kc::pmf_tag_name(t) + " of " +
                          row.name + " (kcsim down ends it)");
    }
    // Properties, states and controls are removed along with the resource, since they are tied to
    // it by name and would otherwise attach themselves to a later resource of the same name.
    r = delete_rows(s,
                    {"DELETE FROM rs_props WHERE rs=?1", "DELETE FROM rs_state WHERE rs=?1",
                     "DELETE FROM controls WHERE rs=?1", "DELETE FROM resources WHERE name=?1"},
                    row.name);
    if (r != 0) return r;
    // A resource made again under the name starts without the old one's probe history.
    for (const char *table : {"fm_probes", "fm_decisions"}) {
      if ((r = delete_optional(s, table, "resource", row.name)) != 0) return r;
    }
    return kc::bump_config_seq(s);
  });
}

// A group goes once its resources are gone and it runs nowhere.
int rg_delete(int argc, char **argv) {
  const std::string verb = "rg delete";
  if (argc != 3) return usage_error(verb, "usage: kcsim rg delete NAME");
  const std::string name = argv[2];
  // Not while an online or offline of it runs.
  std::unique_ptr<kc::GroupLock> lock;
  if (!lock_group_of(verb, name, true, &lock)) return kExitFail;
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    std::string group;
    int r = kc::find_group(s, name, &group);
    if (r == KC_ENOOBJ) return check.fail("unknown resource group \"" + name + "\"");
    if (r != 0) return r;
    std::string where;
    // Unmanaged and Offline both count as running nowhere, as does a node without a row. In any
    // other state, including Pending and failed ones, the group is kept.
    r = busy_where(s,
                   "SELECT n.name, g.state FROM rg_state g JOIN nodes n ON n.id = g.node_id "
                   "WHERE g.rg=?1 AND g.state NOT IN (" +
                       std::to_string(KCHA_RGSTATE_UNMANAGED) + ", " +
                       std::to_string(KCHA_RGSTATE_OFFLINE) + ") ORDER BY n.id LIMIT 1",
                   group, kc::rg_state_name, &where);
    if (r != 0) return r;
    if (!where.empty())
      return check.fail("resource group " + group + " is " + where +
                        ": take it offline first (kcsim rg offline)");
    kc::Stmt members;
    if ((r = s.prepare("SELECT name FROM resources WHERE rg=?1 ORDER BY name", &members)) != 0)
      return r;
    members.bind(1, group);
    std::string names;
    // All names are gathered, not just the first, so that the message lists everything that has to
    // be deleted.
    while ((r = members.step()) == SQLITE_ROW)
      names += (names.empty() ? "" : ", ") + members.column_text(0);
    // The loop also ends on an error. Without this test, a failed read would look like a group
    // without resources, and the group would be deleted from under them.
    if (r != SQLITE_DONE) return kc::Store::failure(r);
    if (!names.empty())
      return check.fail("resource group " + group + " still has resources (" + names +
                        "): delete them first (kcsim rs delete)");
    r = delete_rows(s,
                    {"DELETE FROM rg_nodes WHERE rg=?1", "DELETE FROM rg_state WHERE rg=?1",
                     "DELETE FROM rgroups WHERE name=?1"},
                    group);
    if (r != 0) return r;
    // Both tables exist only in some stores, so they are cleaned through delete_optional(). A row
    // left in either would be taken as belonging to a new group created under the same name.
    if ((r = delete_optional(s, "rgm_crashed", "rg", group)) != 0) return r;
    if ((r = delete_optional(s, "rg_progress", "rg", group)) != 0) return r;
    return kc::bump_config_seq(s);
  });
}

}  // namespace

int verb_rt(int argc, char **argv) {
  if (argc >= 2 && std::string(argv[1]) == "register") return rt_register(argc, argv);
  return usage_error("rt", "usage: kcsim rt register NAME --basedir DIR --file RTFILE");
}

// Handles create and delete only. The usage text names online and offline too, but those belong to
// kcsim_rgm_main() and would get the usage message here.
int verb_rg(int argc, char **argv) {
  const std::string sub = argc >= 2 ? argv[1] : "";
  if (sub == "create") return rg_create(argc, argv);
  if (sub == "delete") return rg_delete(argc, argv);
  return usage_error("rg",
                     "usage: kcsim rg create|delete|online|offline NAME ... (kcsim rg --help)");
}

namespace {

// Covers the three failed states only. rs_clear() also accepts a resource that is Offline with
// status Faulted, which it tests separately.
bool failed_rs_state(int state) {
  return state == KCHA_RSSTATE_START_FAILED || state == KCHA_RSSTATE_STOP_FAILED ||
         state == KCHA_RSSTATE_MONITOR_FAILED;
}

// `rs clear R [--node NODE]...`: forgets R's failed state where nothing of it runs any more. The
// probe is the process monitor's view: a node where it still runs processes of R keeps its state.
int rs_clear(int argc, char **argv) {
  // Works in two passes within one write transaction: it collects the nodes with a failed state,
  // then clears each unless live processes stand in the way. It does not use checked_write(),
  // because the outcome differs per node and has to be reported after the commit.
  const std::string verb = "rs clear";
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 2, {{"--node", true, true}}, &p, &err))
    return usage_error(verb, "%s", err.c_str());
  if (p.positional.size() != 1)
    return usage_error(verb, "usage: kcsim rs clear NAME [--node NODE]...");
  const std::string name = p.positional[0];
  std::vector<std::string> cleared, running;
  kc::Store store;
  int rc = open_store(verb, &store);
  if (rc != 0) return rc;
  Check check;
  rc = store.write([&](kc::Store &s) -> int {
    // The two lists are read after the transaction, so they live outside the body and must be
    // emptied on each run; a retry would otherwise report nodes twice.
    check.message.clear();
    cleared.clear();
    running.clear();
    kc::ResourceRow row;
    int r = known_resource(s, name, &row, check);
    if (r != 0) return r;
    // Empty means every node. Holding ids makes a repeated --node harmless.
    std::set<uint32_t> only;
    for (const std::string &node : p.all("--node")) {
      uint32_t id = 0;
      if ((r = known_node(s, node, &id, check)) != 0) return r;
      only.insert(id);
    }
    std::vector<KcsimPmfTag> tags;
    if ((r = kcsim_pmf_tags(s, &tags)) != 0) return r;
    // The resource's states with their nodes, and the group's state on each.
    kc::Stmt st;
    // The LEFT JOIN keeps the resource's row where the group has no state on that node, with -1 in
    // place of the group's state. An inner join would drop such a node, and its failure could not
    // be cleared.
    r = s.prepare(
        "SELECT n.id, n.name, r.state, r.status, COALESCE(g.state, -1) FROM rs_state r "
        "JOIN nodes n ON n.id = r.node_id "
        "LEFT JOIN rg_state g ON g.rg = ?2 AND g.node_id = r.node_id WHERE r.rs = ?1 ORDER BY n.id",
        &st);
    if (r != 0) return r;
    st.bind(1, row.name).bind(2, row.group);
    struct Where {
      uint32_t id;
      std::string node;
      int group_state;
    };
    // The rows are collected before anything is changed, because the second pass updates rs_state,
    // the table this query is walking. SQLite does not define whether a running SELECT sees such
    // changes.
    std::vector<Where> failed_on;
    while ((r = st.step()) == SQLITE_ROW) {
      const uint32_t id = static_cast<uint32_t>(st.column_int(0));
      const int state = static_cast<int>(st.column_int(2));
      const int status = static_cast<int>(st.column_int(3));
      if (!only.empty() && only.count(id) == 0) continue;
      if (!failed_rs_state(state) &&
          !(status == KCHA_RSSTATUS_FAULTED && state == KCHA_RSSTATE_OFFLINE))
        continue;
      failed_on.push_back({id, st.column_text(1), static_cast<int>(st.column_int(4))});
    }
    if (r != SQLITE_DONE) return kc::Store::failure(r);
    for (const Where &w : failed_on) {
      bool runs = false;
      // Names are compared in lower case. A tag without live pids does not count: what matters is
      // whether a process still runs, not whether the process monitor knows the resource.
      for (const KcsimPmfTag &t : tags) {
        if (kc::lower(t.resource) == kc::lower(row.name) &&
            kc::lower(t.node) == kc::lower(w.node) && !t.pids.empty())
          runs = true;
      }
      if (runs) {
        // Only this node is skipped. The others are still cleared, and that part is committed.
        running.push_back(w.node);
        continue;
      }
      kc::Stmt up;
      r = s.prepare(
          "UPDATE rs_state SET state = ?3, status = ?4, message = '' WHERE rs = ?1 AND node_id = "
          "?2",
          &up);
      if (r != 0) return r;
      up.bind(1, row.name)
          .bind(2, static_cast<int64_t>(w.id))
          .bind(3, static_cast<int64_t>(KCHA_RSSTATE_OFFLINE))
          .bind(4, static_cast<int64_t>(KCHA_RSSTATUS_OFFLINE));
      if ((r = up.run()) != 0) return r;
      // The group's failure on the node goes with its resources' failures: once none of them is
      // failed or running there, the group is Offline there.
      if (w.group_state == KCHA_RGSTATE_ERROR_STOP_FAILED ||
          w.group_state == KCHA_RGSTATE_ONLINE_FAULTED) {
        // The count sees the update just made, so this resource no longer counts itself. With r1
        // and r2 both failed on n1, clearing r1 finds 1 and leaves the group as it is; clearing r2
        // then finds 0 and sets the group Offline there.
        kc::Stmt busy;
        r = s.prepare(
            "SELECT COUNT(*) FROM rs_state r JOIN resources x ON x.name = r.rs "
            "WHERE x.rg = ?1 AND r.node_id = ?2 AND r.state != ?3",
            &busy);
        if (r != 0) return r;
        busy.bind(1, row.group)
            .bind(2, static_cast<int64_t>(w.id))
            .bind(3, static_cast<int64_t>(KCHA_RSSTATE_OFFLINE));
        // COUNT(*) without GROUP BY gives one row even when nothing matches, so anything other
        // than a row is a failure.
        if ((r = busy.step()) != SQLITE_ROW) return kc::Store::failure(r);
        if (busy.column_int(0) == 0) {
          kc::Stmt g;
          r = s.prepare("UPDATE rg_state SET state = ?3 WHERE rg = ?1 AND node_id = ?2", &g);
          if (r != 0) return r;
          g.bind(1, row.group)
              .bind(2, static_cast<int64_t>(w.id))
              .bind(3, static_cast<int64_t>(KCHA_RGSTATE_OFFLINE));
          if ((r = g.run()) != 0) return r;
        }
      }
      // The fault monitor's history on the node is the failure count: it starts again.
      for (const char *table : {"fm_probes", "fm_decisions"}) {
        if ((r = delete_optional_on_node(s, table, row.name, w.node)) != 0) return r;
      }
      cleared.push_back(w.node);
    }
    return kc::bump_config_seq(s);
  });
  if (rc != 0) return finish(verb, rc, check);
  // Printed only after the commit, so that a body that was retried or rolled back has announced
  // nothing.
  for (const std::string &node : cleared)
    printf("%s: failed state cleared on %s\n", name.c_str(), node.c_str());
  if (cleared.empty() && running.empty()) printf("%s: no failed state to clear\n", name.c_str());
  if (!running.empty()) {
    std::string nodes;
    for (const std::string &n : running) nodes += (nodes.empty() ? "" : ", ") + n;
    // Part of the work may be done by now: if R failed on n1 and n2 and still has processes on n2,
    // n1 is cleared and printed, n2 is kept, and the command exits with the failure code.
    return runtime_error(verb,
                         "the process monitor still runs processes of %s on %s (kcsim pmf list): "
                         "its failed state is kept there",
                         name.c_str(), nodes.c_str());
  }
  return kExitOk;
}

}  // namespace

// Without a subcommand sub is empty, matches none of the names and falls through to the usage
// message.
int verb_rs(int argc, char **argv) {
  std::string sub = argc >= 2 ? argv[1] : "";
  if (sub == "clear") return rs_clear(argc, argv);
  if (sub == "create") return rs_create(argc, argv);
  if (sub == "set") return rs_set(argc, argv);
  if (sub == "enable") return rs_switch(argc, argv, true);
  if (sub == "disable") return rs_switch(argc, argv, false);
  if (sub == "delete") return rs_delete(argc, argv);
  return usage_error(
      "rs", "usage: kcsim rs create|set|enable|disable|clear|delete NAME ... (kcsim rs --help)");
}

// Writes a state by hand, without running methods or checking that the state fits what really
// runs. The state's name is parsed before the store is opened, so a misspelled one changes
// nothing.
int verb_state(int argc, char **argv) {
  std::string kind = argc >= 2 ? argv[1] : "";
  if (argc != 5 || (kind != "rg" && kind != "rs"))
    return usage_error(
        "state", "usage: kcsim state rg GROUP NODE STATE | kcsim state rs RESOURCE NODE STATE");
  const bool group = kind == "rg";
  const std::string verb = "state " + kind;
  const std::string object = argv[2], node = argv[3], state_text = argv[4];
  int state = 0;
  if ((group ? kc::parse_rg_state(state_text, &state) : kc::parse_rs_state(state_text, &state)) !=
      0)
    return usage_error(verb, "unknown %s state \"%s\" (kcsim state --help lists them)",
                       group ? "resource group" : "resource", state_text.c_str());
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    std::string canonical;
    int r;
    if (group) {
      r = kc::find_group(s, object, &canonical);
      if (r == KC_ENOOBJ) return check.fail("unknown resource group \"" + object + "\"");
    } else {
      kc::ResourceRow row;
      r = known_resource(s, object, &row, check);
      // When the lookup failed, row.name means nothing; the common test of r below returns before
      // canonical is used.
      canonical = row.name;
    }
    if (r != 0) return r;
    uint32_t id = 0;
    r = known_node(s, node, &id, check);
    if (r != 0) return r;
    kc::Stmt st;
    // On conflict only the state is replaced. For a resource that already has a row, its status
    // and message stay as they were; the values given here for them apply to a new row alone.
    r = s.prepare(group ? "INSERT INTO rg_state(rg, node_id, state) VALUES (?1, ?2, ?3) "
                          "ON CONFLICT(rg, node_id) DO UPDATE SET state=excluded.state"
                        : "INSERT INTO rs_state(rs, node_id, state, status, message) "
                          "VALUES (?1, ?2, ?3, 4, '') "
                          "ON CONFLICT(rs, node_id) DO UPDATE SET state=excluded.state",
                  &st);
    if (r != 0) return r;
    st.bind(1, canonical).bind(2, static_cast<int64_t>(id)).bind(3, static_cast<int64_t>(state));
    // A resource is done at this point; only groups have progress records to remove.
    if ((r = st.run()) != 0 || !group) return r;
    // A state set by hand is nobody's operation in progress: what the manager recorded of one
    // that set the group Pending before is no longer true.
    if ((r = s.exec(kc::kProgressSchema)) != 0) return r;
    kc::Stmt del;
    // Needs no look into sqlite_master, unlike delete_optional(), because the progress schema was
    // run just before. Only the record for this node goes; the group's operations on other nodes
    // keep theirs.
    r = s.prepare("DELETE FROM rg_progress WHERE rg=?1 AND node_id=?2", &del);
    if (r != 0) return r;
    del.bind(1, canonical).bind(2, static_cast<int64_t>(id));
    return del.run();
  });
}

// Writes nothing but the node's up flag. The states of groups and resources on the node and the
// configuration number are left as they are.
int verb_node(int argc, char **argv) {
  std::string sub = argc >= 2 ? argv[1] : "";
  if (argc != 3 || (sub != "up" && sub != "down"))
    return usage_error("node", "usage: kcsim node up|down NODE");
  const std::string verb = "node " + sub;
  const std::string node = argv[2];
  return checked_write(verb, [&](kc::Store &s, Check &check) -> int {
    uint32_t id = 0;
    int r = known_node(s, node, &id, check);
    if (r != 0) return r;
    kc::Stmt st;
    r = s.prepare("UPDATE nodes SET up=?2 WHERE id=?1", &st);
    if (r != 0) return r;
    st.bind(1, static_cast<int64_t>(id)).bind(2, static_cast<int64_t>(sub == "up" ? 1 : 0));
    return st.run();
  });
}

}  // namespace kcsim
