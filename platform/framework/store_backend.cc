// The stand-in's backend: answers from the state store. Handles keep their own connection and the
// configuration sequence number seen at open, so that a get after a configuration change answers
// KC_ESEQID.
#include "backend.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

struct StoreCluster : kcha_cluster {
  kc::Store store;
  int64_t seq = 0;
  kc::ValuePool pool;
  std::list<std::vector<uint32_t>> id_arrays;
  std::list<kcha_uint_array_t> id_heads;
};

struct StoreGroup : kcha_resourcegroup {
  kc::Store store;
  int64_t seq = 0;
  std::string name;
};

struct StoreResource : kcha_resource {
  kc::Store store;
  int64_t seq = 0;
  std::string name;
  std::string group;
};

// Answer to a call whose arguments are unusable; an injected fault still takes precedence.
int bad_argument(const char *call) {
  int f = kc_fault_check(call);
  return f != 0 ? f : KC_EINVAL;
}

// Answer to a call that cannot do its work; an injected fault still takes precedence.
int fault_or(kc::Store &store, const char *call, int otherwise) {
  int f = kc::fault_check(store, call);
  return f != 0 ? f : otherwise;
}

// One read transaction does the fault check and the query: a call without a pending fault costs a
// single snapshot. A pending fault is counted in a write of its own; when another process took the
// last count first, the query runs after all.
int checked_read(kc::Store &store, const char *call, const std::function<int(kc::Store &)> &body) {
  bool check = !kc::fault_known_clear(store, call);
  for (;;) {
    const kc::Store::Token before = store.memo_token();
    bool pending = false, checked = false;
    int rc = store.read([&](kc::Store &s) -> int {
      pending = checked = false;
      if (check) {
        int r = kc::fault_pending(s, call, &pending);
        if (r != 0 || pending) return r;
        checked = true;
      }
      return body(s);
    });
    if (checked) kc::fault_note_clear(store, call, before);
    if (rc != 0 || !pending) return rc;
    int f = kc::fault_take(store, call);
    if (f != 0) return f;
    check = false;
  }
}

// Answers a memo_read body read on the way besides its own: the neighbours' answers cost nothing
// extra in the same snapshot, and a discovery asks for every node in turn.
thread_local std::vector<std::pair<std::string, std::string>> *t_also = nullptr;

void also(std::string key, std::string value) {
  if (t_also != nullptr) t_also->emplace_back(std::move(key), std::move(value));
}

// Every node's name and private name, memoized; *v is the one asked for by id (id != 0) or by
// name.
int scan_nodes(kc::Store &s, uint32_t id, const char *name, bool want_priv, std::string *v) {
  kc::Stmt st;
  int r = s.prepare("SELECT id, name, privname FROM nodes", &st);
  if (r != 0) return r;
  const std::string want = name != nullptr ? kc::lower(name) : std::string();
  bool found = false;
  while ((r = st.step()) == SQLITE_ROW) {
    uint32_t nid = static_cast<uint32_t>(st.column_int(0));
    std::string nname = st.column_text(1), lname = kc::lower(nname), priv = st.column_text(2);
    if ((id != 0 && nid == id) || (name != nullptr && lname == want)) {
      *v = want_priv ? priv : nname;
      found = true;
    }
    also("node name " + std::to_string(nid), nname);
    also("private name " + lname, priv);
  }
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  return found ? 0 : KC_ENOOBJ;
}

// The state of one group or resource on every node, memoized under prefix + node; *v is node's.
int scan_states(kc::Store &s, const char *sql, const std::string &object, const std::string &prefix,
                int64_t absent, const char *node, std::string *v) {
  kc::Stmt st;
  int r = s.prepare(sql, &st);
  if (r != 0) return r;
  st.bind(1, object);
  const std::string want = kc::lower(node);
  bool found = false;
  while ((r = st.step()) == SQLITE_ROW) {
    std::string lname = kc::lower(st.column_text(0));
    std::string state = std::to_string(st.column_is_null(1) ? absent : st.column_int(1));
    if (lname == want) {
      *v = state;
      found = true;
    }
    also(prefix + lname, state);
  }
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  return found ? 0 : KC_ENOOBJ;
}

