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
// single snapshot, in which the fault table is read only when the fault sequence number moved
// since the table was last found empty. A pending fault is counted in a write of its own; when
// another process took the last count first, the query runs after all. The body learns the
// configuration sequence number of the snapshot.
int checked_read(kc::Store &store, const char *call,
                 const std::function<int(kc::Store &, int64_t config_seq)> &body) {
  bool check = !kc::fault_known_clear(store, call);
  for (;;) {
    const kc::Store::Token before = store.memo_token();
    bool pending = false, any = false, checked = false;
    int64_t fault_seq = 0;
    int rc = store.read([&](kc::Store &s) -> int {
      pending = any = checked = false;
      int64_t config_seq = 0;
      int r = kc::store_seqs(s, &config_seq, &fault_seq);
      if (r != 0) return r;
      if (check && !kc::fault_none_known(s, fault_seq)) {
        r = kc::fault_pending(s, call, &pending, &any);
        if (r != 0 || pending) return r;
      }
      checked = check;
      return body(s, config_seq);
    });
    if (checked) {
      kc::fault_note_clear(store, call, !any, before);
      if (!any) kc::fault_note_none(store, fault_seq);
    }
    if (rc != 0 || !pending) return rc;
    int f = kc::fault_take(store, call);
    if (f != 0) return f;
    check = false;
  }
}

// Answers a memo_read body read on the way besides its own, remembered with it.
thread_local std::vector<std::pair<std::string, std::string>> *t_also = nullptr;
// The configuration sequence number of the snapshot a memo_read body reads in, for the answers
// of the configuration it keeps on the way.
thread_local int64_t t_config_seq = -1;

void also(std::string key, std::string value) {
  if (t_also != nullptr) t_also->emplace_back(std::move(key), std::move(value));
}

using ReadBody = std::function<int(kc::Store &, std::string *)>;

// What an answer depends on: states (forgotten at the next commit of anybody) or the
// configuration alone (kept while the configuration sequence number stays).
enum class Depends { kStates, kConfig };

// Where the answers about one node are remembered.
std::string node_name_key(uint32_t id) { return "node name " + std::to_string(id); }
std::string private_name_key(const std::string &lower_name) { return "private name " + lower_name; }
std::string node_id_key(const std::string &lower_name) { return "node id " + lower_name; }

// A single answer read alone: its text, KC_ENOOBJ when the statement finds no row for key.
template <typename Key>
int read_one_text(kc::Store &s, const char *sql, Key key, std::string *v) {
  kc::Stmt st;
  int r = s.prepare(sql, &st);
  if (r != 0) return r;
  st.bind(1, key);
  r = st.step();
  if (r == SQLITE_DONE) return KC_ENOOBJ;
  if (r != SQLITE_ROW) return kc::Store::failure(r);
  *v = st.column_text(0);
  return 0;
}

// Every node's name, private name and id, remembered by the body's memo_read; `want` (a key of
// these) is the one asked for. KC_ENOOBJ when it is not among them.
int read_nodes(kc::Store &s, const std::string &want, std::string *v) {
  kc::Stmt st;
  int r = s.prepare("SELECT id, name, privname FROM nodes", &st);
  if (r != 0) return r;
  bool found = false;
  while ((r = st.step()) == SQLITE_ROW) {
    const uint32_t id = static_cast<uint32_t>(st.column_int(0));
    const std::string name = st.column_text(1), lower_name = kc::lower(name);
    const std::string priv = st.column_text(2);
    for (auto &answer : {std::make_pair(node_name_key(id), name),
                         std::make_pair(private_name_key(lower_name), priv),
                         std::make_pair(node_id_key(lower_name), std::to_string(id))}) {
      if (answer.first == want) {
        *v = answer.second;
        found = true;
      }
      also(answer.first, answer.second);
    }
  }
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  return found ? 0 : KC_ENOOBJ;
}

// What tells the group-state and resource-state queries apart.
struct StateQuery {
  const char *call;
  const char *tag;
  const char *memo_prefix;
  const char *all_sql;  // node name and state of every node, ?1 the group or resource
  const char *one_sql;  // the state on the node of id ?2 (no row: no state there)
  int unset;            // the state of a node with no row
};

