// Argument and ID parsing: ranges, ID lists, device names, attributes, counts and completion
// helpers, with their exact messages.

#include <gtest/gtest.h>

#include "pkg/common/parse.h"

namespace {

using common::IdList;

// The IDs of all arguments are merged into one list that holds each ID once: in "0-2,5" followed
// by "1", the 1 is already covered by 0-2, so the result is 0, 1, 2, 5.
TEST(RangeParsers, ExpandRangeIdListArgsTable) {
  struct Case {
    std::vector<std::string> args;
    // Both bounds are inclusive: with 0 and 31, the ID 31 passes and 32 fails. A lone number
    // beyond them gives "Out of range", while a range that crosses them or runs backwards gives
    // "Invalid ID range".
    uint32_t min, max;
    IdList ids;
    std::string error;  // empty: success
  } cases[] = {
      {{"0-2,5", "1"}, 0, 31, {0, 1, 2, 5}, ""},
      {{"0-2", "5", "1"}, 0, 31, {0, 1, 2, 5}, ""},
      {{"7"}, 0, 31, {7}, ""},
      {{"31"}, 0, 31, {31}, ""},
      {{"3-1"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
      {{"30-32"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=30-32"},
      {{"32"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=32"},
      {{"4294967296"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=4294967296"},
      // Taken whole: not wrapped into ID 1.
      {{"4294967297"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=4294967297"},
      {{"-1"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=-1"},
      {{"0-4294967295"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=0-4294967295"},
      {{"1,"}, 0, 31, {}, "parsing \"\": invalid syntax"},
      {{"a"}, 0, 31, {}, "parsing \"a\": invalid syntax"},
      {{"2", "3-1"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
  };
  for (const auto& c : cases) {
    IdList ids;
    const common::Error e = common::ExpandRangeIdListArgs(c.args, c.min, c.max, ids);
    // What ids holds after a failure is not checked, so callers must not rely on it. One bad
    // argument fails the whole call, even after a good one, as in "2" followed by "3-1".
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.message();
      EXPECT_EQ(ids, c.ids) << c.args[0];
    } else {
      ASSERT_TRUE(e) << c.args[0];
      // A parsing failure must stay distinguishable from an error that carries a call status.
      EXPECT_FALSE(e.is_status());
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

// Unlike the argument form above, the form for a single text does not merge: "3,1-2,1" gives 3,
// then 1 and 2 from the range, then 1 again.
TEST(RangeParsers, ExpandRangeIdListKeepsRepeatsAndOrder) {
  IdList ids;
  ASSERT_FALSE(common::ExpandRangeIdList("3,1-2,1", 0, 7, ids));
  EXPECT_EQ(ids, (IdList{3, 1, 2, 1}));
  // Starts at a value other than the expected 5, so the last check proves that the parser stored
  // its result. A leading plus sign is accepted.
  uint32_t one = 0;
  EXPECT_FALSE(common::RangedAtoi("+5", 0, 7, one));
  EXPECT_EQ(one, 5u);
}

// Both parsers get the same arguments, so each row shows where the signed and unsigned forms
// differ. On failure the message is just the offending text.
TEST(RangeParsers, UnboundedFormsTable) {
  struct Case {
    std::vector<std::string> args;
    // Order of first appearance is kept and repeats are dropped: "2" then "0-3" gives 2, 0, 1, 3,
    // because the 2 inside the range is already there.
    std::vector<uint32_t> u32;  // ParseRangedStr2Uint32
    std::string u32_error;
    // The signed form takes "-5" as a value and refuses 4294967295, which fits only the unsigned
    // type.
    std::vector<int32_t> i32;   // ParseRangedStr2Int32
    std::string i32_error;
  } cases[] = {
      {{"2", "0-3"}, {2, 0, 1, 3}, "", {2, 0, 1, 3}, ""},
      {{"1-2-3"}, {}, "1-2-3", {}, "1-2-3"},
      {{"3-1"}, {}, "", {}, ""},  // an empty range adds nothing
      {{"x1-2"}, {1, 2}, "", {}, "x1-2"},  // a range inside the text is one only for the unsigned form
      {{"-5"}, {}, "-5", {-5}, ""},
      {{"abc"}, {}, "abc", {}, "abc"},
      {{"4294967295"}, {4294967295u}, "", {}, "4294967295"},
      {{"4294967297"}, {}, "4294967297", {}, "4294967297"},  // not ID 1
      {{"0-4294967295"}, {}, "0-4294967295", {}, "0-4294967295"},  // refused, not expanded
      {{"0-65536"}, {}, "0-65536", {}, "0-65536"},
      {{"65530-65535"}, {65530, 65531, 65532, 65533, 65534, 65535}, "", {65530, 65531, 65532, 65533, 65534, 65535}, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> u;
    const common::Error eu = common::ParseRangedStr2Uint32(c.args, u);
    // Success is told by the empty error text and not by a filled list, since "3-1" succeeds with
    // no IDs at all.
    if (c.u32_error.empty()) {
      EXPECT_FALSE(eu) << c.args[0] << ": " << eu.message();
      EXPECT_EQ(u, c.u32) << c.args[0];
    } else {
      EXPECT_EQ(eu.message(), c.u32_error) << c.args[0];
    }
    std::vector<int32_t> i;
    const common::Error ei = common::ParseRangedStr2Int32(c.args, i);
    if (c.i32_error.empty()) {
      EXPECT_FALSE(ei) << c.args[0] << ": " << ei.message();
      EXPECT_EQ(i, c.i32) << c.args[0];
    } else {
      EXPECT_EQ(ei.message(), c.i32_error) << c.args[0];
    }
  }
}

// The text after a known prefix is read as an ID list, and the prefix is put back before each ID.
// A remainder that is no ID list, such as "0n1", or a name without a known prefix comes back
// unchanged.
TEST(DeviceNames, ExpandRangeArg) {
  const std::vector<std::string> prefixes = {"/dev/nvme"};
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string error;
  } cases[] = {
      {"/dev/nvme0-2", {"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"}, ""},
      {"/dev/nvme0-1,7", {"/dev/nvme0", "/dev/nvme1", "/dev/nvme7"}, ""},
      {"/dev/nvme0n1", {"/dev/nvme0n1"}, ""},
      {"/dev/sda", {"/dev/sda"}, ""},
      {"/dev/nvme3-1", {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
      {"/dev/nvme40", {}, "Out of range: Min=0, Max=31, Input=40"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    const common::Error e = common::ExpandRangeArg(prefixes, c.text, 0, 31, names);
    // Compared for successful rows too, so an error object without an error must have an empty
    // message. Failures quote only the part after the prefix, such as "3-1".
    EXPECT_EQ(e.message(), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(names, c.names) << c.text;
    }
  }
}

TEST(Checks, PrefixesAttributesCountsAndGuids) {
  // These checks return their complaint as text, and an empty text means valid. The complaint
  // names the argument that failed and lists the accepted prefixes.
  EXPECT_EQ(common::CheckValidPrefix({"nqn.", "/dev/sd"}, {"nqn.2014-08.org.example:a", "/dev/sdb"}), "");
  EXPECT_EQ(common::CheckValidPrefix({"nqn.", "/dev/sd"}, {"nqn.x", "/dev/nvme0"}),
            "Invalid prefix: /dev/nvme0 (Expects: [nqn. /dev/sd])");

  // An allowed value written with three dots stands for a numeric range, and the input may be any
  // ID list within it. The dotted notation itself is not valid input, and plain words must match
  // in case.
  EXPECT_TRUE(common::IsValidVal("0-3", "0...31"));
  EXPECT_TRUE(common::IsValidVal("1,4-5", "0...31"));
  EXPECT_FALSE(common::IsValidVal("0-40", "0...31"));
  EXPECT_FALSE(common::IsValidVal("0...31", "0...31"));
  EXPECT_TRUE(common::IsValidVal("on", "on"));
  EXPECT_FALSE(common::IsValidVal("On", "on"));

  const common::AttrTable table = {{"locate", {"on", "off"}}, {"members", {"0...31"}}};
  EXPECT_EQ(common::CheckValidAttr(table, {"locate", "off"}), "");
  EXPECT_EQ(common::CheckValidAttr(table, {"members", "2,3"}), "");
  // A known attribute with a bad value lists that attribute's values, while an unknown attribute
  // lists the attribute names.
  EXPECT_EQ(common::CheckValidAttr(table, {"locate", "blink"}), "Invalid locate value: blink (Expects: [on off])");
  EXPECT_EQ(common::CheckValidAttr(table, {"speed", "1"}), "Unknown attribute: speed (Expects: [locate members])");
  // Further values are indented to line up under the first one, and a blank line separates
  // attributes.
  EXPECT_EQ(common::GenerateValidAttrStr(table),
            "\n<Attribute> <Value>:\n  locate: on\n          off\n\n  members: 0...31\n");

  EXPECT_EQ(common::MinArgs({"a"}, 1), "");
  EXPECT_EQ(common::MinArgs({}, 1), "Requires at least 1 argument(s)");
  EXPECT_EQ(common::ExactArgs({"a"}, 2), "Requires exactly 2 argument(s)");
  EXPECT_EQ(common::ExactArgs({"a", "b"}, 2), "");

  // The prefix counts only with its dot, so "nqn" alone fails, as does a prefix outside the
  // accepted ones, such as "eui.".
  EXPECT_TRUE(common::IsValidGUID("nqn.2014-08.org.example:uuid:1"));
  EXPECT_TRUE(common::IsValidGUID("t10.ATA"));
  EXPECT_TRUE(common::IsValidGUID("naa.5000"));
  EXPECT_FALSE(common::IsValidGUID("nqn"));
  EXPECT_FALSE(common::IsValidGUID("eui.0025"));
  // Identifiers as drives give them: blanks inside are fine, control characters and bytes of no
  // UTF-8 character are not, nor more than 255 bytes.
  EXPECT_TRUE(common::IsValidGUID("t10.ATA     SIM SSD 480G  S0001"));
  // The four characters of "nqn." plus 251 make exactly the 255 allowed; one more is refused.
  EXPECT_TRUE(common::IsValidGUID("nqn." + std::string(251, 'a')));
  EXPECT_FALSE(common::IsValidGUID("nqn." + std::string(252, 'a')));
  // The literal is split before "2J" because a hex escape takes every hex digit that follows and
  // would swallow the 2. The bytes c2 9b are valid UTF-8 but encode a control character, whereas
  // ff never occurs in UTF-8.
  for (const char* bad : {"nqn.a\x1b]0;title\x07", "nqn.a\nnqn.b", "naa.\x7f", "nqn.\xc2\x9b" "2J", "nqn.\xff"})
    EXPECT_FALSE(common::IsValidGUID(bad)) << bad;
}

TEST(Completion, CandidateHelpers) {
  EXPECT_EQ(common::GetAllMatchedPrefix({"/dev/nvme0", "/dev/nvme1", "/dev/sda"}, "/dev/n"),
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1"}));
  // A removed candidate's place is taken by the last one.
  EXPECT_EQ(common::RemoveExistArgs({"a", "b", "c", "d"}, {"b"}), (std::vector<std::string>{"a", "d", "c"}));
  // A name to remove that is not among the candidates, here "x", is ignored.
  EXPECT_EQ(common::RemoveExistArgs({"a", "b"}, {"a", "b", "x"}), (std::vector<std::string>{}));

  const common::AttrTable table = {{"locate", {"on", "off"}}, {"led", {"on"}}};
  // The arguments already given decide what is completed: none means attribute names, one means
  // the values of that attribute, and two leave nothing to offer.
  auto c = common::CompleteValidAttr(table, {}, "lo");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"locate"}));
  EXPECT_EQ(c.directive, common::CompDirective::no_file_comp);
  c = common::CompleteValidAttr(table, {"locate"}, "");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(c.directive, common::CompDirective::no_file_comp);
  c = common::CompleteValidAttr(table, {"locate"}, "of");
  EXPECT_EQ(c.candidates, (std::vector<std::string>{"off"}));
  EXPECT_EQ(c.directive, common::CompDirective::no_space);
  c = common::CompleteValidAttr(table, {"bogus"}, "");
  EXPECT_TRUE(c.candidates.empty());
  c = common::CompleteValidAttr(table, {"locate", "on"}, "");
  EXPECT_TRUE(c.candidates.empty());

  common::AttrTable ids = {{"dg", {"none", "<DG_ID>", "last"}}, {"pd", {"<PD_ID>"}}, {"both", {"<DG_ID>", "<PD_ID>"}}};
  // Each placeholder is removed and its IDs are appended at the end. For "both", removing the
  // first placeholder and appending gives "<PD_ID>", "0", "1"; then "1" fills the gap and "5" is
  // appended.
  common::ReplaceExistIDs(ids, {"0", "1"}, {"5"});
  EXPECT_EQ(ids["dg"], (std::vector<std::string>{"none", "last", "0", "1"}));
  EXPECT_EQ(ids["pd"], (std::vector<std::string>{"5"}));
  // The last value moves into the placeholder's place each time.
  EXPECT_EQ(ids["both"], (std::vector<std::string>{"1", "0", "5"}));
}

}  // namespace

// ---- shared helpers of the entry and the Linux device helpers ---------------------------------

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/tvutils/tvutils.h"
#include "tvtest/client_run.h"

namespace {

namespace fs = std::filesystem;

TEST(Utils, ParseAndReplaceAndNumaNode) {
  const std::map<std::string, std::string> values = {{"dg_id", "3"}, {"pd_id", "7"}};
  // A placeholder without a value stays in the text as written, and so does one that is never
  // closed.
  EXPECT_EQ(tvutils::ParseAndReplace("DG ${dg_id} lost ${member} of ${pd_id}", values), "DG 3 lost ${member} of 7");
  EXPECT_EQ(tvutils::ParseAndReplace("${dg_id}${dg_id} ${unclosed", values), "33 ${unclosed");
  EXPECT_EQ(tvutils::ParseAndReplace("no placeholders", values), "no placeholders");
  EXPECT_EQ(tvutils::NumaNodeStr(-1), "N/A");
  // Zero is a real node number and must not be shown as missing; -1 is what gives "N/A".
  EXPECT_EQ(tvutils::NumaNodeStr(0), "0");
  EXPECT_EQ(tvutils::NumaNodeStr(3), "3");
}

TEST(Utils, EventTemplatesKeyedByCode) {
  const fs::path file = fs::path(tvtest::EnsureClientTestMachine()) / "Corvalspire" / "l10n" / "en-us.json";
  fs::create_directories(file.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(file) << R"({"cs.raid.pd.failed": {"code": 10001, "severity": "critical", "messages": {"0": "PD ${pd_id} failed"}},
                            "cs.raid.dg.created": {"code": 20001, "severity": "info", "messages": {"0": "DG ${dg_id} made", "1": "v1"}}})";
  tvutils::TarvoEventMap map;
  ASSERT_FALSE(tvutils::GetEventL10nMap(map));
  ASSERT_EQ(map.size(), 2u);
  // The key is the numeric code turned into text, not the dotted name that the JSON uses.
  EXPECT_EQ(map.at("10001").severity, "critical");
  EXPECT_EQ(map.at("10001").messages.at("0"), "PD ${pd_id} failed");
  EXPECT_EQ(map.at("20001").messages.size(), 2u);
  std::ofstream(file) << "{ not json";
  EXPECT_TRUE(tvutils::GetEventL10nMap(map));
  // A missing file is an error just like malformed JSON, and removing it also keeps the broken
  // file from later tests in the same folder.
  fs::remove(file);
  EXPECT_TRUE(tvutils::GetEventL10nMap(map));
}

TEST(LinuxHelpers, FstabNamesAndStripeCacheBackends) {
  const fs::path dir = fs::path(tvtest::EnsureClientTestMachine()).parent_path() / "fstab";
  // Leftovers of an earlier run must go first, because creating a symlink that already exists
  // throws.
  fs::remove_all(dir);
  fs::create_directories(dir / "dev");
  std::ofstream(dir / "dev" / "tarvo3n1") << "";
  fs::create_symlink(dir / "dev" / "tarvo3n1", dir / "by-label");
  std::string name;
  // The link is followed to its target, so the result is the device's name and not "by-label".
  ASSERT_FALSE(common::GetFSTABDevName((dir / "by-label").string(), name));
  EXPECT_EQ(name, "tarvo3n1");
  ASSERT_FALSE(common::GetFSTABDevName((dir / "dev" / "tarvo3n1").string(), name));
  EXPECT_EQ(name, "tarvo3n1");
  EXPECT_TRUE(common::GetFSTABDevName((dir / "missing").string(), name));
  EXPECT_TRUE(common::GetFSTABDevName("UUID=no-such-uuid-for-this-test", name));
  // Without a device-mapper tool on this platform, a device is its own backend.
  EXPECT_EQ(common::GetStripecacheBackendDev("dm-3"), "dm-3");
}

}  // namespace
