// Pacemaker's libraries for the CIB and the controller; crm_attribute and corosync-cmapctl, run
// without a shell, where the libraries offer no public call (attribute updates, Corosync's node
// list).
#include "pcmk_live.h"

#include <crm/cib.h>
#include <crm/common/ipc.h>
#include <crm/common/ipc_controld.h>
#include <crm/common/results.h>
#include <glib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kc_errors.h"
#include "pcmk_run.h"

namespace kc::pcmk {

namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') i++;
  return s.substr(i);
}

std::string env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr ? v : "";
}

// Set by the CIB manager's notifications, which reach the process only while it dispatches them
// (pump_events); one connection per process, so one flag.
bool g_changed = false;
bool g_lost = false;

void on_change(const char *, xmlNode *) { g_changed = true; }
void on_lost(gpointer) { g_lost = true; }

// Runs what the connection's event source has received, without waiting.
void pump_events() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool stamp_of(const std::string &path, FileStamp *out) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtime = st.st_mtim;
  return true;
}

// The whole of a file of at most 64 MiB: 0, or -1.
int read_text(const std::string &path, std::string *out) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> closer(f, std::fclose);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    if (out->size() > (64u << 20)) return -1;
  }
  return std::ferror(f) ? -1 : 0;
}

// The file Pacemaker's tools read instead of asking the CIB manager (as cib_new() picks it).
std::string cib_file_path() {
  std::string file = env("CIB_file");
  if (!file.empty()) return file;
  std::string shadow = env("CIB_shadow");
  if (shadow.empty()) return "";
  char *path = get_shadow_file(shadow.c_str());
  std::string out = path != nullptr ? path : "";
  free(path);
  return out;
}

}  // namespace

struct CibSource::Connection {
  cib_t *cib = nullptr;
  bool notifying = false;  // change notifications registered

  ~Connection() {
    if (cib != nullptr) {
      cib->cmds->signoff(cib);
      cib_delete(cib);
    }
  }

  // 0, or KC_ENOSTORE when the CIB manager cannot be reached.
  int open() {
    g_lost = false;
    g_changed = false;
    cib = cib_new_no_shadow();
    if (cib == nullptr) return KC_ENOSTORE;
    if (cib->cmds->signon(cib, "kcpcmk", cib_query) != pcmk_ok) return KC_ENOSTORE;
    cib->cmds->set_connection_dnotify(cib, on_lost);
    notifying = cib->cmds->add_notify_callback(cib, T_CIB_DIFF_NOTIFY, on_change) == pcmk_ok;
    return 0;
  }

  // The configuration and status version of the CIB now, by the cheapest query there is: the
  // cib element alone. Empty when it fails.
  std::string version_now() {
    xmlNode *out = nullptr;
    int rc = cib->cmds->query(cib, "/cib", &out, cib_xpath | cib_no_children | cib_scope_local |
                                                     cib_sync_call);
    std::string v;
    if (rc == pcmk_ok && out != nullptr) {
      v = attr(out, "admin_epoch") + "." + attr(out, "epoch") + "." + attr(out, "num_updates");
    }
    if (out != nullptr) xmlFreeDoc(out->doc);
    return v;
  }
};

CibSource::CibSource() = default;
CibSource::~CibSource() = default;

CibSource &CibSource::process() {
  // Never freed: exit handlers of the method programs may still ask.
  static CibSource *const source = new CibSource;
  return *source;
}

bool CibSource::changed() {
  const std::string file = cib_file_path();
  if (current_ == nullptr || file != file_) return true;
  if (!file.empty()) {
    FileStamp now;
    return !stamp_of(file, &now) || !(now == stamp_);
  }
  if (conn_ == nullptr) return true;
  if (conn_->notifying) {
    pump_events();
    if (g_lost) conn_.reset();
    return g_changed || conn_ == nullptr;
  }
  const Element *root = current_->root();
  std::string have = attr(root, "admin_epoch") + "." + attr(root, "epoch") + "." +
                     attr(root, "num_updates");
  return conn_->version_now() != have;
}

int CibSource::read() {
  file_ = cib_file_path();
  return file_.empty() ? read_live() : read_file();
}

