// Reading the CIB: configuration for the properties, status and our own transient records for the
// states. Everything here is pure, so the tests feed it CIB texts without a cluster.
#include "pcmk_cib.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "kc_errors.h"
#include "kcha.h"

namespace kc::pcmk {

namespace {

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parse_u32(const std::string &s, uint32_t *out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Pacemaker scores: integers and [+-]INFINITY, clipped to +-1000000 as Pacemaker does.
long long parse_score(const std::string &s) {
  std::string l = lower(s);
  if (l == "infinity" || l == "+infinity") return 1000000;
  if (l == "-infinity") return -1000000;
  char *end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (s.empty() || end == nullptr || *end != '\0') return 0;
  return std::clamp(v, -1000000LL, 1000000LL);
}

void read_nvpairs(const XmlNode *set, std::map<std::string, std::string> *out) {
  if (set == nullptr) return;
  for (const XmlNode *nv : set->kids("nvpair")) (*out)[nv->attr("name")] = nv->attr("value");
}

std::string nvpair_value(const XmlNode *holder, const char *set_element, const std::string &name,
                         bool *found) {
  *found = false;
  if (holder == nullptr) return "";
  for (const XmlNode *set : holder->kids(set_element)) {
    for (const XmlNode *nv : set->kids("nvpair")) {
      if (nv->attr("name") == name) {
        *found = true;
        return nv->attr("value");
      }
    }
  }
  return "";
}

struct States {
  uint32_t rg = KCHA_RGSTATE_OFFLINE;
  uint32_t rs = KCHA_RSSTATE_OFFLINE;
};

const States kRunning{KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE};
const States kStopped{KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE};

// What Pacemaker's operation history of a resource on one node says.
States history_states(const XmlNode &lrm_resource) {
  const std::string id = lrm_resource.attr("id");
  std::vector<const XmlNode *> ops = lrm_resource.kids("lrm_rsc_op");
  const XmlNode *last = nullptr;
  long best_call = LONG_MIN;
  for (const XmlNode *op : ops) {
    if (op->attr("id") == id + "_last_0") {
      last = op;
      break;
    }
    if (op->attr("interval", "0") != "0") continue;
    long call = strtol(op->attr("call-id", "0").c_str(), nullptr, 10);
    if (call > best_call) {
      best_call = call;
      last = op;
    }
  }
  if (last == nullptr) return kStopped;
  const std::string operation = last->attr("operation");
  const std::string op_status = last->attr("op-status", "0");
  const std::string rc = last->attr("rc-code", "0");
  if (op_status == "-1") {
    if (operation == "start") return {KCHA_RGSTATE_PENDING_ONLINE, KCHA_RSSTATE_STARTING};
    if (operation == "stop") return {KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING};
    if (operation == "monitor") return kStopped;
    return kRunning;
  }
  const bool ok = op_status == "0" && rc == "0";
  if (operation == "stop") {
    return ok ? kStopped : States{KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RSSTATE_STOP_FAILED};
  }
  if (operation == "start" && !ok) {
    return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_START_FAILED};
  }
  if (operation == "monitor") {
    if (op_status == "0" && rc == "7") return kStopped;
    if (!(op_status == "0" && (rc == "0" || rc == "8"))) {
      return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED};
    }
  } else if (!ok) {
    return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED};
  }
  for (const XmlNode *op : ops) {
    if (op->attr("operation") != "monitor" || op->attr("interval", "0") == "0") continue;
    const std::string s = op->attr("op-status", "0"), r = op->attr("rc-code", "0");
    if (s == "0" && r != "0" && r != "8") {
      return {KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED};
    }
  }
  return kRunning;
}

}  // namespace

std::string status_attr(const std::string &resource) { return "kc-" + resource + "-status"; }
std::string message_attr(const std::string &resource) { return "kc-" + resource + "-message"; }
std::string record_attr(const std::string &resource) { return "kc-" + resource + "-op"; }

