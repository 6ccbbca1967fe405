// Tests of libagentkit against a scratch cluster: method arguments, string arrays, typed and
// per-node properties, standard properties, logging with debug-level filtering, error texts.
#include "agentkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"

namespace {

using kc::testkit::ScratchCluster;

// Confdir_list, NIMBO_ROOT, Auto_recovery and Child_mon_level have a default after the kind, so a
// resource that sets nothing still reads a value. DB_password_file and Hosts have none.
// Probe_timeout is not declared here, yet the tests below read it as an int property and get 30.
const char kTypeFile[] = R"(# a type with one property of every kind
method START start
method PROBE probe
standard Thorough_probe_interval 15
property Confdir_list stringarray /global/db
property NIMBO_ROOT string /opt/nimbo
property DB_password_file string
property Auto_recovery boolean false
property Child_mon_level int -1
property Hosts stringarray
)";

// Each test gets its own cluster, with db-rs in db-rg on node3 and node1. node2 is in the cluster
// but outside the group's node list, and handles can be made there too.
class AgentkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.must({"init", "--nodes", "3"});
    c_.must(
        {"rg", "create", "db-rg", "--nodelist", "node3,node1", "--desired", "2", "--maximum", "2"});
    c_.register_type("KVRL.db", kTypeFile);
    // The settings cover each source a value can come from: NIMBO_ROOT has a value for the whole
    // resource and another for node3, Auto_recovery is set for node1 alone so that node3 falls
    // back to the type's false, and Child_mon_level is left to the type. Changing one of them
    // changes what the tables below expect.
    c_.must({"rs", "create", "db-rs", "--group", "db-rg", "--type", "KVRL.db",  //
             "-p", "Start_timeout=120", "-p", "Debug_level=5",                  //
             "-x", "NIMBO_ROOT=/opt/n2", "-x", "NIMBO_ROOT{node3}=/opt/n3",     //
             "-x", "Auto_recovery{node1}=TRUE", "-x", "Hosts=a,b,c"});
    setenv("KC_NODE", "node3", 1);
  }
  void TearDown() override { unsetenv("KC_NODE"); }

  // The strings and the pointer array are members, so what argv points to stays valid after the
  // call, until the next init.
  int init(kcds_hdl_t *h, std::vector<std::string> args) {
    args_ = std::move(args);
    argv_.clear();
    // Pointers are taken only once args_ is complete, since moving or growing the strings
    // afterwards could leave them dangling. The closing null follows the argv convention and is
    // not counted in argc.
    for (std::string &a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    return kcds_initialize(h, static_cast<int>(args_.size()), argv_.data());
  }

  ScratchCluster c_;
  std::vector<std::string> args_;
  std::vector<char *> argv_;
};

TEST_F(AgentkitTest, MethodArgumentsAreCheckedAgainstTheStore) {
  // Malformed command lines give KC_EINVAL: an option missing, repeated, unknown or without a
  // value, or a stray word. Well-formed ones that name something the store does not hold, or a
  // type or group that is not the resource's, give KC_ENOOBJ. Options may come in any order, with
  // the value attached or separate.
  const struct {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"/x/prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}, 0},
      {{"prog", "-Rdb-rs", "-TKVRL.db", "-Gdb-rg"}, 0},
      {{"prog", "-G", "db-rg", "-R", "db-rs", "-T", "KVRL.db"}, 0},
      {{"prog", "-R", "db-rs", "-T", "KVRL.db"}, KC_EINVAL},
      {{"prog", "-R", "db-rs", "-T", "KVRL.db", "-G"}, KC_EINVAL},
      {{"prog", "-R", "db-rs", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}, KC_EINVAL},
      {{"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg", "-Z", "x"}, KC_EINVAL},
      {{"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg", "extra"}, KC_EINVAL},
      {{"prog", "-R", "", "-T", "KVRL.db", "-G", "db-rg"}, KC_EINVAL},
      {{"prog", "-R", "nope", "-T", "KVRL.db", "-G", "db-rg"}, KC_ENOOBJ},
      {{"prog", "-R", "db-rs", "-T", "KVRL.other", "-G", "db-rg"}, KC_ENOOBJ},
      {{"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "other-rg"}, KC_ENOOBJ},
  };
  for (const auto &c : cases) {
    // The handle starts as a non-null junk pointer, so the null check at the end of the loop
    // proves that a failed kcds_initialize clears it. Starting from null would prove nothing.
    kcds_hdl_t h = reinterpret_cast<kcds_hdl_t>(&h);
    std::string line;
    for (const std::string &a : c.args) line += " [" + a + "]";
    EXPECT_EQ(init(&h, c.args), c.want) << line;
    if (c.want == 0) {
      ASSERT_NE(h, nullptr) << line;
      EXPECT_STREQ(kcds_get_resource_name(h), "db-rs");
      EXPECT_STREQ(kcds_get_resource_group_name(h), "db-rg");
      EXPECT_STREQ(kcds_get_resource_type_name(h), "KVRL.db");
      kcds_close(&h);
    }
    EXPECT_EQ(h, nullptr) << line;
  }
  // The arguments are valid here, so the node alone makes the call fail: the cluster has three
  // nodes and node9 is not one of them.
  setenv("KC_NODE", "node9", 1);
  kcds_hdl_t h = nullptr;
  EXPECT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), KC_ENONODE);
  EXPECT_EQ(h, nullptr);
}

