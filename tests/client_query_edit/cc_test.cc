// set, start and stop consistency_check: argument checks (dates through a round trip, hours, policies)
// and the requests they make.

#include <gtest/gtest.h>

#include "fixture.h"
#include "tarvoapi_public.pb.h"

namespace {

using cqe::ClientTest;

// Builds one line of the describe printout: "Schedule Mode:" has 14 characters and gets 6 blanks
// before the value. resize would cut a label longer than 20. The closing newline makes a search
// match the value to its end, so an empty value means that nothing follows the padding.
std::string fmt_label(const std::string& l, const std::string& v) {
  std::string line = l;
  line.resize(20, ' ');
  return line + v + "\n";
}

// Adds empty successful replies for the five requests that change something, so a command whose
// arguments pass ends with status 0. Tests then read the recorded requests, or replace a reply by
// a failure. The base SetUp runs first, before the replies are registered.
class CC : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fake.reply<tvapi::CCSetScheduleModeRequest, tvapi::Void>("CCSetScheduleMode", {});
    fake.reply<tvapi::CCSetPolicyRequest, tvapi::Void>("CCSetPolicy", {});
    fake.reply<tvapi::CCSetExcludedDGsRequest, tvapi::Void>("CCSetExcludedDGs", {});
    fake.reply<tvapi::CCStartManualTaskRequest, tvapi::Void>("CCStartManualTask", {});
    fake.reply<tvapi::Void, tvapi::Void>("CCStopCurrentTask", {});
  }
  // Counts the recorded calls apart from the liveness pings; each comparison adds 0 or 1. Zero
  // means that a command was refused before it asked the service for anything.
  int cc_calls() const {
    int n = 0;
    for (const auto& c : fake.calls()) n += c.method != "Ping";
    return n;
  }
};

// The date rows follow the order of the checks. "2022/05" lacks a part and fails to parse;
// "y/05/01" has three parts, so its year is named. Month 13 and days 0 and 32 fail their ranges.
// 2022/02/30 passes every range and is caught because the calendar has no such day. Hours run from
// 0 to 23, and "-1" reaches that check instead of being taken for an option.
TEST_F(CC, SetRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared as the start of what follows the common prefix. An empty text, as for "none"
    // together with an ID, checks the prefix alone.
    std::string message;
  } cases[] = {
      {{"schedule_mode"}, 3, "Requires at least 2 argument(s)"},
      {{"schedule_mode", "yearly"}, 3, "Unknown schedule_mode value: yearly"},
      {{"schedule_mode", "off", "2022/05/01"}, 3, "Need exactly 2 arguments"},
      {{"schedule_mode", "hourly", "2022/05/01"}, 3, "Need exactly 4 arguments"},
      {{"schedule_mode", "daily", "2022-05-01", "12"}, 3, "Failed to parse date: 2022-05-01"},
      {{"schedule_mode", "daily", "2022/05", "12"}, 3, "Failed to parse date: 2022/05"},
      {{"schedule_mode", "daily", "y/05/01", "12"}, 3, "Invalid year: y"},
      {{"schedule_mode", "daily", "2022/13/01", "12"}, 3, "Invalid month: 13"},
      {{"schedule_mode", "daily", "2022/05/0", "12"}, 3, "Invalid day: 0"},
      {{"schedule_mode", "daily", "2022/05/32", "12"}, 3, "Invalid day: 32"},
      {{"schedule_mode", "daily", "2022/02/30", "12"}, 3, "Invalid date: 2022/02/30"},
      {{"schedule_mode", "weekly", "2022/04/31", "0"}, 3, "Invalid date: 2022/04/31"},
      {{"schedule_mode", "daily", "2022/02/28", "24"}, 3, "Invalid hour: 24"},
      {{"schedule_mode", "daily", "2022/02/28", "-1"}, 3, "Invalid hour: -1"},
      {{"policy", "auto_fix", "x"}, 3, "Need exactly 2 arguments"},
      {{"policy", "never"}, 3, "Unknown consistency check policy: never"},
      {{"excluded_dgs", "4"}, 2, "Out of range: Min=0, Max=3, Input=4"},
      {{"excluded_dgs", "none", "1"}, 2, ""},
      {{"schedule", "off"}, 3, "Unknown consistency check config: schedule"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"set", "cc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(r.err.rfind("Set consistency check failed: " + c.message, 0), 0u) << r.err;
  }
  // Checked once after the loop: a request sent by any row would show up here.
  EXPECT_EQ(cc_calls(), 0);
}

