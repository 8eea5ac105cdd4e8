// set consistency_check: the schedule, the policy and the excluded drive groups of the consistency check.
#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

struct ModeEntry {
  const char* text;
  tvapi::CCScheduleMode mode;
  bool start;  // a start date and hour follow
};
constexpr ModeEntry kModes[] = {
    {"off", tvapi::CCS_OFF, false},         {"continuously", tvapi::CCS_CONTINUOUSLY, false},
    {"hourly", tvapi::CCS_HOURLY, true},    {"daily", tvapi::CCS_DAILY, true},
    {"weekly", tvapi::CCS_WEEKLY, true},    {"monthly", tvapi::CCS_MONTHLY, true},
};

// A decimal integer within lo..hi, the whole text.
bool parse_in(const std::string& text, int64_t lo, int64_t hi, int32_t& out) {
  int64_t v = 0;
  if (common::ParseInt(text, 32, v) || v < lo || v > hi) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// args: "schedule_mode", mode[, date "YYYY/MM/DD", hour]. The base is that hour of that day in local time.
common::Error parseScheduledMode(const tvcmd::Args& args, tvapi::CCScheduleMode& mode, int64_t& base) {
  const ModeEntry* entry = nullptr;
  for (const auto& m : kModes)
    if (args[1] == m.text) entry = &m;
  if (entry == nullptr) return tvoutput::SyntaxError("Unknown schedule_mode value: {}", args[1]);
  mode = entry->mode;
  base = 0;
  if (!entry->start) {
    if (args.size() != 2) return tvoutput::SyntaxError("Need exactly 2 arguments");
    return {};
  }
  if (args.size() != 4) return tvoutput::SyntaxError("Need exactly 4 arguments");
  const std::string& date = args[2];
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = date.find('/', start);
    parts.push_back(date.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return tvoutput::SyntaxError("Failed to parse date: {}", date);
  int32_t year = 0, month = 0, day = 0, hour = 0;
  if (!parse_in(parts[0], INT32_MIN, INT32_MAX, year)) return tvoutput::SyntaxError("Invalid year: {}", parts[0]);
  if (!parse_in(parts[1], 1, 12, month)) return tvoutput::SyntaxError("Invalid month: {}", parts[1]);
  if (!parse_in(parts[2], 1, 31, day)) return tvoutput::SyntaxError("Invalid day: {}", parts[2]);
  if (!parse_in(args[3], 0, 23, hour)) return tvoutput::SyntaxError("Invalid hour: {}", args[3]);
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1)
    return tvoutput::SyntaxError("Invalid date: {}", date);
  base = static_cast<int64_t>(t);
  return {};
}

common::Error parsePolicy(const tvcmd::Args& args, tvapi::CCPolicy& policy) {
  if (args.size() != 2) return tvoutput::SyntaxError("Need exactly 2 arguments");
  if (args[1] == "auto_fix") {
    policy = tvapi::CCP_AUTO_FIX;
  } else if (args[1] == "stop_on_error") {
    policy = tvapi::CCP_STOP_ON_ERROR;
  } else {
    return tvoutput::SyntaxError("Unknown consistency check policy: {}", args[1]);
  }
  return {};
}

enum class What { schedule_mode, policy, excluded_dgs };
struct Setting {
  What what = What::schedule_mode;
  tvapi::CCScheduleMode mode = tvapi::CCS_OFF;
  int64_t base = 0;
  tvapi::CCPolicy policy = tvapi::CCP_NONE;
  common::IdList dgs;
};
Setting g_set;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  g_set = Setting();
  if (std::string m = common::MinArgs(args, 2); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  common::Error e;
  if (args[0] == "schedule_mode") {
    g_set.what = What::schedule_mode;
    e = parseScheduledMode(args, g_set.mode, g_set.base);
  } else if (args[0] == "policy") {
    g_set.what = What::policy;
    e = parsePolicy(args, g_set.policy);
  } else if (args[0] == "excluded_dgs") {
    g_set.what = What::excluded_dgs;
    if (!(args.size() == 2 && args[1] == "none"))
      e = common::ExpandRangeIdListArgs(std::vector<std::string>(args.begin() + 1, args.end()), 0, tvutils::kMaxServiceDgId,
                                        g_set.dgs);
  } else {
    e = tvoutput::SyntaxError("Unknown consistency check config: {}", args[0]);
  }
  if (e) return describe::report(cmd, e);
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return describe::report(cmd, e);
  tvapi::Void reply;
  grpc::Status st;
  switch (g_set.what) {
    case What::schedule_mode: {
      tvapi::CCSetScheduleModeRequest req;
      req.set_mode(g_set.mode);
      req.set_base_epoch(static_cast<uint64_t>(g_set.base));
      st = step.client->CCSetScheduleMode(step.deadline, req, &reply);
      break;
    }
    case What::policy: {
      tvapi::CCSetPolicyRequest req;
      req.set_policy(g_set.policy);
      st = step.client->CCSetPolicy(step.deadline, req, &reply);
      break;
    }
    case What::excluded_dgs: {
      tvapi::CCSetExcludedDGsRequest req;
      for (uint32_t id : g_set.dgs) req.add_dg_ids(id);
      st = step.client->CCSetExcludedDGs(step.deadline, req, &reply);
      break;
    }
  }
  return describe::report(cmd, tvapi::StatusError(st));
}

const tvcmd::Registration reg("set", [](tvcmd::Command& cmd) {
  cmd.use = "consistency_check <schedule_mode|policy|excluded_dgs>";
  cmd.aliases = {"cc"};
  cmd.short_help = "Set consistency check config value";
  cmd.long_help = "Set consistency check config value.";
  cmd.example =
      "  # Check daily at 02:00 (local time), starting on 1 May 2024\n"
      "  tarvoctl set cc schedule_mode daily 2024/05/01 2\n"
      "  # Check without pause\n"
      "  tarvoctl set cc schedule_mode continuously\n"
      "  # Stop checking on schedule\n"
      "  tarvoctl set cc schedule_mode off\n"
      "  # Repair what a check finds\n"
      "  tarvoctl set cc policy auto_fix\n"
      "  # Leave drive groups 0, 1 and 3 out of scheduled checks\n"
      "  tarvoctl set cc excluded_dgs 0-1 3\n"
      "  # Check every drive group again\n"
      "  tarvoctl set cc excluded_dgs none\n"
      "\n"
      "Schedule Modes:\n"
      "\t- off\n"
      "\t- continuously\n"
      "\t- hourly\n"
      "\t- daily\n"
      "\t- weekly\n"
      "\t- monthly\n"
      "Policies:\n"
      "\t- stop_on_error\n"
      "\t- auto_fix";
  cmd.pre_run = pre_run;
  cmd.run = run;
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    if (args.empty()) return common::CompleteFrom({"schedule_mode", "policy", "excluded_dgs"}, typed);
    return common::Completion();
  };
});

}  // namespace