TEST_F(AgentkitTest, StringArraysAndGroupProperties) {
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  // The array is kept in the handle's pool: the caller does not free it and must not use it after
  // kcds_close. The order is that of --nodelist, not alphabetical.
  kcha_str_array_t *nodes = kcds_get_rg_nodelist(h);
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->array_cnt, 2u);
  EXPECT_STREQ(nodes->array[0], "node3");
  EXPECT_STREQ(nodes->array[1], "node1");
  kcha_str_array_t *conf = kcds_get_ext_confdir_list(h);
  ASSERT_NE(conf, nullptr);
  ASSERT_EQ(conf->array_cnt, 1u);
  EXPECT_STREQ(conf->array[0], "/global/db");
  kcds_property_value_t *v = nullptr;
  ASSERT_EQ(kcds_get_ext_property(h, "Hosts", KCDS_PROP_STRINGARRAY, &v), 0);
  ASSERT_EQ(v->val.val_strarray->array_cnt, 3u);
  EXPECT_STREQ(v->val.val_strarray->array[2], "c");
  EXPECT_EQ(kcds_get_rg_desired_primaries(h), 2);
  EXPECT_EQ(kcds_get_rg_maximum_primaries(h), 2);
  EXPECT_EQ(kcds_get_rs_on_off_switch(h), 1);
  EXPECT_EQ(std::string(kcds_get_rt_rt_basedir(h)), c_.dir() + "/KVRL.db");
  kcds_close(&h);

  // An empty array and a disabled resource, seen by a new handle.
  c_.must({"rs", "set", "db-rs", "-x", "Confdir_list=", "-x", "Hosts=x"});
  c_.must({"rs", "disable", "db-rs"});
  ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  // A list set to nothing gives an array with a count of 0. Null is kept for a fault, a null
  // handle, a failed allocation, or a property that is missing or of another type.
  conf = kcds_get_ext_confdir_list(h);
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(conf->array_cnt, 0u);
  EXPECT_EQ(kcds_get_rs_on_off_switch(h), 0);
  kcds_close(&h);
}

