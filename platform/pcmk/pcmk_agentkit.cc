// The Pacemaker backend's method handle: the same kcds_handle the stand-in fills, here from the
// resource type file, the CIB and the operation's OCF environment, so that every getter, the
// process monitor and the fault-monitor calls work on it unchanged.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pcmk.h"
#include "pcmk_cib.h"
#include "pcmk_live.h"
#include "store/store.h"

namespace kc {

namespace {

// The method programs' state store on this node: process monitor, timed runs, fault-monitor
// decisions and the log. Made on first use; /run is the node's own, so it ends with the node.
int ensure_local_store() {
  setenv("KC_STATE_DIR", "/run/kcnimbo", 0);
  std::string dir = state_dir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return KC_ENOSTORE;
  Store s;
  return s.open_path(store_path(), true);
}

const char *env_or_null(const std::string &name) {
  const char *v = getenv(name.c_str());
  return v;
}

// Properties of the handle from the type file, the CIB and the operation's environment.
int load_snapshot(const pcmk::Cib &cib, const pcmk::Element *prim, kcds_handle *h) {
  const char *rtfile = getenv("KC_PCMK_RTFILE");
  if (rtfile == nullptr || *rtfile == '\0') return KC_ENOOBJ;
  RtFile rt;
  std::string error;
  int rc = parse_rt_file(rtfile, &rt, &error);
  if (rc != 0) return rc == KC_EACCESS ? KC_EACCESS : KC_ENOOBJ;
  h->methods = rt.methods;
  const char *basedir = getenv("KC_PCMK_BASEDIR");
  h->basedir = basedir != nullptr ? basedir : "";

  h->nodelist = cib.nodelist(h->group);
  if (prim != nullptr) {
    cib.primaries(h->group, &h->desired_primaries, &h->maximum_primaries);
    h->on_off = cib.on_off(*prim);
  } else {
    // A resource the cluster does not hold (ocf-tester runs agents that way): what the operation's
    // environment says, else every node as a primary.
    int n = static_cast<int>(h->nodelist.size());
    const char *cm = env_or_null("OCF_RESKEY_CRM_meta_clone_max");
    if (cm != nullptr && *cm != '\0') n = atoi(cm);
    h->desired_primaries = h->maximum_primaries = n;
    const char *tr = env_or_null("OCF_RESKEY_CRM_meta_target_role");
    h->on_off = (tr != nullptr && lower(tr) == "stopped") ? 0 : 1;
  }

  for (const StandardProp &sp : standard_props()) h->*(sp.field) = sp.default_value;
  h->ext.clear();
  ExtProp probe;
  probe.name = kProbeTimeout;
  probe.type = KCDS_PROP_INT;
  probe.has_value = true;
  probe.value = std::to_string(kProbeTimeoutDefault);
  h->ext[lower(kProbeTimeout)] = probe;

  auto set_standard = [h](const std::string &name, const std::string &value) {
    const StandardProp *sp = find_standard_prop(name);
    long long v;
    if (sp != nullptr && parse_int(value, sp->min_value, sp->max_value, &v))
      h->*(sp->field) = static_cast<int>(v);
  };
  for (const PropDecl &d : rt.props) {
    if (d.standard) {
      if (d.has_default) set_standard(d.name, d.default_value);
      continue;
    }
    ExtProp p;
    p.name = d.name;
    p.type = d.type;
    p.has_value = d.has_default;
    p.value = d.default_value;
    h->ext[lower(d.name)] = p;
  }

  // Operation time-outs as Pacemaker reads them from the CIB; the running operation's own is the
  // one Pacemaker hands it (OCF_RESKEY_CRM_meta_timeout, milliseconds), whatever form the CIB
  // gives it in.
  static const struct {
    const char *op;
    int kcds_handle::*field;
  } timeouts[] = {
      {"start", &kcds_handle::start_timeout},
      {"stop", &kcds_handle::stop_timeout},
      {"validate-all", &kcds_handle::validate_timeout},
      {"reload-agent", &kcds_handle::update_timeout},
  };
  const char *running = env_or_null("KC_PCMK_ACTION");
  const char *meta_timeout = env_or_null("OCF_RESKEY_CRM_meta_timeout");
  int running_timeout = meta_timeout != nullptr ? pcmk::milliseconds_to_seconds(meta_timeout) : -1;
  for (const auto &t : timeouts) {
    if (prim != nullptr) h->*(t.field) = cib.op_timeout(*prim, t.op);
    if (running != nullptr && strcmp(running, t.op) == 0 && running_timeout > 0) {
      h->*(t.field) = running_timeout;
    }
  }
  if (prim != nullptr) {
    int interval = cib.monitor_interval(*prim);
    if (interval > 0) h->thorough_probe_interval = interval;
    bool found;
    std::string v = cib.resource_meta(*prim, "migration-threshold", &found);
    if (found) set_standard("Retry_count", std::to_string(pcmk::pacemaker_score(v)));
    v = cib.resource_meta(*prim, "failure-timeout", &found);
    // 0 is a value too (failures never expire); a text Pacemaker cannot read leaves the default.
    int seconds = found ? pcmk::interval_seconds(v) : -1;
    if (seconds > 0 || (found && pcmk::timeout_seconds(v) == 0)) {
      set_standard("Retry_interval", std::to_string(seconds));
    }
  }

  // Instance attributes: the CIB's for this node, then what Pacemaker handed this operation. An
  // operation Pacemaker runs (it names the node) is handed every parameter of the instance, so
  // those alone count: a fault monitor keeps the values of the operation that started it, also
  // after a change the agent refused to reload, until a reload or restart hands it new ones.
  std::map<std::string, std::string> attrs;
  const char *on_node = env_or_null("OCF_RESKEY_CRM_meta_on_node");
  if (prim != nullptr && (on_node == nullptr || *on_node == '\0')) {
    attrs = cib.instance_attrs(*prim, h->node);
  }
  auto apply = [&](const std::string &name, const std::string &value) {
    if (find_standard_prop(name) != nullptr) {
      set_standard(name, value);
      return;
    }
    auto it = h->ext.find(lower(name));
    if (it == h->ext.end()) return;
    std::string norm, why;
    if (normalize_value(it->second.type, value, &norm, &why) == 0) {
      it->second.has_value = true;
      it->second.value = norm;
    } else {
      // A value of the wrong form counts as unset, so that a check of it fails instead of a
      // default silently taking its place.
      it->second.has_value = false;
      it->second.value.clear();
    }
  };
  for (const auto &[name, value] : attrs) apply(name, value);
  std::vector<std::string> names;
  for (const StandardProp &sp : standard_props()) names.push_back(sp.name);
  for (const auto &[key, p] : h->ext) names.push_back(p.name);
  for (const std::string &name : names) {
    const char *v = env_or_null("OCF_RESKEY_" + name);
    if (v != nullptr) apply(name, v);
  }
  h->config_seq = cib.version_number();
  return 0;
}

int make_handle(kcds_hdl_t *handle, int argc, char *argv[]) {
  if (handle == nullptr) return KC_EINVAL;
  *handle = nullptr;
  auto h = std::make_unique<kcds_handle>();
  int rc = parse_method_args(argc, argv, h.get());
  if (rc != 0) return rc;
  std::shared_ptr<const pcmk::Cib> snapshot;
  rc = pcmk::CibSource::process().snapshot(&snapshot);
  if (rc != 0) return rc;
  const pcmk::Cib &cib = *snapshot;
  const std::string local = pcmk::local_node_name();
  const pcmk::CibNode *me = local.empty() ? nullptr : cib.node_by_name(local);
  if (me == nullptr) return KC_ENONODE;
  h->node = me->uname;
  h->node_id = me->id;
  const pcmk::Element *prim = cib.find_primitive(h->resource);
  if (prim != nullptr) {
    if (lower(pcmk::attr(prim, "type")) != lower(h->type)) return KC_ENOOBJ;
    if (lower(cib.group_of(*prim)) != lower(h->group)) return KC_ENOOBJ;
    h->resource = pcmk::attr(prim, "id");
    h->group = cib.group_of(*prim);
  }
  rc = load_snapshot(cib, prim, h.get());
  if (rc != 0) return rc;
  rc = ensure_local_store();
  if (rc != 0) return rc;
  h->system_log = true;  // the log lines go beside Pacemaker's own
  *handle = h.release();
  return 0;
}

}  // namespace

int PacemakerBackend::initialize(kcds_hdl_t *handle, int argc, char *argv[]) {
  try {
    return make_handle(handle, argc, argv);
  } catch (...) {
    // Nothing may unwind into a C caller; allocation failure is the only source.
    return KC_ENOMEM;
  }
}

}  // namespace kc
