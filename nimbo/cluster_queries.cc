// Cluster state queries of the database data service.
#include "cluster_queries.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "ds_utils.h"
#include "frame.h"

// Marks a text that also goes to standard error, for the catalog template.
#define N_(text) text

// Read afresh by each failure report and retry message in this file, so a change takes effect with
// the next message. It is a plain int with no lock. It affects only the copy to standard error;
// the system log gets the errors either way.
int print_errors = 0;

void set_print_errors(int flag) { print_errors = flag; }

// Lookups compare the state field, not the position, so the order of entries is free.
// RG_STATE_COUNT must match the list: a larger count would leave trailing entries of {0, null},
// and a smaller one does not compile.
const state_name_t rgstatenames[RG_STATE_COUNT] = {
    {0, "Unmanaged"},       {1, "Online"},          {2, "Offline"},
    {3, "Pending Online"},  {4, "Pending Offline"}, {5, "Error: Stop Failed"},
    {6, "Online: Faulted"},
};

const state_name_t rsstatenames[RS_STATE_COUNT] = {
    {0, "Online"},      {1, "Offline"},        {2, "Start Failed"},
    {3, "Stop Failed"}, {4, "Monitor Failed"}, {5, "Online: Not Monitored"},
    {6, "Starting"},    {7, "Stopping"},       {8, "Detached"},
};

namespace {

// Returned in place of null, so the callers below can hand the result straight to a %s.
const char kStateNotFound[] = "state not found";

// An error for the system log that, while the switch is on, also goes to standard error.
__attribute__((format(printf, 2, 3))) void report(bool to_stderr, const char *format, ...) {
  // Sends the message to the system log first, whatever to_stderr says. Standard error needs both
  // to_stderr and the print_errors switch, so a caller can keep a message log-only even while the
  // switch is on.
  va_list ap;
  va_start(ap, format);
  kcds_vsyslog(KCDS_LOG_ERR, format, ap);
  va_end(ap);
  if (to_stderr && print_errors) {
    // The first call has used up ap, so the argument list must be started again before a second
    // formatter may read it.
    va_start(ap, format);
    ds_vprint_error(format, ap);
    va_end(ap);
  }
}

void report_out_of_memory() { report(true, N_("Out of memory.")); }

// Closes a framework handle on every way out of a query.
template <typename H>
class query_handle {
 public:
  // The close function is fixed at construction, and the handle starts null, so a query that ends
  // before anything was opened closes nothing.
  explicit query_handle(kcha_err_t (*close)(H *)) : close_(close) {}
  ~query_handle() { reset(); }
  // A copy would hold the same handle, and both destructors would close it.
  query_handle(const query_handle &) = delete;
  query_handle &operator=(const query_handle &) = delete;

  // The slot an open call fills. It must be empty at that point: opening over a held handle would
  // lose the old one without closing it, which is why the retry calls reset first.
  H **out() { return &handle_; }
  H *get() const { return handle_; }
  // Setting the pointer to null after the close lets the destructor run after an explicit reset
  // without closing twice.
  void reset() {
    if (handle_ != nullptr) close_(handle_);
    handle_ = nullptr;
  }

