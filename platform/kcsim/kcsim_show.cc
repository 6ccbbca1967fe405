// kcsim status: the cluster, or some of its groups and resources, as text or JSON, and whether
// something in it failed.
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kcsim.h"
#include "kcsim_cli.h"
#include "store/store.h"

namespace kcsim {

namespace {

using Json = nlohmann::ordered_json;

// One row of the nodes table. The other views refer to a node by its name, so the id matters only
// while load_status joins rows together and when nodes themselves are printed.
struct NodeView {
  uint32_t id;
  std::string name, privname;
  bool up;
};
struct TypeView {
  std::string name, basedir;
  std::vector<std::pair<std::string, std::string>> methods;
};
// Serves groups and resources alike, so what state means depends on the owner: a group's goes
// through rg_state_name, a resource's through rs_state_name, and the two number spaces must not be
// mixed. Only resources fill status and message; a group's entries keep the defaults.
struct PerNode {
  std::string node;
  int state = 0;
  int status = KCHA_RSSTATUS_UNKNOWN;
  std::string message;
};
// states has one entry for each member of the node list, in its order, and then one for every
// other node that still has a state row, so it can be longer than nodelist.
struct GroupView {
  std::string name;
  int desired = 0, maximum = 0;
  std::vector<std::string> nodelist;
  std::vector<PerNode> states;
};
// One stored value of a property: the resource's (node empty) or one node's.
struct PropValue {
  std::string name, node, value;
  // Stays KCDS_PROP_STRING when the type no longer declares the property, so that typed_value
  // hands out the stored text as it is.
  kcds_prop_type_t type = KCDS_PROP_STRING;
};
struct ResourceView {
  std::string name, group, type;
  bool enabled = true;
  std::vector<PerNode> states;
  std::vector<PropValue> props;  // by name, the resource's value before the nodes'
};
struct FaultView {
  std::string call;
  int result, remaining;
};
struct ControlView {
  std::string tag, group, resource, node;
};
// Something that failed, for the health check.
struct Failure {
  std::string kind;  // "group", "resource" or "pmf_tag"
  std::string name, node, reason;
};
// Filled by load_status, narrowed by keep_named when names were given, and only read after that.
// Text, JSON, failures and warnings are all derived from the same loaded copy, so they cannot
// disagree with one another.
struct StatusView {
  int64_t seq = 0;
  std::vector<NodeView> nodes;
  std::vector<TypeView> types;
  std::vector<GroupView> groups;
  std::vector<ResourceView> resources;
  std::vector<KcsimPmfTag> tags;
  std::vector<FaultView> faults;
  std::vector<ControlView> controls;
  // keep_named leaves this list alone. failures_of matches its entries against the groups that
  // remain, so entries of dropped groups have no effect.
  std::vector<KcsimStuckGroup> stuck;
};

// Runs sql with one text binding (or none) and hands each row to fn.
template <typename Fn>
int each_row(kc::Store &s, const char *sql, const std::string *bind1, Fn fn) {
  kc::Stmt st;
  int r = s.prepare(sql, &st);
  if (r != 0) return r;
  // SQLite counts bindings from 1, so a query that is given bind1 has to call its parameter ?1.
  if (bind1 != nullptr) st.bind(1, *bind1);
  while ((r = st.step()) == SQLITE_ROW) fn(st);
  // SQLITE_DONE is the normal end of the rows, so a query without any row is a success and fn is
  // simply never called.
  return r == SQLITE_DONE ? 0 : kc::Store::failure(r);
}

// The node list's members in order, then every other node that has a row.
std::vector<uint32_t> shown_nodes(const std::vector<uint32_t> &listed,
                                  const std::set<uint32_t> &with_rows) {
  // Example: listed {2, 1} and rows for {1, 3} give 2, 1, 3. The list keeps its own order, and the
  // extra nodes follow by ascending id because they come out of a std::set.
  std::vector<uint32_t> shown = listed;
  for (uint32_t id : with_rows) {
    bool in = false;
    for (uint32_t x : listed) in = in || x == id;
    if (!in) shown.push_back(id);
  }
  return shown;
}

// Stops at the first step that fails and returns its code, leaving *v partly filled, so a caller
// must not show *v unless the result is 0. Nodes have to be read first and groups before
// resources, because the later steps use the names and node lists collected by the earlier ones.
int load_status(kc::Store &s, StatusView *v) {
  *v = StatusView();
  int r = kc::config_seq(s, &v->seq);
  if (r != 0) return r;
  // Node names by id, for all the rows below that carry only an id. Looking up an id that has no
  // row in nodes yields an empty name rather than an error.
  std::map<uint32_t, std::string> names;
  r = each_row(s, "SELECT id, name, privname, up FROM nodes ORDER BY id", nullptr,
               [&](kc::Stmt &st) {
                 NodeView n{static_cast<uint32_t>(st.column_int(0)), st.column_text(1),
                            st.column_text(2), st.column_int(3) != 0};
                 names[n.id] = n.name;
                 v->nodes.push_back(n);
               });
  if (r != 0) return r;
  r = each_row(s, "SELECT name, basedir FROM rtypes ORDER BY name", nullptr, [&](kc::Stmt &st) {
    v->types.push_back(TypeView{st.column_text(0), st.column_text(1), {}});
  });
  if (r != 0) return r;
  // A second pass by reference, after the types query has finished: each type's name is the
  // binding for the query of its own methods.
  for (TypeView &t : v->types) {
    r = each_row(
        s, "SELECT method, program FROM rt_methods WHERE rtype=?1 ORDER BY method", &t.name,
        [&](kc::Stmt &st) { t.methods.emplace_back(st.column_text(0), st.column_text(1)); });
    if (r != 0) return r;
  }
  r = each_row(s, "SELECT name, desired, maximum FROM rgroups ORDER BY name", nullptr,
               [&](kc::Stmt &st) {
                 GroupView g;
                 g.name = st.column_text(0);
                 g.desired = static_cast<int>(st.column_int(1));
                 g.maximum = static_cast<int>(st.column_int(2));
                 v->groups.push_back(g);
               });
  if (r != 0) return r;
  // Each group's node ids under its lower-case name, kept for the resources below. A resource
  // whose group is not in the map gets an empty list and is shown only on nodes where it has a
  // state row.
  std::map<std::string, std::vector<uint32_t>> lists;
  for (GroupView &g : v->groups) {
    std::vector<uint32_t> ids;
    r = kc::group_nodelist(s, g.name, &g.nodelist, &ids);
    if (r != 0) return r;
    lists[kc::lower(g.name)] = ids;
    std::map<uint32_t, int> st_by_node;
    r = each_row(s, "SELECT node_id, state FROM rg_state WHERE rg=?1", &g.name, [&](kc::Stmt &st) {
      st_by_node[static_cast<uint32_t>(st.column_int(0))] = static_cast<int>(st.column_int(1));
    });
    if (r != 0) return r;
    std::set<uint32_t> with_rows;
    for (const auto &[id, state] : st_by_node) with_rows.insert(id);
    for (uint32_t id : shown_nodes(ids, with_rows)) {
      PerNode pn;
      pn.node = names[id];
      auto it = st_by_node.find(id);
      // A listed node without a state row counts as Unmanaged, which is how a newly created group
      // appears on each of its nodes.
      pn.state = it != st_by_node.end() ? it->second : KCHA_RGSTATE_UNMANAGED;
      g.states.push_back(pn);
    }
  }
  r = each_row(s, "SELECT name, rg, rtype, enabled FROM resources ORDER BY name", nullptr,
               [&](kc::Stmt &st) {
                 ResourceView rv;
                 rv.name = st.column_text(0);
                 rv.group = st.column_text(1);
                 rv.type = st.column_text(2);
                 rv.enabled = st.column_int(3) != 0;
                 v->resources.push_back(rv);
               });
  if (r != 0) return r;
  for (ResourceView &rv : v->resources) {
    std::map<uint32_t, PerNode> by_node;
    r = each_row(s, "SELECT node_id, state, status, message FROM rs_state WHERE rs=?1", &rv.name,
                 [&](kc::Stmt &st) {
                   PerNode pn;
                   uint32_t id = static_cast<uint32_t>(st.column_int(0));
                   pn.node = names[id];
                   pn.state = static_cast<int>(st.column_int(1));
                   pn.status = static_cast<int>(st.column_int(2));
                   pn.message = st.column_text(3);
                   by_node[id] = pn;
                 });
    if (r != 0) return r;
    std::set<uint32_t> with_rows;
    for (const auto &[id, pn] : by_node) with_rows.insert(id);
    for (uint32_t id : shown_nodes(lists[kc::lower(rv.group)], with_rows)) {
      auto it = by_node.find(id);
      if (it != by_node.end()) {
        rv.states.push_back(it->second);
      } else {
        // No row for this node: the resource is shown as Offline there, with the default unknown
        // status and an empty message. A group's default differs, being Unmanaged.
        PerNode pn;
        pn.node = names[id];
        pn.state = KCHA_RSSTATE_OFFLINE;
        rv.states.push_back(pn);
      }
    }
    r = each_row(
        s, "SELECT name, node_id, value FROM rs_props WHERE rs=?1 ORDER BY name, node_id", &rv.name,
        [&](kc::Stmt &st) {
          // Node id 0 marks the resource's own value and becomes an empty node name. Sorting by
          // name and then node_id therefore puts that value ahead of the per-node ones: Port with
          // id 0, then Port with id 2.
          uint32_t id = static_cast<uint32_t>(st.column_int(1));
          rv.props.push_back({st.column_text(0), id != 0 ? names[id] : "", st.column_text(2)});
        });
    if (r != 0) return r;
    // Values are kept as text; their type says how JSON shows them.
    for (PropValue &pv : rv.props) {
      kc::PropDecl decl;
      r = kc::find_prop_decl(s, rv.type, pv.name, &decl);
      // Standard properties are all treated as integers here, whatever decl.type holds, so
      // Start_timeout stored as "30" reaches JSON as the number 30.
      if (r == 0) pv.type = decl.standard ? KCDS_PROP_INT : decl.type;
      // A value whose property is not declared is still listed, as text. Any other error ends the
      // load.
      if (r != 0 && r != KC_ENOPROP) return r;
    }
  }
  r = each_row(
      s, "SELECT call, result, remaining FROM faults WHERE remaining > 0 ORDER BY call", nullptr,
      [&](kc::Stmt &st) {
        v->faults.push_back(FaultView{st.column_text(0), static_cast<int>(st.column_int(1)),
                                      static_cast<int>(st.column_int(2))});
      });
  if (r != 0) return r;
  r = each_row(s, "SELECT tag, rg, rs, node FROM controls ORDER BY id", nullptr, [&](kc::Stmt &st) {
    v->controls.push_back(
        ControlView{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
  });
  if (r != 0) return r;
  if ((r = kcsim_stuck_groups(s, kc::now_us(), &v->stuck)) != 0) return r;
  return kcsim_pmf_tags(s, &v->tags);
}

// Keeps the named groups and resources (and the tags of those resources) only. 0, or an exit
// code when a name is neither a group nor a resource.
int keep_named(const std::vector<std::string> &names, StatusView *v,
               const std::string &verb = "status") {
  // Names are compared in lower case, so "R" finds r, and a name given twice counts once. A name
  // that is both a group and a resource keeps both.
  std::set<std::string> wanted;
  for (const std::string &n : names) wanted.insert(kc::lower(n));
  std::set<std::string> found;
  std::vector<GroupView> groups;
  // Kept entries are moved out of *v, and *v gets the new lists only at the end. After a refusal
  // below it is therefore half emptied, and the caller must return without using it.
  for (GroupView &g : v->groups) {
    if (wanted.count(kc::lower(g.name)) == 0) continue;
    found.insert(kc::lower(g.name));
    groups.push_back(std::move(g));
  }
  std::vector<ResourceView> resources;
  // Separate from found, which also holds group names: a tag stays only if its resource was named
  // itself, so naming just a group drops the tags of that group's resources.
  std::set<std::string> kept_resources;
  for (ResourceView &rv : v->resources) {
    if (wanted.count(kc::lower(rv.name)) == 0) continue;
    found.insert(kc::lower(rv.name));
    kept_resources.insert(kc::lower(rv.name));
    resources.push_back(std::move(rv));
  }
  // Walks the names as given, not the lower-case set, so the message quotes the first unknown one
  // in the user's own spelling.
  for (const std::string &n : names) {
    if (found.count(kc::lower(n)) == 0)
      return usage_error(verb, "unknown resource group or resource \"%s\"", n.c_str());
  }
  std::vector<KcsimPmfTag> tags;
  for (KcsimPmfTag &t : v->tags) {
    if (kept_resources.count(kc::lower(t.resource)) != 0) tags.push_back(std::move(t));
  }
  // Only these three lists are narrowed. Nodes, types, faults and controls still describe the
  // whole cluster, both in JSON and in the node count of the health line.
  v->groups = std::move(groups);
  v->resources = std::move(resources);
  v->tags = std::move(tags);
  return 0;
}

// Indexed by the numeric status, so the order of the table is part of its meaning: 2 gives
// "faulted". A number outside 0 to 4 gives "?" instead of reading past the table.
const char *status_name(int status) {
  static const char *const names[] = {"online", "offline", "faulted", "degraded", "unknown"};
  return status >= 0 && status <= 4 ? names[status] : "?";
}

// Makes a null name, from a state number without one, printable; a std::string must not be built
// from a null pointer.
std::string state_text(const char *name) { return name != nullptr ? name : "?"; }

// The order is part of the output: groups, then resources, then process monitor tags. The health
// line shows only the first few entries, so what comes first here is what an operator gets to see.
std::vector<Failure> failures_of(const StatusView &v) {
  std::vector<Failure> out;
  for (const GroupView &g : v.groups) {
    for (const PerNode &pn : g.states) {
      if (pn.state == KCHA_RGSTATE_ONLINE_FAULTED || pn.state == KCHA_RGSTATE_ERROR_STOP_FAILED)
        out.push_back({"group", g.name, pn.node, state_text(kc::rg_state_name(pn.state))});
    }
    // Independent of the state check above, so one group can be reported for a faulted node and
    // for being stuck as well.
    for (const KcsimStuckGroup &st : v.stuck) {
      if (kc::lower(st.group) == kc::lower(g.name))
        out.push_back({"group", g.name, st.node, st.reason});
    }
  }
  for (const ResourceView &rv : v.resources) {
    for (const PerNode &pn : rv.states) {
      // A failed state wins over a faulted status, so a resource gives at most one entry per node.
      // The status counts only while the resource is not Offline; otherwise one that has been
      // taken offline would keep the cluster unhealthy through its last status.
      if (pn.state == KCHA_RSSTATE_START_FAILED || pn.state == KCHA_RSSTATE_STOP_FAILED ||
          pn.state == KCHA_RSSTATE_MONITOR_FAILED) {
        out.push_back({"resource", rv.name, pn.node, state_text(kc::rs_state_name(pn.state))});
      } else if (pn.status == KCHA_RSSTATUS_FAULTED && pn.state != KCHA_RSSTATE_OFFLINE) {
        out.push_back({"resource", rv.name, pn.node, "status 2 (faulted) \"" + pn.message + "\""});
      }
    }
  }
  for (const KcsimPmfTag &t : v.tags) {
    // A negative stalled_s means no stall, while 0 already counts as one. The stall is tested
    // first, so a tag that is both stalled and failed appears once, with the stall as its reason.
    if (t.stalled_s >= 0) {
      out.push_back({"pmf_tag", t.tag, t.node,
                     "fault monitor made no progress for " + std::to_string(t.stalled_s) +
                         " seconds"});
    } else if (kcsim_pmf_tag_failed(t)) {
      out.push_back({"pmf_tag", t.tag, t.node, t.state});
    }
  }
  return out;
}

void print_group(const GroupView &g) {
  std::string list;
  for (const std::string &n : g.nodelist) list += (list.empty() ? "" : ",") + n;
  printf("  %s  nodelist %s  desired %d  maximum %d\n", g.name.c_str(), list.c_str(), g.desired,
         g.maximum);
  for (const PerNode &pn : g.states)
    printf("    %-16s %s\n", pn.node.c_str(), state_text(kc::rg_state_name(pn.state)).c_str());
}

void print_resource(const ResourceView &rv) {
  printf("  %s  group %s  type %s  %s\n", rv.name.c_str(), rv.group.c_str(), rv.type.c_str(),
         rv.enabled ? "enabled" : "disabled");
  for (const PropValue &pv : rv.props) {
    // Gives a per-node value the same form that rs set accepts, such as Port{node2}=9, while the
    // resource's own value is plain Port=7.
    const std::string key = pv.node.empty() ? pv.name : pv.name + "{" + pv.node + "}";
    printf("    %s=%s\n", key.c_str(), pv.value.c_str());
  }
  for (const PerNode &pn : rv.states)
    printf("    %-16s %-22s status %d (%s) \"%s\"\n", pn.node.c_str(),
           state_text(kc::rs_state_name(pn.state)).c_str(), pn.status, status_name(pn.status),
           pn.message.c_str());
}

void print_failures(const std::vector<Failure> &failures) {
  // Without failures not even the heading appears, so callers can call this unconditionally and a
  // healthy cluster's output has no "Failed:" in it.
  if (failures.empty()) return;
  printf("\nFailed:\n");
  for (const Failure &f : failures) {
    const char *what = f.kind == "group"      ? "resource group"
                       : f.kind == "resource" ? "resource"
                                              : "process monitor tag";
    printf("  %s %s on %s: %s\n", what, f.name.c_str(), f.node.c_str(), f.reason.c_str());
  }
}

void heading(const char *title) { printf("\n%s:\n", title); }

void print_text(const StatusView &v) {
  // %lld needs a long long, and int64_t is plain long on some platforms, hence the cast.
  printf("Cluster of %zu nodes (configuration %lld)\n", v.nodes.size(),
         static_cast<long long>(v.seq));
  heading("Nodes");
  for (const NodeView &n : v.nodes)
    printf("  %-3u %-16s %-20s %s\n", n.id, n.name.c_str(), n.privname.c_str(),
           n.up ? "up" : "down");
  heading("Resource types");
  if (v.types.empty()) printf("  (none)\n");
  for (const TypeView &t : v.types) {
    printf("  %s  basedir %s\n", t.name.c_str(), t.basedir.c_str());
    for (const auto &[m, prog] : t.methods) printf("    %-14s %s\n", m.c_str(), prog.c_str());
  }
  heading("Resource groups");
  if (v.groups.empty()) printf("  (none)\n");
  for (const GroupView &g : v.groups) print_group(g);
  heading("Resources");
  if (v.resources.empty()) printf("  (none)\n");
  for (const ResourceView &rv : v.resources) print_resource(rv);
  heading("Process monitor tags");
  if (v.tags.empty()) printf("  (none)\n");
  for (const KcsimPmfTag &t : v.tags) {
    printf(
        "  %s  node=%s  state=%s  restarts=%d  uid=%ld  gid=%ld  supervisor=%s  pids=%s"
        "  command=%s\n",
        t.tag.c_str(), t.node.c_str(), t.state.c_str(), t.restarts, t.uid, t.gid,
        kcsim_pmf_supervisor_text(t).c_str(), kcsim_pmf_pids_text(t).c_str(), t.command.c_str());
  }
  // Unlike the sections above, which print "(none)", pending faults and control requests are left
  // out altogether when there are none.
  if (!v.faults.empty()) {
    heading("Pending faults");
    for (const FaultView &f : v.faults)
      printf("  %s answers %d for %d more call(s)\n", f.call.c_str(), f.result, f.remaining);
  }
  if (!v.controls.empty()) {
    heading("Control requests");
    for (const ControlView &c : v.controls)
      printf("  %s  group %s  resource %s  node %s\n", c.tag.c_str(), c.group.c_str(),
             c.resource.c_str(), c.node.empty() ? "-" : c.node.c_str());
  }
}

// Only the named objects: each group's and resource's block, no headings around them.
void print_named(const StatusView &v) {
  // Tags have no block of their own here, but a failed tag of a named resource still shows up
  // through print_failures.
  for (const GroupView &g : v.groups) print_group(g);
  for (const ResourceView &rv : v.resources) print_resource(rv);
}

// A stored value as its type reads: a number, true/false, a list of strings, or the text itself
// when it does not parse as its type (a value stored before its type changed).
Json typed_value(kcds_prop_type_t type, const std::string &text) {
  long long n;
  switch (type) {
    case KCDS_PROP_INT:
      // The whole long long range is accepted, since this only decides how the value is shown.
      // Text that is no number falls through to the end and is returned as a string.
      if (kc::parse_int(text, LLONG_MIN, LLONG_MAX, &n)) return n;
      break;
    case KCDS_PROP_BOOLEAN:
      // Only these two exact spellings become a JSON boolean; any other text is returned as a
      // string.
      if (text == "TRUE" || text == "FALSE") return text == "TRUE";
      break;
    case KCDS_PROP_STRINGARRAY:
      return kc::split_array(text);
    default:
      break;
  }
  return text;
}

Json properties_json(const ResourceView &rv) {
  Json props = Json::object();
  for (const PropValue &pv : rv.props) {
    // The first value of a property creates a null entry, which the next line turns into its
    // frame; later values of the same name find the frame and add to it. Port=7 and Port{node2}=9
    // become {"value": 7, "nodes": {"node2": 9}}. With per-node values only, "value" stays null.
    Json &p = props[pv.name];
    if (p.is_null()) p = {{"value", nullptr}, {"nodes", Json::object()}};
    Json value = typed_value(pv.type, pv.value);
    if (pv.node.empty())
      p["value"] = std::move(value);
    else
      p["nodes"][pv.node] = std::move(value);
  }
  return props;
}

// A group's or resource's state on one node, with the state's name.
Json state_json(const PerNode &pn, const char *name) {
  return {{"node", pn.node}, {"state", pn.state}, {"name", state_text(name)}};
}

Json to_json(const StatusView &v, const std::vector<Failure> &failures) {
  Json doc = {
      {"schema_version", kJsonSchemaVersion}, {"config_seq", v.seq}, {"healthy", failures.empty()}};
  // ordered_json keeps its members in a vector, so adding a key to doc can move the ones already
  // there. This reference, like those below, may be used only until the next doc["..."] is added:
  // fill each array completely before starting another.
  Json &nodes = doc["nodes"] = Json::array();
  for (const NodeView &n : v.nodes)
    nodes.push_back({{"id", n.id}, {"name", n.name}, {"privname", n.privname}, {"up", n.up}});
  Json &types = doc["types"] = Json::array();
  for (const TypeView &t : v.types) {
    Json methods = Json::object();
    for (const auto &[m, prog] : t.methods) methods[m] = prog;
    types.push_back({{"name", t.name}, {"basedir", t.basedir}, {"methods", methods}});
  }
  Json &groups = doc["groups"] = Json::array();
  for (const GroupView &g : v.groups) {
    Json states = Json::array();
    for (const PerNode &pn : g.states)
      states.push_back(state_json(pn, kc::rg_state_name(pn.state)));
    groups.push_back({{"name", g.name},
                      {"desired", g.desired},
                      {"maximum", g.maximum},
                      {"nodelist", g.nodelist},
                      {"states", states}});
  }
  Json &resources = doc["resources"] = Json::array();
  for (const ResourceView &rv : v.resources) {
    Json states = Json::array();
    for (const PerNode &pn : rv.states) {
      // Resources extend the common state object with their status and message; groups use it
      // unchanged.
      Json s = state_json(pn, kc::rs_state_name(pn.state));
      s["status"] = pn.status;
      s["message"] = pn.message;
      s["status_name"] = status_name(pn.status);
      states.push_back(std::move(s));
    }
    resources.push_back({{"name", rv.name},
                         {"group", rv.group},
                         {"type", rv.type},
                         {"enabled", rv.enabled},
                         {"properties", properties_json(rv)},
                         {"states", states}});
  }
  Json &tags = doc["pmf_tags"] = Json::array();
  for (const KcsimPmfTag &t : v.tags) tags.push_back(kcsim_pmf_tag_json(t));
  Json &faults = doc["faults"] = Json::array();
  for (const FaultView &f : v.faults)
    faults.push_back({{"call", f.call}, {"result", f.result}, {"remaining", f.remaining}});
  Json &controls = doc["controls"] = Json::array();
  // A request without a node gets null here, where the text output prints "-".
  for (const ControlView &c : v.controls)
    controls.push_back({{"tag", c.tag},
                        {"group", c.group},
                        {"resource", c.resource},
                        {"node", c.node.empty() ? Json(nullptr) : Json(c.node)}});
  Json &failed = doc["failures"] = Json::array();
  for (const Failure &f : failures)
    failed.push_back({{"kind", f.kind}, {"name", f.name}, {"node", f.node}, {"reason", f.reason}});
  return doc;
}

}  // namespace

int verb_status(int argc, char **argv) {
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {{"--json", false}}, &p, &err))
    return usage_error("status", "%s", err.c_str());
  kc::Store store;
  int rc = open_store("status", &store, StoreUse::kRead);
  if (rc != 0) return rc;
  kcsim_notice_lost_supervisors(store);
  StatusView v;
  rc = store.read([&](kc::Store &s) -> int { return load_status(s, &v); });
  if (rc != 0) return runtime_error("status", "%s", error_text(rc).c_str());
  // Narrowing comes before failures_of, so the failures and the exit code speak only for the named
  // objects.
  if (!p.positional.empty() && (rc = keep_named(p.positional, &v)) != 0) return rc;
  const std::vector<Failure> failures = failures_of(v);
  if (p.has("--json")) {
    print_json(to_json(v, failures));
  } else {
    if (p.positional.empty())
      print_text(v);
    else
      print_named(v);
    print_failures(failures);
  }
  // The exit code follows the same list as "healthy" in JSON and the "Failed:" block, so a script
  // can rely on any of the three.
  return failures.empty() ? kExitOk : kExitFail;
}

namespace {

// Exit codes of `kcsim health`, those of monitoring plugins.
enum Health { kHealthOk = 0, kHealthWarning = 1, kHealthCritical = 2, kHealthUnknown = 3 };

// What needs a look without having failed: a node down, a group that runs on fewer nodes than
// it should, a resource that runs without its monitor or degraded.
std::vector<std::string> warnings_of(const StatusView &v, bool whole_cluster) {
  std::vector<std::string> out;
  // Nodes belong to no named object, so a check of single groups or resources stays OK while some
  // node is down.
  if (whole_cluster) {
    for (const NodeView &n : v.nodes) {
      if (!n.up) out.push_back("node " + n.name + " down");
    }
  }
  for (const GroupView &g : v.groups) {
    int online = 0;
    for (const PerNode &pn : g.states) online += pn.state == KCHA_RGSTATE_ONLINE ? 1 : 0;
    // A group online nowhere gives no warning, since it may have been taken offline on purpose.
    // With desired 2, one online node gives "online on 1 of 2 nodes". Only the exact ONLINE state
    // counts, not a pending or faulted one.
    if (online > 0 && online < g.desired)
      out.push_back("group " + g.name + " online on " + std::to_string(online) + " of " +
                    std::to_string(g.desired) + " nodes");
  }
  for (const ResourceView &rv : v.resources) {
    for (const PerNode &pn : rv.states) {
      if (pn.state == KCHA_RSSTATE_ONLINE_NOT_MONITORED)
        out.push_back("resource " + rv.name + " on " + pn.node + " not monitored");
      else if (pn.status == KCHA_RSSTATUS_DEGRADED && pn.state != KCHA_RSSTATE_OFFLINE)
        out.push_back("resource " + rv.name + " on " + pn.node + " degraded");
    }
  }
  return out;
}

// The first few items, "; "-separated, and how many more there are.
std::string some_of(const std::vector<std::string> &items) {
  constexpr size_t kShown = 3;
  std::string text;
  // Five items give the first three joined by "; " and then " (and 2 more)"; three or fewer are
  // shown without a count.
  for (size_t i = 0; i < items.size() && i < kShown; ++i) text += (i ? "; " : "") + items[i];
  if (items.size() > kShown) text += " (and " + std::to_string(items.size() - kShown) + " more)";
  return text;
}

// Writes the one line to standard output that a monitoring system reads, and returns the code to
// exit with. Error details go out separately through usage_error or runtime_error.
int health_unknown(const std::string &why) {
  printf("CLUSTER UNKNOWN: %s\n", why.c_str());
  return kHealthUnknown;
}

}  // namespace

// Every way out prints a single CLUSTER line and returns a Health code. The codes of the helpers
// must not be passed on: a usage error's 2 would read as critical here, so each such path goes
// through health_unknown instead.
int verb_health(int argc, char **argv) {
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {}, &p, &err)) {
    usage_error("health", "%s", err.c_str());
    return health_unknown(err);
  }
  kc::Store store;
  if (open_store("health", &store, StoreUse::kRead) != 0)
    return health_unknown("no usable cluster store in " + kc::state_dir());
  kcsim_notice_lost_supervisors(store);
  StatusView v;
  int rc = store.read([&](kc::Store &s) -> int { return load_status(s, &v); });
  if (rc != 0) {
    runtime_error("health", "%s", error_text(rc).c_str());
    return health_unknown(error_text(rc));
  }
  if (!p.positional.empty() && keep_named(p.positional, &v, "health") != 0)
    return health_unknown("no such resource group or resource");
  std::vector<std::string> failed;
  for (const Failure &f : failures_of(v)) {
    const char *what = f.kind == "group" ? "group" : f.kind == "resource" ? "resource" : "tag";
    failed.push_back(std::string(what) + " " + f.name + " on " + f.node + " " + f.reason);
  }
  const std::vector<std::string> warned = warnings_of(v, p.positional.empty());
  int code = kHealthOk;
  if (!failed.empty()) {
    // Failures go in front of the warnings, so the cut made by some_of drops warnings first.
    std::vector<std::string> all = failed;
    all.insert(all.end(), warned.begin(), warned.end());
    printf("CLUSTER CRITICAL: %s\n", some_of(all).c_str());
    code = kHealthCritical;
  } else if (!warned.empty()) {
    printf("CLUSTER WARNING: %s\n", some_of(warned).c_str());
    code = kHealthWarning;
  } else {
    int up = 0;
    // Nodes are counted over the whole cluster even when names were given, while the group and
    // resource counts cover just the named ones.
    for (const NodeView &n : v.nodes) up += n.up ? 1 : 0;
    printf("CLUSTER OK: %d of %zu nodes up, %zu groups, %zu resources\n", up, v.nodes.size(),
           v.groups.size(), v.resources.size());
  }
  // A check whose line did not reach its reader knows nothing.
  return kc::cli::output_ok() ? code : kHealthUnknown;
}

}  // namespace kcsim
