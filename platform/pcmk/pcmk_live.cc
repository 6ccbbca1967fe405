// The CIB as the process sees it: a file read directly, or the live CIB through the cluster module
// (pcmk_cluster.h); crm_attribute and corosync-cmapctl, run without a shell, where Pacemaker's
// libraries offer no public call (attribute updates, Corosync's node list).
#include "pcmk_live.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kc_errors.h"
#include "pcmk_cluster.h"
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

// The file Pacemaker's tools read instead of asking the CIB manager: CIB_file, else the shadow
// CIB that CIB_shadow names, where crm_shadow keeps it (CIB_shadow_dir, else Pacemaker's own
// directory for root and hacluster, else ~/.cib).
std::string cib_file_path() {
  std::string file = env("CIB_file");
  if (!file.empty()) return file;
  std::string shadow = env("CIB_shadow");
  if (shadow.empty()) return "";
  std::string dir = env("CIB_shadow_dir");
  if (dir.empty()) {
    struct passwd *pw = getpwuid(geteuid());
    std::string user = pw != nullptr ? pw->pw_name : env("USER");
    if (user == "root" || user == "hacluster") {
      dir = "/var/lib/pacemaker/cib";
    } else {
      std::string home = env("HOME");
      if (home.empty() && pw != nullptr) home = pw->pw_dir;
      dir = home.empty() || home[0] != '/' ? "/tmp" : home + "/.cib";
    }
  }
  return dir + "/shadow." + shadow;
}

// kcpcmk_cluster.so beside the object this code is in (the backend module, or a program of the
// build or the installation linked with it): the same directory, else ../lib.
void *load_cluster_module() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&load_cluster_module), &info) == 0 ||
      info.dli_fname == nullptr) {
    return nullptr;
  }
  std::string dir = info.dli_fname;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  for (const char *rel : {"/kcpcmk_cluster.so", "/../lib/kcpcmk_cluster.so"}) {
    // Never closed: the libraries it loads keep state (libxml2 hooks, the connection).
    if (void *m = dlopen((dir + rel).c_str(), RTLD_NOW | RTLD_LOCAL)) return m;
  }
  return nullptr;
}

}  // namespace

const ClusterCalls *cluster_calls() {
  static const ClusterCalls *const calls = []() -> const ClusterCalls * {
    void *m = load_cluster_module();
    if (m == nullptr) return nullptr;
    auto *c = new ClusterCalls;
    c->connect = reinterpret_cast<int (*)()>(dlsym(m, "kc_cluster_connect"));
    c->disconnect = reinterpret_cast<void (*)()>(dlsym(m, "kc_cluster_disconnect"));
    c->query = reinterpret_cast<int (*)(xmlNode **)>(dlsym(m, "kc_cluster_query"));
    c->query_xpath =
        reinterpret_cast<int (*)(const char *, xmlNode **)>(dlsym(m, "kc_cluster_query_xpath"));
    c->query_lean =
        reinterpret_cast<int (*)(xmlNode **, xmlNode **)>(dlsym(m, "kc_cluster_query_lean"));
    c->changed = reinterpret_cast<int (*)()>(dlsym(m, "kc_cluster_changed"));
    c->node_name = reinterpret_cast<int (*)(char *, size_t)>(dlsym(m, "kc_cluster_node_name"));
    c->interval_ms = reinterpret_cast<unsigned (*)(const char *)>(dlsym(m, "kc_cluster_interval_ms"));
    if (!c->connect || !c->disconnect || !c->query || !c->query_xpath || !c->query_lean ||
        !c->changed || !c->node_name || !c->interval_ms) {
      delete c;
      return nullptr;
    }
    return c;
  }();
  return calls;
}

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
  const ClusterCalls *c = cluster_calls();
  return c == nullptr || !connected_ || c->changed() != 0;
}

int CibSource::read(bool histories) {
  file_ = cib_file_path();
  return file_.empty() ? read_live(histories) : read_file();
}

