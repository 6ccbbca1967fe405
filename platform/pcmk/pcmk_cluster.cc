// kcpcmk_cluster.so: the live cluster through Pacemaker's libraries (pcmk_cluster.h). One CIB
// manager connection per process; its change notifications reach the process only while it
// dispatches them, which changed() does without waiting.
#include <crm/cib.h>
#include <crm/common/ipc.h>
#include <crm/common/ipc_controld.h>
#include <crm/common/results.h>
#include <crm/common/util.h>
#include <glib.h>

#include <cerrno>
#include <cstring>
#include <string>

// Connecting signs on and registers two callbacks, a full query records the version it got, and
// changed() answers from the callbacks' flags or, where registration failed, by comparing
// versions. These calls share the globals below without a lock, so callers must serialize them.
// The node name comes over a separate, short-lived connection to the controller and needs no
// sign-on to the CIB manager.
#define KC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

cib_t *g_cib = nullptr;
bool g_notifying = false;  // change notifications registered
bool g_changed = false;
// Stays set until the next connect: a query clears only g_changed, so a lost connection keeps
// changed() at 1.
bool g_lost = false;
std::string g_version;  // admin_epoch.epoch.num_updates of the last query

void on_change(const char *, xmlNode *) { g_changed = true; }
void on_lost(gpointer) { g_lost = true; }

std::string attr_of(xmlNode *e, const char *name) {
  const char *v = crm_element_value(e, name);
  return v != nullptr ? v : "";
}

// With admin_epoch 1, epoch 3 and num_updates 0 this gives 1.3.0; an absent attribute leaves its
// place empty.
std::string version_of(xmlNode *cib) {
  return attr_of(cib, "admin_epoch") + "." + attr_of(cib, "epoch") + "." +
         attr_of(cib, "num_updates");
}

// The version now, by the cheapest query there is (the cib element alone); empty when it fails.
std::string version_now() {
  xmlNode *out = nullptr;
  int rc = g_cib->cmds->query(g_cib, "/cib", &out,
                              cib_xpath | cib_no_children | cib_scope_local | cib_sync_call);
  std::string v = rc == pcmk_ok && out != nullptr ? version_of(out) : "";
  // The version was copied into v, so the tree can go.
  free_xml(out);
  return v;
}

}  // namespace

KC_EXPORT void kc_cluster_disconnect() {
  if (g_cib != nullptr) {
    g_cib->cmds->signoff(g_cib);
    cib_delete(g_cib);
  }
  g_cib = nullptr;
  g_notifying = false;
}

KC_EXPORT int kc_cluster_connect() {
  kc_cluster_disconnect();
  // Cleared once the old connection is gone, so nothing it reported counts against the new one.
  g_lost = g_changed = false;
  g_cib = cib_new_no_shadow();
  if (g_cib == nullptr) return -1;
  if (g_cib->cmds->signon(g_cib, "kcpcmk", cib_query) != pcmk_ok) {
    kc_cluster_disconnect();
    return -1;
  }
  g_cib->cmds->set_connection_dnotify(g_cib, on_lost);
  g_notifying = g_cib->cmds->add_notify_callback(g_cib, T_CIB_DIFF_NOTIFY, on_change) == pcmk_ok;
  return 0;
}

KC_EXPORT int kc_cluster_query(xmlNode **out) {
  *out = nullptr;
  if (g_cib == nullptr) return -1;
  // Cleared before the query: a change while it runs makes the next changed() say so.
  g_changed = false;
  int rc = g_cib->cmds->query(g_cib, nullptr, out, cib_scope_local | cib_sync_call);
  if (rc != pcmk_ok || *out == nullptr) {
    free_xml(*out);
    *out = nullptr;
    return -1;
  }
  g_version = version_of(*out);
  return 0;
}

KC_EXPORT int kc_cluster_query_xpath(const char *xpath, xmlNode **out) {
  *out = nullptr;
  if (g_cib == nullptr) return -1;
  int rc = g_cib->cmds->query(g_cib, xpath, out, cib_xpath | cib_scope_local | cib_sync_call);
  if (rc == -ENXIO) {
    free_xml(*out);
    *out = nullptr;
    return 1;
  }
  if (rc != pcmk_ok || *out == nullptr) {
    free_xml(*out);
    *out = nullptr;
    return -1;
  }
  return 0;
}