 private:
  H *handle_ = nullptr;
  kcha_err_t (*close_)(H *);
};

// The members are borrowed pointers, here to string literals. The formats are applied at run time,
// so their placeholders must keep the number and order of arguments that run_query passes.
struct query_texts {
  const char *open_failure;  // "...: %s." with the error text
  const char *retry;         // "...: %s." with the error text
  bool retry_to_stderr;
  const char *get_failure;  // "...property %s: %s." with the tag and the error text
  bool get_failure_to_stderr;
  const char *tag;
};

// The get failure is not wrapped in N_ because its flag is false: that text goes to the system log
// only.
const query_texts kRgStateTexts = {N_("Failed to retrieve the resource group handle: %s."),
                                   N_("Retrying retrieve of resource information: %s."),
                                   true,
                                   "Failed to retrieve the resource group property %s: %s.",
                                   false,
                                   "RG_state_Node"};
const query_texts kRsStateTexts = {N_("Failed to retrieve the resource handle: %s."),
                                   N_("Retrying retrieve of resource information: %s."),
                                   true,
                                   "Failed to retrieve the resource property %s: %s.",
                                   false,
                                   "Resource_state_Node"};

// The cluster queries differ only in the tag, the retry text and whether a retry is also shown on
// standard error. The result is a temporary, which lives until the run_query call it is passed to
// has returned.
query_texts cluster_texts(const char *tag, const char *retry, bool retry_to_stderr) {
  return {N_("Failed to retrieve the cluster handle: %s."),      retry, retry_to_stderr,
          N_("Failed to retrieve the cluster property %s: %s."), true,  tag};
}

// The open, get, close pattern with its unbounded retry while the handle is out of date.
// `get` asks the question; `done` copies the answer and logs it while the handle is open.
template <typename H, typename Open, typename Get, typename Done>
int run_query(const query_texts &t, kcha_err_t (*close)(H *), Open open, Get get, Done done) {
  // Declared outside the loop, so each return below closes whatever handle is still open.
  query_handle<H> h(close);
  for (;;) {
    int rc = open(h.out());
    // A failed open ends the query at once, even with KC_ESEQID; only the get step leads to a
    // retry.
    if (rc != KC_OK) {
      report(true, t.open_failure, kcds_error_string(rc));
      return rc;
    }
    rc = get(h.get());
    if (rc == KC_ESEQID) {
      // A retry is logged as information, not as an error, so it does not go through report, which
      // logs at error level.
      kcds_syslog(KCDS_LOG_INFO, t.retry, kcds_error_string(rc));
      if (t.retry_to_stderr && print_errors) ds_print_error(t.retry, kcds_error_string(rc));
      // The stale handle has to be closed before the next round opens a new one into the same
      // slot. The pause keeps a configuration that is still changing from turning this into a busy
      // loop.
      h.reset();
      sleep(1);
      continue;
    }
    if (rc != KC_OK) {
      report(t.get_failure_to_stderr, t.get_failure, t.tag, kcds_error_string(rc));
      return rc;
    }
    // The result of done is computed before h is destroyed, so an answer that belongs to the
    // handle can still be read and copied there.
    return done(h.get());
  }
}

const char *state_to_string(const state_name_t *table, int count, int state) {
  // Linear search by number. In rsstatenames, 5 gives "Online: Not Monitored", while 9 matches no
  // entry and gives null, which the public wrappers turn into a fixed text.
  for (int i = 0; i < count; i++) {
    if (table[i].state == state) return table[i].name;
  }
  return nullptr;
}

// Both state queries need the group's name first; without it nothing is opened.
const char *group_name_or_report(kcds_hdl_t handle) {
  // The name is borrowed, and the callers do not free it. On null they return KC_ENOMEM without
  // starting a query.
  const char *rgname = kcds_get_resource_group_name(handle);
  if (rgname == nullptr) {
    ds_internal_error("Resource group name is null.");
    if (print_errors) ds_print_error_text("INTERNAL ERROR: Resource group name is null.");
  }
  return rgname;
}

}  // namespace

// The result is constant storage and must not be freed. For example, 6 gives "Online: Faulted",
// while 7 logs an internal error and gives "state not found".
const char *rgstate_to_string(int state) {
  const char *name = state_to_string(rgstatenames, RG_STATE_COUNT, state);
  if (name != nullptr) return name;
  ds_internal_error("Unknown resource group state: %d", state);
  return kStateNotFound;
}

const char *rsstate_to_string(int state) {
  const char *name = state_to_string(rsstatenames, RS_STATE_COUNT, state);
  if (name != nullptr) return name;
  ds_internal_error("Unknown resource state: %d", state);
  return kStateNotFound;
}

int get_string_ext_property(kcds_hdl_t handle, const char *name, char **value) {
  *value = nullptr;
  kcds_property_value_t *prop = nullptr;
  int rc = kcds_get_ext_property(handle, name, KCDS_PROP_STRING, &prop);
  if (rc != KC_OK || prop == nullptr) {
    report(true, N_("Failed to retrieve the property %s: %s."), name, kcds_error_string(rc));
    return rc != KC_OK ? rc : KC_EINVAL;
  }
  // A property without a string is still a success, with *value left null, so a caller must check
  // the pointer as well as the return code.
  if (prop->val.val_str == nullptr) {
    kcds_syslog(KCDS_LOG_INFO, "Extension property <%s> has a value of <%s>", name, "NULL");
    return KC_OK;
  }
  char *copy = strdup(prop->val.val_str);
  if (copy == nullptr) {
    report_out_of_memory();
    return KC_ENOMEM;
  }
  kcds_syslog(KCDS_LOG_INFO, "Extension property <%s> has a value of <%s>", name, copy);
  *value = copy;
  return KC_OK;
}

