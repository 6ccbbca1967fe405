// The state store under storage faults: a file that is truncated, has corrupted pages, is empty
// or is no database at all; a file system that is full or read-only (a small tmpfs in a private
// mount namespace of this test). Each case checks kcsim's exact message and exit code for a verb
// that reads and one that changes the cluster, and that the store's file is left as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pmf/pmf.h"
#include "reliability_support.h"
#include "testkit/testkit.h"

namespace {

using kc::testkit::read_file;
using kc::testkit::write_file;

// The names in a directory other than "." and "..", with SQLite's empty log left out.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  kc::Dir d(dir.c_str());
  if (d.get() == nullptr) return names;
  while (struct dirent *e = readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (n == "cluster.db-wal" && stat((dir + "/" + n).c_str(), &st) == 0 && st.st_size == 0)
      continue;
    if (n == "cluster.db-shm") continue;  // SQLite's index, rebuilt from the file and its log
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What the two verbs must say, for one fault.
struct Expect {
  int read_code;         // of `kcsim status`
  std::string read_err;  // "" with read_code 0: the status as before the fault
  std::string change_err;
};

// A cluster with a little in it: three nodes and a group.
class Store : public ::testing::Test {
 protected:
  std::string state() const { return dir_.sub("state"); }
  std::string file() const { return state() + "/cluster.db"; }
  rel::Outcome kcsim(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {std::string(KC_BIN_DIR) + "/kcsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    return rel::run_bounded(argv, {"KC_STATE_DIR=" + state()}, 60);
  }
  void make_cluster() {
    ASSERT_EQ(kcsim({"init", "--nodes", "3"}).code, 0);
    ASSERT_EQ(kcsim({"rg", "create", "rg", "--nodelist", "node1,node2"}).code, 0);
    ASSERT_EQ(kcsim({"state", "rg", "rg", "node1", "Online"}).code, 0);
  }

  // Runs a verb that reads and one that changes against the store as it is, checks both
  // against expect and that the store's file and directory are unchanged; records the case.
  void check_fault(const std::string &name, const Expect &expect, const std::string &status) {
    const std::string bytes = read_file(file());
    const std::vector<std::string> names = listing(state());
    rel::Outcome read = kcsim({"status"});
    rel::Outcome change = kcsim({"state", "rg", "rg", "node2", "Online"});
    EXPECT_EQ(read.code, expect.read_code) << name;
    EXPECT_EQ(read.err, expect.read_err) << name;
    EXPECT_EQ(read.out, expect.read_code == 0 ? status : "") << name;
    EXPECT_EQ(change.code, 1) << name;
    EXPECT_EQ(change.err, expect.change_err) << name;
    EXPECT_EQ(change.out, "") << name;
    const bool same = read_file(file()) == bytes && listing(state()) == names;
    EXPECT_TRUE(same) << name << ": the store's file or directory changed";
    const bool passed = read.code == expect.read_code && read.err == expect.read_err &&
                        change.code == 1 && change.err == expect.change_err && same;
    rel::record_case("store_faults", name, passed,
                     "status exit " + std::to_string(read.code) + ", change exit " +
                         std::to_string(change.code) + ": " +
                         change.err.substr(0, change.err.find('\n')));
  }

  testbed::ScopedDir dir_;
};

TEST_F(Store, DamagedFilesAreReportedAsTheyAreAndLeftAlone) {
  make_cluster();
  const std::string good = read_file(file());
  ASSERT_GT(good.size(), 16384u);
  const std::string malformed = "cannot read the cluster store " + file() +
                                ": database disk image is malformed\n";
  const std::string foreign =
      file() + " is not a cluster store (kcsim init --force makes a new one)\n";
  std::mt19937 random(20261222);
  std::string noise;
  for (size_t i = 4096; i < good.size(); ++i) noise.push_back(static_cast<char>(random()));
  const struct {
    const char *name;
    std::string bytes;
    std::string tail;  // of both messages, after "kcsim: VERB: "
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), malformed},
      {"corrupted_pages", good.substr(0, 4096) + noise, malformed},
      {"empty_file", "", foreign},
      {"not_a_database", std::string("not a database, ") + good.substr(16), foreign},
  };
  for (const auto &c : cases) {
    for (const char *suffix : {"-wal", "-shm"}) unlink((file() + suffix).c_str());
    ASSERT_TRUE(write_file(file(), c.bytes));
    check_fault(c.name, {1, "kcsim: status: " + c.tail, "kcsim: state rg: " + c.tail}, "");
  }
}

// A tmpfs of its own over the state directory, in a mount namespace of this test's thread (the
// programs it starts inherit it); unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string &dir) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    ok_ = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~SmallDisk() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool ok() const { return ok_; }
  // Fills what is left with one file; the number of bytes it took.
  long fill() const {
    std::ofstream out(dir_ + "/fill", std::ios::binary);
    std::string block(4096, 'x');
    long n = 0;
    while (out.write(block.data(), block.size()) && out.flush()) n += 4096;
    return n;
  }
  void empty() const { unlink((dir_ + "/fill").c_str()); }
  bool read_only(bool on) const {
    return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), "size=1m") == 0;
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST_F(Store, FullAndReadOnlyFileSystemsStillShowTheClusterAndRefuseChangesSayingWhy) {
  SmallDisk disk(state());
  ASSERT_TRUE(disk.ok()) << "a private mount namespace with a tmpfs needs root: "
                         << strerror(errno);
  make_cluster();
  const rel::Outcome before = kcsim({"status"});
  ASSERT_EQ(before.code, 0);
  const std::string refused = "cannot change the cluster store " + file() + ": ";

  // Full: no process has the store open, so SQLite must create its index beside it first.
  ASSERT_GT(disk.fill(), 0);
  check_fault("full_disk",
              {0, "", "kcsim: state rg: " + refused + "disk I/O error (No space left on device)\n"},
              before.out);
  for (const std::vector<std::string> &read : std::vector<std::vector<std::string>>{
           {"log", "--raw"}, {"pmf", "list"}}) {
    rel::Outcome o = kcsim(read);
    EXPECT_EQ(o.code, 0) << read[0] << ": " << o.err;
  }
  // A new store cannot be built either; the old one stays.
  rel::Outcome init = kcsim({"init", "--force", "--nodes", "2"});
  EXPECT_EQ(init.code, 1);
  EXPECT_EQ(init.err.rfind("kcsim: init: cannot create the store in " + state() + ": ", 0), 0u)
      << init.err;
  EXPECT_EQ(listing(state()), (std::vector<std::string>{"cluster.db", "fill"}));
  disk.empty();
  EXPECT_EQ(kcsim({"status"}).out, before.out);

  // Read-only, after SQLite's files of the full disk were cleaned up by a normal close.
  ASSERT_EQ(kcsim({"state", "rg", "rg", "node1", "Online"}).code, 0);
  ASSERT_EQ(listing(state()), std::vector<std::string>{"cluster.db"});
  ASSERT_TRUE(disk.read_only(true)) << strerror(errno);
  check_fault("read_only_fs",
              {0, "",
               "kcsim: state rg: " + refused +
                   "unable to open database file (Read-only file system)\n"},
              before.out);
  ASSERT_TRUE(disk.read_only(false)) << strerror(errno);
  EXPECT_EQ(kcsim({"status"}).out, before.out);
}

}  // namespace
