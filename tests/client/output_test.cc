// Output: verb and noun, result lines, the JSON envelope, state and progress texts, tables.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvoutput/table.h"
#include "tarvoapi_public.pb.h"

namespace {

// A small tree: tarvoctl > create > physical_drive, and tarvoctl > version.
struct Tree {
  // The root owns the commands below it, so the pointers are good for as long as the Tree lives.
  tvcmd::Command root;
  tvcmd::Command* create = nullptr;
  tvcmd::Command* pd = nullptr;
  tvcmd::Command* version = nullptr;
  Tree() {
    root.use = "tarvoctl";
    auto c = std::make_unique<tvcmd::Command>();
    c->use = "create";
    // add takes ownership, which leaves c empty, so the pointer is taken from the reference that
    // add returns.
    create = &root.add(std::move(c));
    auto p = std::make_unique<tvcmd::Command>();
    // The first word is the command's name; the argument text after it must not show up in result
    // lines.
    p->use = "physical_drive <nqn or devpath>...";
    pd = &create->add(std::move(p));
    auto v = std::make_unique<tvcmd::Command>();
    v->use = "version";
    version = &root.add(std::move(v));
  }
};

// Collects standard output and standard error for as long as it lives. One at a time is meant: the
// old buffers are put back on the way out, so a failed ASSERT does not leave the streams
// redirected.
struct Captured {
  std::ostringstream out, err;
  std::streambuf* old_out;
  std::streambuf* old_err;
  // rdbuf with an argument installs the new buffer and returns the old one. out and err are
  // declared first, so they exist by the time their buffers are installed.
  Captured() : old_out(std::cout.rdbuf(out.rdbuf())), old_err(std::cerr.rdbuf(err.rdbuf())) {}
  ~Captured() {
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    // The output format is shared by the whole process. Resetting it here lets the next block or
    // test start from the default.
    tvoutput::SetOutputFormat("default");
  }
};

struct Sample {
  std::string Name;
  uint32_t Count = 0;
  std::vector<std::string> Tags;
};
// Lists the fields that go into the JSON result, with their names as keys and in this order. It
// stands outside the struct.
TVOUTPUT_RESULT_FIELDS(Sample, Name, Count, Tags)

TEST(ResultLines, VerbNounAndItemLines) {
  Tree t;
  // The verb is the name of the parent command with a capital letter, and the noun is the
  // command's own name with spaces. A command directly under the root therefore gets "Tarvoctl" as
  // its verb.
  EXPECT_EQ(tvoutput::CommandVerb(*t.pd), "Create");
  EXPECT_EQ(tvoutput::ComponentType(*t.pd), "physical drive");
  EXPECT_EQ(tvoutput::CommandVerb(*t.version), "Tarvoctl");
  tvcmd::Command deep;
  deep.use = "a_b_c_d_e";
  // Just the first three underscores become spaces, so the fourth one stays.
  EXPECT_EQ(tvoutput::ComponentType(deep), "a b c d_e");

  Captured cap;
  // An empty Error means success, and the line then ends in "successfully".
  tvoutput::OutputCommandResult(*t.version, {});
  EXPECT_FALSE(tvoutput::PrintCommandResult(*t.pd, {}, "{}", "/dev/nvme0"));
  const common::Error refused = common::Error::status(9, "PD is busy");
  // The error comes back unchanged after it is printed, so a command can print and return it in
  // one statement.
  EXPECT_EQ(tvoutput::PrintCommandResult(*t.pd, refused, "PD{}", 3), refused);
  // An empty item format adds no word and no second space to the line.
  EXPECT_EQ(tvoutput::PrintCommandResult(*t.pd, common::Error::plain("no such file"), ""), common::Error::plain("no such file"));
  // The three helpers print the failure line and also make the error: 3 for wrong syntax, 9 for a
  // general failure and 1 for a canceled operation.
  const common::Error syntax = tvoutput::PrintSyntaxError(*t.pd, "Invalid mode: {}", "RAID7");
  EXPECT_EQ(syntax, common::Error::status(3, "Invalid mode: RAID7"));
  EXPECT_EQ(tvoutput::PrintGeneralError(*t.pd, "x").code(), 9u);
  EXPECT_EQ(tvoutput::PrintOperationCanceled(*t.pd, "operation canceled").code(), 1u);
  // Result lines go to standard error, in the order of the calls above, which keeps standard
  // output free for data.
  EXPECT_EQ(cap.err.str(),
            "Tarvoctl version successfully.\n"
            "Create physical drive /dev/nvme0 successfully.\n"
            "Create physical drive PD3 failed: PD is busy\n"
            "Create physical drive failed: no such file\n"
            "Create physical drive failed: Invalid mode: RAID7\n"
            "Create physical drive failed: x\n"
            "Create physical drive failed: operation canceled\n");
  EXPECT_EQ(cap.out.str(), "");
}

TEST(ResultLines, ExtractCodeMessage) {
  EXPECT_EQ(tvoutput::ExtractCodeMessage({}).code, 0u);
  EXPECT_EQ(tvoutput::ExtractCodeMessage({}).message, "");
  // An error without a status is given code 2, while one with a status keeps its own code, such as
  // 1001 for a partial failure.
  EXPECT_EQ(tvoutput::ExtractCodeMessage(common::Error::plain("boom")).code, 2u);
  EXPECT_EQ(tvoutput::ExtractCodeMessage(common::Error::plain("boom")).message, "boom");
  EXPECT_EQ(tvoutput::ExtractCodeMessage(tvoutput::CommandPartialError("{} of {} failed", 1, 3)).code, 1001u);
  EXPECT_EQ(tvoutput::ExtractCodeMessage(tvoutput::NonExistError("DG{} does not exist", 2)).message, "DG2 does not exist");
}

TEST(Envelope, SuccessServiceErrorAndPartialFailure) {
  Tree t;
  const Sample s{"a<b>&c", 2, {"x", "y"}};
  {
    Captured cap;
    tvoutput::SetOutputFormat("json");
    // The printer would write PRINTER to standard output. In JSON format it must not be called, or
    // the output would no longer be one JSON document.
    tvoutput::OutputCommandResult(*t.pd, {}, s, [](const tvcmd::Command&, const Sample&) { std::cout << "PRINTER\n"; });
    EXPECT_EQ(cap.err.str(), "Create physical drive successfully.\n");
    // Compared byte for byte, so key order, the indent of four spaces and the final newline are
    // part of what is fixed here. The result line is on the other stream.
    EXPECT_EQ(cap.out.str(),
              "{\n"
              "    \"ErrorCode\": 0,\n"
              "    \"ErrorMessage\": \"\",\n"
              "    \"Result\": {\n"
              "        \"Name\": \"a\\u003cb\\u003e\\u0026c\",\n"
              "        \"Count\": 2,\n"
              "        \"Tags\": [\n"
              "            \"x\",\n"
              "            \"y\"\n"
              "        ]\n"
              "    }\n"
              "}\n");
  }
  {
    Captured cap;
    tvoutput::SetOutputFormat("json");
    // Without a result object the Result key is still written, as null, so a reader finds the same
    // three keys after a failure.
    tvoutput::OutputCommandResult(*t.pd, common::Error::status(5, "DG 3 not found"));
    EXPECT_EQ(cap.err.str(), "Create physical drive failed: DG 3 not found\n");
    EXPECT_EQ(cap.out.str(), "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"DG 3 not found\",\n    \"Result\": null\n}\n");
  }
  {
    // Default format: a partial failure still shows its result through the printer.
    Captured cap;
    // The format is back to the default through the destructor of the Captured in the block
    // before.
    tvoutput::OutputCommandResult(*t.pd, tvoutput::CommandPartialError("Some PDs failed"), s,
                                  [](const tvcmd::Command& c, const Sample& r) { std::cout << c.name() << " " << r.Count << "\n"; });
    EXPECT_EQ(cap.err.str(), "Create physical drive failed: Some PDs failed\n");
    EXPECT_EQ(cap.out.str(), "physical_drive 2\n");
  }
  {
    // Any format other than "json" is the human-readable one.
    Captured cap;
    tvoutput::SetOutputFormat("yaml");
    tvoutput::OutputCommandResult(*t.pd, {}, s, [](const tvcmd::Command&, const Sample&) { std::cout << "PRINTER\n"; });
    EXPECT_EQ(cap.out.str(), "PRINTER\n");
  }
}

TEST(States, PhysicalDrive) {
  // One row describes a drive and the group it belongs to, followed by the expected state,
  // progress and status. Progress is the current position over the end position with two decimals:
  // 425 of 1000 is 42.50% and 1 of 3 is 33.33%.
  struct Case {
    tvapi::PhysicalDriveState state;
    tvapi::DriveGroupState dg_state;
    // In a group under recovery, a rebuilding id equal to dg_id means in-progress and a different
    // one means pending. A group in RESYNC gives pending even when they match, FAILED and RESCUE
    // give failed, and DEGRADED gives in-progress although the ids differ.
    int32_t dg_id, rebuilding;
    uint64_t cur, end;
    // Added to the state text of an ONLINE drive. The REBUILD row with "global" shows that a
    // rebuilding drive leaves it out.
    std::string hotspare;
    tvoutput::StateText want;
  } cases[] = {
      {tvapi::PDS_ONLINE, tvapi::DGS_OPTIMAL, 0, -1, 0, 0, "", {"ONLINE", "", ""}},
      {tvapi::PDS_ONLINE, tvapi::DGS_OPTIMAL, -1, -1, 0, 0, "DG0", {"ONLINE (HOTSPARE: DG0)", "", ""}},
      {tvapi::PDS_UNCONFIGURED_GOOD, tvapi::DGS_UNKNOWN, -1, -1, 0, 0, "", {"UNCONFIGURED_GOOD", "", ""}},
      {tvapi::PDS_REBUILD, tvapi::DGS_RECOVERY, 1, 1, 425, 1000, "", {"REBUILD", "42.50%", "in-progress"}},
      {tvapi::PDS_REBUILD, tvapi::DGS_RECOVERY, 1, 0, 0, 1000, "", {"REBUILD", "0.00%", "pending"}},
      {tvapi::PDS_REBUILD, tvapi::DGS_RESYNC, 1, 1, 1, 3, "", {"REBUILD", "33.33%", "pending"}},
      {tvapi::PDS_REBUILD, tvapi::DGS_FAILED, 1, 1, 1, 2, "", {"REBUILD", "50.00%", "failed"}},
      {tvapi::PDS_REBUILD, tvapi::DGS_RESCUE, 1, 1, 1, 2, "", {"REBUILD", "50.00%", "failed"}},
      {tvapi::PDS_REBUILD, tvapi::DGS_DEGRADED, 1, 0, 2, 2, "global", {"REBUILD", "100.00%", "in-progress"}},
      // No end position yet: nothing done, not a division by zero.
      {tvapi::PDS_REBUILD, tvapi::DGS_RECOVERY, 1, 1, 7, 0, "", {"REBUILD", "0.00%", "in-progress"}},
  };
  for (const auto& c : cases) {
    // The short and the detailed message are separate types with the same fields, so both are
    // filled with the same values and must give the same three texts.
    tvapi::PhysicalDriveInfo a;
    a.set_state(c.state);
    a.set_dg_state(c.dg_state);
    a.set_dg_id(c.dg_id);
    a.set_rebuilding_dg_id(c.rebuilding);
    a.set_rebuild_cur_pos(c.cur);
    a.set_rebuild_end_pos(c.end);
    a.set_hotspare(c.hotspare);
    tvapi::PhysicalDriveDetailInfo i;
    i.set_state(c.state);
    i.set_dg_state(c.dg_state);
    i.set_dg_id(c.dg_id);
    i.set_rebuilding_dg_id(c.rebuilding);
    i.set_rebuild_cur_pos(c.cur);
    i.set_rebuild_end_pos(c.end);
    i.set_hotspare(c.hotspare);
    for (const auto& got : {tvoutput::GetPDAState(a), tvoutput::GetPDIState(i)}) {
      EXPECT_EQ(got.state, c.want.state);
      EXPECT_EQ(got.progress, c.want.progress) << c.want.state;
      EXPECT_EQ(got.status, c.want.status) << c.want.state;
    }
  }
}

TEST(States, DriveGroup) {
  // A consistency flag changes the state text of an OPTIMAL group: running gives (cc), an error
  // gives (!), and both together give (cc!).
  struct Case {
    tvapi::DriveGroupState state;
    bool cc_running, cc_error;
    int32_t dg_id, rebuilding;
    // Positions turn into a percentage for INIT and RESYNC: 1 of 8 is 12.50%, and an end of 0
    // gives 0.00%. RECOVERY shows a status but no percentage even at 5 of 10, and DEGRADED shows
    // neither.
    uint64_t cur, end;
    tvoutput::StateText want;
  } cases[] = {
      {tvapi::DGS_OPTIMAL, true, true, 0, 0, 0, 0, {"OPTIMAL(cc!)", "", ""}},
      {tvapi::DGS_OPTIMAL, true, false, 0, 0, 0, 0, {"OPTIMAL(cc)", "", ""}},
      {tvapi::DGS_OPTIMAL, false, true, 0, 0, 0, 0, {"OPTIMAL(!)", "", ""}},
      {tvapi::DGS_RECOVERY, false, false, 1, 1, 5, 10, {"RECOVERY", "", "in-progress"}},
      {tvapi::DGS_RECOVERY, false, false, 1, 0, 5, 10, {"RECOVERY", "", "pending"}},
      {tvapi::DGS_INIT, false, false, 0, 0, 1, 8, {"INIT", "12.50%", "in-progress"}},
      {tvapi::DGS_RESYNC, false, false, 2, 0, 0, 0, {"RESYNC", "0.00%", "pending"}},
      {tvapi::DGS_DEGRADED, false, false, 0, 0, 1, 2, {"DEGRADED", "", ""}},
  };
  for (const auto& c : cases) {
    tvapi::DriveGroupInfo i;
    tvapi::DriveGroupAbstract a;
    // The comma puts both setters in one statement, so the two messages are filled side by side
    // from the same row.
    i.set_state(c.state), a.set_state(c.state);
    i.set_cc_running(c.cc_running), a.set_cc_running(c.cc_running);
    i.set_cc_error(c.cc_error), a.set_cc_error(c.cc_error);
    i.set_dg_id(c.dg_id), a.set_dg_id(c.dg_id);
    i.set_rebuilding_dg_id(c.rebuilding), a.set_rebuilding_dg_id(c.rebuilding);
    i.set_sync_cur_pos(c.cur), a.set_sync_cur_pos(c.cur);
    i.set_sync_end_pos(c.end), a.set_sync_end_pos(c.end);
    for (const auto& got : {tvoutput::GetDGIState(i), tvoutput::GetDGAState(a)}) {
      EXPECT_EQ(got.state, c.want.state);
      EXPECT_EQ(got.progress, c.want.progress) << c.want.state;
      EXPECT_EQ(got.status, c.want.status) << c.want.state;
    }
  }
  // The cut is made after the first underscore, so the one inside the state name stays.
  EXPECT_EQ(tvoutput::TransformState("PDS_UNCONFIGURED_GOOD"), "UNCONFIGURED_GOOD");
}

TEST(Tables, LayoutAlignmentAndRowCount) {
  // A row mixes cell types: numbers are set to the right, text to the left, and a bool is shown as
  // Yes or No.
  const std::vector<tvoutput::TableRow> three = {{0, "nvme0", true}, {12, "nvme1", false}, {3, "x", true}};
  // Headers are shown in capitals with underscores as spaces, and a column is as wide as its
  // widest cell or header.
  EXPECT_EQ(tvoutput::FormatTable({"PD ID", "dev_path", "Hot"}, three, 40, false),
            "│───────│──────────│─────│\n"
            "│ PD ID │ DEV PATH │ HOT │\n"
            "│───────│──────────│─────│\n"
            "│     0 │ nvme0    │ Yes │\n"
            "│    12 │ nvme1    │ No  │\n"
            "│     3 │ x        │ Yes │\n"
            "│───────│──────────│─────│\n");
  std::vector<tvoutput::TableRow> four = three;
  four.push_back({4, "y", false});
  // This table has a fourth row and the last argument set to true. Its first header carries the
  // row count, and rules are drawn between the data rows.
  const std::string t4 = tvoutput::FormatTable({"PD ID", "dev_path", "Hot"}, four, 40, true);
  // The inner find gives the first line break and the outer one the second, so the part compared
  // is the first two lines with their breaks.
  EXPECT_EQ(t4.substr(0, t4.find('\n', t4.find('\n') + 1) + 1),
            "│───────────│──────────│─────│\n"
            "│ PD ID (4) │ DEV PATH │ HOT │\n");
  // Row lines: the top, under the header and the bottom, and one between each pair of data rows.
  size_t rules = 0;
  std::istringstream lines(t4);
  // rfind from position 0 tests the start of the line. A data row has a space after its border, so
  // it is not counted as a rule.
  for (std::string line; std::getline(lines, line);) rules += line.rfind("│───", 0) == 0;
  // Three fixed rules plus three between four data rows.
  EXPECT_EQ(rules, 6u);
}

TEST(Tables, CellTextsAndWrapping) {
  EXPECT_EQ(tvoutput::Cell(2.5).text(), "2.50");
  EXPECT_EQ(tvoutput::Cell(std::vector<std::string>{"a", "b"}).text(), "a, b");
  // Pairs are put on lines of their own, and a key with an empty value is left out.
  EXPECT_EQ(tvoutput::Cell(std::map<std::string, std::string>{{"k", "v"}, {"empty", ""}, {"m", "w"}}).text(), "k = v\nm = w");
  // Long pairs are wrapped as well: "k = one two three four" is 22 characters, and "five" would
  // take it to 27.
  EXPECT_EQ(tvoutput::Cell(std::map<std::string, std::string>{{"k", "one two three four five six"}}).text(),
            "k = one two three four\nfive six");
  // "the quick" is 9 characters and "brown" would make it 15, past the limit of 10, so the break
  // falls at the space before it.
  EXPECT_EQ(tvoutput::WrapCellText("the quick brown fox jumps", 10), "the quick\nbrown fox\njumps");
  EXPECT_EQ(tvoutput::WrapCellText("short", 10), "short");
  // A word longer than the limit is not cut; it gets a line of its own and the text goes on below
  // it.
  EXPECT_EQ(tvoutput::WrapCellText("averyverylongword x", 5), "averyverylongword\nx");
  // Text that already has line breaks keeps them and is not wrapped further, even at width 5. The
  // break at its end is dropped, so no blank line appears in the cell.
  EXPECT_EQ(tvoutput::WrapCellText("line one is long\nline two\n", 5), "line one is long\nline two");

  // "alpha beta" is exactly 10 characters and stays on one line, so the limit itself still fits.
  // The row then takes two lines, and the number cell is blank on the second.
  const std::string t = tvoutput::FormatTable({"Name", "Size"}, {{"alpha beta gamma", 1}}, 10, false);
  EXPECT_EQ(t,
            "│────────────│──────│\n"
            "│ NAME       │ SIZE │\n"
            "│────────────│──────│\n"
            "│ alpha beta │    1 │\n"
            "│ gamma      │      │\n"
            "│────────────│──────│\n");
}

}  // namespace
