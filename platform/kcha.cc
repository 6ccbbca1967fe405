// libkcha over the state store: handles keep their own connection and the configuration sequence
// number seen at open, so that a get after a configuration change answers KC_ESEQID.
#include "kcha.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "cluster_model.h"
#include "fault.h"
#include "pcmk/pcmk_backend.h"
#include "handle_internal.h"
#include "store.h"

// Answers the C interface with reads and writes on the state store. An open call allocates a
// handle with its own connection, notes the configuration number and resolves the given names; a
// get consults fault injection, then compares that number in the same callback that runs its
// query; a close frees the handle with whatever it handed out. Calls that take no handle open a
// store for their own duration. Each exported function first passes a dispatch macro that names
// its pcmk counterpart, and turns any exception into KC_ENOMEM.
struct kcha_cluster {
  kc::Store store;
  int64_t seq = 0;
  kc::ValuePool pool;
  // A list keeps its elements in place as it grows, so arrays handed out by earlier gets stay
  // valid when a later get adds another.
  std::list<std::vector<uint32_t>> id_arrays;
  // Each head points into a vector of id_arrays; both live until the handle is deleted, since
  // callers hold pointers to them.
  std::list<kcha_uint_array_t> id_heads;
};

// The name is the one find_group gave back at open, not the caller's argument; the state query
// binds it as it stands.
struct kcha_resourcegroup {
  kc::Store store;
  int64_t seq = 0;
  std::string name;
};

// Name and group are taken from the stored row at open, so later queries match the stored spelling
// whatever case the caller used.
struct kcha_resource {
  kc::Store store;
  int64_t seq = 0;
  std::string name;
  std::string group;
};

namespace {

// Answer to a call whose arguments are unusable; an injected fault still takes precedence.
int bad_argument(const char *call) {
  // Only the call's name is passed, because there is no usable handle whose store could be asked.
  int f = kc_fault_check(call);
  return f != 0 ? f : KC_EINVAL;
}

// Opens the store and consults the fault seam: the common start of every open call.
int open_common(kc::Store &store, const char *call) {
  // The store comes first because the fault check works through it; a store that cannot be opened
  // therefore answers its own error, not the injected one.
  int rc = store.open_shared();
  if (rc != 0) return rc;
  return kc::fault_check(store, call);
}

// The sequence rule: a get sees the configuration its handle was opened on, or nothing.
int check_seq(kc::Store &s, int64_t seq) {
  // Call this inside the same read callback as the query it guards. A handle opened at number 4
  // answers KC_ESEQID once the number is 5, and keeps doing so until the caller reopens.
  int64_t now = 0;
  int rc = kc::config_seq(s, &now);
  if (rc != 0) return rc;
  return now == seq ? 0 : KC_ESEQID;
}

}  // namespace