// Each row goes round twice: the words become an epoch in the request, then that epoch is put into
// a describe reply and must print as the same local time. 2024/05/01 at 2 o'clock is 1714528800 in
// UTC and 7200 less in Berlin, which is two hours ahead in summer. "2024/2/9" with "07" shows that
// the padding of the figures does not matter.
TEST_F(CC, ScheduleDatesRoundTripInLocalTime) {
  struct Case {
    const char* zone;
    std::vector<std::string> args;
    tvapi::CCScheduleMode mode;
    // Zero for the two modes that take no date; describe then shows an empty base.
    uint64_t base;
    std::string shown;  // what describe shows of the base the service keeps
  } cases[] = {
      {"UTC", {"daily", "2024/05/01", "2"}, tvapi::CCS_DAILY, 1714528800, "2024-05-01 02:00:00 +0000 UTC"},
      {"Europe/Berlin", {"daily", "2024/05/01", "2"}, tvapi::CCS_DAILY, 1714521600, "2024-05-01 02:00:00 +0200 CEST"},
      {"Europe/Berlin", {"monthly", "2024/01/31", "23"}, tvapi::CCS_MONTHLY, 1706738400,
       "2024-01-31 23:00:00 +0100 CET"},
      {"Asia/Shanghai", {"hourly", "2024/02/29", "0"}, tvapi::CCS_HOURLY, 1709136000, "2024-02-29 00:00:00 +0800 CST"},
      {"Asia/Shanghai", {"weekly", "2024/2/9", "07"}, tvapi::CCS_WEEKLY, 1707433200, "2024-02-09 07:00:00 +0800 CST"},
      {"UTC", {"continuously"}, tvapi::CCS_CONTINUOUSLY, 0, ""},
      {"UTC", {"off"}, tvapi::CCS_OFF, 0, ""},
  };
  for (const auto& c : cases) {
    // Set before both runs, because parsing the date and printing it each depend on the local
    // zone.
    set_time_zone(c.zone);
    std::vector<std::string> args = {"set", "cc", "schedule_mode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Set consistency check successfully.\n");
    const auto req = fake.last_request<tvapi::CCSetScheduleModeRequest>("CCSetScheduleMode");
    EXPECT_EQ(req.mode(), c.mode);
    EXPECT_EQ(req.base_epoch(), c.base) << c.zone << " " << c.args[0];

    // Plays the service's part by keeping what was just requested. The epoch is unsigned in the
    // request and signed in the reply, hence the cast.
    tvapi::CCDescribeReply kept;
    kept.set_schedule_mode(req.mode());
    kept.set_schedule_base_epoch(static_cast<int64_t>(req.base_epoch()));
    fake.reply<tvapi::Void, tvapi::CCDescribeReply>("CCDescribe", kept);
    r = run({"describe", "cc"});
    // The mode must print as the very word that was typed to set it.
    EXPECT_NE(r.out.find(fmt_label("Schedule Mode:", c.args[0])), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(fmt_label("Schedule Base:", c.shown)), std::string::npos) << r.out;
  }
}

