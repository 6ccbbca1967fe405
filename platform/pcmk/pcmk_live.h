// The live cluster as both halves of the Pacemaker backend (libkcha's and libagentkit's) reach it:
// the CIB through Pacemaker's CIB library (one connection per process, one snapshot read per CIB
// change), the local node's name, and the transient node attributes.
#ifndef KC_PLATFORM_PCMK_LIVE_H
#define KC_PLATFORM_PCMK_LIVE_H

#include <sys/types.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pcmk_cib.h"

namespace kc::pcmk {

// What identifies the contents of a file for a reader: a rewrite changes one of them.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {};
  bool operator==(const FileStamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The process's view of the CIB. It signs on to the CIB manager once (or reads the file that
// CIB_file or CIB_shadow name, as Pacemaker's tools do), takes a full copy when asked and keeps
// it, and takes a new one only after the CIB changed: the CIB manager's change notifications say
// so for a live cluster (a cheap query of the version where they cannot be had), the file's
// status for a file. So the gets of a model build are all answered from one read.
class CibSource {
 public:
  CibSource();
  ~CibSource();
  CibSource(const CibSource &) = delete;
  CibSource &operator=(const CibSource &) = delete;

  // The latest copy, read afresh when the CIB changed since the last: 0, or KC_ENOSTORE when
  // Pacemaker cannot be asked or answers no CIB. From the CIB manager the copy is lean: the
  // configuration and every node's state and transient attributes, without the operation
  // histories, which grow with every resource and node; with histories, or when the lean
  // queries fail, the whole CIB (until the next change).
  int snapshot(std::shared_ptr<const Cib> *out, bool histories = false);
  // The configuration version (admin_epoch.epoch) as of now, from the copy when no change came
  // since it was read (no query), else from a fresh copy: 0 or KC_ENOSTORE.
  int version(std::string *out);
  // The transient attributes of a node (case does not matter), by a query of them alone from the
  // CIB manager, whose cost does not grow with the cluster; from the copy for a file. Empty when
  // the node has none: 0, KC_EINVAL for a name that cannot be one, or KC_ENOSTORE.
  int node_transient(const std::string &node, std::map<std::string, std::string> *out);
  // Reads so far (for the tests and the benchmark): of the whole CIB, of lean copies, and of a
  // node's transient attributes alone.
  long reads() const { return reads_; }
  long lean_reads() const { return lean_reads_; }
  long partial_reads() const { return partial_reads_; }

  // The one instance of the process.
  static CibSource &process();

 private:
  bool changed();
  // Runs query (returning -1 on failure, else 0 or more) on the connection, signing on first when
  // there is none: a connection the CIB manager dropped fails its query, and one new connection
  // is tried at once. The query's answer, or -1.
  template <typename Query>
  int on_connection(Query query);
  int read(bool histories);
  int read_live(bool histories);
  int read_lean();
  int read_file();

  std::mutex mutex_;
  bool connected_ = false;
  std::shared_ptr<const Cib> current_;
  std::string file_;  // the file the copy came from, empty for the CIB manager
  FileStamp stamp_;
  long reads_ = 0;
  long lean_reads_ = 0;
  long partial_reads_ = 0;
};

// The local node: KC_NODE when set, else OCF_RESKEY_CRM_meta_on_node (which Pacemaker hands every
// operation), else what the controller calls this node (asked once per process); empty when none
// answers.
std::string local_node_name();
// Sets a transient node attribute (`crm_attribute --lifetime reboot`, the attribute manager's own
// client): 0 or KC_EINVAL.
int set_node_attr(const std::string &node, const std::string &name, const std::string &value);
// Removes a transient node attribute (`crm_attribute --lifetime reboot --delete`): 0 or KC_EINVAL.
int delete_node_attr(const std::string &node, const std::string &name);
// `corosync-cmapctl -b nodelist.node`, run once per process; empty when it fails.
const std::string &corosync_nodelist();

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_LIVE_H
