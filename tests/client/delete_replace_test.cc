// The delete and replace commands against a fake service and a fake MD tree: ranges and refusals,
// the requests sent, per-item result lines, partial failure and service errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "tarvo_test/temp_dir.h"
#include "tvtest/client_run.h"
#include "tvtest/fake_service.h"

namespace {

namespace fs = std::filesystem;

// Copies a repeated protobuf field into a vector, so that a test can compare it, order included,
// with a list of expected IDs.
template <class T>
std::vector<uint32_t> ids(const T& repeated) {
  return std::vector<uint32_t>(repeated.begin(), repeated.end());
}

// Two stores stand behind these commands: the fake service, which answers the calls, and the MD
// configuration, which the client reads and changes itself below the root prefix. Both are new for
// each test.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override { mdutil::SetRootPrefix(root_.path().string()); }
  // The prefix outlives the fixture object and would otherwise send later tests in the same
  // program to this test's directory.
  void TearDown() override { mdutil::SetRootPrefix(""); }

  tvtest::RunResult run(std::vector<std::string> args, const std::string& input = "") {
    args.push_back("--daemon-port");
    args.push_back(fake_.port_text());
    std::istringstream in(input);
    // Standard input is swapped for the given text, which works because the client runs inside the
    // test process. With no input given, a prompt meets the end of the input at once and cannot
    // block on a terminal.
    auto* old_in = std::cin.rdbuf(in.rdbuf());
    auto r = tvtest::RunTarvoctl(args);
    // The old buffer must be back before the local stream is destroyed, or std::cin would keep a
    // pointer to a dead buffer.
    std::cin.rdbuf(old_in);
    return r;
  }
  // Calls other than the liveness check.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : fake_.calls())
      if (c.method != "Ping") out.push_back(c.method);
    return out;
  }
  // MD groups 4 (PDs 32, 33) and 5 (PD 34) in the MD configuration.
  void md_groups() {
    // The whole configuration is built and saved anew, so a second call brings back a group that a
    // test has deleted. Each membership is entered twice: in the PD map and in the group's own
    // list of PDs.
    tvapi::MDConfig config;
    for (const auto& [pd, dg] : std::vector<std::pair<int, int>>{{32, 4}, {33, 4}, {34, 5}}) {
      (*config.mutable_pd_map())[pd].set_id(pd);
      // Indexing the map creates the group on first use. PD 33 thus finds the group 4 that PD 32
      // made and joins it.
      auto& g = (*config.mutable_dg_map())[dg];
      g.set_id(dg);
      (*g.mutable_pds())[pd] = "nqn.test:" + std::to_string(pd);
    }
    // The save returns a value that is true on failure. An ASSERT in a helper leaves only the
    // helper, so after a failed save the test is marked as failed but runs on.
    ASSERT_FALSE(mdutil::SaveMDConfig(config));
  }

  tarvo_test::TempDir root_{"tarvo-md"};
  tvtest::FakeTarvoService fake_;
};

