// kcsim verbs that show the cluster: status (text or JSON) and the system log.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kcsim.h"
#include "kcsim_cli.h"
#include "store/store.h"

namespace kcsim {

namespace {

struct NodeView {
  uint32_t id;
  std::string name, privname;
  bool up;
};
struct TypeView {
  std::string name, basedir;
  std::vector<std::pair<std::string, std::string>> methods;
};
struct PerNode {
  std::string node;
  int state = 0;
  int status = KCHA_RSSTATUS_UNKNOWN;
  std::string message;
};
struct GroupView {
  std::string name;
  int desired = 0, maximum = 0;
  std::vector<std::string> nodelist;
  std::vector<PerNode> states;
};
struct ResourceView {
  std::string name, group, type;
  bool enabled = true;
  std::vector<PerNode> states;
  std::vector<std::pair<std::string, std::string>> props;  // "Name" or "Name{node}" -> value
};
struct FaultView {
  std::string call;
  int result, remaining;
};
struct ControlView {
  std::string tag, group, resource, node;
};
struct StatusView {
  int64_t seq = 0;
  std::vector<NodeView> nodes;
  std::vector<TypeView> types;
  std::vector<GroupView> groups;
  std::vector<ResourceView> resources;
  std::vector<KcsimPmfTag> tags;
  std::vector<FaultView> faults;
  std::vector<ControlView> controls;
};

// Runs sql with one text binding (or none) and hands each row to fn.
template <typename Fn>
int each_row(kc::Store &s, const char *sql, const std::string *bind1, Fn fn) {
  kc::Stmt st;
  int r = s.prepare(sql, &st);
  if (r != 0) return r;
  if (bind1 != nullptr) st.bind(1, *bind1);
  while ((r = st.step()) == SQLITE_ROW) fn(st);
  return r == SQLITE_DONE ? 0 : kc::Store::failure(r);
}

int load_status(kc::Store &s, StatusView *v) {
  *v = StatusView();
  int r = kc::config_seq(s, &v->seq);
  if (r != 0) return r;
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
    // Node list members in order, then any other node the group has a state on.
    std::vector<uint32_t> shown = ids;
    for (const auto &[id, state] : st_by_node) {
      bool listed = false;
      for (uint32_t x : ids) listed = listed || x == id;
      if (!listed) shown.push_back(id);
    }
    for (uint32_t id : shown) {
      PerNode pn;
      pn.node = names[id];
      auto it = st_by_node.find(id);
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
    std::vector<uint32_t> shown = lists[kc::lower(rv.group)];
    for (const auto &[id, pn] : by_node) {
      bool listed = false;
      for (uint32_t x : shown) listed = listed || x == id;
      if (!listed) shown.push_back(id);
    }
    for (uint32_t id : shown) {
      auto it = by_node.find(id);
      if (it != by_node.end()) {
        rv.states.push_back(it->second);
      } else {
        PerNode pn;
        pn.node = names[id];
        pn.state = KCHA_RSSTATE_OFFLINE;
        rv.states.push_back(pn);
      }
    }
    r = each_row(s, "SELECT name, node_id, value FROM rs_props WHERE rs=?1 ORDER BY name, node_id",
                 &rv.name, [&](kc::Stmt &st) {
                   std::string key = st.column_text(0);
                   uint32_t id = static_cast<uint32_t>(st.column_int(1));
                   if (id != 0) key += "{" + names[id] + "}";
                   rv.props.emplace_back(key, st.column_text(2));
                 });
    if (r != 0) return r;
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
  return kcsim_pmf_tags(s, &v->tags);
}

const char *status_name(int status) {
  static const char *const names[] = {"online", "offline", "faulted", "degraded", "unknown"};
  return status >= 0 && status <= 4 ? names[status] : "?";
}

std::string state_text(const char *name) { return name != nullptr ? name : "?"; }

void print_text(const StatusView &v) {
  printf("Cluster of %zu nodes (configuration %lld)\n", v.nodes.size(),
         static_cast<long long>(v.seq));
  printf("\nNodes:\n");
  for (const NodeView &n : v.nodes)
    printf("  %-3u %-16s %-20s %s\n", n.id, n.name.c_str(), n.privname.c_str(),
           n.up ? "up" : "down");
  printf("\nResource types:\n");
  if (v.types.empty()) printf("  (none)\n");
  for (const TypeView &t : v.types) {
    printf("  %s  basedir %s\n", t.name.c_str(), t.basedir.c_str());
    for (const auto &[m, prog] : t.methods) printf("    %-14s %s\n", m.c_str(), prog.c_str());
  }
  printf("\nResource groups:\n");
  if (v.groups.empty()) printf("  (none)\n");
  for (const GroupView &g : v.groups) {
    std::string list;
    for (const std::string &n : g.nodelist) list += (list.empty() ? "" : ",") + n;
    printf("  %s  nodelist %s  desired %d  maximum %d\n", g.name.c_str(), list.c_str(), g.desired,
           g.maximum);
    for (const PerNode &pn : g.states)
      printf("    %-16s %s\n", pn.node.c_str(), state_text(kc::rg_state_name(pn.state)).c_str());
  }
  printf("\nResources:\n");
  if (v.resources.empty()) printf("  (none)\n");
  for (const ResourceView &rv : v.resources) {
    printf("  %s  group %s  type %s  %s\n", rv.name.c_str(), rv.group.c_str(), rv.type.c_str(),
           rv.enabled ? "enabled" : "disabled");
    for (const auto &[k, val] : rv.props) printf("    %s=%s\n", k.c_str(), val.c_str());
    for (const PerNode &pn : rv.states)
      printf("    %-16s %-22s status %d (%s) \"%s\"\n", pn.node.c_str(),
             state_text(kc::rs_state_name(pn.state)).c_str(), pn.status, status_name(pn.status),
             pn.message.c_str());
  }
  printf("\nProcess monitor tags:\n");
  if (v.tags.empty()) printf("  (none)\n");
  for (const KcsimPmfTag &t : v.tags) {
    std::string fields;
    for (const auto &[k, val] : t.fields) fields += "  " + k + "=" + val;
    printf("  %s%s\n", t.tag.c_str(), fields.c_str());
  }
  if (!v.faults.empty()) {
    printf("\nPending faults:\n");
    for (const FaultView &f : v.faults)
      printf("  %s answers %d for %d more call(s)\n", f.call.c_str(), f.result, f.remaining);
  }
  if (!v.controls.empty()) {
    printf("\nControl requests:\n");
    for (const ControlView &c : v.controls)
      printf("  %s  group %s  resource %s  node %s\n", c.tag.c_str(), c.group.c_str(),
             c.resource.c_str(), c.node.empty() ? "-" : c.node.c_str());
  }
}

void print_json(const StatusView &v) {
  auto q = json_string;
  std::string o = "{\"config_seq\":" + std::to_string(v.seq) + ",\"nodes\":[";
  for (size_t i = 0; i < v.nodes.size(); ++i) {
    const NodeView &n = v.nodes[i];
    o += std::string(i ? "," : "") + std::string("{\"id\":") + std::to_string(n.id) +
         ",\"name\":" + q(n.name) + ",\"privname\":" + q(n.privname) +
         ",\"up\":" + (n.up ? "true" : "false") + "}";
  }
  o += "],\"types\":[";
  for (size_t i = 0; i < v.types.size(); ++i) {
    const TypeView &t = v.types[i];
    o += std::string(i ? "," : "") + std::string("{\"name\":") + q(t.name) +
         ",\"basedir\":" + q(t.basedir) + ",\"methods\":{";
    for (size_t j = 0; j < t.methods.size(); ++j)
      o += std::string(j ? "," : "") + q(t.methods[j].first) + ":" + q(t.methods[j].second);
    o += "}}";
  }
  o += "],\"groups\":[";
  for (size_t i = 0; i < v.groups.size(); ++i) {
    const GroupView &g = v.groups[i];
    o += std::string(i ? "," : "") + std::string("{\"name\":") + q(g.name) +
         ",\"desired\":" + std::to_string(g.desired) + ",\"maximum\":" + std::to_string(g.maximum) +
         ",\"nodelist\":[";
    for (size_t j = 0; j < g.nodelist.size(); ++j)
      o += std::string(j ? "," : "") + q(g.nodelist[j]);
    o += "],\"states\":[";
    for (size_t j = 0; j < g.states.size(); ++j)
      o += std::string(j ? "," : "") + std::string("{\"node\":") + q(g.states[j].node) +
           ",\"state\":" + std::to_string(g.states[j].state) +
           ",\"name\":" + q(state_text(kc::rg_state_name(g.states[j].state))) + "}";
    o += "]}";
  }
  o += "],\"resources\":[";
  for (size_t i = 0; i < v.resources.size(); ++i) {
    const ResourceView &rv = v.resources[i];
    o += std::string(i ? "," : "") + std::string("{\"name\":") + q(rv.name) +
         ",\"group\":" + q(rv.group) + ",\"type\":" + q(rv.type) +
         ",\"enabled\":" + (rv.enabled ? "true" : "false") + ",\"properties\":{";
    for (size_t j = 0; j < rv.props.size(); ++j)
      o += std::string(j ? "," : "") + q(rv.props[j].first) + ":" + q(rv.props[j].second);
    o += "},\"states\":[";
    for (size_t j = 0; j < rv.states.size(); ++j) {
      const PerNode &pn = rv.states[j];
      o += std::string(j ? "," : "") + std::string("{\"node\":") + q(pn.node) +
           ",\"state\":" + std::to_string(pn.state) +
           ",\"name\":" + q(state_text(kc::rs_state_name(pn.state))) +
           ",\"status\":" + std::to_string(pn.status) + ",\"message\":" + q(pn.message) + "}";
    }
    o += "]}";
  }
  o += "],\"pmf_tags\":[";
  for (size_t i = 0; i < v.tags.size(); ++i) {
    o += std::string(i ? "," : "") + std::string("{\"tag\":") + q(v.tags[i].tag);
    for (const auto &[k, val] : v.tags[i].fields) {
      o += ',';
      o += q(k);
      o += ':';
      o += q(val);
    }
    o += "}";
  }
  o += "],\"faults\":[";
  for (size_t i = 0; i < v.faults.size(); ++i)
    o += std::string(i ? "," : "") + std::string("{\"call\":") + q(v.faults[i].call) +
         ",\"result\":" + std::to_string(v.faults[i].result) +
         ",\"remaining\":" + std::to_string(v.faults[i].remaining) + "}";
  o += "],\"controls\":[";
  for (size_t i = 0; i < v.controls.size(); ++i)
    o += std::string(i ? "," : "") + std::string("{\"tag\":") + q(v.controls[i].tag) +
         ",\"group\":" + q(v.controls[i].group) + ",\"resource\":" + q(v.controls[i].resource) +
         ",\"node\":" + q(v.controls[i].node) + "}";
  o += "]}\n";
  fputs(o.c_str(), stdout);
}

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

}  // namespace

int verb_status(int argc, char **argv) {
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1, {{"--json", false}}, &p, &err))
    return usage_error("status", "%s", err.c_str());
  if (!p.positional.empty())
    return usage_error("status", "unexpected argument \"%s\"", p.positional[0].c_str());
  kc::Store store;
  int rc = open_store("status", &store);
  if (rc != 0) return rc;
  StatusView v;
  rc = store.read([&](kc::Store &s) -> int { return load_status(s, &v); });
  if (rc != 0) return runtime_error("status", "%s", error_text(rc).c_str());
  if (p.has("--json"))
    print_json(v);
  else
    print_text(v);
  return kExitOk;
}

