// Tests of validation: the VALIDATE and MONITOR_CHECK programs run through kcsim on good and
// bad configurations with real files, owners and modes, and the mirror placement check.
#include "validate.h"

#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbo_test_util.h"
#include "site_model.h"

namespace {

using nimbo_test::Site;

// Runs the validation programs on a good configuration or on one that differs from it by a single
// change, and compares exit code, log and standard error with the expected outcome. Each row of
// kCases carries a function that alters a Site; the parameterised test builds the good state,
// applies that function, runs the method on node2 and checks the result. The separate tests cover
// framework faults, a failing method handle and mirror placement. The last of these calls the
// validation functions in the test process itself, and the order of its calls matters because the
// mirror check reads the node data a discovery leaves behind.
const char kFailed[] = "Failed to validate configuration.\n";

// A row pairs one change with its whole visible outcome. A message does not imply failure:
// DbNameMismatchDoesNotFail expects an error in the log together with exit code 0.
struct Case {
  // Becomes part of the generated test name, so it must be unique and made of letters and digits.
  // DiscoveryFails is also compared by name when the expected number of nimbom runs is worked out.
  const char *name;
  // Changes the good configuration; false when the change could not be made.
  std::function<bool(Site &, const std::string &dir)> change;
  const char *method;  // "VALIDATE" or "MONITOR_CHECK"
  int exit_code;
  std::string message;  // the one error the run reports ("" for none); %C %R %D expanded
  bool also_stderr;     // the message also goes to standard error
};

// %C the configuration directory, %R the NIMBO root, %D the test's own directory.
std::string expand(std::string text, const Site &site, const std::string &dir) {
  const std::pair<const char *, std::string> keys[] = {
      {"%C", site.layout().confdir}, {"%R", site.layout().root}, {"%D", dir}};
  // The search starts again from the beginning after each replacement, so a value must not contain
  // its own key or the loop would not end. The 2 is the length of a key, such as %C.
  for (const auto &[key, value] : keys) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

// Turns each "Name=value" into a "-x" argument followed by the pair and passes them in one set
// call. "Name=" with nothing after it gives the property an empty value, which the "is not set"
// rows rely on.
bool props(Site &s, std::vector<std::string> p) {
  std::vector<std::string> args;
  for (const std::string &v : p) {
    args.push_back("-x");
    args.push_back(v);
  }
  return s.set(args);
}
// Replaces the group made by the test's setup. The && chain stops at the first statement that
// fails, and the lambda is called on the spot so that the node loop can be its last link.
bool regroup(Site &s, const std::vector<std::string> &nodelist, int desired, int maximum) {
  return s.sql("DELETE FROM rg_nodes; DELETE FROM rgroups;") &&
         s.sql("INSERT INTO rgroups(name, desired, maximum) VALUES ('rg', " +
               std::to_string(desired) + ", " + std::to_string(maximum) + ")") &&
         [&] {
           // The index becomes pos, which keeps the order of nodelist. The node id is looked up by
           // name, so a name absent from nodes inserts no row. An empty nodelist skips the loop
           // and leaves a group without nodes.
           for (size_t i = 0; i < nodelist.size(); i++) {
             if (!s.sql("INSERT INTO rg_nodes(rg, pos, node_id) SELECT 'rg', " + std::to_string(i) +
                        ", id FROM nodes WHERE name='" + nodelist[i] + "'")) {
               return false;
             }
           }
           return true;
         }();
}
// The mode is set by a separate chmod because the umask does not apply to it, so the file gets
// exactly the bits the row asks for.
bool file(const std::string &path, mode_t mode, const char *text = "#!/bin/sh\nexit 0\n") {
  return ds_test::write_file(path, text) && chmod(path.c_str(), mode) == 0;
}
// A configuration directory elsewhere, with the layout's cfg and def in it.
bool confdir_copy(Site &s, const std::string &dir) {
  return mkdir(dir.c_str(), 0755) == 0 &&
         file(dir + "/cfg", 0644, ds_test::read_file(s.layout().confdir + "/cfg").c_str()) &&
         file(dir + "/def", 0644, ds_test::read_file(s.layout().confdir + "/def").c_str());
}
// Turns recovery on and sets both dependent properties in the same call. An empty command or
// password makes that property unset, so one row can break one of them and keep the other good.
bool recovery(Site &s, const std::string &command, const std::string &password) {
  return props(s, {"Auto_recovery=TRUE", "Auto_recovery_command=" + command,
                   "DB_password_file=" + password});
}

// Rows keep the other rules satisfied so that the expected message can come from one rule only.
// OneNode uses 1 node, 1 desired and 1 maximum: the counts agree, and the message shows that the
// minimum of two is reported rather than the odd number.
const Case kCases[] = {
    {"Good", [](Site &, const std::string &) { return true; }, "VALIDATE", 0, "", false},
    {"OneNode", [](Site &s, const std::string &) { return regroup(s, {"node1"}, 1, 1); },
     "VALIDATE", 1, "Nodelist must contain two or more nodes.", true},
    {"ThreeNodes",
     [](Site &s, const std::string &) {
       // All three counts are 3, so they agree with each other and exceed the minimum of two; only
       // the even-number rule is broken.
       return regroup(s, {"node1", "node2", "node3"}, 3, 3);
     },
     "VALIDATE", 1, "Nodelist must contain an even number of nodes.", true},
    {"NoNodelist", [](Site &s, const std::string &) { return regroup(s, {}, 2, 2); }, "VALIDATE", 1,
     "Property Nodelist is not set.", true},
    {"DesiredNotMaximum",
     [](Site &s, const std::string &) {
       // Desired is 4 and matches the four nodes, while maximum is 2, so the mismatch with the
       // maximum is the only fault.
       return regroup(s, {"node1", "node2", "node3", "node4"}, 4, 2);
     },
     "VALIDATE", 1, "Desired_primaries must equal Maximum_primaries.", true},
    {"DesiredNotNodelist",
     [](Site &s, const std::string &) {
       // Desired and maximum agree at 2 but the list has four nodes, which gets past the maximum
       // rule and breaks the node count rule.
       return regroup(s, {"node1", "node2", "node3", "node4"}, 2, 2);
     },
     "VALIDATE", 1, "Desired_primaries must equal the number of nodes in Nodelist.", true},
    {"TwoConfdirs",
     [](Site &s, const std::string &) {
       // The comma splits the property into two values, the first of them valid, so it is the
       // number of values that is rejected.
       return props(s, {"Confdir_list=" + s.layout().confdir + ",/other"});
     },
     "VALIDATE", 1,
     "Kavrel ONE NIMBO data services must have exactly one value for extension property "
     "Confdir_list.",
     true},
    {"NoConfdir", [](Site &s, const std::string &) { return props(s, {"Confdir_list="}); },
     "VALIDATE", 1, "Property Confdir_list is not set.", true},
    {"RelativeConfdir",
     [](Site &s, const std::string &) { return props(s, {"Confdir_list=conf/nimbodb"}); },
     "VALIDATE", 1, "Confdir_list is not an absolute path.", true},
    {"NoCfg",
     [](Site &s, const std::string &) {
       return unlink((s.layout().confdir + "/cfg").c_str()) == 0;
     },
     "VALIDATE", 1, "Cannot access file: %C/cfg (No such file or directory)", true},
    {"DefNotReadable",
     [](Site &s, const std::string &) {
       // Mode 0200 leaves the owner write permission only. The expected text speaks of the owner's
       // permission, so the verdict comes from the mode bits and not from whether the running user
       // could open the file.
       return chmod((s.layout().confdir + "/def").c_str(), 0200) == 0;
     },
     "VALIDATE", 1, "No permission for owner to read %C/def.", true},
    {"NoRoot", [](Site &s, const std::string &) { return props(s, {"NIMBO_ROOT="}); }, "VALIDATE",
     1, "Property NIMBO_ROOT is not set.", true},
    {"RelativeRoot", [](Site &s, const std::string &) { return props(s, {"NIMBO_ROOT=nimbo"}); },
     "VALIDATE", 1, "NIMBO_ROOT is not an absolute path.", true},
    {"ServerNotExecutable",
     [](Site &s, const std::string &) {
       return chmod((s.layout().root + "/lib/server/dru_nsup_srv").c_str(), 0644) == 0;
     },
     "VALIDATE", 1, "No permission for owner to execute %R/lib/server/dru_nsup_srv.", true},
    {"NimbomNotExecutable",
     [](Site &s, const std::string &) { return chmod(s.layout().nimbom.c_str(), 0655) == 0; },
     "VALIDATE", 1, "No permission for owner to execute %R/bin/nimbom.", true},
    // The owner's bits are what counts, whoever the owner is.
    {"NimbomOfAnotherOwner",
     [](Site &s, const std::string &) {
       struct passwd *nobody = getpwnam("nobody");
       // Changing the owner normally needs root. When nobody does not exist or the chown fails,
       // the row stops as a change that could not be made and not as a validation failure.
       return nobody != nullptr &&
              chown(s.layout().nimbom.c_str(), nobody->pw_uid, nobody->pw_gid) == 0 &&
              chmod(s.layout().nimbom.c_str(), 0755) == 0;
     },
     "VALIDATE", 0, "", false},
    {"NoDbName", [](Site &s, const std::string &) { return props(s, {"DB_Name="}); }, "VALIDATE", 1,
     "Property db_name is not set.", true},
    {"DbNameMismatchDoesNotFail",
     [](Site &s, const std::string &d) {
       // The copy holds valid cfg and def files, so the file checks pass and only the directory
       // name, Other, differs from nimbodb.
       return confdir_copy(s, d + "/Other") && props(s, {"Confdir_list=" + d + "/Other"});
     },
     "VALIDATE", 0, "DB_name, nimbodb, does not match last component of Confdir_list, %D/Other.",
     true},
    {"DbNameInOtherCase",
     [](Site &s, const std::string &d) {
       // NIMBODB against nimbodb expects no message at all, which fixes the name comparison as one
       // that ignores case.
       return confdir_copy(s, d + "/NIMBODB") && props(s, {"Confdir_list=" + d + "/NIMBODB"});
     },
     "VALIDATE", 0, "", false},
    {"RecoveryOffIgnoresItsProperties",
     [](Site &s, const std::string &) {
       // Both values are relative paths that would be refused with recovery on, as the rows for
       // relative paths show. Passing here proves that they are not looked at when it is off.
       return props(s, {"Auto_recovery=FALSE", "Auto_recovery_command=nonsense",
                        "DB_password_file=nonsense"});
     },
     "VALIDATE", 0, "", false},
    {"RecoveryWithoutCommand",
     [](Site &s, const std::string &) { return recovery(s, "", s.layout().password_file); },
     "VALIDATE", 0, "", false},
    {"RecoveryWithCommand",
     [](Site &s, const std::string &d) {
       return file(d + "/recover", 0700) && recovery(s, d + "/recover", s.layout().password_file);
     },
     "VALIDATE", 0, "", false},
    {"RecoveryWithoutPasswordFile",
     [](Site &s, const std::string &) { return recovery(s, "", ""); }, "VALIDATE", 1,
     "DB_password_file must be set when Auto_recovery is set to true.", false},
    {"RelativeRecoveryCommand",
     [](Site &s, const std::string &) {
       return recovery(s, "bin/recover", s.layout().password_file);
     },
     "VALIDATE", 1, "Auto_recovery_command is not an absolute path.", true},
    {"RecoveryCommandMissing",
     [](Site &s, const std::string &d) {
       return recovery(s, d + "/missing", s.layout().password_file);
     },
     "VALIDATE", 1, "Cannot access file: %D/missing (No such file or directory)", true},
    {"RecoveryCommandNotExecutable",
     [](Site &s, const std::string &d) {
       return file(d + "/recover", 0644) && recovery(s, d + "/recover", s.layout().password_file);
     },
     "VALIDATE", 1, "No permission for owner to execute %D/recover.", true},
    {"RecoveryCommandIsADirectory",
     [](Site &s, const std::string &d) {
       // Mode 0700 gives the owner execute permission on the directory, so the row can fail only
       // on the kind of file.
       return mkdir((d + "/cmd.d").c_str(), 0700) == 0 &&
              recovery(s, d + "/cmd.d", s.layout().password_file);
     },
     "VALIDATE", 1, "Auto_recovery_command should be a regular file: %D/cmd.d", true},
    {"RelativePasswordFile",
     [](Site &s, const std::string &) { return recovery(s, "", "etc/nimbo.pw"); }, "VALIDATE", 1,
     "DB_password_file is not an absolute path.", true},
    {"PasswordFileNotReadable",
     [](Site &s, const std::string &) {
       return chmod(s.layout().password_file.c_str(), 0200) == 0 &&
              recovery(s, "", s.layout().password_file);
     },
     "VALIDATE", 1, "No permission for owner to read %R/etc/nimbo.pw.", true},
    {"PasswordFileIsADirectory",
     [](Site &s, const std::string &d) {
       // The owner can read this directory, so the permission rule is met and the regular file
       // rule is the one under test.
       return mkdir((d + "/pw.d").c_str(), 0700) == 0 && recovery(s, "", d + "/pw.d");
     },
     "VALIDATE", 1, "DB_password_file should be a regular file: %D/pw.d", true},
    // VALIDATE ends with a discovery, which fails on a node of an unknown host.
    {"DiscoveryFails",
     [](Site &s, const std::string &) {
       // The cluster is built with four nodes, so an extra NIMBO node 7 on node9-priv has no
       // cluster node to belong to.
       return s.knob("status-nodes", "extra", "7 node9-priv 1 a running 6");
     },
     "VALIDATE", 1,
     "NIMBO node 7 for host node9-priv does not match any Kavrel Cluster interconnect hostname.",
     true},
    {"MonitorCheckGood", [](Site &, const std::string &) { return true; }, "MONITOR_CHECK", 0, "",
     false},
    {"MonitorCheckRunsNoDiscovery",
     [](Site &s, const std::string &) {
       // The same extra node that makes VALIDATE fail is present here, and the expected exit code
       // 0 shows that the listing was not consulted.
       return s.knob("status-nodes", "extra", "7 node9-priv 1 a running 6");
     },
     "MONITOR_CHECK", 0, "", false},
    {"MonitorCheckFailsSilently",
     [](Site &s, const std::string &) { return chmod(s.layout().nimbom.c_str(), 0600) == 0; },
     "MONITOR_CHECK", 1, "No permission for owner to execute %R/bin/nimbom.", false},
};

// GoogleTest finds this overload through the namespace of Case and prints the row's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ValidateProgramTest : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateProgramTest, ExitCodeLogAndStandardError) {
  const Case &c = GetParam();
  Site site;
  std::string why;
  ASSERT_TRUE(site.init(4));
  ASSERT_TRUE(site.lay_out(testbed::pairs("nimbodb", 1), &why)) << why;
  ASSERT_TRUE(site.register_type());
  ASSERT_TRUE(site.group({"node1", "node2"}, 2, 2));
  ASSERT_TRUE(site.resource());
  // The change comes last, on top of a complete and valid setup, so a failure can be traced to it.
  // A change that returns false ends the test before the program runs.
  ASSERT_TRUE(c.change(site, site.dir()));

  ds_test::RunResult r = site.run(c.method, "node2");
  EXPECT_EQ(c.exit_code, r.exit_code) << r.err;
  std::string message = expand(c.message, site, site.dir());
  bool validate = strcmp(c.method, "VALIDATE") == 0;
  // The specific message comes first and the closing failure line second. OneNode expects both
  // lines, DbNameMismatchDoesNotFail only the message, and RecoveryWithoutPasswordFile only the
  // closing line. MONITOR_CHECK expects nothing in any row.
  std::string want_err;
  if (c.also_stderr && validate) want_err = message + "\n";
  if (validate && c.exit_code != 0) want_err += kFailed;
  // The whole text is compared, so an additional message on standard error fails the row as surely
  // as a missing one.
  EXPECT_EQ(want_err, r.err);

  if (!message.empty()) {
    EXPECT_EQ(1u, site.log_count("ERROR: " + message));
  }
  if (validate) {
    EXPECT_EQ(c.exit_code == 0 ? 1u : 0u, site.log_count("INFO: Completed successfully."));
    EXPECT_EQ(c.exit_code == 0 ? 0u : 1u,
              site.log_count("ERROR: Failed to validate configuration."));
  } else {
    // MONITOR_CHECK has no closing success or failure line; its debug line with the return value
    // is what the log must show.
    EXPECT_EQ(1u, site.log_count("DEBUG(9): monitor_check method was called and returned <" +
                                 std::to_string(c.exit_code) + ">."));
    EXPECT_EQ(0u, site.log_count("ERROR: Failed to validate configuration."));
  }
  // Only VALIDATE ends with a discovery, and only when every check before it passed; a
  // failing listing ends it before the database state is asked for.
  size_t want_runs = !validate ? 0 : c.exit_code == 0 ? 2 : strcmp(c.name, "DiscoveryFails") == 0;
  // The expected count is 0 for MONITOR_CHECK, 2 for a VALIDATE that passes, 1 for DiscoveryFails,
  // where the comparison yields true, and 0 for the other failing rows.
  EXPECT_EQ(want_runs, site.nimbom_runs().size());
}

INSTANTIATE_TEST_SUITE_P(Rules, ValidateProgramTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// A two-node cluster with one mirror pair of the database and its resource.
void set_up_one_pair(Site *site) {
  std::string why;
  // A failing ASSERT only returns from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(site->init(2));
  ASSERT_TRUE(site->lay_out(testbed::pairs("nimbodb", 1), &why)) << why;
  ASSERT_TRUE(site->register_type());
  ASSERT_TRUE(site->group({"node1", "node2"}, 2, 2));
  ASSERT_TRUE(site->resource());
}

// A failing cluster property read in VALIDATE goes to standard error as well (its text
// without a newline, as the query writes it); a failing group state read stays in the log.
TEST(ValidateProgram, FrameworkFailuresInTheFinalDiscovery) {
  Site site;
  ASSERT_NO_FATAL_FAILURE(set_up_one_pair(&site));
  std::string text = kcds_error_string(5);

  ASSERT_TRUE(site.ok({"fault", "kcha_resourcegroup_get", "5"}));
  ds_test::RunResult r = site.run("VALIDATE");
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(kFailed, r.err);
  EXPECT_EQ(1u, site.log_count("ERROR: Failed to retrieve the resource group property "
                               "RG_state_Node: " +
                               text + "."));

  ASSERT_TRUE(site.ok({"fault", "kcha_cluster_get", "5"}));
  r = site.run("VALIDATE");
  EXPECT_EQ(1, r.exit_code);
  // No newline separates the first two messages, so INTERNAL ERROR follows directly on the period.
  // Adding one to the first message would break this comparison.
  EXPECT_EQ("Failed to retrieve the cluster property NodeId_Local: " + text + "." +
                "INTERNAL ERROR: " + text + ".\n" + kFailed,
            r.err);
  EXPECT_EQ(1u, site.log_count(
                    "ERROR: Failed to retrieve the cluster property NodeId_Local: " + text + "."));
  // The logged form ends in two periods, while the same error on standard error ends in one.
  EXPECT_EQ(1u, site.log_count("ERROR: INTERNAL ERROR: " + text + ".."));
}

// Without a method handle VALIDATE tells the administrator why; MONITOR_CHECK ends silently.
TEST(ValidateProgram, NoMethodHandle) {
  Site site;
  ASSERT_NO_FATAL_FAILURE(set_up_one_pair(&site));
  std::string text = kcds_error_string(5);
  static const struct {
    const char *method;
    bool reported;
  } cases[] = {{"VALIDATE", true}, {"MONITOR_CHECK", false}};
  for (const auto &c : cases) {
    // Both methods write to the same log, so the count is taken before each run and compared as a
    // difference: VALIDATE must add one entry, MONITOR_CHECK none.
    size_t before = site.log_count("ERROR: Failed to retrieve the resource handle: " + text, "");
    ASSERT_TRUE(site.ok({"fault", "kcds_initialize", "5", "--count", "1"}));
    ds_test::RunResult r = site.run(c.method);
    EXPECT_EQ(1, r.exit_code) << c.method;
    EXPECT_EQ(c.reported ? "Failed to retrieve the resource handle: " + text + "\n" : "", r.err)
        << c.method;
    EXPECT_EQ(before + (c.reported ? 1 : 0),
              site.log_count("ERROR: Failed to retrieve the resource handle: " + text, ""))
        << c.method;
  }
  // Neither program may get as far as a discovery without a handle.
  EXPECT_TRUE(site.nimbom_runs().empty());
}

// Mirror pairs on one cluster node are reported from both sides; a mirror that no cluster
// node holds is reported once and does not fail.
TEST(MirrorPlacement, PairsOnOneClusterNode) {
  Site site;
  std::string why;
  ASSERT_TRUE(site.init(2));
  testbed::LayoutPlan plan = testbed::pairs("nimbodb", 1);
  // Moves NIMBO node 1 to the host of its mirror, node 0. Node 2 then gives the second cluster
  // node something to run.
  plan.nodes[1].host = "node1-priv";
  plan.nodes.push_back({2, "node2-priv", 0, -1});
  ASSERT_TRUE(site.lay_out(plan, &why)) << why;
  ASSERT_TRUE(site.register_type());
  ASSERT_TRUE(site.group({"node1", "node2"}, 2, 2));
  ASSERT_TRUE(site.resource());
  // With the flag at 0 no discovery runs, so the node table is still empty and the placement check
  // returns 0 despite the bad layout.
  ASSERT_EQ(0, svc_validate(site.handle(), 0));
  ASSERT_EQ(0, validate_nimbo_node_config(nullptr));  // no discovery yet: nothing to see

  ds_test::StderrCapture err;
  // This call runs the discovery in the test process and so fills kc_node. It still returns 0 and
  // prints nothing: shared placement is not an error to svc_validate.
  ASSERT_EQ(0, svc_validate(site.handle(), 1));
  EXPECT_EQ("", err.text());
  EXPECT_EQ(9, validate_nimbo_node_config(nullptr));
  EXPECT_EQ(1u,
            site.log_count(
                "ERROR: NIMBO mirror nodes 0 and 1 are on the same Kavrel Cluster node: node1."));
  EXPECT_EQ(1u,
            site.log_count(
                "ERROR: NIMBO mirror nodes 1 and 0 are on the same Kavrel Cluster node: node1."));

  // No node has number 42. The result stays 9 because nodes 0 and 1 still share node1.
  kc_node[2].nimbo_nodes[0].mirror = 42;
  EXPECT_EQ(9, validate_nimbo_node_config(nullptr));
  EXPECT_EQ(1u,
            site.log_count("ERROR: Unable to determine Kavrel Cluster node for NIMBO node 42."));
  // A mirror of -1 means none, so clearing both entries on node1 removes the bad pair. Only the
  // unresolved 42 remains; it is logged a second time and the result drops to 0.
  kc_node[1].nimbo_nodes[0].mirror = -1;
  kc_node[1].nimbo_nodes[1].mirror = -1;
  EXPECT_EQ(0, validate_nimbo_node_config(nullptr));
  EXPECT_EQ(2u,
            site.log_count("ERROR: Unable to determine Kavrel Cluster node for NIMBO node 42."));
}

}  // namespace