int get_boolean_ext_property(kcds_hdl_t handle, const char *name, int *value) {
  *value = 0;
  kcds_property_value_t *prop = nullptr;
  int rc = kcds_get_ext_property(handle, name, KCDS_PROP_BOOLEAN, &prop);
  if (rc != KC_OK || prop == nullptr) {
    report(true, N_("Failed to retrieve the property %s: %s."), name, kcds_error_string(rc));
    // A success without a record is no value either; the string getter answers 3 too.
    return rc != KC_OK ? rc : KC_EINVAL;
  }
  *value = prop->val.val_boolean;
  kcds_syslog(KCDS_LOG_INFO, "Extension property <%s> has a value of <%s>", name,
              prop->val.val_boolean != 0 ? "B_TRUE" : "B_FALSE");
  return KC_OK;
}

int get_rg_state_node(kcds_hdl_t handle, const char *nodename, uint32_t *state) {
  // The framework writes straight into *state, so the last step only logs it. This function sets
  // no default, so *state is meaningful only when the result is KC_OK.
  const char *rgname = group_name_or_report(handle);
  if (rgname == nullptr) return KC_ENOMEM;
  kcds_syslog_debug(9, "Getting RG_STATE_NODE for %s", nodename);
  return run_query(
      kRgStateTexts, kcha_resourcegroup_close,
      [&](kcha_resourcegroup_t **h) { return kcha_resourcegroup_open(rgname, h); },
      [&](kcha_resourcegroup_t *h) {
        // This tag is spelled again in kRgStateTexts for the failure message; change both
        // together.
        return kcha_resourcegroup_get(h, "RG_state_Node", nodename, state);
      },
      [&](kcha_resourcegroup_t *) {
        kcds_syslog_debug(9, "Resource group %s state on node %s is %s.", rgname, nodename,
                          rgstate_to_string(static_cast<int>(*state)));
        return KC_OK;
      });
}

int get_rs_state_node(kcds_hdl_t handle, const char *nodename, uint32_t *state) {
  const char *rgname = group_name_or_report(handle);
  if (rgname == nullptr) return KC_ENOMEM;
  const char *rsname = kcds_get_resource_name(handle);
  kcds_syslog_debug(9, "Getting RESOURCE_STATE_NODE for %s", nodename);
  return run_query(
      kRsStateTexts, kcha_resource_close,
      [&](kcha_resource_t **h) { return kcha_resource_open(rsname, rgname, h); },
      [&](kcha_resource_t *h) {
        return kcha_resource_get(h, "Resource_state_Node", nodename, state);
      },
      [&](kcha_resource_t *) {
        kcds_syslog_debug(9, "Resource %s state on node %s is %s.", rsname, nodename,
                          rsstate_to_string(static_cast<int>(*state)));
        return KC_OK;
      });
}

int get_all_nodeids(kcds_hdl_t, kcha_uint_array_t **ids) {
  *ids = nullptr;
  kcds_syslog_debug(9, "Getting ALL_NODEIDS.");
  // Shared by the two lambdas below: the get step fills it and the done step copies from it while
  // the cluster handle is open.
  kcha_uint_array_t *answer = nullptr;
  return run_query(
      cluster_texts("All_NodeIds", N_("Retrying retrieve of cluster information: %s."), true),
      kcha_cluster_close, kcha_cluster_open,
      [&](kcha_cluster_t *h) { return kcha_cluster_get(h, "All_NodeIds", &answer); },
      [&](kcha_cluster_t *) {
        // No list counts as success with *ids null, so callers must test the pointer before
        // reading the count.
        if (answer == nullptr) {
          kcds_syslog_debug(9, "Retrieved %d node ids.", 0);
          return KC_OK;
        }
        kcds_syslog_debug(9, "Retrieved %d node ids.", static_cast<int>(answer->array_cnt));
        if (copy_uint_array(ids, answer) != 0) {
          report_out_of_memory();
          return KC_ENOMEM;
        }
        return KC_OK;
      });
}

