// Tests of the configuration rules: resource type files, typed values, state names.
#include "cluster_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testkit/testkit.h"

namespace {

using kc::testkit::ScopedTempDir;
using kc::testkit::write_file;

// Puts each kind of line into one file and checks what comes out. The order of the declarations
// matters, because the checks find them by index.
TEST(RtFile, ParsesEveryKindOfLine) {
  ScopedTempDir d;
  const std::string path = d.path() + "/t.rt";
  ASSERT_TRUE(write_file(path,
                         "# comment\n\nmethod START start_prog\nmethod PROBE probe\n"
                         "standard Start_timeout 20\nproperty Root string /opt/with space\n"
                         "property Flag boolean yes\nproperty Dirs stringarray /a,/b\n"
                         "property Level int\nproperty Command string \"\"\n"));
  kc::RtFile rt;
  std::string err;
  ASSERT_EQ(kc::parse_rt_file(path, &rt, &err), 0) << err;
  EXPECT_EQ(rt.methods.at("START"), "start_prog");
  EXPECT_EQ(rt.methods.at("PROBE"), "probe");
  // One standard line and five property lines; methods, the comment and the blank line add nothing
  // to props.
  ASSERT_EQ(rt.props.size(), 6u);
  EXPECT_TRUE(rt.props[0].standard);
  EXPECT_EQ(rt.props[0].default_value, "20");
  EXPECT_EQ(rt.props[1].default_value, "/opt/with space");
  EXPECT_EQ(rt.props[2].default_value, "TRUE");
  EXPECT_EQ(rt.props[3].type, KCDS_PROP_STRINGARRAY);
  // The last two declarations show the difference between no default at all (Level) and a default
  // that is the empty string (Command).
  EXPECT_FALSE(rt.props[4].has_default);
  EXPECT_TRUE(rt.props[5].has_default);
  EXPECT_EQ(rt.props[5].default_value, "");
}

// Each case holds a file text and a part of the message it must cause. Only a part is compared,
// since the full message starts with the temporary path; ":1:" or ":2:" in it pins the line
// number.
TEST(RtFile, RejectsBadLinesNamingTheLine) {
  const struct {
    const char *text;
    const char *err;
  } cases[] = {
      {"method START\n", ":1: expected: method METHOD PROGRAM"},
      {"method BOOT prog\n", ":1: unknown method \"BOOT\""},
      {"method START ../bin/sh\n", "must be a file name in the base directory"},
      {"method START a\nmethod START b\n", ":2: method START named twice"},
      {"standard Colour 3\n", "unknown standard property \"Colour\""},
      {"standard Debug_level 12\n", "bad default \"12\" for Debug_level"},
      {"property Port float\n", "unknown property type \"float\""},
      {"property Port int many\n", "\"many\" is not an integer"},
      {"property Port int \"\"\n", "bad default for Port"},
      {"property Stop_timeout int 3\n", "\"Stop_timeout\" is a standard property"},
      {"property A string\nproperty a int\n", ":2: a declared twice"},
      {"flavour sweet\n", "unknown keyword \"flavour\""},
  };
  ScopedTempDir d;
  for (const auto &c : cases) {
    const std::string path = d.path() + "/bad.rt";
    // The same path is overwritten on each pass, while rt and err are fresh, so no message carries
    // over from the case before.
    ASSERT_TRUE(write_file(path, c.text));
    kc::RtFile rt;
    std::string err;
    EXPECT_EQ(kc::parse_rt_file(path, &rt, &err), KC_EINVAL) << c.text;
    EXPECT_NE(err.find(c.err), std::string::npos) << c.text << " -> " << err;
  }
  kc::RtFile rt;
  std::string err;
  // A file that cannot be opened gives KC_EACCESS, which sets it apart from the KC_EINVAL of a
  // file with bad content.
  EXPECT_EQ(kc::parse_rt_file(d.path() + "/missing.rt", &rt, &err), KC_EACCESS);
}

// What the parser accepts, written back, parses to the same declarations: every form of line.
TEST(RtFile, WrittenBackParsesTheSame) {
  // Between them the texts cover empty defaults, two blanks inside a value, numbers whose spelling
  // changes ("+03" is written back as "3"), tabs, a carriage return, comment and blank lines, and
  // a last line without a newline.
  const char *const cases[] = {
      "property A string \"\"\n",
      "property A stringarray \"\"\nproperty B string x\n",
      "method START s\nstandard Start_timeout 7\nproperty A string a  b\n",
      "property A int +03\nproperty B boolean yes\nproperty C string\n",
      "\tproperty\tA\tstring\t x \r\n# comment\n\nproperty B int -0",
  };
  ScopedTempDir d;
  for (const char *text : cases) {
    const std::string path = d.path() + "/t.rt", again = d.path() + "/again.rt";
    ASSERT_TRUE(write_file(path, text));
    kc::RtFile rt, back;
    std::string err;
    ASSERT_EQ(kc::parse_rt_file(path, &rt, &err), 0) << text << ": " << err;
    ASSERT_TRUE(write_file(again, kc::format_rt_file(rt)));
    // On failure the message shows the formatted text, because that is what the second parse read,
    // not the original case.
    ASSERT_EQ(kc::parse_rt_file(again, &back, &err), 0) << kc::format_rt_file(rt) << ": " << err;
    EXPECT_EQ(back.methods, rt.methods) << text;
    ASSERT_EQ(back.props.size(), rt.props.size()) << text;
    for (size_t i = 0; i < rt.props.size(); ++i) {
      EXPECT_EQ(back.props[i].name, rt.props[i].name) << text;
      EXPECT_EQ(back.props[i].type, rt.props[i].type) << text;
      EXPECT_EQ(back.props[i].has_default, rt.props[i].has_default) << text;
      EXPECT_EQ(back.props[i].default_value, rt.props[i].default_value) << text;
    }
  }
}

// Only a regular file of bounded size is read; a FIFO or a device is refused at once.
TEST(RtFile, RefusesWhatIsNotARegularFileOfBoundedSize) {
  ScopedTempDir d;
  const std::string fifo = d.path() + "/fifo.rt";
  // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = d.path() + "/big.rt";
  {
    // The text grows until it first exceeds the limit, so the file is too big by less than one
    // line. The block frees the 16 MiB string before the cases run.
    std::string text;
    while (text.size() <= kc::kMaxRtFileBytes) text += "# a comment line of some length\n";
    ASSERT_TRUE(write_file(big, text));
  }
  const std::string nul = d.path() + "/nul.rt";
  ASSERT_TRUE(write_file(nul, std::string("property A string x\nproperty B str") + '\0' + "ing\n"));
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {fifo, fifo + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {d.path(), d.path() + ": not a regular file"},
      {big, big + ": larger than 16 MiB"},
      {nul, nul + ":2: NUL byte in the line"},
  };
  for (const auto &c : cases) {
    kc::RtFile rt;
    std::string err;
    EXPECT_EQ(kc::parse_rt_file(c.path, &rt, &err), KC_EINVAL) << c.path;
    // The message is compared in full. For the first four there is no line number, as they are
    // refused before any line is parsed.
    EXPECT_EQ(err, c.err);
  }
}

// A repeated name is found among many declarations, whatever its case.
TEST(RtFile, FindsARepeatAmongManyDeclarations) {
  ScopedTempDir d;
  std::string text;
  // 50000 names, P0 to P49999. Comparing each new name with all earlier ones would take about 1.25
  // billion comparisons; the parser's hash set needs one lookup for each.
  for (int i = 0; i < 50000; ++i) text += "property P" + std::to_string(i) + " int\n";
  const std::string ok = d.path() + "/ok.rt", dup = d.path() + "/dup.rt";
  ASSERT_TRUE(write_file(ok, text));
  ASSERT_TRUE(write_file(dup, text + "property p17 string\n"));
  kc::RtFile rt;
  std::string err;
  ASSERT_EQ(kc::parse_rt_file(ok, &rt, &err), 0) << err;
  EXPECT_EQ(rt.props.size(), 50000u);
  EXPECT_EQ(kc::parse_rt_file(dup, &rt, &err), KC_EINVAL);
  // The repeat stands on the line after the 50000 others, and the message shows the name as that
  // line spells it, not as first declared.
  EXPECT_EQ(err, dup + ":50001: p17 declared twice");
}

TEST(Values, NormalizeByType) {
  const struct {
    kcds_prop_type_t type;
    const char *in;
    int want_rc;
    const char *want;
  } cases[] = {
      {KCDS_PROP_INT, "42", 0, "42"},
      {KCDS_PROP_INT, "-7", 0, "-7"},
      {KCDS_PROP_INT, "+3", 0, "3"},
      {KCDS_PROP_INT, "3x", KC_ETYPE, ""},
      {KCDS_PROP_INT, "", KC_ETYPE, ""},
      {KCDS_PROP_INT, "99999999999", KC_ETYPE, ""},
      {KCDS_PROP_BOOLEAN, "True", 0, "TRUE"},
      {KCDS_PROP_BOOLEAN, "no", 0, "FALSE"},
      {KCDS_PROP_BOOLEAN, "2", KC_ETYPE, ""},
      {KCDS_PROP_STRINGARRAY, "", 0, ""},
      {KCDS_PROP_STRINGARRAY, "a,b", 0, "a,b"},
      {KCDS_PROP_STRINGARRAY, "a,", KC_ETYPE, ""},
      {KCDS_PROP_STRING, "any thing, at all", 0, "any thing, at all"},
  };
  // The result text is compared only on success, because normalize_value leaves it alone on
  // failure; the empty want of the refused cases is a filler.
  for (const auto &c : cases) {
    std::string out, why;
    EXPECT_EQ(kc::normalize_value(c.type, c.in, &out, &why), c.want_rc) << c.in;
    if (c.want_rc == 0) {
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  // An empty text is an array of no elements, not of one empty element.
  EXPECT_EQ(kc::split_array("x,y,z"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(kc::split_array("").empty());
}

// Mixes numbers and names for both tables. The same number can be good for one and not for the
// other: "7" is one past the last group state but a valid resource state.
TEST(States, NamesAndNumbers) {
  const struct {
    bool group;
    const char *text;
    int want;  // -1: refused
  } cases[] = {
      {true, "0", 0},
      {true, "Online: Faulted", 6},
      {true, "online_faulted", 6},
      {true, "PENDING-ONLINE", 3},
      {true, "7", -1},
      {true, "Faulted", -1},
      {false, "Starting", 6},
      {false, "8", 8},
      {false, "start failed", 2},
      {false, "Online Not Monitored", 5},
      {false, "9", -1},
      {false, "", -1},
  };
  for (const auto &c : cases) {
    // Starts at -1, which is no state, so a parser that returned 0 without setting it would fail
    // the comparison.
    int state = -1;
    int rc = c.group ? kc::parse_rg_state(c.text, &state) : kc::parse_rs_state(c.text, &state);
    if (c.want < 0) {
      EXPECT_EQ(rc, KC_EINVAL) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(state, c.want) << c.text;
    }
  }
  EXPECT_STREQ(kc::rg_state_name(5), "Error: Stop Failed");
  EXPECT_STREQ(kc::rs_state_name(6), "Starting");
  // Resource states run from 0 to 8, so 9 is the first number without a name.
  EXPECT_EQ(kc::rs_state_name(9), nullptr);
}

}  // namespace