bool record_states(const std::string &record, uint32_t *rg, uint32_t *rs) {
  static const struct {
    const char *record;
    uint32_t rg, rs;
  } table[] = {
      {"starting", KCHA_RGSTATE_PENDING_ONLINE, KCHA_RSSTATE_STARTING},
      {"online", KCHA_RGSTATE_ONLINE, KCHA_RSSTATE_ONLINE},
      {"start-failed", KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_START_FAILED},
      {"monitor-failed", KCHA_RGSTATE_ONLINE_FAULTED, KCHA_RSSTATE_MONITOR_FAILED},
      {"stopping", KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RSSTATE_STOPPING},
      {"offline", KCHA_RGSTATE_OFFLINE, KCHA_RSSTATE_OFFLINE},
      {"stop-failed", KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RSSTATE_STOP_FAILED},
  };
  for (const auto &row : table) {
    if (record == row.record) {
      *rg = row.rg;
      *rs = row.rs;
      return true;
    }
  }
  return false;
}

int parse_seconds(const std::string &text) {
  std::string t = lower(text);
  size_t i = 0;
  while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
  if (i == 0 || i > 9) return -1;
  long long n = atoll(t.substr(0, i).c_str());
  std::string unit = t.substr(i);
  while (!unit.empty() && unit[0] == ' ') unit.erase(0, 1);
  if (unit.empty() || unit == "s" || unit == "sec") return static_cast<int>(n);
  if (unit == "ms" || unit == "msec") return static_cast<int>((n + 999) / 1000);
  if (unit == "m" || unit == "min") return static_cast<int>(n * 60);
  if (unit == "h" || unit == "hr") return static_cast<int>(n * 3600);
  return -1;
}

std::string ring0_addr(const std::string &cmap_output, uint32_t id) {
  std::map<std::string, std::string> ids, addrs;
  std::istringstream in(cmap_output);
  std::string line;
  const std::string prefix = "nodelist.node.";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    size_t dot = line.find('.', prefix.size());
    size_t eq = line.find(" = ");
    if (dot == std::string::npos || eq == std::string::npos) continue;
    std::string index = line.substr(prefix.size(), dot - prefix.size());
    std::string key = line.substr(dot + 1, line.find(' ', dot) - dot - 1);
    std::string value = line.substr(eq + 3);
    if (key == "nodeid") ids[index] = value;
    if (key == "ring0_addr") addrs[index] = value;
  }
  for (const auto &[index, value] : ids) {
    uint32_t v;
    if (parse_u32(value, &v) && v == id) {
      auto it = addrs.find(index);
      return it == addrs.end() ? "" : it->second;
    }
  }
  return "";
}