// Values come from the local node's own setting, else the resource's, else the type's default.
TEST_F(AgentkitTest, TypedAndPerNodeProperties) {
  // The nimbo_root row shows that names are matched without regard to case. The last three rows
  // show that a wrong type is told apart from an unknown name.
  const struct {
    const char *node;
    const char *name;
    kcds_prop_type_t type;
    int want_rc;
    // A string without a value is still a success: DB_password_file gives 0 with a null val_str.
    // An int or boolean without a value would give KC_ENOPROP instead.
    const char *want_str;  // for strings: null means no value
    int want_num;          // for int and boolean
  } cases[] = {
      {"node3", "NIMBO_ROOT", KCDS_PROP_STRING, 0, "/opt/n3", 0},
      {"node1", "NIMBO_ROOT", KCDS_PROP_STRING, 0, "/opt/n2", 0},
      {"node2", "nimbo_root", KCDS_PROP_STRING, 0, "/opt/n2", 0},
      {"node1", "Auto_recovery", KCDS_PROP_BOOLEAN, 0, nullptr, 1},
      {"node3", "Auto_recovery", KCDS_PROP_BOOLEAN, 0, nullptr, 0},
      {"node3", "Child_mon_level", KCDS_PROP_INT, 0, nullptr, -1},
      {"node3", "DB_password_file", KCDS_PROP_STRING, 0, nullptr, 0},
      {"node3", "Probe_timeout", KCDS_PROP_INT, 0, nullptr, 30},
      {"node3", "Child_mon_level", KCDS_PROP_STRING, KC_ETYPE, nullptr, 0},
      {"node3", "NIMBO_ROOT", KCDS_PROP_BOOLEAN, KC_ETYPE, nullptr, 0},
      {"node3", "No_such", KCDS_PROP_STRING, KC_ENOPROP, nullptr, 0},
  };
  for (const auto &c : cases) {
    // The node is set before the handle is made, because the handle takes the local node and its
    // property values when it is initialized.
    setenv("KC_NODE", c.node, 1);
    kcds_hdl_t h = nullptr;
    ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
    kcds_property_value_t *v = nullptr;
    ASSERT_EQ(kcds_get_ext_property(h, c.name, c.type, &v), c.want_rc) << c.node << " " << c.name;
    if (c.want_rc == 0) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->type, c.type);
      if (c.type == KCDS_PROP_STRING) {
        if (c.want_str == nullptr)
          EXPECT_EQ(v->val.val_str, nullptr) << c.name;
        else
          EXPECT_STREQ(v->val.val_str, c.want_str) << c.node << " " << c.name;
      } else if (c.type == KCDS_PROP_INT) {
        EXPECT_EQ(v->val.val_int, c.want_num) << c.name;
      } else {
        EXPECT_EQ(v->val.val_boolean, c.want_num) << c.node << " " << c.name;
      }
    } else {
      // The result pointer is set only after the value has been filled in, so an error leaves the
      // caller with null and not a half-made value.
      EXPECT_EQ(v, nullptr);
    }
    kcds_close(&h);
  }
}

TEST_F(AgentkitTest, StandardPropertiesAndProbeTimeout) {
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  EXPECT_EQ(kcds_get_rs_start_timeout(h), 120);           // resource's own
  EXPECT_EQ(kcds_get_rs_stop_timeout(h), 300);            // framework default
  EXPECT_EQ(kcds_get_rs_thorough_probe_interval(h), 15);  // type default
  EXPECT_EQ(kcds_get_ext_probe_timeout(h), 30);
  kcds_close(&h);
  // A handle holds a snapshot of the properties, so the change is checked through a new one.
  // Probe_timeout is set with -p like a standard property, although its getter looks it up among
  // the extension properties.
  c_.must({"rs", "set", "db-rs", "-p", "Probe_timeout=7", "-p", "Stop_timeout=9"});
  ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  EXPECT_EQ(kcds_get_ext_probe_timeout(h), 7);
  EXPECT_EQ(kcds_get_rs_stop_timeout(h), 9);
  kcds_close(&h);
}