TEST_F(CC, PolicyAndExcludedGroups) {
  auto r = run({"set", "cc", "policy", "auto_fix"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fake.last_request<tvapi::CCSetPolicyRequest>("CCSetPolicy").policy(), tvapi::CCP_AUTO_FIX);
  run({"set", "cc", "policy", "stop_on_error"});
  EXPECT_EQ(fake.last_request<tvapi::CCSetPolicyRequest>("CCSetPolicy").policy(), tvapi::CCP_STOP_ON_ERROR);

  // The range gives 0 and 1, then 3 follows, and the second 1 is dropped: {0, 1, 3}.
  run({"set", "cc", "excluded_dgs", "0-1", "3", "1"});
  auto ex = fake.last_request<tvapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs");
  EXPECT_EQ(std::vector<uint32_t>(ex.dg_ids().begin(), ex.dg_ids().end()), (std::vector<uint32_t>{0, 1, 3}));
  r = run({"set", "cc", "excluded_dgs", "none"});
  EXPECT_EQ(r.status, 0);
  // "none" still sends a request, the second one, with an empty list.
  EXPECT_EQ(fake.call_count("CCSetExcludedDGs"), 2);
  EXPECT_EQ(fake.last_request<tvapi::CCSetExcludedDGsRequest>("CCSetExcludedDGs").dg_ids_size(), 0);

  // Replaces the good reply from SetUp. Status 9 is the number of FAILED_PRECONDITION, passed
  // through with the service's message.
  fake.fail("CCSetPolicy", grpc::StatusCode::FAILED_PRECONDITION, "a check is running");
  r = run({"set", "cc", "policy", "auto_fix"});
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.err, "Set consistency check failed: a check is running\n");
}

// With neither IDs nor a policy the request carries an empty list and CCP_NONE. The short and long
// policy options do the same. A bad ID or policy is refused before the request is made.
TEST_F(CC, StartAndStop) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Empty where the row leaves the message unchecked.
    std::string err;
    std::vector<uint32_t> dgs;
    tvapi::CCPolicy policy;
  } cases[] = {
      {{"manual_task"}, 0, "Start consistency check successfully.\n", {}, tvapi::CCP_NONE},
      {{"manual_task", "0-1", "3", "--policy", "auto_fix"}, 0, "", {0, 1, 3}, tvapi::CCP_AUTO_FIX},
      {{"manual_task", "2", "-p", "stop_on_error"}, 0, "", {2}, tvapi::CCP_STOP_ON_ERROR},
      {{}, 3, "Start consistency check failed: Requires at least 1 argument(s)\n", {}, tvapi::CCP_NONE},
      {{"current_task"}, 3, "Start consistency check failed: only manual_task supported\n", {}, tvapi::CCP_NONE},
      {{"manual_task", "5"}, 3,
       "Start consistency check failed: Invalid DG IDs: Out of range: Min=0, Max=3, Input=5\n", {}, tvapi::CCP_NONE},
      {{"manual_task", "-p", "never"}, 3, "Start consistency check failed: Unknown consistency check policy: never\n",
       {}, tvapi::CCP_NONE},
  };
  for (const auto& c : cases) {
    // The count grows over the rows, so a refused row is compared with the value just before its
    // own run.
    const int calls = fake.call_count("CCStartManualTask");
    std::vector<std::string> args = {"start", "cc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    if (c.status != 0) {
      EXPECT_EQ(fake.call_count("CCStartManualTask"), calls);
      // A refused row made no request; last_request would return the one of an earlier row.
      continue;
    }
    const auto req = fake.last_request<tvapi::CCStartManualTaskRequest>("CCStartManualTask");
    EXPECT_EQ(std::vector<uint32_t>(req.dg_ids().begin(), req.dg_ids().end()), c.dgs);
    EXPECT_EQ(req.policy(), c.policy);
  }

  auto r = run({"stop", "cc", "current_task"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Stop consistency check successfully.\n");
  EXPECT_EQ(fake.call_count("CCStopCurrentTask"), 1);
  // Of the two words tried, stop takes current_task while start takes manual_task.
  r = run({"stop", "cc", "manual_task"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("Stop consistency check failed: ", 0), 0u);
  r = run({"stop", "cc"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("Stop consistency check failed: Requires exactly 1 argument(s)\n", 0), 0u);
  // Still 1 from the successful stop: neither refusal reached the service.
  EXPECT_EQ(fake.call_count("CCStopCurrentTask"), 1);
}

}  // namespace