int Cib::parse(const std::string &xml, std::string *error) {
  doc_ = parse_xml(xml, error);
  nodes_.clear();
  resources_ = constraints_ = nullptr;
  if (doc_ == nullptr) return KC_EINVAL;
  if (doc_->name != "cib") {
    *error = "the document is no CIB";
    doc_.reset();
    return KC_EINVAL;
  }
  uint32_t admin = 0, epoch = 0;
  parse_u32(doc_->attr("admin_epoch", "0"), &admin);
  parse_u32(doc_->attr("epoch", "0"), &epoch);
  version_ = std::to_string(admin) + "." + std::to_string(epoch);
  version_number_ = (static_cast<int64_t>(admin) << 32) | epoch;
  const XmlNode *config = doc_->kid("configuration");
  if (config != nullptr) {
    resources_ = config->kid("resources");
    constraints_ = config->kid("constraints");
    if (const XmlNode *nodes = config->kid("nodes")) {
      for (const XmlNode *n : nodes->kids("node")) {
        CibNode cn;
        if (!parse_u32(n->attr("id"), &cn.id) || cn.id == 0) continue;
        cn.uname = n->attr("uname");
        if (cn.uname.empty()) continue;
        for (const XmlNode *set : n->kids("instance_attributes")) read_nvpairs(set, &cn.attrs);
        nodes_.push_back(std::move(cn));
      }
    }
  }
  if (const XmlNode *status = doc_->kid("status")) {
    for (const XmlNode *ns : status->kids("node_state")) {
      uint32_t id = 0;
      if (!parse_u32(ns->attr("id"), &id) || id == 0) continue;
      CibNode *cn = nullptr;
      for (CibNode &n : nodes_) {
        if (n.id == id) cn = &n;
      }
      if (cn == nullptr) {
        if (ns->attr("uname").empty()) continue;
        nodes_.push_back(CibNode{id, ns->attr("uname"), false, {}, {}});
        cn = &nodes_.back();
      }
      // Newer Pacemaker writes time stamps where older writes "true"/"online".
      const std::string ccm = ns->attr("in_ccm"), crmd = ns->attr("crmd");
      cn->online = !ccm.empty() && ccm != "false" && !crmd.empty() && crmd != "offline" &&
                   ns->attr("join", "member") == "member";
      if (const XmlNode *ta = ns->kid("transient_attributes")) {
        for (const XmlNode *set : ta->kids("instance_attributes"))
          read_nvpairs(set, &cn->transient);
      }
    }
  }
  std::sort(nodes_.begin(), nodes_.end(),
            [](const CibNode &a, const CibNode &b) { return a.id < b.id; });
  return 0;
}

const CibNode *Cib::node_by_name(const std::string &name) const {
  const std::string want = lower(name);
  for (const CibNode &n : nodes_) {
    if (lower(n.uname) == want) return &n;
  }
  return nullptr;
}