int verb_log(int argc, char **argv) {
  Parsed p;
  std::string err;
  if (!parse_opts(argc, argv, 1,
                  {{"--follow", false},
                   {"--raw", false},
                   {"--node", true},
                   {"--resource", true},
                   {"--program", true}},
                  &p, &err))
    return usage_error("log", "%s", err.c_str());
  if (!p.positional.empty())
    return usage_error("log", "unexpected argument \"%s\"", p.positional[0].c_str());
  kc::Store store;
  int rc = open_store("log", &store);
  if (rc != 0) return rc;
  kc::LogFilter f;
  f.node = p.get("--node");
  f.resource = p.get("--resource");
  f.program = p.get("--program");
  if (!f.node.empty()) {
    rc =
        store.read([&](kc::Store &s) -> int { return kc::find_node(s, f.node, nullptr, nullptr); });
    if (rc == KC_ENOOBJ) return usage_error("log", "unknown node \"%s\"", f.node.c_str());
  }
  if (!f.resource.empty()) {
    kc::ResourceRow row;
    rc = store.read([&](kc::Store &s) -> int { return kc::find_resource(s, f.resource, &row); });
    if (rc == KC_ENOOBJ) return usage_error("log", "unknown resource \"%s\"", f.resource.c_str());
  }
  const bool raw = p.has("--raw");
  // The open connection would keep reading a store that `init --force` or a removal left behind.
  struct stat first;
  const bool watch = stat(kc::store_path().c_str(), &first) == 0;
  if (p.has("--follow")) {
    signal(SIGINT, on_stop);
    signal(SIGTERM, on_stop);
  }
  for (;;) {
    std::vector<kc::LogLine> lines;
    rc = kc::log_read(store, f, &lines);
    if (rc != 0) return runtime_error("log", "%s", error_text(rc).c_str());
    kc::print_log_lines(stdout, lines, raw);
    if (!lines.empty()) f.after_id = lines.back().id;
    if (!p.has("--follow") || g_stop) break;
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    if (g_stop) break;
    struct stat now;
    if (watch && (stat(kc::store_path().c_str(), &now) != 0 || now.st_ino != first.st_ino ||
                  now.st_dev != first.st_dev))
      return runtime_error("log", "the cluster in %s was removed or replaced",
                           kc::state_dir().c_str());
  }
  return kExitOk;
}

}  // namespace kcsim