KC_EXPORT int kc_cluster_query_lean(xmlNode **heads, xmlNode **rest) {
  *heads = *rest = nullptr;
  if (g_cib == nullptr) return -1;
  const int flags = cib_xpath | cib_scope_local | cib_sync_call;
  for (int attempt = 0; attempt < 3; attempt++) {
    // Cleared before the queries: a change while they run makes the next changed() say so.
    g_changed = false;
    xmlNode *h = nullptr, *r = nullptr;
    int rc =
        g_cib->cmds->query(g_cib, "/cib | /cib/status/node_state", &h, flags | cib_no_children);
    if (rc == pcmk_ok && h != nullptr) {
      rc = g_cib->cmds->query(
          g_cib, "/cib/configuration | /cib/status/node_state/transient_attributes", &r, flags);
    }
    if (rc != pcmk_ok || h == nullptr || r == nullptr) {
      free_xml(h);
      free_xml(r);
      return -1;
    }
    // The version the first answer carries, against the version after the second: the same when
    // no update came between them (every update counts num_updates up).
    xmlNode *root = h;
    if (strcmp(reinterpret_cast<const char *>(h->name), "cib") != 0) {
      root = nullptr;
      for (xmlNode *c = h->children; c != nullptr && root == nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE &&
            strcmp(reinterpret_cast<const char *>(c->name), "cib") == 0) {
          root = c;
        }
      }
    }
    std::string before = root != nullptr ? version_of(root) : "";
    if (!before.empty() && before == version_now()) {
      g_version = before;
      *heads = h;
      *rest = r;
      return 0;
    }
    free_xml(h);
    free_xml(r);
  }
  return 1;
}

KC_EXPORT int kc_cluster_changed() {
  if (g_cib == nullptr) return 1;
  if (g_notifying) {
    // Runs whatever is already due on the default GLib context, FALSE meaning no wait; on_change
    // and on_lost set their flags in here.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return g_changed || g_lost ? 1 : 0;
  }
  return version_now() != g_version ? 1 : 0;
}

KC_EXPORT int kc_cluster_node_name(char *buf, size_t size) {
  pcmk_ipc_api_t *api = nullptr;
  if (size == 0 || pcmk_new_ipc_api(&api, pcmk_ipc_controld) != pcmk_rc_ok) return -1;
  struct Reply {
    std::string name;
    bool answered = false;
  } reply;
  pcmk_register_ipc_callback(
      api,
      [](pcmk_ipc_api_t *, enum pcmk_ipc_event event, crm_exit_t status, void *event_data,
         void *user_data) {
        if (event != pcmk_ipc_event_reply) return;
        auto *r = static_cast<Reply *>(user_data);
        // Set for a refused request too, so the wait below ends at once with an empty name.
        r->answered = true;
        auto *data = static_cast<pcmk_controld_api_reply_t *>(event_data);
        if (status == CRM_EX_OK && data != nullptr &&
            data->reply_type == pcmk_controld_reply_info &&
            data->data.node_info.uname != nullptr) {
          r->name = data->data.node_info.uname;
        }
      },
      &reply);
  if (pcmk_connect_ipc(api, pcmk_ipc_dispatch_poll) == pcmk_rc_ok &&
      pcmk_controld_api_node_info(api, 0) == pcmk_rc_ok) {
    // At most 50 rounds of up to 100 ms each; a round cut short by a message still counts as 100.
    for (int waited = 0; !reply.answered && waited < 5000; waited += 100) {
      if (pcmk_poll_ipc(api, 100) == pcmk_rc_ok) pcmk_dispatch_ipc(api);
    }
  }
  // Freed while reply is still in scope, since the callback holds its address.
  pcmk_free_ipc_api(api);
  // The terminator needs a byte too: a 256-byte buffer takes 255 characters, and a longer name is
  // refused, not cut.
  if (reply.name.empty() || reply.name.size() >= size) return -1;
  memcpy(buf, reply.name.c_str(), reply.name.size() + 1);
  return 0;
}

KC_EXPORT unsigned kc_cluster_interval_ms(const char *text) { return crm_parse_interval_spec(text); }