extern "C" {

// The handle is published only when everything succeeded; after any later failure *handle is null,
// so a caller cannot pick up a half-opened one.
kcha_err_t kcha_cluster_open(kcha_cluster_t **handle) {
  KC_PCMK_DISPATCH(pcmk_kcha_cluster_open(handle));
  try {
    if (handle == nullptr) return bad_argument("kcha_cluster_open");
    *handle = nullptr;
    auto *h = new (std::nothrow) kcha_cluster;
    if (h == nullptr) return KC_ENOMEM;
    int rc = open_common(h->store, "kcha_cluster_open");
    if (rc == 0)
      rc = h->store.read([h](kc::Store &s) -> int { return kc::config_seq(s, &h->seq); });
    // Nobody else has seen the handle yet, so it is deleted here; the caller has nothing to close
    // after a failed open.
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

// The tag decides which argument types are read, so the caller must pass exactly those listed for
// it in the header. The output is written only on success, and arrays and strings are stored in
// the handle before their pointer is handed out.
kcha_err_t kcha_cluster_get(kcha_cluster_t *h, const char *tag, ...) {
  KC_PCMK_DISPATCH_VA(tag, pcmk_kcha_cluster_vget, h, tag);
  try {
    if (h == nullptr || tag == nullptr) return bad_argument("kcha_cluster_get");
    int rc = kc::fault_check(h->store, "kcha_cluster_get");
    if (rc != 0) return rc;
    va_list ap;
    va_start(ap, tag);
    if (strcmp(tag, "All_NodeIds") == 0) {
      kcha_uint_array_t **out = va_arg(ap, kcha_uint_array_t **);
      std::vector<uint32_t> ids;
      rc = out == nullptr ? KC_EINVAL : h->store.read([&](kc::Store &s) -> int {
        // Starting from an empty vector keeps ids from doubling should the callback be run again.
        ids.clear();
        int r = check_seq(s, h->seq);
        if (r != 0) return r;
        kc::Stmt st;
        r = s.prepare("SELECT id FROM nodes ORDER BY id", &st);
        if (r != 0) return r;
        while ((r = st.step()) == SQLITE_ROW)
          ids.push_back(static_cast<uint32_t>(st.column_int(0)));
        return r == SQLITE_DONE ? 0 : kc::Store::failure(r);
      });
      if (rc == 0) {
        // The ids move into the handle first and the head is filled from their final place;
        // pointing at the local vector would leave the caller with freed memory.
        h->id_arrays.push_back(std::move(ids));
        h->id_heads.push_back(kcha_uint_array_t{});
        kcha_uint_array_t &head = h->id_heads.back();
        // With nodes 1, 2 and 3 the caller sees a count of 3 and a pointer to the first id; with
        // no nodes, a count of 0 and a null array.
        head.array_cnt = static_cast<uint32_t>(h->id_arrays.back().size());
        head.array = h->id_arrays.back().empty() ? nullptr : h->id_arrays.back().data();
        *out = &head;
      }
    } else if (strcmp(tag, "Nodename_NodeId") == 0) {
      uint32_t id = va_arg(ap, uint32_t);
      char **out = va_arg(ap, char **);
      std::string name;
      rc = out == nullptr ? KC_EINVAL : h->store.read([&](kc::Store &s) -> int {
        int r = check_seq(s, h->seq);
        if (r != 0) return r;
        return kc::find_node_id(s, id, &name, nullptr);
      });
      // The pool keeps the string for as long as the handle lives; the local name is gone when
      // this call returns.
      if (rc == 0) *out = h->pool.keep_string(name);
    } else if (strcmp(tag, "Privatelink_Hostname_Node") == 0) {
      const char *node = va_arg(ap, const char *);
      char **out = va_arg(ap, char **);
      std::string priv;
      rc =
          (out == nullptr || node == nullptr) ? KC_EINVAL : h->store.read([&](kc::Store &s) -> int {
            int r = check_seq(s, h->seq);
            if (r != 0) return r;
            uint32_t id = 0;
            // Two lookups: the node name gives the id, and the id gives the private host name. An
            // unknown name ends here with find_node's error.
            r = kc::find_node(s, node, &id, nullptr);
            if (r != 0) return r;
            return kc::find_node_id(s, id, nullptr, &priv);
          });
      if (rc == 0) *out = h->pool.keep_string(priv);
    } else if (strcmp(tag, "NodeId_Local") == 0) {
      uint32_t *out = va_arg(ap, uint32_t *);
      uint32_t id = 0;
      rc = out == nullptr ? KC_EINVAL : h->store.read([&](kc::Store &s) -> int {
        int r = check_seq(s, h->seq);
        if (r != 0) return r;
        return kc::local_node(s, nullptr, &id);
      });
      if (rc == 0) *out = id;
    } else {
      // Faults were consulted before the tag was looked at, so an injected result wins even over
      // an unknown tag.
      rc = KC_EUNKNOWN_TAG;
    }
    // No branch above returns early, so this va_end pairs with the va_start for known and unknown
    // tags alike.
    va_end(ap);
    return rc;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t kcha_cluster_close(kcha_cluster_t *h) {
  KC_PCMK_DISPATCH(pcmk_kcha_cluster_close(h));
  try {
    // The check needs the handle's store and so must come before the delete. With a null handle it
    // goes by name alone, and KC_EINVAL is the answer only when no fault is pending.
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

// Needs no handle: the store is opened for this one call and closed on return, so the result has
// to be a copy of its own.
kcha_err_t kcha_cluster_getnodename(char **nodename) {
  KC_PCMK_DISPATCH(pcmk_kcha_cluster_getnodename(nodename));
  try {
    if (nodename == nullptr) return bad_argument("kcha_cluster_getnodename");
    *nodename = nullptr;
    kc::Store store;
    int rc = store.open_shared();
    if (rc != 0) return rc;
    rc = kc::fault_check(store, "kcha_cluster_getnodename");
    if (rc != 0) return rc;
    std::string name;
    rc = store.read([&](kc::Store &s) -> int { return kc::local_node(s, &name, nullptr); });
    if (rc != 0) return rc;
    *nodename = strdup(name.c_str());
    // strdup allocates with malloc, which is what lets the caller release the name with free().
    return *nodename == nullptr ? KC_ENOMEM : 0;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t kcha_resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) {
  KC_PCMK_DISPATCH(pcmk_kcha_resourcegroup_open(rgname, handle));
  try {
    if (handle == nullptr || rgname == nullptr) return bad_argument("kcha_resourcegroup_open");
    *handle = nullptr;
    auto *h = new (std::nothrow) kcha_resourcegroup;
    if (h == nullptr) return KC_ENOMEM;
    int rc = open_common(h->store, "kcha_resourcegroup_open");
    if (rc == 0) {
      // Taking the number and finding the group in one callback ties the number to the
      // configuration in which the group was found.
      rc = h->store.read([&](kc::Store &s) -> int {
        int r = kc::config_seq(s, &h->seq);
        if (r != 0) return r;
        return kc::find_group(s, rgname, &h->name);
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

kcha_err_t kcha_resourcegroup_get(kcha_resourcegroup_t *h, const char *tag, ...) {
  KC_PCMK_DISPATCH_VA(tag, pcmk_kcha_resourcegroup_vget, h, tag);
  try {
    if (h == nullptr || tag == nullptr) return bad_argument("kcha_resourcegroup_get");
    int rc = kc::fault_check(h->store, "kcha_resourcegroup_get");
    if (rc != 0) return rc;
    // Decided before va_start, so an unknown tag reads none of the arguments that follow it.
    if (strcmp(tag, "RG_state_Node") != 0) return KC_EUNKNOWN_TAG;
    va_list ap;
    va_start(ap, tag);
    const char *node = va_arg(ap, const char *);
    uint32_t *out = va_arg(ap, uint32_t *);
    va_end(ap);
    if (node == nullptr || out == nullptr) return KC_EINVAL;
    uint32_t state = KCHA_RGSTATE_UNMANAGED;
    rc = h->store.read([&](kc::Store &s) -> int {
      int r = check_seq(s, h->seq);
      if (r != 0) return r;
      uint32_t id = 0;
      // An unknown node is an error here; otherwise a misspelt name would look like a group that
      // is Unmanaged there.
      r = kc::find_node(s, node, &id, nullptr);
      if (r != 0) return r;
      kc::Stmt st;
      r = s.prepare("SELECT state FROM rg_state WHERE rg=?1 AND node_id=?2", &st);
      if (r != 0) return r;
      st.bind(1, h->name).bind(2, static_cast<int64_t>(id));
      r = st.step();
      // A missing row is not an error: the group counts as Unmanaged on that node. Setting the
      // default again inside the callback drops whatever an earlier run of it may have read.
      state = KCHA_RGSTATE_UNMANAGED;
      if (r == SQLITE_ROW)
        state = static_cast<uint32_t>(st.column_int(0));
      else if (r != SQLITE_DONE)
        return kc::Store::failure(r);
      return 0;
    });
    if (rc == 0) *out = state;
    return rc;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t kcha_resourcegroup_close(kcha_resourcegroup_t *h) {
  KC_PCMK_DISPATCH(pcmk_kcha_resourcegroup_close(h));
  try {
    int rc = h != nullptr ? kc::fault_check(h->store, "kcha_resourcegroup_close")
                          : kc_fault_check("kcha_resourcegroup_close");
    // Remembered before the delete, because the result still depends on whether there was a
    // handle.
    bool had_handle = h != nullptr;
    delete h;
    return rc != 0 ? rc : (had_handle ? 0 : KC_EINVAL);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t kcha_resource_open(const char *rsname, const char *rgname, kcha_resource_t **handle) {
  KC_PCMK_DISPATCH(pcmk_kcha_resource_open(rsname, rgname, handle));
  try {
    if (handle == nullptr || rsname == nullptr || rgname == nullptr)
      return bad_argument("kcha_resource_open");
    *handle = nullptr;
    auto *h = new (std::nothrow) kcha_resource;
    if (h == nullptr) return KC_ENOMEM;
    int rc = open_common(h->store, "kcha_resource_open");
    if (rc == 0) {
      rc = h->store.read([&](kc::Store &s) -> int {
        int r = kc::config_seq(s, &h->seq);
        if (r != 0) return r;
        kc::ResourceRow row;
        r = kc::find_resource(s, rsname, &row);
        if (r != 0) return r;
        // Both sides are lowered, so "Web" matches "web". A resource that exists in another group
        // is reported as if it did not exist.
        if (kc::lower(row.group) != kc::lower(rgname)) return KC_ENOOBJ;
        h->name = row.name;
        h->group = row.group;
        return 0;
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

kcha_err_t kcha_resource_get(kcha_resource_t *h, const char *tag, ...) {
  KC_PCMK_DISPATCH_VA(tag, pcmk_kcha_resource_vget, h, tag);
  try {
    if (h == nullptr || tag == nullptr) return bad_argument("kcha_resource_get");
    int rc = kc::fault_check(h->store, "kcha_resource_get");
    if (rc != 0) return rc;
    // As for groups, the single known tag is checked before any variadic argument is read.
    if (strcmp(tag, "Resource_state_Node") != 0) return KC_EUNKNOWN_TAG;
    va_list ap;
    va_start(ap, tag);
    const char *node = va_arg(ap, const char *);
    uint32_t *out = va_arg(ap, uint32_t *);
    va_end(ap);
    if (node == nullptr || out == nullptr) return KC_EINVAL;
    uint32_t state = KCHA_RSSTATE_OFFLINE;
    rc = h->store.read([&](kc::Store &s) -> int {
      int r = check_seq(s, h->seq);
      if (r != 0) return r;
      uint32_t id = 0;
      r = kc::find_node(s, node, &id, nullptr);
      if (r != 0) return r;
      kc::Stmt st;
      r = s.prepare("SELECT state FROM rs_state WHERE rs=?1 AND node_id=?2", &st);
      if (r != 0) return r;
      st.bind(1, h->name).bind(2, static_cast<int64_t>(id));
      r = st.step();
      // Resources default to Offline, where groups default to Unmanaged: no row means no state was
      // recorded for this node.
      state = KCHA_RSSTATE_OFFLINE;
      if (r == SQLITE_ROW)
        state = static_cast<uint32_t>(st.column_int(0));
      else if (r != SQLITE_DONE)
        return kc::Store::failure(r);
      return 0;
    });
    if (rc == 0) *out = state;
    return rc;
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t kcha_resource_close(kcha_resource_t *h) {
  KC_PCMK_DISPATCH(pcmk_kcha_resource_close(h));
  try {
    // An injected fault changes the answer, not the release: the handle is deleted either way and
    // must not be used again.
    int rc = h != nullptr ? kc::fault_check(h->store, "kcha_resource_close")
                          : kc_fault_check("kcha_resource_close");
    bool had_handle = h != nullptr;
    delete h;
    return rc != 0 ? rc : (had_handle ? 0 : KC_EINVAL);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

kcha_err_t kcha_resource_setstatus(const char *rsname, const char *rgname, int status,
                                   const char *message) {
  KC_PCMK_DISPATCH(pcmk_kcha_resource_setstatus(rsname, rgname, status, message));
  try {
    kc::Store store;
    int rc = store.open_shared();
    if (rc != 0) return rc;
    rc = kc::fault_check(store, "kcha_resource_setstatus");
    if (rc != 0) return rc;
    // Arguments are checked after the store and the fault, so either of those errors is answered
    // in preference to KC_EINVAL.
    if (rsname == nullptr || rgname == nullptr) return KC_EINVAL;
    // Relies on the status numbers being contiguous from 0 to 4: -1 and 5 are refused, 4 is
    // accepted.
    if (status < KCHA_RSSTATUS_ONLINE || status > KCHA_RSSTATUS_UNKNOWN) return KC_EINVAL;
    return store.write([&](kc::Store &s) -> int {
      uint32_t node = 0;
      // The row is always the local node's; if the process cannot be placed on a node, nothing is
      // written.
      int r = kc::local_node(s, nullptr, &node);
      if (r != 0) return r;
      kc::ResourceRow row;
      r = kc::find_resource(s, rsname, &row);
      if (r != 0) return r;
      if (kc::lower(row.group) != kc::lower(rgname)) return KC_ENOOBJ;
      kc::Stmt st;
      // The state given below counts only when the row is new. On a conflict just status and
      // message are replaced, so a resource that is Starting (6) stays so while its status
      // changes.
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

// Only records the request as a row in the controls table, with time, group, resource and node;
// carrying it out is left to whoever reads that table.
kcha_err_t kcha_control(const char *tag, const char *rgname, const char *rsname) {
  KC_PCMK_DISPATCH(pcmk_kcha_control(tag, rgname, rsname));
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
      // An unknown local node does not stop the request; it is recorded with an empty node name
      // instead.
      if (kc::local_node(s, &node, nullptr) != 0) node = "";
      kc::Stmt st;
      r = s.prepare("INSERT INTO controls(time_us, tag, rg, rs, node) VALUES (?1, ?2, ?3, ?4, ?5)",
                    &st);
      if (r != 0) return r;
      // Group and resource are written as the store spells them, not as the caller did, so readers
      // can compare them directly.
      st.bind(1, kc::now_us()).bind(2, tag).bind(3, row.group).bind(4, row.name).bind(5, node);
      return st.run();
    });
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

}  // extern "C"