int CibSource::read_file() {
  // The same file Pacemaker's tools read under CIB_file or CIB_shadow, read as it is: there is no
  // daemon to ask, and the file backend of Pacemaker's library would check it against the schema
  // on every sign-on (some 30 ms), which a reader does not need.
  conn_.reset();
  FileStamp before, after;
  std::string text;
  if (!stamp_of(file_, &before) || read_text(file_, &text) != 0 || !stamp_of(file_, &after) ||
      !(before == after)) {
    current_.reset();
    return KC_ENOSTORE;
  }
  auto cib = std::make_shared<Cib>();
  std::string error;
  if (cib->parse(text, &error) != 0) {
    current_.reset();
    return KC_ENOSTORE;
  }
  stamp_ = after;
  reads_++;
  current_ = std::move(cib);
  return 0;
}

int CibSource::read_live() {
  if (conn_ == nullptr) {
    auto c = std::make_unique<Connection>();
    if (c->open() != 0) return KC_ENOSTORE;
    conn_ = std::move(c);
  }
  // Cleared before the query: a change while it runs brings another read next time.
  g_changed = false;
  xmlNode *out = nullptr;
  int rc = conn_->cib->cmds->query(conn_->cib, nullptr, &out, cib_scope_local | cib_sync_call);
  if (rc != pcmk_ok || out == nullptr) {
    if (out != nullptr) xmlFreeDoc(out->doc);
    // The next call starts over with a new connection.
    conn_.reset();
    return KC_ENOSTORE;
  }
  auto cib = std::make_shared<Cib>();
  std::string error;
  if (cib->adopt(out, &error) != 0) return KC_ENOSTORE;
  reads_++;
  current_ = std::move(cib);
  return 0;
}

int CibSource::snapshot(std::shared_ptr<const Cib> *out) {
  if (changed()) {
    int rc = read();
    if (rc != 0) return rc;
  }
  *out = current_;
  return 0;
}

int CibSource::version(std::string *out) {
  std::shared_ptr<const Cib> cib;
  int rc = snapshot(&cib);
  if (rc != 0) return rc;
  *out = cib->version();
  return 0;
}

namespace {

// What the controller calls this node (as `crm_node --name` asks it); empty when it does not
// answer within a few seconds.
std::string controller_node_name() {
  pcmk_ipc_api_t *api = nullptr;
  if (pcmk_new_ipc_api(&api, pcmk_ipc_controld) != pcmk_rc_ok) return "";
  std::string name;
  bool answered = false;
  struct Reply {
    std::string *name;
    bool *answered;
  } reply{&name, &answered};
  pcmk_register_ipc_callback(
      api,
      [](pcmk_ipc_api_t *, enum pcmk_ipc_event event, crm_exit_t status, void *event_data,
         void *user_data) {
        if (event != pcmk_ipc_event_reply) return;
        auto *r = static_cast<Reply *>(user_data);
        *r->answered = true;
        auto *data = static_cast<pcmk_controld_api_reply_t *>(event_data);
        if (status == CRM_EX_OK && data != nullptr &&
            data->reply_type == pcmk_controld_reply_info &&
            data->data.node_info.uname != nullptr) {
          *r->name = data->data.node_info.uname;
        }
      },
      &reply);
  if (pcmk_connect_ipc(api, pcmk_ipc_dispatch_poll) == pcmk_rc_ok &&
      pcmk_controld_api_node_info(api, 0) == pcmk_rc_ok) {
    for (int waited = 0; !answered && waited < 5000; waited += 100) {
      if (pcmk_poll_ipc(api, 100) == pcmk_rc_ok) pcmk_dispatch_ipc(api);
    }
  }
  pcmk_free_ipc_api(api);
  return name;
}

}  // namespace

std::string local_node_name() {
  std::string n = trim(env("KC_NODE"));
  if (n.empty()) n = trim(env("OCF_RESKEY_CRM_meta_on_node"));
  if (!n.empty()) return n;
  // The controller is asked once; its answer holds for the life of the process.
  static const std::string *const asked = new std::string(trim(controller_node_name()));
  return *asked;
}

int set_node_attr(const std::string &node, const std::string &name, const std::string &value) {
  std::string out;
  int rc = run_tool(
      {"crm_attribute", "--node", node, "--lifetime", "reboot", "--name", name, "--update", value},
      &out);
  return rc == 0 ? 0 : KC_EINVAL;
}

const std::string &corosync_nodelist() {
  static const std::string *const list = [] {
    auto *out = new std::string;
    if (run_tool({"corosync-cmapctl", "-b", "nodelist.node"}, out) != 0) out->clear();
    return out;
  }();
  return *list;
}

}  // namespace kc::pcmk
