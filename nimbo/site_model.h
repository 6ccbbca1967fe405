/* The database data service's model of the whole site (cluster nodes, the database nodes
 * on each, the database state), the two "nimbom status" readers that fill its database
 * side, and the small questions the start, stop, probe and validation code ask of it. */
#ifndef NIMBO_SITE_MODEL_H
#define NIMBO_SITE_MODEL_H

#include <stdint.h>

#include "agentkit.h"

#define MAX_KC_NODES 64     /* cluster node ids run from 1 to this */
#define MAX_NIMBO_NODES 100 /* database nodes per cluster node */

/* Database state names: the only values of site_info.db_state. Readers compare exactly. */
extern const char NIMBO_DB_HAFAULTTOLERANT[]; /* "HAFaultTolerant" */
extern const char NIMBO_DB_FAULTTOLERANT[];   /* "FaultTolerant" */
extern const char NIMBO_DB_OPERATIONAL[];     /* "Operational" */
extern const char NIMBO_DB_STOPPED[];         /* "Stopped" */
extern const char NIMBO_DB_NONOPERATIONAL[];  /* "NonOperational" */
extern const char NIMBO_DB_UNKNOWN[];         /* "Unknown" */
extern const char NIMBO_DB_KC_UNKNOWN[];      /* "_KC_Unknown": not (yet) recognised */
extern const char NIMBO_DB_KC_ERROR[];        /* "_KC_Error": status command failed */

/* Database node state names: the only values of nimbo_node_t.state. */
extern const char NIMBO_NODE_STARTING[];   /* "Starting" */
extern const char NIMBO_NODE_RUNNING[];    /* "Running" */
extern const char NIMBO_NODE_STOPPED[];    /* "Stopped" */
extern const char NIMBO_NODE_RECOVERING[]; /* "Recovering" */
extern const char NIMBO_NODE_REPAIRING[];  /* "Repairing" */
extern const char NIMBO_NODE_WAITING[];    /* "Waiting" */
extern const char NIMBO_NODE_STOPPING[];   /* "Stopping" */
extern const char NIMBO_NODE_KC_UNKNOWN[]; /* "_KC_Unknown" */

typedef struct nimbo_node {
  int nodeid;        /* -1 marks a free entry; used entries form a prefix */
  int mirror;        /* -1 when the listing gives no number */
  const char *state; /* one of the NIMBO_NODE_ names */
} nimbo_node_t;

typedef struct kc_node {
  char *nodename;    /* null: no cluster node has this id */
  char *privname;    /* private interconnect host name */
  int in_nodelist;   /* 1 when in the resource group's node list */
  uint32_t rg_state; /* rgstatenames number */
  uint32_t rs_state; /* rsstatenames number; filled only by the stop method */
  nimbo_node_t nimbo_nodes[MAX_NIMBO_NODES];
} kc_node_t;

typedef struct site_info {
  const char *db_state; /* one of the NIMBO_DB_ names */
  int rs_disabled;
  int autorecovery_failed;
  int start_error;
  char *local_nodename;
  int local_nodeid; /* -1 until discovered */
  int nodelist_count;
  int nodes_online;
  int nodes_pending_online;
  char *nimbo_root;
  char *db_name;
  char *confdir; /* first Confdir_list value; owned by the method handle */
  char *nimbom_path;
} site_info_t;

/* Process-wide; zero-filled at start, kept until the process ends. */
extern site_info_t site_info;
extern kc_node_t kc_node[MAX_KC_NODES + 1]; /* indexed by cluster node id; entry 0 unused */
extern int site_info_initialized;

/* Clears the node tables and the per-run fields of site_info, as discovery does first; the
 * texts a previous discovery stored (names, property copies, tool path) are freed. */
void reset_site_model(void);

/* Runs "<nimbom> status --quiet --nodes <db>" and enters every listed database
 * node into kc_node. 0, 1 no memory, 3 command failed, output malformed or reported an error. */
int get_nimbo_node_info(kcds_hdl_t handle, int print_errors_flag);
/* Splits one listing line (node id, host, port, role, state, mirror). On success the caller
 * owns *hostname, *role and *state; on failure none of the outputs is used. 0, 1 or 3. */
int parse_node_status_line(const char *line, int *nodeid, char **hostname, int *port, char **role,
                           char **state, int *mirror);
/* Enters (or updates) one database node under the cluster node whose privname matches the
 * host. 0, or 3 when no cluster node matches. */
int add_nimbo_node_to_config(int nodeid, const char *hostname, const char *state, int mirror,
                             int print_errors_flag);
/* Runs "<nimbom> status --quiet <db>" and sets site->db_state. 0, 1, 3 or 9; a run that
 * exits non-zero is a failure (3, "_KC_Error") logged with its standard error. */
int get_nimbo_status(kcds_hdl_t handle, site_info_t *site);

int database_running(void);                /* 1 in HAFaultTolerant, FaultTolerant, Operational */
int all_local_nodes_running(void);         /* 0 when a local database node is "Stopped" */
int get_kc_node_by_nimbo_node(int nodeid); /* cluster node id, or -1 */
int gettime(void);                         /* whole seconds of a monotonic clock */

#ifdef __cplusplus
/* site_info.nimbom_path and site_info.db_name as shell words, for building nimbom command
 * lines: an ordinary path or name stays as written, anything else is quoted so that a
 * property value can never run a command of its own. ok() is false when memory ran out
 * ("Out of memory." has been logged). */
class nimbom_words {
 public:
  nimbom_words();
  ~nimbom_words();
  nimbom_words(const nimbom_words &) = delete;
  nimbom_words &operator=(const nimbom_words &) = delete;

  bool ok() const { return path_ != nullptr && db_ != nullptr; }
  const char *path() const { return path_; }
  const char *db() const { return db_; }

 private:
  char *path_;
  char *db_;
};

/* The answers of get_kc_node_by_nimbo_node for every database node of the model at once, from
 * one pass over it: a check that asks for each node's mirror then costs a hash probe a node
 * rather than a scan of the whole site. Valid until the model changes. */
class nimbo_node_index {
 public:
  nimbo_node_index();
  ~nimbo_node_index();
  nimbo_node_index(const nimbo_node_index &) = delete;
  nimbo_node_index &operator=(const nimbo_node_index &) = delete;

  /* The cluster node id (1 to 64) that runs the database node, or -1. */
  int find(int nodeid) const;

 private:
  unsigned slot(int nodeid) const;

  int *ids_ = nullptr;
  unsigned char *owners_ = nullptr; /* cluster node id of the slot; 0 for a free slot */
  unsigned mask_ = 0;
  int shift_ = 0;
};
#endif

#endif /* NIMBO_SITE_MODEL_H */
