// The choice of the process's backend, made once. The Pacemaker backend is a module
// (<dir of the program>/../lib/kcpcmk.so) loaded only when KC_BACKEND asks for it, so that programs
// under the stand-in never load Pacemaker's libraries.
#include "backend.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kc_errors.h"

namespace kc {

namespace {

// What a process that asked for Pacemaker gets when the module cannot be loaded: every call
// fails as if the cluster could not be reached, never the stand-in's answers in its place.
class UnavailableBackend final : public Backend {
 public:
  kcha_err_t cluster_open(kcha_cluster_t **h) override { return refuse(h); }
  kcha_err_t cluster_get(kcha_cluster_t *, const char *, va_list) override { return KC_ENOSTORE; }
  kcha_err_t cluster_close(kcha_cluster_t *) override { return KC_EINVAL; }
  kcha_err_t cluster_getnodename(char **name) override { return refuse(name); }
  kcha_err_t resourcegroup_open(const char *, kcha_resourcegroup_t **h) override {
    return refuse(h);
  }
  kcha_err_t resourcegroup_get(kcha_resourcegroup_t *, const char *, va_list) override {
    return KC_ENOSTORE;
  }
  kcha_err_t resourcegroup_close(kcha_resourcegroup_t *) override { return KC_EINVAL; }
  kcha_err_t resource_open(const char *, const char *, kcha_resource_t **h) override {
    return refuse(h);
  }
  kcha_err_t resource_get(kcha_resource_t *, const char *, va_list) override {
    return KC_ENOSTORE;
  }
  kcha_err_t resource_close(kcha_resource_t *) override { return KC_EINVAL; }
  kcha_err_t resource_setstatus(const char *, const char *, int, const char *) override {
    return KC_ENOSTORE;
  }
  kcha_err_t control(const char *, const char *, const char *) override { return KC_ENOSTORE; }
  int initialize(kcds_hdl_t *h, int, char *[]) override { return refuse(h); }

 private:
  template <typename T>
  static int refuse(T **out) {
    if (out != nullptr) *out = nullptr;
    return KC_ENOSTORE;
  }
};

#ifdef KC_WITH_PCMK
// The module beside the program: build/bin/x finds build/lib/kcpcmk.so, <prefix>/nimbo/bin/x
// finds <prefix>/nimbo/lib/kcpcmk.so. Only that path is tried, never one from the environment.
std::string module_path() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, static_cast<size_t>(n));
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return "";
  dir.resize(slash);
  return dir + "/../lib/kcpcmk.so";
}

std::unique_ptr<Backend> load_pacemaker_backend() {
  const std::string path = module_path();
  void *module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char *why = dlerror();
    fprintf(stderr, "The Pacemaker backend cannot be loaded: %s\n", why != nullptr ? why : "");
    return std::make_unique<UnavailableBackend>();
  }
  // Never closed: the backend's code must stay for the life of the process.
  auto make = reinterpret_cast<Backend *(*)()>(dlsym(module, "kc_pcmk_backend_new"));
  Backend *b = make != nullptr ? make() : nullptr;
  if (b == nullptr) return std::make_unique<UnavailableBackend>();
  return std::unique_ptr<Backend>(b);
}
#endif

std::unique_ptr<Backend> choose() {
  const char *name = getenv("KC_BACKEND");
  if (name != nullptr && strcmp(name, "pacemaker") == 0) {
#ifdef KC_WITH_PCMK
    return load_pacemaker_backend();
#else
    return std::make_unique<UnavailableBackend>();
#endif
  }
  return make_store_backend();
}

}  // namespace

Backend &backend() {
  // Never freed: method programs log and query from exit handlers and other threads.
  static Backend *const chosen = choose().release();
  return *chosen;
}

}  // namespace kc