const CibNode *Cib::node_by_id(uint32_t id) const {
  for (const CibNode &n : nodes_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

const XmlNode *Cib::primitive(const std::string &id) const {
  return resources_ == nullptr ? nullptr : resources_->find_id("primitive", id);
}

std::string Cib::group_of(const XmlNode &prim) const {
  const XmlNode *p = prim.parent;
  if (p != nullptr && p->name == "group") {
    if (p->parent != nullptr && p->parent->name == "clone") return p->parent->attr("id");
    return p->attr("id");
  }
  if (p != nullptr && p->name == "clone") return p->attr("id");
  return prim.attr("id");
}

const XmlNode *Cib::group_element(const std::string &id) const {
  if (resources_ == nullptr) return nullptr;
  for (const char *kind : {"clone", "group"}) {
    if (const XmlNode *e = resources_->find_id(kind, id)) {
      // A group inside a clone is not a resource group of its own: the clone is.
      if (std::string(kind) == "group" && e->parent != nullptr && e->parent->name == "clone") {
        return nullptr;
      }
      return e;
    }
  }
  for (const XmlNode *p : resources_->kids("primitive")) {
    if (p->attr("id") == id) return p;
  }
  return nullptr;
}

std::vector<const XmlNode *> Cib::group_primitives(const XmlNode &group) const {
  std::vector<const XmlNode *> out;
  if (group.name == "primitive") {
    out.push_back(&group);
  } else {
    group.descendants("primitive", &out);
  }
  return out;
}

std::vector<std::string> Cib::nodelist(const std::string &group) const {
  bool symmetric = true;
  if (const XmlNode *config = doc_ ? doc_->kid("configuration") : nullptr) {
    bool found;
    std::string v = nvpair_value(config->kid("crm_config"), "cluster_property_set",
                                 "symmetric-cluster", &found);
    if (found) symmetric = !(lower(v) == "false" || v == "0" || lower(v) == "no");
  }
  std::vector<std::string> ids = {group};
  if (const XmlNode *g = group_element(group)) {
    for (const XmlNode *p : group_primitives(*g)) ids.push_back(p->attr("id"));
  }
  std::map<std::string, long long> score;  // by lower-case node name
  std::map<std::string, bool> mentioned;
  if (constraints_ != nullptr) {
    for (const XmlNode *loc : constraints_->kids("rsc_location")) {
      if (std::find(ids.begin(), ids.end(), loc->attr("rsc")) == ids.end()) continue;
      if (!loc->has_attr("node") || !loc->has_attr("score")) continue;
      std::string n = lower(loc->attr("node"));
      score[n] += parse_score(loc->attr("score"));
      mentioned[n] = true;
    }
  }
  std::vector<std::string> out;
  for (const CibNode &n : nodes_) {
    std::string key = lower(n.uname);
    long long s = score.count(key) ? score[key] : 0;
    bool allowed = symmetric ? s >= 0 : (mentioned[key] && s > 0);
    if (allowed) out.push_back(n.uname);
  }
  return out;
}

void Cib::primaries(const std::string &group, int *desired, int *maximum) const {
  *desired = *maximum = 1;
  const XmlNode *g = group_element(group);
  if (g == nullptr || g->name != "clone") return;
  int max = static_cast<int>(nodelist(group).size());
  std::string v = meta(*g, "clone-max");
  if (!v.empty()) max = atoi(v.c_str());
  int min = 0;
  v = meta(*g, "clone-min");
  if (!v.empty()) min = atoi(v.c_str());
  *maximum = max;
  *desired = min > 0 ? min : max;
}

std::string Cib::meta(const XmlNode &element, const std::string &name) const {
  for (const XmlNode *e = &element; e != nullptr && e->name != "resources"; e = e->parent) {
    bool found;
    std::string v = nvpair_value(e, "meta_attributes", name, &found);
    if (found) return v;
  }
  return "";
}

int Cib::on_off(const XmlNode &prim) const {
  for (const XmlNode *e = &prim; e != nullptr && e->name != "resources"; e = e->parent) {
    bool found;
    std::string v = nvpair_value(e, "meta_attributes", "target-role", &found);
    if (found && lower(v) == "stopped") return 0;
  }
  return 1;
}

std::map<std::string, std::string> Cib::instance_attrs(const XmlNode &prim,
                                                       const std::string &node) const {
  std::map<std::string, std::string> base, own;
  for (const XmlNode *set : prim.kids("instance_attributes")) {
    const XmlNode *rule = set->kid("rule");
    if (rule == nullptr) {
      read_nvpairs(set, &base);
      continue;
    }
    std::vector<const XmlNode *> exprs = rule->kids("expression");
    if (exprs.size() == 1 && exprs[0]->attr("attribute") == "#uname" &&
        exprs[0]->attr("operation") == "eq" && lower(exprs[0]->attr("value")) == lower(node)) {
      read_nvpairs(set, &own);
    }
  }
  for (const auto &[k, v] : own) base[k] = v;
  return base;
}

int Cib::op_timeout(const XmlNode &prim, const std::string &op) const {
  if (const XmlNode *ops = prim.kid("operations")) {
    for (const XmlNode *o : ops->kids("op")) {
      if (o->attr("name") != op) continue;
      if (op == "monitor" && parse_seconds(o->attr("interval", "0")) == 0) continue;
      if (o->has_attr("timeout")) return parse_seconds(o->attr("timeout"));
    }
  }
  if (const XmlNode *config = doc_ ? doc_->kid("configuration") : nullptr) {
    bool found;
    std::string v = nvpair_value(config->kid("op_defaults"), "meta_attributes", "timeout", &found);
    if (found) return parse_seconds(v);
  }
  return -1;
}

int Cib::monitor_interval(const XmlNode &prim) const {
  if (const XmlNode *ops = prim.kid("operations")) {
    for (const XmlNode *o : ops->kids("op")) {
      if (o->attr("name") != "monitor") continue;
      int s = parse_seconds(o->attr("interval", "0"));
      if (s > 0) return s;
    }
  }
  return -1;
}

uint32_t Cib::rs_state(const std::string &resource, const std::string &node) const {
  const CibNode *n = node_by_name(node);
  if (n == nullptr || !n->online) return KCHA_RSSTATE_OFFLINE;
  auto rec = n->transient.find(record_attr(resource));
  uint32_t rg, rs;
  if (rec != n->transient.end() && record_states(rec->second, &rg, &rs)) return rs;
  const XmlNode *status = doc_->kid("status");
  if (status == nullptr) return KCHA_RSSTATE_OFFLINE;
  for (const XmlNode *ns : status->kids("node_state")) {
    if (lower(ns->attr("uname")) != lower(n->uname)) continue;
    std::vector<const XmlNode *> lrs;
    ns->descendants("lrm_resource", &lrs);
    for (const XmlNode *lr : lrs) {
      const std::string id = lr->attr("id");
      if (id == resource || id.rfind(resource + ":", 0) == 0) return history_states(*lr).rs;
    }
  }
  return KCHA_RSSTATE_OFFLINE;
}

uint32_t Cib::rg_state(const std::string &group, const std::string &node) const {
  const XmlNode *g = group_element(group);
  if (const XmlNode *config = doc_->kid("configuration")) {
    bool found;
    std::string v =
        nvpair_value(config->kid("crm_config"), "cluster_property_set", "maintenance-mode", &found);
    if (found && lower(v) == "true") return KCHA_RGSTATE_UNMANAGED;
  }
  if (g != nullptr && lower(meta(*g, "is-managed")) == "false") return KCHA_RGSTATE_UNMANAGED;
  std::vector<std::string> members;
  if (g != nullptr) {
    for (const XmlNode *p : group_primitives(*g)) members.push_back(p->attr("id"));
  } else {
    members.push_back(group);  // a resource the CIB does not know: its group is itself
  }
  const CibNode *n = node_by_name(node);
  if (n == nullptr || !n->online) return KCHA_RGSTATE_OFFLINE;
  // The most telling state of any member wins, in this order.
  static const uint32_t order[] = {KCHA_RGSTATE_PENDING_OFFLINE, KCHA_RGSTATE_PENDING_ONLINE,
                                   KCHA_RGSTATE_ERROR_STOP_FAILED, KCHA_RGSTATE_ONLINE_FAULTED};
  std::vector<uint32_t> seen;
  for (const std::string &m : members) {
    auto rec = n->transient.find(record_attr(m));
    uint32_t rg, rs;
    if (rec != n->transient.end() && record_states(rec->second, &rg, &rs)) {
      seen.push_back(rg);
      continue;
    }
    uint32_t s = rs_state(m, node);
    switch (s) {
      case KCHA_RSSTATE_STARTING:
        seen.push_back(KCHA_RGSTATE_PENDING_ONLINE);
        break;
      case KCHA_RSSTATE_STOPPING:
        seen.push_back(KCHA_RGSTATE_PENDING_OFFLINE);
        break;
      case KCHA_RSSTATE_STOP_FAILED:
        seen.push_back(KCHA_RGSTATE_ERROR_STOP_FAILED);
        break;
      case KCHA_RSSTATE_START_FAILED:
      case KCHA_RSSTATE_MONITOR_FAILED:
        seen.push_back(KCHA_RGSTATE_ONLINE_FAULTED);
        break;
      case KCHA_RSSTATE_ONLINE:
      case KCHA_RSSTATE_ONLINE_NOT_MONITORED:
        seen.push_back(KCHA_RGSTATE_ONLINE);
        break;
      default:
        seen.push_back(KCHA_RGSTATE_OFFLINE);
        break;
    }
  }
  for (uint32_t want : order) {
    if (std::find(seen.begin(), seen.end(), want) != seen.end()) return want;
  }
  bool all_online = !seen.empty() && std::all_of(seen.begin(), seen.end(), [](uint32_t s) {
    return s == KCHA_RGSTATE_ONLINE;
  });
  return all_online ? KCHA_RGSTATE_ONLINE : KCHA_RGSTATE_OFFLINE;
}

}  // namespace kc::pcmk