const StateQuery kGroupStates = {
    "kcha_resourcegroup_get",
    "RG_state_Node",
    "group state ",
    "SELECT n.name, t.state FROM nodes n LEFT JOIN rg_state t ON t.node_id = n.id AND t.rg = ?1",
    "SELECT state FROM rg_state WHERE rg = ?1 AND node_id = ?2",
    KCHA_RGSTATE_UNMANAGED};
const StateQuery kResourceStates = {
    "kcha_resource_get",
    "Resource_state_Node",
    "resource state ",
    "SELECT n.name, t.state FROM nodes n LEFT JOIN rs_state t ON t.node_id = n.id AND t.rs = ?1",
    "SELECT state FROM rs_state WHERE rs = ?1 AND node_id = ?2",
    KCHA_RSSTATE_OFFLINE};

// Where the state of one group or resource on one node is remembered.
std::string state_key(const StateQuery &q, const std::string &object,
                      const std::string &lower_node) {
  return q.memo_prefix + kc::lower(object) + " on " + lower_node;
}

// The state of one group or resource on every node, each remembered; the one on lower_node is
// the answer. KC_ENOOBJ when there is no such node.
int read_states(kc::Store &s, const StateQuery &q, const std::string &object,
                const std::string &lower_node, std::string *v) {
  kc::Stmt st;
  int r = s.prepare(q.all_sql, &st);
  if (r != 0) return r;
  st.bind(1, object);
  bool found = false;
  while ((r = st.step()) == SQLITE_ROW) {
    const std::string node = kc::lower(st.column_text(0));
    std::string state = std::to_string(st.column_is_null(1) ? q.unset : st.column_int(1));
    if (node == lower_node) {
      *v = state;
      found = true;
    }
    also(state_key(q, object, node), std::move(state));
  }
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  return found ? 0 : KC_ENOOBJ;
}

// The state on one node, read alone: the node's id (an answer of the configuration, kept across
// commits) and the one row of the state.
int read_state(kc::Store &s, const StateQuery &q, const std::string &object, const char *node,
               std::string *v) {
  const std::string id_key = node_id_key(kc::lower(node));
  std::string id;
  const std::string *kept = s.memo_kept(kc::Store::Tier::kConfig, t_config_seq, id_key);
  if (kept != nullptr) {
    id = *kept;
  } else {
    int r = read_one_text(s, "SELECT id FROM nodes WHERE name=?1", node, &id);
    if (r != 0) return r;
    s.memo_keep(kc::Store::Tier::kConfig, t_config_seq, id_key, id);
  }
  kc::Stmt st;
  int r = s.prepare(q.one_sql, &st);
  if (r != 0) return r;
  st.bind(1, object).bind(2, static_cast<int64_t>(strtoll(id.c_str(), nullptr, 10)));
  r = st.step();
  if (r == SQLITE_DONE) {
    *v = std::to_string(q.unset);
    return 0;
  }
  if (r != SQLITE_ROW) return kc::Store::failure(r);
  *v = std::to_string(st.column_int(0));
  return 0;
}

// The remembered answer to key, when call needs no fault check: one read since the last commit,
// or one of the configuration kept and found to hold since then. *seq_text or *seq gets the
// configuration sequence number it holds under.
const std::string *remembered(kc::Store &store, const char *call, const std::string &key,
                              Depends depends, int64_t *seq) {
  static const std::string kSeqKey = "config_seq";
  if (!kc::fault_known_clear(store, call)) return nullptr;
  const std::string *known_seq = store.memo_at(kSeqKey);
  const std::string *known = store.memo_at(key);
  if (known_seq != nullptr && known != nullptr) {
    *seq = strtoll(known_seq->c_str(), nullptr, 10);
    return known;
  }
  if (depends == Depends::kConfig) return store.memo_held(kc::Store::Tier::kConfig, key, seq);
  return nullptr;
}