// A read that answers one value and obeys the sequence rule (a get sees the configuration its
// handle was opened on, or nothing), like checked_read, except that an
// answer read since anybody's last commit comes from the connection's memo: a discovery asks the
// same few questions for every node, and between two commits the answers cannot change. An open
// (open true) learns *seq; a get compares its handle's *seq.
int memo_read(kc::Store &store, const char *call, const std::string &key, bool open, int64_t *seq,
              std::string *value, const std::function<int(kc::Store &, std::string *)> &body) {
  static const std::string kSeqKey = "config_seq";
  std::string known_seq;
  if (kc::fault_known_clear(store, call) && store.memo_get(kSeqKey, &known_seq) &&
      store.memo_get(key, value)) {
    int64_t now = strtoll(known_seq.c_str(), nullptr, 10);
    if (open) *seq = now;
    return now == *seq ? 0 : KC_ESEQID;
  }
  const kc::Store::Token before = store.memo_token();
  int64_t now = 0;
  std::vector<std::pair<std::string, std::string>> extra;
  int rc = checked_read(store, call, [&](kc::Store &s) -> int {
    extra.clear();
    int r = kc::config_seq(s, &now);
    if (r != 0) return r;
    if (!open && now != *seq) return KC_ESEQID;
    t_also = &extra;
    r = body(s, value);
    t_also = nullptr;
    return r;
  });
  if (rc != 0) return rc;
  if (open) *seq = now;
  store.memo_put(kSeqKey, std::to_string(now), before);
  store.memo_put(key, *value, before);
  for (const auto &e : extra) store.memo_put(e.first, e.second, before);
  return 0;
}

// Opens the store and runs the open call's read.
int open_common(kc::Store &store, const char *call, const std::string &key, int64_t *seq,
                std::string *value, const std::function<int(kc::Store &, std::string *)> &body) {
  int rc = store.open_shared();
  if (rc != 0) return rc;
  return memo_read(store, call, key, true, seq, value, body);
}

std::string ids_text(const std::vector<uint32_t> &ids) {
  std::string out;
  for (uint32_t id : ids) out += std::to_string(id) + ",";
  return out;
}

