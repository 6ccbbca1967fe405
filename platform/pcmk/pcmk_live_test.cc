// The process's CIB source on a file-backed CIB (CIB_file, as Pacemaker's tools read one): one
// read for any number of snapshots, a new one after the file changed, none when there is no CIB.
#include "pcmk_live.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "kc_errors.h"

namespace kc::pcmk {
namespace {

// Builds a minimal CIB whose version the caller picks through epoch. With epoch 3, admin_epoch 1
// and epoch 3 make the "1.3" that the version test expects.
std::string small_cib(int epoch) {
  return "<cib validate-with=\"none\" admin_epoch=\"1\" epoch=\"" + std::to_string(epoch) +
         "\" num_updates=\"0\"><configuration><crm_config/><nodes><node id=\"1\" "
         "uname=\"node1\"/></nodes><resources/><constraints/></configuration><status/></cib>";
}

class CibFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
  // directory starts without cib.xml, and a test that writes nothing runs against a missing CIB.
  void SetUp() override {
    char tmpl[] = "/tmp/kcpcmk-live.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/cib.xml";
    setenv("CIB_file", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CIB_file");
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string &text) {
    // A new file each time, as an editor or crm_shadow leaves it.
    std::string tmp = path_ + ".new";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename puts it in place.
    std::ofstream(tmp) << text;
    ASSERT_EQ(0, rename(tmp.c_str(), path_.c_str()));
  }
  std::string dir_, path_;
};

TEST_F(CibFile, OneReadUntilTheCibChanges) {
  write(small_cib(3));
  CibSource source;
  std::shared_ptr<const Cib> a, b;
  ASSERT_EQ(0, source.snapshot(&a));
  // Fifty more calls must return the same shared object as the first, so comparing the pointers
  // and the read count shows that nothing was parsed again.
  for (int i = 0; i < 50; i++) ASSERT_EQ(0, source.snapshot(&b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(1, source.reads());
  std::string v;
  ASSERT_EQ(0, source.version(&v));
  EXPECT_EQ("1.3", v);
  write(small_cib(4));
  ASSERT_EQ(0, source.version(&v));
  EXPECT_EQ("1.4", v);
  EXPECT_EQ(2, source.reads());
}

TEST_F(CibFile, NoCibIsNoStore) {
  CibSource source;
  std::shared_ptr<const Cib> cib;
  EXPECT_EQ(KC_ENOSTORE, source.snapshot(&cib));
  // A truncated document must give the same result as a missing file, and the source must recover
  // once a complete CIB replaces it.
  write("<cib><configuration>");
  EXPECT_EQ(KC_ENOSTORE, source.snapshot(&cib));
  write(small_cib(1));
  EXPECT_EQ(0, source.snapshot(&cib));
}

TEST_F(CibFile, TransientAttributesOfOneNode) {
  write("<cib admin_epoch=\"1\" epoch=\"1\" num_updates=\"0\"><configuration><nodes>"
        "<node id=\"1\" uname=\"node1\"/><node id=\"2\" uname=\"node2\"/></nodes><resources/>"
        "</configuration><status><node_state id=\"1\" uname=\"node1\"><transient_attributes "
        "id=\"1\"><instance_attributes id=\"status-1\"><nvpair id=\"a\" name=\"kc-db-record\" "
        "value=\"stop-failed\"/></instance_attributes></transient_attributes></node_state>"
        "</status></cib>");
  CibSource source;
  std::map<std::string, std::string> attrs;
  // The node name matches without regard to case. A known node without attributes and an unknown
  // node both succeed with an empty map, all from one read.
  ASSERT_EQ(0, source.node_transient("NODE1", &attrs));
  EXPECT_EQ((std::map<std::string, std::string>{{"kc-db-record", "stop-failed"}}), attrs);
  ASSERT_EQ(0, source.node_transient("node2", &attrs));
  EXPECT_TRUE(attrs.empty());
  ASSERT_EQ(0, source.node_transient("node9", &attrs));
  EXPECT_TRUE(attrs.empty());
  EXPECT_EQ(1, source.reads());
}

TEST(LiveCib, NoNodeNameIsRefused) {
  unsetenv("CIB_file");
  unsetenv("CIB_shadow");
  CibSource source;
  // The map starts non-empty so that the loop can show a refused name also clears the output.
  std::map<std::string, std::string> attrs{{"x", "y"}};
  for (const char *bad : {"", "no'de", "no\"de"}) {
    EXPECT_EQ(KC_EINVAL, source.node_transient(bad, &attrs)) << bad;
    EXPECT_TRUE(attrs.empty());
  }
}

TEST(LocalNode, FromTheEnvironmentPacemakerGives) {
  unsetenv("KC_NODE");
  setenv("OCF_RESKEY_CRM_meta_on_node", "node3", 1);
  EXPECT_EQ("node3", local_node_name());
  // With both variables set, KC_NODE takes precedence over the name Pacemaker passes.
  setenv("KC_NODE", "node2", 1);
  EXPECT_EQ("node2", local_node_name());
  unsetenv("KC_NODE");
  unsetenv("OCF_RESKEY_CRM_meta_on_node");
}

}  // namespace
}  // namespace kc::pcmk
