// The Pacemaker backend: every open and get is answered from the process's copy of the CIB, which
// is read again only after the CIB changed (CibSource), so a model build costs one read (of a
// lean copy, without the operation histories, while the agent's records tell every state); the
// configuration version (admin_epoch.epoch) seen at open stands in for the stand-in's
// configuration sequence number.
#include "pcmk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "pcmk_cib.h"
#include "pcmk_live.h"
#include "store/store.h"

namespace kc {

namespace {

// Keeps what cluster_get hands out: callers get pointers into this handle, so an id array stays
// valid until cluster_close deletes the handle and must not be used after that.
struct PcmkCluster : kcha_cluster {
  std::string version;
  ValuePool pool;
  // Lists, because push_back leaves earlier elements where they are: a second All_NodeIds call
  // cannot move an array or head that an earlier call returned.
  std::list<std::vector<uint32_t>> id_arrays;
  std::list<kcha_uint_array_t> id_heads;
};

// node_state_get reads `version` from this type and from PcmkResource through one template, so
// both must keep a member of that name.
struct PcmkGroup : kcha_resourcegroup {
  std::string version;
  std::string name;
};

struct PcmkResource : kcha_resource {
  std::string version;
  std::string name;
  std::string group;
};

using CibPtr = std::shared_ptr<const pcmk::Cib>;

// The CIB now, for a handle opened on the configuration version: KC_ESEQID when it changed since.
int fresh_cib(CibPtr *cib, const std::string &version, bool histories = false) {
  int rc = pcmk::CibSource::process().snapshot(cib, histories);
  if (rc != 0) return rc;
  return (*cib)->version() == version ? 0 : KC_ESEQID;
}

int current_cib(CibPtr *cib) { return pcmk::CibSource::process().snapshot(cib); }

// Tries three sources in turn: the node's own attribute if it is not empty, then the ring0 address
// corosync lists for its id, then its uname. The result is therefore a name or an address, and
// corosync is asked only when the attribute gives nothing.
std::string private_hostname(const pcmk::CibNode &node) {
  auto it = node.attrs.find(pcmk::kPrivateHostAttr);
  if (it != node.attrs.end() && !it->second.empty()) return it->second;
  std::string addr = pcmk::ring0_addr(pcmk::corosync_nodelist(), node.id);
  return addr.empty() ? node.uname : addr;
}

// The body's int passes through unchanged, so error codes are plain returns and only a throw is
// turned into KC_ENOMEM.
template <typename F>
int guarded(F &&body) {
  try {
    return body();
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

// The state of a group or resource handle on one node (the only tag either handle answers):
// read from the configuration the handle was opened on, so a changed cluster says KC_ESEQID.
// Where the agent's records do not tell the state, from Pacemaker's operation history.
template <typename H, typename Handle, typename Needs, typename State>
int node_state_get(Handle *handle, const char *tag, const char *state_tag, va_list ap,
                   Needs needs_history, State state) {
  return guarded([&]() -> int {
    H *h = static_cast<H *>(handle);
    if (h == nullptr || tag == nullptr) return KC_EINVAL;
    if (strcmp(tag, state_tag) != 0) return KC_EUNKNOWN_TAG;
    const char *node = va_arg(ap, const char *);
    uint32_t *out = va_arg(ap, uint32_t *);
    if (node == nullptr || out == nullptr) return KC_EINVAL;
    CibPtr cib;
    int rc = fresh_cib(&cib, h->version);
    if (rc != 0) return rc;
    if (cib->node_by_name(node) == nullptr) return KC_ENOOBJ;
    if (needs_history(*cib, *h, node)) {
      rc = fresh_cib(&cib, h->version, true);
      if (rc != 0) return rc;
      if (cib->node_by_name(node) == nullptr) return KC_ENOOBJ;
    }
    *out = state(*cib, *h, node);
    return 0;
  });
}

// H must be the type the matching open allocated: the cast back to it is what makes delete destroy
// the strings and lists held in the derived part.
template <typename H, typename Handle>
int close_handle(Handle *handle) {
  return guarded([&]() -> int {
    if (handle == nullptr) return KC_EINVAL;
    delete static_cast<H *>(handle);
    return 0;
  });
}

}  // namespace

kcha_err_t PacemakerBackend::cluster_open(kcha_cluster_t **handle) {
  return guarded([&]() -> int {
    if (handle == nullptr) return KC_EINVAL;
    *handle = nullptr;
    CibPtr cib;
    // A new handle has no version to compare with, so open takes the CIB as it is and records the
    // version that later gets are held to.
    int rc = current_cib(&cib);
    if (rc != 0) return rc;
    auto *h = new (std::nothrow) PcmkCluster;
    if (h == nullptr) return KC_ENOMEM;
    h->version = cib->version();
    *handle = h;
    return 0;
  });
}

// Each tag takes its own arguments from ap and checks the pointers before it asks for the CIB. An
// unknown tag is refused without reading the CIB, so even an outdated handle gets KC_EUNKNOWN_TAG
// for it, not KC_ESEQID.
kcha_err_t PacemakerBackend::cluster_get(kcha_cluster_t *handle, const char *tag, va_list ap) {
  return guarded([&]() -> int {
    auto *h = static_cast<PcmkCluster *>(handle);
    if (h == nullptr || tag == nullptr) return KC_EINVAL;
    CibPtr cib;
    if (strcmp(tag, "All_NodeIds") == 0) {
      kcha_uint_array_t **out = va_arg(ap, kcha_uint_array_t **);
      if (out == nullptr) return KC_EINVAL;
      int rc = fresh_cib(&cib, h->version);
      if (rc != 0) return rc;
      std::vector<uint32_t> ids;
      for (const pcmk::CibNode &n : cib->nodes()) ids.push_back(n.id);
      // The ids go into the handle's list first and the head is then filled from the stored
      // vector, so head.array points at memory the handle owns and not at the local. Each call
      // adds a new pair, which is kept until close.
      h->id_arrays.push_back(std::move(ids));
      h->id_heads.push_back(kcha_uint_array_t{});
      kcha_uint_array_t &head = h->id_heads.back();
      head.array_cnt = static_cast<uint32_t>(h->id_arrays.back().size());
      // No nodes gives a count of 0 with a null array.
      head.array = h->id_arrays.back().empty() ? nullptr : h->id_arrays.back().data();
      *out = &head;
      return 0;
    }
    if (strcmp(tag, "Nodename_NodeId") == 0) {
      uint32_t id = va_arg(ap, uint32_t);
      char **out = va_arg(ap, char **);
      if (out == nullptr) return KC_EINVAL;
      int rc = fresh_cib(&cib, h->version);
      if (rc != 0) return rc;
      const pcmk::CibNode *n = cib->node_by_id(id);
      if (n == nullptr) return KC_ENOOBJ;
      *out = h->pool.keep_string(n->uname);
      return 0;
    }
    if (strcmp(tag, "Privatelink_Hostname_Node") == 0) {
      const char *node = va_arg(ap, const char *);
      char **out = va_arg(ap, char **);
      if (node == nullptr || out == nullptr) return KC_EINVAL;
      int rc = fresh_cib(&cib, h->version);
      if (rc != 0) return rc;
      const pcmk::CibNode *n = cib->node_by_name(node);
      if (n == nullptr) return KC_ENOOBJ;
      *out = h->pool.keep_string(private_hostname(*n));
      return 0;
    }
    if (strcmp(tag, "NodeId_Local") == 0) {
      uint32_t *out = va_arg(ap, uint32_t *);
      if (out == nullptr) return KC_EINVAL;
      int rc = fresh_cib(&cib, h->version);
      if (rc != 0) return rc;
      std::string local = pcmk::local_node_name();
      const pcmk::CibNode *n = local.empty() ? nullptr : cib->node_by_name(local);
      // KC_ENONODE means this node's own name is unknown or not in the CIB; KC_ENOOBJ, as above,
      // means the node asked about is not there.
      if (n == nullptr) return KC_ENONODE;
      *out = n->id;
      return 0;
    }
    return KC_EUNKNOWN_TAG;
  });
}

kcha_err_t PacemakerBackend::cluster_close(kcha_cluster_t *handle) {
  return close_handle<PcmkCluster>(handle);
}

// Needs no handle, so there is no version to compare and KC_ESEQID cannot come from here. The name
// is a strdup copy of the CIB's uname, which the caller releases with free().
kcha_err_t PacemakerBackend::cluster_getnodename(char **nodename) {
  return guarded([&]() -> int {
    if (nodename == nullptr) return KC_EINVAL;
    *nodename = nullptr;
    CibPtr cib;
    int rc = current_cib(&cib);
    if (rc != 0) return rc;
    std::string local = pcmk::local_node_name();
    const pcmk::CibNode *n = local.empty() ? nullptr : cib->node_by_name(local);
    if (n == nullptr) return KC_ENONODE;
    *nodename = strdup(n->uname.c_str());
    return *nodename == nullptr ? KC_ENOMEM : 0;
  });
}

kcha_err_t PacemakerBackend::resourcegroup_open(const char *rgname, kcha_resourcegroup_t **handle) {
  return guarded([&]() -> int {
    if (handle == nullptr || rgname == nullptr) return KC_EINVAL;
    *handle = nullptr;
    CibPtr cib;
    int rc = current_cib(&cib);
    if (rc != 0) return rc;
    auto *h = new (std::nothrow) PcmkGroup;
    if (h == nullptr) return KC_ENOMEM;
    h->version = cib->version();
    // A group the CIB does not hold is a resource run outside the configuration (ocf-tester):
    // its states are the agent's own records.
    const pcmk::Element *g = cib->group_element(rgname);
    // Takes the CIB's own spelling of the id when the group is found, so later state queries use
    // that; otherwise the caller's name is kept and the open still succeeds.
    h->name = g != nullptr ? pcmk::attr(g, "id") : rgname;
    *handle = h;
    return 0;
  });
}

kcha_err_t PacemakerBackend::resourcegroup_get(kcha_resourcegroup_t *handle, const char *tag,
                                               va_list ap) {
  return node_state_get<PcmkGroup>(
      handle, tag, "RG_state_Node", ap,
      [](const pcmk::Cib &cib, const PcmkGroup &h, const char *node) {
        return cib.rg_needs_history(h.name, node);
      },
      [](const pcmk::Cib &cib, const PcmkGroup &h, const char *node) {
        return cib.rg_state(h.name, node);
      });
}

kcha_err_t PacemakerBackend::resourcegroup_close(kcha_resourcegroup_t *handle) {
  return close_handle<PcmkGroup>(handle);
}

kcha_err_t PacemakerBackend::resource_open(const char *rsname, const char *rgname,
                                           kcha_resource_t **handle) {
  return guarded([&]() -> int {
    if (handle == nullptr || rsname == nullptr || rgname == nullptr) return KC_EINVAL;
    *handle = nullptr;
    CibPtr cib;
    int rc = current_cib(&cib);
    if (rc != 0) return rc;
    auto *h = new (std::nothrow) PcmkResource;
    if (h == nullptr) return KC_ENOMEM;
    h->version = cib->version();
    h->name = rsname;
    h->group = rgname;
    if (const pcmk::Element *p = cib->find_primitive(rsname)) {
      // Compared through lower() on both sides, so case does not matter. With "db" in "db-rg",
      // asking for it in "other-rg" is refused, and the handle is deleted here because the caller
      // never receives it. A resource the CIB lacks skips this block and opens under the names
      // given.
      if (lower(cib->group_of(*p)) != lower(rgname)) {
        delete h;
        return KC_ENOOBJ;
      }
      h->name = pcmk::attr(p, "id");
      h->group = cib->group_of(*p);
    }
    *handle = h;
    return 0;
  });
}

kcha_err_t PacemakerBackend::resource_get(kcha_resource_t *handle, const char *tag, va_list ap) {
  return node_state_get<PcmkResource>(
      handle, tag, "Resource_state_Node", ap,
      [](const pcmk::Cib &cib, const PcmkResource &h, const char *node) {
        return cib.rs_needs_history(h.name, node);
      },
      [](const pcmk::Cib &cib, const PcmkResource &h, const char *node) {
        return cib.rs_state(h.name, node);
      });
}

kcha_err_t PacemakerBackend::resource_close(kcha_resource_t *handle) {
  return close_handle<PcmkResource>(handle);
}

kcha_err_t PacemakerBackend::resource_setstatus(const char *rsname, const char *rgname, int status,
                                                const char *message) {
  return guarded([&]() -> int {
    if (rsname == nullptr || rgname == nullptr || *rsname == '\0') return KC_EINVAL;
    if (status < KCHA_RSSTATUS_ONLINE || status > KCHA_RSSTATUS_UNKNOWN) return KC_EINVAL;
    const std::string node = pcmk::local_node_name();
    if (node.empty()) return KC_ENONODE;
    std::string name = rsname;
    size_t colon = name.rfind(':');
    if (colon != std::string::npos) name.resize(colon);
    // A parameter change the agent refused stays told in the message until the instance ends.
    std::string note;
    CibPtr cib;
    if (current_cib(&cib) == 0) {
      if (const pcmk::CibNode *me = cib->node_by_name(node)) {
        auto it = me->transient.find(pcmk::refusal_attr(name));
        if (it != me->transient.end()) note = it->second;
      }
    }
    // The message first: whoever sees the new number sees its message with it.
    int rc = pcmk::set_node_attr(node, pcmk::message_attr(name),
                                 pcmk::with_note(message != nullptr ? message : "", note));
    if (rc == 0) rc = pcmk::set_node_attr(node, pcmk::status_attr(name), std::to_string(status));
    return rc;
  });
}

kcha_err_t PacemakerBackend::control(const char *tag, const char *rgname, const char *rsname) {
  return guarded([&]() -> int {
    if (tag == nullptr || rgname == nullptr || rsname == nullptr) return KC_EINVAL;
    // Pacemaker counts a failed start by its own rules and takes no request to forget one.
    return KC_EUNKNOWN_TAG;
  });
}

}  // namespace kc