// With Debug_level 5, debug lines of levels 1 and 5 are kept and level 9 dropped; every line
// carries the program, type, group and resource of the handle.
TEST_F(AgentkitTest, DebugLevelFiltersDebugLines) {
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(init(&h, {"/some/dir/nimbo_probe", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  kcds_syslog_debug(9, "level %d line", 9);
  kcds_syslog_debug(5, "level %d line", 5);
  kcds_syslog(KCDS_LOG_NOTICE, "notice %s", "here");
  kcds_syslog_debug(1, "level %d line", 1);
  // The text is passed as an argument, not as the format, so its percent sign must reach the log
  // unchanged.
  kcds_syslog(KCDS_LOG_ERR, "%s", "100% literal");
  kcds_close(&h);
  EXPECT_EQ(c_.log_messages("db-rs"), (std::vector<std::string>{"level 5 line", "notice here",
                                                                "level 1 line", "100% literal"}));
  auto full = c_.kcsim({"log", "--resource", "db-rs", "--node", "node3"});
  ASSERT_EQ(full.code, 0) << full.err;
  // The program is expected as nimbo_probe, without the directory given in argv[0], and DEBUG(9)
  // is not among the accepted levels.
  const std::regex line(
      R"([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d node3 nimbo_probe\[\d+\]: \[KVRL\.db,db-rg,db-rs\] (DEBUG\(5\)|NOTICE|DEBUG\(1\)|ERROR): .*)");
  std::stringstream ss(full.out);
  std::string l;
  int n = 0;
  while (std::getline(ss, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  // Without this count, an empty log would pass the loop above unnoticed.
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(c_.kcsim({"log", "--node", "node1", "--raw"}).out.empty());

  // Level 0 drops even level 1 debug lines but leaves other priorities alone. The new level takes
  // effect with the next kcds_initialize, which sets the log context of the process.
  c_.must({"rs", "set", "db-rs", "-p", "Debug_level=0"});
  ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  kcds_syslog_debug(1, "%s", "dropped");
  kcds_syslog(KCDS_LOG_INFO, "%s", "kept");
  kcds_close(&h);
  EXPECT_EQ(c_.log_messages("db-rs").back(), "kept");
  // Four lines from the first handle plus "kept" make 5; the dropped debug line would have made 6.
  EXPECT_EQ(c_.log_messages("db-rs").size(), 5u);
}

// While the group is Unmanaged on the node, the fault-monitor sleep lasts until it is managed
// again, so that the fault monitor acts on nothing meanwhile; one line at each change.
TEST_F(AgentkitTest, FaultMonitorSleepWaitsWhileTheGroupIsUnmanaged) {
  using Clock = std::chrono::steady_clock;
  c_.must({"state", "rg", "db-rg", "node3", "Online"});
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(init(&h, {"nimbo_probe", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(kcds_fm_sleep(h, 0), 0);
  // The wait looks at the group once a second, so a single round of it would take longer than 900
  // ms. With an interval of 0, a managed group adds no sleep of its own.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900)) << "a managed group waited";
  // Unmanaged on another node only: no wait here.
  c_.must({"state", "rg", "db-rg", "node1", "Unmanaged"});
  t0 = Clock::now();
  EXPECT_EQ(kcds_fm_sleep(h, 0), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900)) << "another node's state counted";
  EXPECT_TRUE(c_.log_messages("db-rs").empty());

  c_.must({"state", "rg", "db-rg", "node3", "Unmanaged"});
  int managed_again = -1;
  std::thread later([&] {
    // The change falls between two looks of the wait loop: at about 1 s the group is still
    // Unmanaged, and at about 2 s it is seen as Online.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    managed_again = c_.kcsim({"state", "rg", "db-rg", "node3", "Online"}).code;
  });
  t0 = Clock::now();
  EXPECT_EQ(kcds_fm_sleep(h, 0), 0);
  const auto waited = Clock::now() - t0;
  // The join comes before managed_again is read, as the thread writes it, and before any ASSERT
  // that could leave the test while the thread is still joinable, which would end the process.
  later.join();
  ASSERT_EQ(managed_again, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "the sleep ended while Unmanaged";
  // The group is looked at several times during the wait, yet only the two changes are logged.
  EXPECT_EQ(c_.log_messages("db-rs"),
            (std::vector<std::string>{
                "Resource group <db-rg> is unmanaged on node <node3>: the fault monitor of "
                "resource <db-rs> acts on nothing until the group is managed again.",
                "Resource group <db-rg> is managed again on node <node3>: the fault monitor of "
                "resource <db-rs> goes on."}));
  kcds_close(&h);
}

TEST_F(AgentkitTest, FaultsReachGettersAndErrorTextsAreDistinct) {
  kcds_hdl_t h = nullptr;
  ASSERT_EQ(init(&h, {"prog", "-R", "db-rs", "-T", "KVRL.db", "-G", "db-rg"}), 0);
  // With no count given, the fault serves one call: the first nodelist call answers null and the
  // second works again. A getter that returns a pointer cannot pass on the injected 1, whereas
  // kcds_get_ext_property returns its injected 18 as it is, which is KC_EINTERNAL.
  c_.must({"fault", "kcds_get_rg_nodelist", "1"});
  c_.must({"fault", "kcds_get_ext_property", "18"});
  EXPECT_EQ(kcds_get_rg_nodelist(h), nullptr);
  EXPECT_NE(kcds_get_rg_nodelist(h), nullptr);
  kcds_property_value_t *v = nullptr;
  EXPECT_EQ(kcds_get_ext_property(h, "NIMBO_ROOT", KCDS_PROP_STRING, &v), KC_EINTERNAL);
  EXPECT_EQ(kcds_get_ext_property(h, "NIMBO_ROOT", KCDS_PROP_STRING, &v), 0);
  kcds_close(&h);

  std::set<std::string> texts;
  const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 18, 31};
  for (int code : codes) {
    std::string t = kcds_error_string(code);
    EXPECT_FALSE(t.empty());
    // The insert fails when a text is already in the set, so two codes that share a text, or two
    // that both fall through to "unknown error", are caught here.
    EXPECT_TRUE(texts.insert(t).second) << code << " " << t;
  }
  EXPECT_STREQ(kcds_error_string(12345), "unknown error");
}

}  // namespace
