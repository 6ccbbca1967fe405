// Concurrency: an eight-node cluster whose database group goes offline at once. The resource
// group manager runs the eight STOP programs together; exactly one `nimbom stop` must run, all
// eight must succeed, and the database's stopstate file must be written or removed only by
// nimbom, never by a program of the data service (watched with fanotify, which names the
// process of every change).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

constexpr int kNodes = 8;

struct Change {
  pid_t pid;
  uint64_t mask;
  std::string name;
};

// Reports every creation, change, removal and rename in one directory with the process that
// made it.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string &dir) {
    fd_ = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_NONBLOCK, O_RDONLY);
    if (fd_ < 0) return;
    if (fanotify_mark(fd_, FAN_MARK_ADD,
                      FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY |
                          FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_EVENT_ON_CHILD,
                      AT_FDCWD, dir.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch &) = delete;
  DirectoryWatch &operator=(const DirectoryWatch &) = delete;
  bool ok() const { return fd_ >= 0; }

  // The changes reported so far.
  std::vector<Change> drain() {
    std::vector<Change> out;
    alignas(fanotify_event_metadata) char buf[65536];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (auto *m = reinterpret_cast<fanotify_event_metadata *>(buf); FAN_EVENT_OK(m, n);
           m = FAN_EVENT_NEXT(m, n)) {
        Change c{m->pid, m->mask, ""};
        char *info = reinterpret_cast<char *>(m) + m->metadata_len;
        char *end = reinterpret_cast<char *>(m) + m->event_len;
        while (info + sizeof(fanotify_event_info_header) <= end) {
          auto *hdr = reinterpret_cast<fanotify_event_info_header *>(info);
          if (hdr->len == 0) break;
          if (hdr->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
            auto *fid = reinterpret_cast<fanotify_event_info_fid *>(info);
            auto *handle = reinterpret_cast<file_handle *>(fid->handle);
            c.name = reinterpret_cast<char *>(handle->f_handle) + handle->handle_bytes;
          }
          info += hdr->len;
        }
        out.push_back(c);
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(Concurrency, EightNodesStopTogether) {
  rel::Cluster cluster;
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", kNodes / 2);
  plan.running = true;
  // A tenth of the stop timeout is the waiting nodes' polling interval.
  rel::Cluster::database(&cluster, kNodes, plan,
                         {"-p", "Stop_timeout=20", "-p", "Thorough_probe_interval=60"});
  ASSERT_TRUE(cluster.ok());
  // The manager brings the group online properly: START and MONITOR_START on every node.
  for (int k = 1; k <= kNodes; k++)
    ASSERT_EQ(cluster.kcsim({"state", "rg", "rg", "node" + std::to_string(k), "Offline"}), 0);
  std::string out, err;
  ASSERT_EQ(cluster.kcsim({"rg", "online", "rg"}, &out, &err), 0) << out << err;
  size_t stops_before = 0;
  for (const std::string &c : testbed::commands(cluster.layout().root))
    stops_before += c.rfind("stop ", 0) == 0 ? 1 : 0;
  ASSERT_EQ(stops_before, 0u);

  DirectoryWatch watch(cluster.layout().confdir);
  ASSERT_TRUE(watch.ok()) << "fanotify: " << strerror(errno);

  EXPECT_EQ(cluster.kcsim({"rg", "offline", "rg"}, &out, &err), 0) << out << err;

  // Exactly one database stop ran, and it succeeded.
  std::vector<testbed::Invocation> runs = testbed::invocations(cluster.layout().root);
  std::set<pid_t> nimbom_pids;
  int stops = 0;
  for (const testbed::Invocation &i : runs) {
    nimbom_pids.insert(static_cast<pid_t>(i.pid));
    if (i.args.rfind("stop ", 0) == 0) {
      stops++;
      EXPECT_TRUE(i.finished && i.exit_code == 0) << i.args << " exit " << i.exit_code;
    }
  }
  EXPECT_EQ(stops, 1);

  // All eight STOP programs succeeded; the seven that did not run the stop waited for node1's
  // while it ran, so the eight ran together.
  int waited = 0;
  for (int k = 1; k <= kNodes; k++) {
    std::string node = "node" + std::to_string(k);
    EXPECT_EQ(cluster.status(node), std::make_pair(1, std::string("Successfully stopped Kavrel ONE NIMBO.")))
        << node;
    std::string log;
    cluster.kcsim({"log", "--raw", "--node", node, "--resource", "db"}, &log);
    EXPECT_NE(log.find("Successfully stopped the database."), std::string::npos) << node;
    if (k > 1) {
      bool w = log.find("Waiting for node1 to run stop command.") != std::string::npos;
      EXPECT_TRUE(w) << node << " did not wait for node1";
      waited += w ? 1 : 0;
    } else {
      EXPECT_NE(log.find("Running nimbom stop."), std::string::npos);
    }
  }

  // The stopstate file changed, and only nimbom changed it.
  std::vector<Change> changes = watch.drain();
  int stopstate_changes = 0, foreign = 0;
  std::ostringstream detail;
  for (const Change &c : changes) {
    if (c.name != "stopstate") continue;
    stopstate_changes++;
    if (nimbom_pids.count(c.pid) == 0) {
      foreign++;
      detail << " pid " << c.pid << " mask 0x" << std::hex << c.mask << std::dec;
    }
  }
  EXPECT_GT(stopstate_changes, 0) << "nimbom stop did not write the stopstate file";
  EXPECT_EQ(foreign, 0) << "changed by a process other than nimbom:" << detail.str();

  std::ostringstream f;
  f << "eight nodes offline at once: STOP programs " << kNodes << ", waited for node1 " << waited
    << ", nimbom stop runs " << stops << ", stopstate changes " << stopstate_changes
    << " (by other processes " << foreign << "); result "
    << (::testing::Test::HasFailure() ? "FAIL" : "pass") << "\n";
  rel::write_figures("concurrency", f.str());
}

}  // namespace