int CibSource::read_file() {
  // The same file Pacemaker's tools read under CIB_file or CIB_shadow, read as it is: there is no
  // daemon to ask, and the file backend of Pacemaker's library would check it against the schema
  // on every sign-on (some 30 ms), which a reader does not need.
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

template <typename Query>
int CibSource::on_connection(Query query) {
  const ClusterCalls *c = cluster_calls();
  if (c == nullptr) return -1;
  // A connection the CIB manager dropped (it restarted, or found us too slow to take its
  // notifications) fails its query: one new connection is tried at once.
  for (int attempt = 0;; attempt++) {
    if (!connected_) {
      if (c->connect() != 0) return -1;
      connected_ = true;
    }
    int rc = query(*c);
    if (rc >= 0) return rc;
    c->disconnect();
    connected_ = false;
    if (attempt > 0) return -1;
  }
}

// The lean copy: 0, or -1 (the caller reads the whole CIB instead).
int CibSource::read_lean() {
  xmlNode *heads = nullptr, *rest = nullptr;
  int rc = on_connection([&](const ClusterCalls &c) { return c.query_lean(&heads, &rest); });
  if (rc != 0) return -1;  // 1: the CIB kept changing between the queries
  Doc heads_doc(heads->doc), rest_doc(rest->doc);
  auto cib = std::make_shared<Cib>();
  std::string error;
  if (cib->assemble_lean(heads, rest, &error) != 0) return -1;
  lean_reads_++;
  current_ = std::move(cib);
  return 0;
}

int CibSource::read_live(bool histories) {
  if (!histories && read_lean() == 0) return 0;
  xmlNode *out = nullptr;
  if (on_connection([&](const ClusterCalls &c) { return c.query(&out); }) != 0) {
    return KC_ENOSTORE;
  }
  auto cib = std::make_shared<Cib>();
  std::string error;
  if (cib->adopt(out, &error) != 0) return KC_ENOSTORE;
  reads_++;
  current_ = std::move(cib);
  return 0;
}

int CibSource::node_transient(const std::string &node, std::map<std::string, std::string> *out) {
  out->clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cib_file_path().empty()) {
    // A file is read whole anyway.
    if (changed()) {
      int rc = read(false);
      if (rc != 0) return rc;
    }
    if (const CibNode *n = current_->node_by_name(node)) *out = n->transient;
    return 0;
  }
  // The name goes into the expression between apostrophes: one that holds any is no node name.
  if (node.empty() || node.find_first_of("'\"") != std::string::npos) return KC_EINVAL;
  static const char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", kLower[] = "abcdefghijklmnopqrstuvwxyz";
  std::string lower = node;
  for (char &ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Without regard to case, as Cib::node_by_name finds a node.
  const std::string xpath = std::string("/cib/status/node_state[translate(@uname,'") + kUpper +
                            "','" + kLower + "')='" + lower + "']/transient_attributes";
  xmlNode *found = nullptr;
  int rc =
      on_connection([&](const ClusterCalls &c) { return c.query_xpath(xpath.c_str(), &found); });
  if (rc < 0) return KC_ENOSTORE;
  if (rc == 1) return 0;  // no attributes (yet) for the node
  Doc doc(found->doc);
  partial_reads_++;
  for (const Element *t : query_matches(found)) {
    if (name_of(t) != "transient_attributes") continue;
    for (const Element *set : kids(t, "instance_attributes")) {
      for (const Element *nv : kids(set, "nvpair")) (*out)[attr(nv, "name")] = attr(nv, "value");
    }
  }
  return 0;
}

int CibSource::snapshot(std::shared_ptr<const Cib> *out, bool histories) {
  // Method programs may ask from more than one thread (timed runs, exit handlers).
  std::lock_guard<std::mutex> lock(mutex_);
  if (changed() || (histories && current_->lean())) {
    int rc = read(histories);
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

std::string local_node_name() {
  std::string n = trim(env("KC_NODE"));
  if (n.empty()) n = trim(env("OCF_RESKEY_CRM_meta_on_node"));
  if (!n.empty()) return n;
  // The controller is asked once; its answer holds for the life of the process.
  static const std::string *const asked = [] {
    char buf[256];
    const ClusterCalls *c = cluster_calls();
    return new std::string(c != nullptr && c->node_name(buf, sizeof buf) == 0 ? trim(buf) : "");
  }();
  return *asked;
}

int set_node_attr(const std::string &node, const std::string &name, const std::string &value) {
  std::string out;
  int rc = run_tool(
      {"crm_attribute", "--node", node, "--lifetime", "reboot", "--name", name, "--update", value},
      &out);
  return rc == 0 ? 0 : KC_EINVAL;
}

int delete_node_attr(const std::string &node, const std::string &name) {
  std::string out;
  int rc = run_tool({"crm_attribute", "--node", node, "--lifetime", "reboot", "--name", name,
                     "--delete"},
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