int get_nodename_from_id(kcds_hdl_t, uint32_t nodeid, char **name) {
  *name = nullptr;
  kcds_syslog_debug(9, "Getting NODENAME_NODEID for %u", nodeid);
  char *answer = nullptr;
  return run_query(
      cluster_texts("Nodename_NodeId", N_("Retrying retrieve of resource information: %s."), false),
      kcha_cluster_close, kcha_cluster_open,
      [&](kcha_cluster_t *h) { return kcha_cluster_get(h, "Nodename_NodeId", nodeid, &answer); },
      [&](kcha_cluster_t *) {
        // Success therefore means a non-null name, unlike get_all_nodeids, which can succeed with
        // a null result. The caller frees the copy.
        char *copy = answer != nullptr ? strdup(answer) : nullptr;
        if (copy == nullptr) {
          report_out_of_memory();
          return KC_ENOMEM;
        }
        kcds_syslog_debug(9, "Nodename for node %u is %s.", nodeid, copy);
        *name = copy;
        return KC_OK;
      });
}

int get_privname_from_nodename(kcds_hdl_t, const char *nodename, char **privname) {
  *privname = nullptr;
  kcds_syslog_debug(9, "Getting PRIVATELINK_HOSTNAME_NODE for %s", nodename);
  char *answer = nullptr;
  return run_query(
      cluster_texts("Privatelink_Hostname_Node",
                    N_("Retrying retrieve of resource information: %s."), false),
      kcha_cluster_close, kcha_cluster_open,
      [&](kcha_cluster_t *h) {
        return kcha_cluster_get(h, "Privatelink_Hostname_Node", nodename, &answer);
      },
      [&](kcha_cluster_t *) {
        char *copy = answer != nullptr ? strdup(answer) : nullptr;
        if (copy == nullptr) {
          report_out_of_memory();
          return KC_ENOMEM;
        }
        kcds_syslog_debug(9, "Privname for node %s is %s.", nodename, copy);
        *privname = copy;
        return KC_OK;
      });
}

int get_local_nodeid(kcds_hdl_t, int *nodeid) {
  kcds_syslog_debug(9, "Getting NODEID_LOCAL.");
  // The answer is received as unsigned and converted only on success, so on failure *nodeid keeps
  // the value the caller had in it.
  uint32_t answer = 0;
  return run_query(
      cluster_texts("NodeId_Local", N_("Retrying retrieve of resource information: %s."), false),
      kcha_cluster_close, kcha_cluster_open,
      [&](kcha_cluster_t *h) { return kcha_cluster_get(h, "NodeId_Local", &answer); },
      [&](kcha_cluster_t *) {
        *nodeid = static_cast<int>(answer);
        kcds_syslog_debug(9, "Nodeid for local node is %d.", *nodeid);
        return KC_OK;
      });
}

int copy_uint_array(kcha_uint_array_t **dst, const kcha_uint_array_t *src) {
  *dst = nullptr;
  auto *copy = static_cast<kcha_uint_array_t *>(malloc(sizeof(kcha_uint_array_t)));
  if (copy == nullptr) return 1;
  // One element at least, so that an empty list is still a valid allocation.
  size_t count = src->array_cnt;
  // Three ids take 12 bytes; an empty list takes 4 with array_cnt 0. Since malloc(0) may return
  // null, asking for zero bytes could look like a lack of memory.
  copy->array = static_cast<uint32_t *>(malloc((count > 0 ? count : 1) * sizeof(uint32_t)));
  if (copy->array == nullptr) {
    free(copy);
    return 1;
  }
  copy->array_cnt = src->array_cnt;
  // Skipped for an empty list, whose source array may be null.
  if (count > 0) memcpy(copy->array, src->array, count * sizeof(uint32_t));
  *dst = copy;
  return 0;
}

void free_uint_array(kcha_uint_array_t *ids) {
  // Null is accepted because get_all_nodeids can succeed without a list.
  if (ids == nullptr) return;
  free(ids->array);
  free(ids);
}

int file_exists(const char *path_format, ...) {
  va_list ap;
  va_start(ap, path_format);
  char *path = ds_string_format_v(path_format, ap);
  va_end(ap);
  if (path == nullptr) return 1;
  struct statvfs vfs;
  int rc = statvfs(path, &vfs);
  free(path);
  // Any statvfs failure gives 6, so a path that exists but cannot be reached for lack of
  // permission looks the same as a missing one.
  return rc == 0 ? 0 : 6;
}