// A read that answers one value and obeys the sequence rule (a get sees the configuration its
// handle was opened on, or nothing), like checked_read, except that a remembered answer
// (remembered()) needs no read, and that a read finds answers of the configuration kept from
// before commits that left the configuration alone. An open (open true) learns *seq; a get
// compares its handle's *seq. *answer points at the remembered answer, valid until the memo
// changes, or at *scratch.
int memo_read(kc::Store &store, const char *call, const std::string &key, Depends depends,
              bool open, int64_t *seq, const std::string **answer, std::string *scratch,
              const ReadBody &body) {
  static const std::string kSeqKey = "config_seq";
  int64_t known_seq = 0;
  if (const std::string *known = remembered(store, call, key, depends, &known_seq)) {
    if (open) *seq = known_seq;
    *answer = known;
    return known_seq == *seq ? 0 : KC_ESEQID;
  }
  const kc::Store::Token before = store.memo_token();
  int64_t now = 0;
  std::vector<std::pair<std::string, std::string>> extra;
  int rc = checked_read(store, call, [&](kc::Store &s, int64_t config_seq) -> int {
    extra.clear();
    now = config_seq;
    if (!open && now != *seq) return KC_ESEQID;
    if (depends == Depends::kConfig) {
      const std::string *kept = s.memo_kept(kc::Store::Tier::kConfig, now, key);
      if (kept != nullptr) {
        *scratch = *kept;
        return 0;
      }
    }
    t_also = &extra;
    t_config_seq = now;
    int r = body(s, scratch);
    t_also = nullptr;
    return r;
  });
  if (rc != 0) return rc;
  if (open) *seq = now;
  store.memo_put(kSeqKey, std::to_string(now), before);
  if (depends == Depends::kConfig) {
    // Answers of the configuration live on in the kept tier, which this read found current.
    store.memo_keep(kc::Store::Tier::kConfig, now, key, *scratch);
    for (const auto &e : extra) store.memo_keep(kc::Store::Tier::kConfig, now, e.first, e.second);
    store.memo_confirm(kc::Store::Tier::kConfig, now, before);
    int64_t tag = 0;
    const std::string *kept =
        store.memo_fresh() ? store.memo_held(kc::Store::Tier::kConfig, key, &tag) : nullptr;
    *answer = kept != nullptr ? kept : scratch;
    return 0;
  }
  store.memo_put(key, *scratch, before);
  for (const auto &e : extra) store.memo_put(e.first, e.second, before);
  const std::string *kept = store.memo_at(key);
  *answer = kept != nullptr ? kept : scratch;
  return 0;
}

// One node's answer (one_key) out of a table of answers for every node. The first question
// after a commit reads that node's answer alone (`read_one`); the next one about another node of
// the table (all_key), as a discovery asks about every node in turn, reads the whole table
// (`read_all`, which remembers every node's answer), and the rest are remembered.
int per_node_read(kc::Store &store, const char *call, Depends depends, int64_t *seq,
                  const std::string &all_key, const std::string &one_key, const ReadBody &read_all,
                  const ReadBody &read_one, std::string *answer) {
  const std::string *text = nullptr;
  std::string scratch, asked_key;
  bool single = false;
  int rc = memo_read(store, call, one_key, depends, false, seq, &text, &scratch,
                     [&](kc::Store &s, std::string *v) -> int {
                       asked_key = all_key + " asked";
                       single = s.memo_at(asked_key) == nullptr;
                       return single ? read_one(s, v) : read_all(s, v);
                     });
  if (rc != 0) return rc;
  *answer = *text;
  // The mark holds until the next commit, whatever the answer depends on.
  if (single) store.memo_put(asked_key, std::string(), store.memo_token());
  return 0;
}