TEST_F(DeleteTest, RefusalsBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  // PD 32 and 33 lie within the accepted range but are imported, which gives 9; 34 is past the
  // range and gives 3. For 31-33 the message names only 32 and 33, the imported ones. Dates are
  // checked against the calendar, not just for their form: 2023 is no leap year and April has 30
  // days, so 2023/02/29 and 2022/04/31 are refused.
  const Case cases[] = {
      {{"pd"}, 3, "Delete physical drive failed: Requires at least 1 argument(s)"},
      {{"pd", "5", "32"}, 9, "Delete physical drive failed: Cannot delete imported bootable PD: 32, please delete the DG directly."},
      {{"pd", "31-33"}, 9, "Delete physical drive failed: Cannot delete imported bootable PD: 32,33, please delete the DG directly."},
      {{"pd", "34"}, 3, "Delete physical drive failed: Specified PD ID in incorrect format: Out of range: Min=0, Max=33, Input=34"},
      {{"pd", "3-1"}, 3, "Delete physical drive failed: Specified PD ID in incorrect format: Invalid ID range: Min=0, Max=33, Input=3-1"},
      {{"pd", "1,"}, 3, "Delete physical drive failed: Specified PD ID in incorrect format: parsing \"\": invalid syntax"},
      {{"dg"}, 3, "Delete drive group failed: Requires at least 1 argument(s)"},
      {{"dg", "0", "5"}, 3, "Delete drive group failed: Specified DG ID incorrect: Out of range: Min=0, Max=4, Input=5"},
      {{"vd", "0"}, 3, "Delete virtual drive failed: Requires at least 2 argument(s)"},
      {{"vd", "5", "0"}, 9, "Delete virtual drive failed: Cannot delete imported VD(s). Please delete the DG directly."},
      {{"vd", "8", "0"}, 3, "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"8\": value out of range"},
      // The request's DG ID is unsigned: -1 is refused, not sent as 4294967295.
      {{"vd", "-1", "0"}, 3, "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"-1\": value out of range"},
      {{"vd", "x", "0"}, 3, "Delete virtual drive failed: Specified DG ID incorrect format: parsing \"x\": invalid syntax"},
      {{"vd", "0", "1-2-3"}, 3, "Delete virtual drive failed: Specified VD ID in incorrect format: 1-2-3"},
      {{"vd", "0", "a"}, 3, "Delete virtual drive failed: Specified VD ID in incorrect format: a"},
      {{"config"}, 3, "Delete config failed: Requires at least 1 argument(s)"},
      {{"config", "tarvo"}, 3, "Delete config failed: Config not found: tarvo"},
      {{"config", "led", "x"}, 3, "Delete config failed: Requires exactly 1 argument(s)"},
      {{"config", "sed"}, 3, "Delete config failed: Requires exactly 2 argument(s)"},
      {{"config", "sed", "eui.1234"}, 3, "Delete config failed: Invalid GUID: eui.1234"},
      {{"event"}, 3, "Delete event failed: Requires at least 1 argument(s)"},
      {{"event", "--entries", "-2"}, 3, "Delete event failed: Argument 'max_entries' cannot be negative"},
      {{"event", "--date", "2022/13/45"}, 3, "Delete event failed: Failed to parse date: 2022/13/45"},
      {{"event", "--date", "2023/02/29"}, 3, "Delete event failed: Failed to parse date: 2023/02/29"},
      {{"event", "--date", "2022/04/31"}, 3, "Delete event failed: Failed to parse date: 2022/04/31"},
      {{"event", "--date", "2022/00/10"}, 3, "Delete event failed: Failed to parse date: 2022/00/10"},
      {{"event", "--date", "2022-05-20"}, 3, "Delete event failed: Failed to parse date: 2022-05-20"},
      {{"event", "--date", "2022/05"}, 3, "Delete event failed: Failed to parse date: 2022/05"},
      {{"event", "--date", "2022/05/20/1"}, 3, "Delete event failed: Failed to parse date: 2022/05/20/1"},
      {{"event", "--date", "2022/May/20"}, 3, "Delete event failed: Failed to parse date: 2022/May/20"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"delete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.line;
    // Only the first line counts, since more text may follow it. If there is no line break, find
    // returns npos and the whole text is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
  }
  // Checked once after the loop, so a call from any of the cases would show here.
  EXPECT_TRUE(calls().empty());
}

TEST_F(DeleteTest, PhysicalDrives) {
  // The reply lists failures only, so an empty one means that every requested drive was deleted.
  fake_.reply<tvapi::PhysicalDriveDeleteRequest, tvapi::PhysicalDriveDeleteReply>("PhysicalDriveDelete", {});
  auto r = run({"delete", "pd", "0-2", "1"});
  EXPECT_EQ(r.status, 0);
  auto req = fake_.last_request<tvapi::PhysicalDriveDeleteRequest>("PhysicalDriveDelete");
  // The range 0-2 already holds 1, so the separate 1 is dropped and each drive is asked for and
  // reported once.
  EXPECT_EQ(ids(req.pd_ids()), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(req.replace());
  EXPECT_EQ(r.err,
            "Delete physical drive successfully.\n"
            "Delete physical drive PD0 successfully.\nDelete physical drive PD1 successfully.\n"
            "Delete physical drive PD2 successfully.\n");

  tvapi::PhysicalDriveDeleteReply partial;
  auto* f = partial.add_failed_pds();
  f->set_id(1);
  f->set_code(9);
  f->set_error_message("PD1 is a member of DG0");
  // The call itself succeeds and the reply names PD1 as failed. The client has to work out the
  // rest: requested 0 and 1, less failed 1, leaves 0 as successful. The status is then 1001, not
  // the 9 of the single drive.
  fake_.reply<tvapi::PhysicalDriveDeleteRequest, tvapi::PhysicalDriveDeleteReply>("PhysicalDriveDelete", partial);
  r = run({"delete", "pd", "0", "1", "--format", "json"});
  EXPECT_EQ(r.status, 1001);
  EXPECT_EQ(r.err, "Delete physical drive failed: Failed to delete some PDs.\n");
  EXPECT_EQ(r.out,
            "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to delete some PDs.\",\n    \"Result\": {\n"
            "        \"SuccessfulPdIds\": [\n            0\n        ],\n        \"FailedPdIds\": [\n            {\n"
            "                \"Id\": 1,\n                \"ErrorCode\": 9,\n"
            "                \"ErrorMessage\": \"PD1 is a member of DG0\"\n            }\n        ]\n    }\n}\n");
}

TEST_F(DeleteTest, VirtualDrivesHighestFirst) {
  tvapi::VirtualDriveDeleteReply partial;
  auto* f = partial.add_failed_vds();
  f->set_id(2);
  f->set_code(16);
  f->set_error_message("VD2 is busy");
  fake_.reply<tvapi::VirtualDriveDeleteRequest, tvapi::VirtualDriveDeleteReply>("VirtualDriveDelete", partial);
  // The first number is the group and the others are drives. They are given as 1, 3, 2 to show
  // that the client sorts them from the highest down before it sends them.
  auto r = run({"delete", "vd", "0", "1", "3", "2", "-f"});
  auto req = fake_.last_request<tvapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  EXPECT_EQ(req.dg_id(), 0u);
  EXPECT_EQ(ids(req.vd_ids()), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_TRUE(req.force());
  EXPECT_EQ(r.status, 1001);
  // Successes come first, in the order of the request, and failures after them. VD2 is therefore
  // last, although it was sent between VD3 and VD1.
  EXPECT_EQ(r.err,
            "Delete virtual drive failed: Failed to delete some VDs.\n"
            "Delete virtual drive DG0/VD3 successfully.\nDelete virtual drive DG0/VD1 successfully.\n"
            "Delete virtual drive DG0/VD2 failed: VD2 is busy\n");

  fake_.reply<tvapi::VirtualDriveDeleteRequest, tvapi::VirtualDriveDeleteReply>("VirtualDriveDelete", {});
  // Here 3 is the group, and 0-2 with a repeated 1 gives the drives 2, 1, 0.
  r = run({"delete", "vd", "3", "0-2", "1", "--format", "json"});
  req = fake_.last_request<tvapi::VirtualDriveDeleteRequest>("VirtualDriveDelete");
  EXPECT_EQ(req.dg_id(), 3u);
  EXPECT_EQ(ids(req.vd_ids()), (std::vector<uint32_t>{2, 1, 0}));
  // The run before used -f in the same process, so this also shows that the flag does not carry
  // over to the next command.
  EXPECT_FALSE(req.force());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"DgId\": 3,\n        \"SuccessfulVdIds\": [\n            2,\n            1,\n            0\n        ],\n"
                       "        \"FailedVdIds\": []"),
            std::string::npos)
      << r.out;

  fake_.fail("VirtualDriveDelete", grpc::StatusCode::NOT_FOUND, "DG1 not found");
  // When the call itself fails there are no lines per drive, only the service's message, and the
  // gRPC code 5 becomes the status.
  r = run({"delete", "vd", "1", "0"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Delete virtual drive failed: DG1 not found\n");
}

TEST_F(DeleteTest, DriveGroupsOfTheServiceAndMdGroups) {
  md_groups();
  fake_.reply<tvapi::DriveGroupDeleteRequest, tvapi::DriveGroupDeleteReply>("DriveGroupDelete", {});

  // An MD group alone: no service call, deleted from the MD configuration.
  auto r = run({"delete", "dg", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Delete drive group successfully.\nDelete drive group DG4 successfully.\n");
  // This has to stand before the next command, as the log keeps growing and the calls to
  // DriveGroupDelete below would fill it.
  EXPECT_TRUE(calls().empty());
  // The configuration is loaded again to see what the client saved. Group 4 must be gone together
  // with its entry for PD 32, while group 5 stays.
  auto md = mdutil::LoadMDConfig();
  ASSERT_TRUE(md.ok());
  EXPECT_EQ(md.value->dg_map().count(4), 0u);
  EXPECT_EQ(md.value->pd_map().count(32), 0u);
  EXPECT_EQ(md.value->dg_map().count(5), 1u);

  // Service groups go to the service; the MD group, now gone, is reported missing (code 5).
  r = run({"delete", "dg", "0", "4", "1"});
  EXPECT_EQ(r.status, 1001);
  // Group 4 was named between 0 and 1 but is left out of the request, because the client handles
  // MD groups itself.
  EXPECT_EQ(ids(fake_.last_request<tvapi::DriveGroupDeleteRequest>("DriveGroupDelete").dg_ids()), (std::vector<uint32_t>{0, 1}));
  // DG4 comes last although it was the second argument, since failures are listed after the
  // successes.
  EXPECT_EQ(r.err,
            "Delete drive group failed: Failed to delete some DGs.\n"
            "Delete drive group DG0 successfully.\nDelete drive group DG1 successfully.\n"
            "Delete drive group DG4 failed: DG4 not found\n");
  // With no group deleted, the list of successes is still present in the JSON, as an empty list.
  r = run({"delete", "dg", "4", "--format", "json"});
  EXPECT_NE(r.out.find("\"SuccessfulDgIds\": [],\n        \"FailedDgIds\": [\n            {\n                \"Id\": 4,\n"
                       "                \"ErrorCode\": 5,\n"),
            std::string::npos)
      << r.out;

  // A service error stops the command before any MD group is touched.
  md_groups();
  fake_.fail("DriveGroupDelete", grpc::StatusCode::UNAVAILABLE, "service not ready");
  r = run({"delete", "dg", "0", "4"});
  EXPECT_EQ(r.status, 14);
  EXPECT_EQ(r.err, "Delete drive group failed: service not ready\n");
  md = mdutil::LoadMDConfig();
  ASSERT_TRUE(md.ok());
  // Group 4 was deleted earlier and saved again for this step. That it is still there shows that
  // the client asks the service first and changes the configuration only after a good reply.
  EXPECT_EQ(md.value->dg_map().count(4), 1u);
}

TEST_F(DeleteTest, ConfigLedAndSed) {
  fake_.reply<tvapi::ConfigDeleteRequest, tvapi::ConfigDeleteReply>("ConfigDelete", {});
  auto r = run({"delete", "config", "led"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Delete config successfully.\n");
  auto req = fake_.last_request<tvapi::ConfigDeleteRequest>("ConfigDelete");
  EXPECT_EQ(req.type(), tvapi::CT_LED);
  // The LED request carries no SED part at all, which is more than having an empty one.
  EXPECT_FALSE(req.has_sed_req());

  // The word conf is accepted for config. Naming a single drive sends its GUID with flags 0, and
  // no confirmation is asked for.
  r = run({"delete", "conf", "sed", "nqn.2014-08.org.example:1"});
  EXPECT_EQ(r.status, 0);
  req = fake_.last_request<tvapi::ConfigDeleteRequest>("ConfigDelete");
  EXPECT_EQ(req.type(), tvapi::CT_SED);
  EXPECT_EQ(req.sed_req().guid(), "nqn.2014-08.org.example:1");
  EXPECT_EQ(req.sed_req().flags(), 0u);

  // Deleting all keys needs the word typed back. The input ends with a carriage return and a line
  // feed, so both have to be dropped before the comparison.
  r = run({"delete", "config", "sed", "all"}, "GNARACPUJAHBKOBJ\r\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Do you really want to delete all SED key?\nRepeat GNARACPUJAHBKOBJ to continue: ");
  req = fake_.last_request<tvapi::ConfigDeleteRequest>("ConfigDelete");
  // "all" travels as flags 1 and not as a GUID, so the GUID field stays empty.
  EXPECT_EQ(req.sed_req().flags(), 1u);
  EXPECT_EQ(req.sed_req().guid(), "");

  // The number of calls so far is kept, so that the check after the loop can prove that no wrong
  // answer led to a request.
  const int sent = fake_.call_count("ConfigDelete");
  // Apart from the line end the answer must match exactly: lower case, no input at all and a
  // leading space are all refused.
  for (const std::string answer : {"gnaracpujahbkobj\n", "", " GNARACPUJAHBKOBJ\n"}) {
    r = run({"delete", "config", "sed", "all"}, answer);
    EXPECT_EQ(r.status, 3) << answer;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Delete config failed: Input text does not match GNARACPUJAHBKOBJ");
  }
  EXPECT_EQ(fake_.call_count("ConfigDelete"), sent);

  fake_.fail("ConfigDelete", grpc::StatusCode::NOT_FOUND, "no SED key of that drive");
  r = run({"delete", "config", "sed", "t10.x"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Delete config failed: no SED key of that drive\n");
}

TEST_F(DeleteTest, EventsByDateAndEntries) {
  fake_.reply<tvapi::EventDeleteRequest, tvapi::Void>("EventDelete", {});
  const char* old_tz = std::getenv("TZ");
  // The value is copied because a later setenv may overwrite the text behind the pointer. From
  // then on old_tz only tells whether the variable was set.
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight saving
  ::tzset();
  struct Case {
    std::vector<std::string> flags;
    int64_t epoch;
    // Without --entries the request carries -1, because 0 is a number the user can give and has to
    // arrive as 0.
    int32_t entries;
  };
  // Dates are read in local time. 1653004800 is midnight UTC at the start of 2022/05/20, and in a
  // zone five hours behind, that day begins 18000 seconds later, at 1653022800. The second case
  // takes February 29 of a leap year and a month without a leading zero. Without a date the epoch
  // is 0.
  const Case cases[] = {
      {{"--date", "2022/05/20"}, 1653004800 + 5 * 3600, -1},  // local midnight starting that day
      {{"-d", "2024/2/29", "-e", "10"}, 1709164800 + 5 * 3600, 10},
      {{"--entries", "0"}, 0, 0},
      {{"-e", "1000"}, 0, 1000},
  };
  // The checks in the loop are EXPECT and not ASSERT: a failed one must not leave the test before
  // the time zone is put back below.
  for (const auto& c : cases) {
    std::vector<std::string> args{"delete", "event"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Delete event successfully.\n");
    const auto req = fake_.last_request<tvapi::EventDeleteRequest>("EventDelete");
    EXPECT_EQ(req.epoch(), c.epoch) << c.flags[1];
    EXPECT_EQ(req.entries(), c.entries) << c.flags[1];
  }
  // The zone belongs to the whole process, so later tests would see EST5. A variable that was not
  // set before must be removed again, and the C library takes up the change with tzset.
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(DeleteTest, ReplacePhysicalDrive) {
  fake_.reply<tvapi::PhysicalDriveReplaceRequest, tvapi::PhysicalDriveReplaceReply>("PhysicalDriveReplace", {});
  // Each accepted prefix appears once, and the name must reach the request unchanged. No /dev
  // files are created here, so replace, unlike create pd, does not require the path to exist.
  for (const std::string dev : {"nqn.2014-08.org.example:new", "/dev/nvme4", "/dev/sdc", "tarvo.blk:disk7", "t10.ATA x",
                                "naa.5000c500", "uuid.1234", "eui.0025"}) {
    const auto r = run({"replace", "pd", "0", dev});
    EXPECT_EQ(r.status, 0) << dev;
    EXPECT_EQ(r.err, "Replace physical drive successfully.\n");
    const auto req = fake_.last_request<tvapi::PhysicalDriveReplaceRequest>("PhysicalDriveReplace");
    EXPECT_EQ(req.old_pd_id(), 0);
    EXPECT_EQ(req.new_dev(), dev);
    EXPECT_FALSE(req.blkfwd_discard_zero());
  }
  // Counted after the successful runs, so that the check after the refusals sees only calls made
  // by them.
  const int sent = fake_.call_count("PhysicalDriveReplace");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The last case has a prefix that create pd lists as accepted but replace does not. The message
  // repeats the whole argument and then the prefixes that replace takes.
  const Case refusals[] = {
      {{"0"}, "Replace physical drive failed: Requires exactly 2 argument(s)"},
      {{"0", "nqn.a", "nqn.b"}, "Replace physical drive failed: Requires exactly 2 argument(s)"},
      {{"x", "nqn.a"}, "Replace physical drive failed: Specified incorrect PD ID format: parsing \"x\": invalid syntax"},
      {{"0", "\\\\?\\scsi#disk&ven_nvme&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
       "Replace physical drive failed: Invalid prefix: \\\\?\\scsi#disk&ven_nvme&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b} "
       "(Expects: [/dev/nvme /dev/sd tarvo.blk: t10. naa. nqn. uuid. eui.])"},
  };
  for (const auto& c : refusals) {
    // The short form rep runs the same command, and its messages still say Replace.
    std::vector<std::string> args{"rep", "pd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, 3) << c.line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
  }
  EXPECT_EQ(fake_.call_count("PhysicalDriveReplace"), sent);

  // PD3 is well within the range, so the client sends the request and the refusal comes from the
  // service: FAILED_PRECONDITION gives status 9.
  fake_.fail("PhysicalDriveReplace", grpc::StatusCode::FAILED_PRECONDITION, "PD3 is not in a drive group");
  const auto r = run({"replace", "pd", "3", "nqn.x"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Replace physical drive failed: PD3 is not in a drive group\n");
}

}  // namespace