std::vector<uint32_t> ids_from_text(const std::string &text) {
  std::vector<uint32_t> ids;
  const char *p = text.c_str();
  while (*p != '\0') {
    char *end = nullptr;
    ids.push_back(static_cast<uint32_t>(strtoul(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
  }
  return ids;
}

// What tells the group-state and resource-state queries apart.
struct StateQuery {
  const char *call;
  const char *tag;
  const char *memo_prefix;
  const char *sql;  // node name and state of every node, ?1 the group or resource
  int unset;        // the state of a node with no row
};

// The get of a state handle: (const char *nodename, uint32_t *state) follow the tag in ap.
kcha_err_t state_get(const StateQuery &q, kc::Store &store, const std::string &name, int64_t *seq,
                     const char *tag, va_list ap) {
  try {
    if (strcmp(tag, q.tag) != 0) return fault_or(store, q.call, KC_EUNKNOWN_TAG);
    const char *node = va_arg(ap, const char *);
    uint32_t *out = va_arg(ap, uint32_t *);
    if (node == nullptr || out == nullptr) return fault_or(store, q.call, KC_EINVAL);
    std::string state;
    const std::string prefix = q.memo_prefix + kc::lower(name) + " ";
    int rc = memo_read(store, q.call, prefix + kc::lower(node), false, seq, &state,
                       [&](kc::Store &s, std::string *v) -> int {
                         return scan_states(s, q.sql, name, prefix, q.unset, node, v);
                       });
    if (rc == 0) *out = static_cast<uint32_t>(strtoul(state.c_str(), nullptr, 10));
    return rc;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

// The close of a group or resource handle: the fault seam first, then the handle goes.
template <typename Handle>
kcha_err_t close_handle(Handle *h, const char *call) {
  try {
    int rc = h != nullptr ? kc::fault_check(h->store, call) : kc_fault_check(call);
    bool had_handle = h != nullptr;
    delete h;
    return rc != 0 ? rc : (had_handle ? 0 : KC_EINVAL);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

}  // namespace

namespace {

class StoreBackend final : public kc::Backend {
 public:
  kcha_err_t cluster_open(kcha_cluster_t **handle) override;
  kcha_err_t cluster_get(kcha_cluster_t *handle, const char *tag, va_list ap) override;
  kcha_err_t cluster_close(kcha_cluster_t *handle) override;
  kcha_err_t cluster_getnodename(char **nodename) override;
  kcha_err_t resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) override;
  kcha_err_t resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag, va_list ap) override;
  kcha_err_t resourcegroup_close(kcha_resourcegroup_t *handle) override;
  kcha_err_t resource_open(const char *rsname, const char *rgname,
                           kcha_resource_t **handle) override;
  kcha_err_t resource_get(kcha_resource_t *handle, const char *tag, va_list ap) override;
  kcha_err_t resource_close(kcha_resource_t *handle) override;
  kcha_err_t resource_setstatus(const char *rsname, const char *rgname, int status,
                                const char *message) override;
  kcha_err_t control(const char *tag, const char *rgname, const char *rsname) override;
  int initialize(kcds_hdl_t *handle, int argc, char *argv[]) override;
};

kcha_err_t StoreBackend::cluster_open(kcha_cluster_t **handle) {
  try {
    if (handle == nullptr) return bad_argument("kcha_cluster_open");
    *handle = nullptr;
    auto *h = new (std::nothrow) StoreCluster;
    if (h == nullptr) return KC_ENOMEM;
    std::string unused;
    int rc = open_common(h->store, "kcha_cluster_open", "cluster", &h->seq, &unused,
                         [](kc::Store &, std::string *) -> int { return 0; });
    if (rc != 0) {
      delete h;
      return rc;
    }
    *handle = h;
    return 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::cluster_get(kcha_cluster_t *handle, const char *tag, va_list ap) {
  try {
    auto *h = static_cast<StoreCluster *>(handle);
    if (h == nullptr || tag == nullptr) return bad_argument("kcha_cluster_get");
    const char *const call = "kcha_cluster_get";
    int rc;
    if (strcmp(tag, "All_NodeIds") == 0) {
      kcha_uint_array_t **out = va_arg(ap, kcha_uint_array_t **);
      std::string text;
      rc = out == nullptr ? fault_or(h->store, call, KC_EINVAL)
                          : memo_read(h->store, call, "node ids", false, &h->seq, &text,
                                      [&](kc::Store &s, std::string *v) -> int {
                                        std::vector<uint32_t> ids;
                                        kc::Stmt st;
                                        int r = s.prepare("SELECT id FROM nodes ORDER BY id", &st);
                                        if (r != 0) return r;
                                        while ((r = st.step()) == SQLITE_ROW)
                                          ids.push_back(static_cast<uint32_t>(st.column_int(0)));
                                        if (r != SQLITE_DONE) return kc::Store::failure(r);
                                        *v = ids_text(ids);
                                        return 0;
                                      });
      if (rc == 0) {
        h->id_arrays.push_back(ids_from_text(text));
        h->id_heads.push_back(kcha_uint_array_t{});
        kcha_uint_array_t &head = h->id_heads.back();
        head.array_cnt = static_cast<uint32_t>(h->id_arrays.back().size());
        head.array = h->id_arrays.back().empty() ? nullptr : h->id_arrays.back().data();
        *out = &head;
      }
    } else if (strcmp(tag, "Nodename_NodeId") == 0) {
      uint32_t id = va_arg(ap, uint32_t);
      char **out = va_arg(ap, char **);
      std::string name;
      rc = out == nullptr ? fault_or(h->store, call, KC_EINVAL)
                          : memo_read(h->store, call, "node name " + std::to_string(id), false,
                                      &h->seq, &name, [&](kc::Store &s, std::string *v) -> int {
                                        return scan_nodes(s, id, nullptr, false, v);
                                      });
      if (rc == 0) *out = h->pool.keep_string(name);
    } else if (strcmp(tag, "Privatelink_Hostname_Node") == 0) {
      const char *node = va_arg(ap, const char *);
      char **out = va_arg(ap, char **);
      std::string priv;
      rc = (out == nullptr || node == nullptr)
               ? fault_or(h->store, call, KC_EINVAL)
               : memo_read(h->store, call, "private name " + kc::lower(node), false, &h->seq, &priv,
                           [&](kc::Store &s, std::string *v) -> int {
                             return scan_nodes(s, 0, node, true, v);
                           });
      if (rc == 0) *out = h->pool.keep_string(priv);
    } else if (strcmp(tag, "NodeId_Local") == 0) {
      uint32_t *out = va_arg(ap, uint32_t *);
      uint32_t id = 0;
      const char *env = getenv("KC_NODE");
      std::string text;
      rc = out == nullptr
               ? fault_or(h->store, call, KC_EINVAL)
               : memo_read(h->store, call, std::string("local node ") + (env != nullptr ? env : ""),
                           false, &h->seq, &text, [&](kc::Store &s, std::string *v) -> int {
                             int r = kc::local_node(s, nullptr, &id);
                             if (r != 0) return r;
                             *v = std::to_string(id);
                             return 0;
                           });
      if (rc == 0) *out = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
    } else {
      rc = fault_or(h->store, call, KC_EUNKNOWN_TAG);
    }
    return rc;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::cluster_close(kcha_cluster_t *handle) {
  try {
    auto *h = static_cast<StoreCluster *>(handle);
    int rc = h != nullptr ? kc::fault_check(h->store, "kcha_cluster_close")
                          : kc_fault_check("kcha_cluster_close");
    // Freed even when a fault is injected: the caller has no second chance to close.
    bool had_handle = h != nullptr;
    delete h;
    return rc != 0 ? rc : (had_handle ? 0 : KC_EINVAL);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::cluster_getnodename(char **nodename) {
  try {
    if (nodename == nullptr) return bad_argument("kcha_cluster_getnodename");
    *nodename = nullptr;
    kc::Store store;
    int rc = store.open_shared();
    if (rc != 0) return rc;
    std::string name;
    rc = checked_read(store, "kcha_cluster_getnodename",
                      [&](kc::Store &s) -> int { return kc::local_node(s, &name, nullptr); });
    if (rc != 0) return rc;
    *nodename = strdup(name.c_str());
    return *nodename == nullptr ? KC_ENOMEM : 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) {
  try {
    if (handle == nullptr || rgname == nullptr) return bad_argument("kcha_resourcegroup_open");
    *handle = nullptr;
    auto *h = new (std::nothrow) StoreGroup;
    if (h == nullptr) return KC_ENOMEM;
    int rc = open_common(
        h->store, "kcha_resourcegroup_open", "group " + kc::lower(rgname), &h->seq, &h->name,
        [&](kc::Store &s, std::string *v) -> int { return kc::find_group(s, rgname, v); });
    if (rc != 0) {
      delete h;
      return rc;
    }
    *handle = h;
    return 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag,
                                           va_list ap) {
  auto *h = static_cast<StoreGroup *>(handle);
  if (h == nullptr || tag == nullptr) return bad_argument("kcha_resourcegroup_get");
  return state_get({"kcha_resourcegroup_get", "RG_state_Node", "group state ",
                    "SELECT n.name, t.state FROM nodes n LEFT JOIN rg_state t "
                    "ON t.node_id = n.id AND t.rg = ?1",
                    KCHA_RGSTATE_UNMANAGED},
                   h->store, h->name, &h->seq, tag, ap);
}

kcha_err_t StoreBackend::resourcegroup_close(kcha_resourcegroup_t *handle) {
  return close_handle(static_cast<StoreGroup *>(handle), "kcha_resourcegroup_close");
}

kcha_err_t StoreBackend::resource_open(const char *rsname, const char *rgname,
                                       kcha_resource_t **handle) {
  try {
    if (handle == nullptr || rsname == nullptr || rgname == nullptr)
      return bad_argument("kcha_resource_open");
    *handle = nullptr;
    auto *h = new (std::nothrow) StoreResource;
    if (h == nullptr) return KC_ENOMEM;
    std::string names;  // name and group, a newline between (names have no newline)
    int rc = open_common(h->store, "kcha_resource_open", "resource " + kc::lower(rsname), &h->seq,
                         &names, [&](kc::Store &s, std::string *v) -> int {
                           kc::ResourceRow row;
                           int r = kc::find_resource(s, rsname, &row);
                           if (r != 0) return r;
                           *v = row.name + "\n" + row.group;
                           return 0;
                         });
    if (rc == 0) {
      size_t nl = names.find('\n');
      h->name = names.substr(0, nl);
      h->group = nl == std::string::npos ? std::string() : names.substr(nl + 1);
      if (kc::lower(h->group) != kc::lower(rgname)) rc = KC_ENOOBJ;
    }
    if (rc != 0) {
      delete h;
      return rc;
    }
    *handle = h;
    return 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::resource_get(kcha_resource_t *handle, const char *tag, va_list ap) {
  auto *h = static_cast<StoreResource *>(handle);
  if (h == nullptr || tag == nullptr) return bad_argument("kcha_resource_get");
  return state_get({"kcha_resource_get", "Resource_state_Node", "resource state ",
                    "SELECT n.name, t.state FROM nodes n LEFT JOIN rs_state t "
                    "ON t.node_id = n.id AND t.rs = ?1",
                    KCHA_RSSTATE_OFFLINE},
                   h->store, h->name, &h->seq, tag, ap);
}

kcha_err_t StoreBackend::resource_close(kcha_resource_t *handle) {
  return close_handle(static_cast<StoreResource *>(handle), "kcha_resource_close");
}

kcha_err_t StoreBackend::resource_setstatus(const char *rsname, const char *rgname, int status,
                                            const char *message) {
  try {
    kc::Store store;
    int rc = store.open_shared();
    if (rc != 0) return rc;
    rc = kc::fault_check(store, "kcha_resource_setstatus");
    if (rc != 0) return rc;
    if (rsname == nullptr || rgname == nullptr) return KC_EINVAL;
    if (status < KCHA_RSSTATUS_ONLINE || status > KCHA_RSSTATUS_UNKNOWN) return KC_EINVAL;
    return store.write([&](kc::Store &s) -> int {
      uint32_t node = 0;
      int r = kc::local_node(s, nullptr, &node);
      if (r != 0) return r;
      kc::ResourceRow row;
      r = kc::find_resource(s, rsname, &row);
      if (r != 0) return r;
      if (kc::lower(row.group) != kc::lower(rgname)) return KC_ENOOBJ;
      kc::Stmt st;
      r = s.prepare(
          "INSERT INTO rs_state(rs, node_id, state, status, message) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(rs, node_id) DO UPDATE SET status=excluded.status, message=excluded.message",
          &st);
      if (r != 0) return r;
      st.bind(1, row.name)
          .bind(2, static_cast<int64_t>(node))
          .bind(3, static_cast<int64_t>(KCHA_RSSTATE_OFFLINE))
          .bind(4, static_cast<int64_t>(status))
          .bind(5, message != nullptr ? message : "");
      return st.run();
    });
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t StoreBackend::control(const char *tag, const char *rgname, const char *rsname) {
  try {
    kc::Store store;
    int rc = store.open_shared();
    if (rc != 0) return rc;
    rc = kc::fault_check(store, "kcha_control");
    if (rc != 0) return rc;
    if (tag == nullptr || rgname == nullptr || rsname == nullptr) return KC_EINVAL;
    if (strcmp(tag, "IGNORE_FAILED_START") != 0) return KC_EUNKNOWN_TAG;
    return store.write([&](kc::Store &s) -> int {
      kc::ResourceRow row;
      int r = kc::find_resource(s, rsname, &row);
      if (r != 0) return r;
      if (kc::lower(row.group) != kc::lower(rgname)) return KC_ENOOBJ;
      std::string node;
      if (kc::local_node(s, &node, nullptr) != 0) node = "";
      kc::Stmt st;
      r = s.prepare("INSERT INTO controls(time_us, tag, rg, rs, node) VALUES (?1, ?2, ?3, ?4, ?5)",
                    &st);
      if (r != 0) return r;
      st.bind(1, kc::now_us()).bind(2, tag).bind(3, row.group).bind(4, row.name).bind(5, node);
      return st.run();
    });
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

int StoreBackend::initialize(kcds_hdl_t *handle, int argc, char *argv[]) {
  try {
    if (handle == nullptr) return bad_argument("kcds_initialize");
    *handle = nullptr;
    kc::Store store;
    int rc = store.open_shared();
    if (rc != 0) return rc;
    rc = kc::fault_check(store, "kcds_initialize");
    if (rc != 0) return rc;
    auto *h = new (std::nothrow) kcds_handle;
    if (h == nullptr) return KC_ENOMEM;
    rc = kc::parse_method_args(argc, argv, h);
    if (rc == 0) {
      rc = store.read([h](kc::Store &s) -> int {
        kc::ResourceRow row;
        int r = kc::find_resource(s, h->resource, &row);
        if (r != 0) return r;
        if (kc::lower(row.group) != kc::lower(h->group) ||
            kc::lower(row.type) != kc::lower(h->type))
          return KC_ENOOBJ;
        h->resource = row.name;
        h->group = row.group;
        h->type = row.type;
        r = kc::find_type(s, h->type, nullptr, &h->basedir);
        if (r != 0) return r;
        // A process outside any node still gets a handle; per-node values then fall back to the
        // values for all nodes. A KC_NODE that names no node is a setup error.
        const char *env = getenv("KC_NODE");
        h->node.clear();
        h->node_id = 0;
        if (env != nullptr && *env != '\0') {
          r = kc::local_node(s, &h->node, &h->node_id);
          if (r != 0) return r;
        }
        r = kc::config_seq(s, &h->config_seq);
        if (r != 0) return r;
        return kc::load_resource_snapshot(s, h);
      });
    }
    if (rc != 0) {
      delete h;
      return rc;
    }
    *handle = h;
    return 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

}  // namespace

namespace kc {
std::unique_ptr<Backend> make_store_backend() { return std::make_unique<StoreBackend>(); }
}  // namespace kc