// Opens the store and runs the open call's read.
int open_common(kc::Store &store, const char *call, const std::string &key, int64_t *seq,
                std::string *value, const ReadBody &body) {
  int rc = store.open_shared();
  if (rc != 0) return rc;
  const std::string *answer = nullptr;
  std::string scratch;
  rc = memo_read(store, call, key, Depends::kConfig, true, seq, &answer, &scratch, body);
  if (rc == 0) *value = *answer;
  return rc;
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

// Every node id in ascending order, as ids_text gives them.
int read_node_ids(kc::Store &s, std::string *v) {
  std::vector<uint32_t> ids;
  kc::Stmt st;
  int r = s.prepare("SELECT id FROM nodes ORDER BY id", &st);
  if (r != 0) return r;
  while ((r = st.step()) == SQLITE_ROW) ids.push_back(static_cast<uint32_t>(st.column_int(0)));
  if (r != SQLITE_DONE) return kc::Store::failure(r);
  *v = ids_text(ids);
  return 0;
}

// Where the local node's id is remembered: it depends on KC_NODE.
std::string local_node_key() {
  const char *env = getenv("KC_NODE");
  return std::string("local node ") + (env != nullptr ? env : "");
}

int read_local_node(kc::Store &s, std::string *v) {
  uint32_t id = 0;
  int r = kc::local_node(s, nullptr, &id);
  if (r != 0) return r;
  *v = std::to_string(id);
  return 0;
}

// The get of a state handle: (const char *nodename, uint32_t *state) follow the tag in ap.
kcha_err_t state_get(const StateQuery &q, kc::Store &store, const std::string &name, int64_t *seq,
                     const char *tag, va_list ap) {
  try {
    if (strcmp(tag, q.tag) != 0) return fault_or(store, q.call, KC_EUNKNOWN_TAG);
    const char *node = va_arg(ap, const char *);
    uint32_t *out = va_arg(ap, uint32_t *);
    if (node == nullptr || out == nullptr) return fault_or(store, q.call, KC_EINVAL);
    const std::string lower_node = kc::lower(node);
    const std::string key = state_key(q, name, lower_node);
    std::string state;
    int rc = per_node_read(
        store, q.call, Depends::kStates, seq, q.memo_prefix + kc::lower(name), key,
        [&](kc::Store &s, std::string *v) -> int { return read_states(s, q, name, lower_node, v); },
        [&](kc::Store &s, std::string *v) -> int { return read_state(s, q, name, node, v); },
        &state);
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
      const std::string *text = nullptr;
      std::string scratch;
      rc = out == nullptr ? fault_or(h->store, call, KC_EINVAL)
                          : memo_read(h->store, call, "node ids", Depends::kConfig, false, &h->seq,
                                      &text, &scratch, read_node_ids);
      if (rc == 0) {
        h->id_arrays.push_back(ids_from_text(*text));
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
      const std::string key = node_name_key(id);
      rc = out == nullptr
               ? fault_or(h->store, call, KC_EINVAL)
               : per_node_read(
                     h->store, call, Depends::kConfig, &h->seq, "nodes", key,
                     [&](kc::Store &s, std::string *v) -> int { return read_nodes(s, key, v); },
                     [&](kc::Store &s, std::string *v) -> int {
                       return read_one_text(s, "SELECT name FROM nodes WHERE id=?1",
                                            static_cast<int64_t>(id), v);
                     },
                     &name);
      if (rc == 0) *out = h->pool.keep_string(name);
    } else if (strcmp(tag, "Privatelink_Hostname_Node") == 0) {
      const char *node = va_arg(ap, const char *);
      char **out = va_arg(ap, char **);
      std::string priv;
      const std::string key = private_name_key(node != nullptr ? kc::lower(node) : "");
      rc = (out == nullptr || node == nullptr)
               ? fault_or(h->store, call, KC_EINVAL)
               : per_node_read(
                     h->store, call, Depends::kConfig, &h->seq, "nodes", key,
                     [&](kc::Store &s, std::string *v) -> int { return read_nodes(s, key, v); },
                     [&](kc::Store &s, std::string *v) -> int {
                       return read_one_text(s, "SELECT privname FROM nodes WHERE name=?1", node, v);
                     },
                     &priv);
      if (rc == 0) *out = h->pool.keep_string(priv);
    } else if (strcmp(tag, "NodeId_Local") == 0) {
      uint32_t *out = va_arg(ap, uint32_t *);
      const std::string *text = nullptr;
      std::string scratch;
      rc = out == nullptr ? fault_or(h->store, call, KC_EINVAL)
                          : memo_read(h->store, call, local_node_key(), Depends::kConfig, false,
                                      &h->seq, &text, &scratch, read_local_node);
      if (rc == 0) *out = static_cast<uint32_t>(strtoul(text->c_str(), nullptr, 10));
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
    rc = checked_read(store, "kcha_cluster_getnodename", [&](kc::Store &s, int64_t) -> int {
      return kc::local_node(s, &name, nullptr);
    });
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
  return state_get(kGroupStates, h->store, h->name, &h->seq, tag, ap);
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
  return state_get(kResourceStates, h->store, h->name, &h->seq, tag, ap);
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
