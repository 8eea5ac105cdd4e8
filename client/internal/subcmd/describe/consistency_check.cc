// describe consistency_check: the schedule, policy and excluded groups, and the running check.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "tarvoapi_public.pb.h"

namespace {

using tvoutput::Json;

// One drive group's share of a check. An epoch of 0 means the event has not happened yet, and
// sub_task_status relies on that to tell pending, running and finished apart. run() fills this
// struct by position, so the field order must match its braces.
struct CCSubTask {
  uint32_t DgId = 0;
  uint64_t CurPos = 0;
  uint64_t EndPos = 0;
  int64_t StartedEpoch = 0;
  int64_t EndEpoch = 0;
  bool Aborted = false;
};

struct CCTask {
  bool Running = false;
  int64_t StartedEpoch = 0;
  int64_t EndEpoch = 0;
  // Stays the raw number from the reply, whereas CCResult::Policy holds the text from
  // policyToString.
  int32_t Policy = 0;
  uint32_t CurIdx = 0;
  std::vector<CCSubTask> SubTasks;
};

struct CCResult {
  std::string ScheduleMode;
  int64_t ScheduleBaseTime = 0;
  std::vector<uint32_t> ExcludedDgs;
  std::string Policy;
  int64_t NextScheduleTime = 0;
  // Null when the reply holds no task; to_json then writes a JSON null, so the key is present
  // either way.
  std::unique_ptr<CCTask> CurrentTask;
};

void to_json(Json& j, const CCResult& r) {
  Json task = nullptr;
  if (r.CurrentTask) {
    const CCTask& t = *r.CurrentTask;
    // Starts as an array, so a task without sub-tasks gives [] and not null.
    Json subs = Json::array();
    for (const auto& s : t.SubTasks)
      subs.push_back(Json{{"DgId", s.DgId},
                          {"CurPos", s.CurPos},
                          {"EndPos", s.EndPos},
                          {"StartedEpoch", s.StartedEpoch},
                          {"EndEpoch", s.EndEpoch},
                          {"Aborted", s.Aborted}});
    task = Json{{"Running", t.Running}, {"StartedEpoch", t.StartedEpoch}, {"EndEpoch", t.EndEpoch},
                {"Policy", t.Policy},   {"CurIdx", t.CurIdx},             {"SubTasks", subs}};
  }
  j = Json{{"ScheduleMode", r.ScheduleMode},         {"ScheduleBaseTime", r.ScheduleBaseTime},
           {"ExcludedDgs", Json(r.ExcludedDgs)},     {"Policy", r.Policy},
           {"NextScheduleTime", r.NextScheduleTime}, {"CurrentTask", task}};
}

// A mode outside these cases gives an empty string, so the command prints a blank value instead of
// failing. policyToString follows the same rule.
std::string scheduleModeToString(tvapi::CCScheduleMode mode) {
  switch (mode) {
    case tvapi::CCS_OFF: return "off";
    case tvapi::CCS_CONTINUOUSLY: return "continuously";
    case tvapi::CCS_HOURLY: return "hourly";
    case tvapi::CCS_DAILY: return "daily";
    case tvapi::CCS_WEEKLY: return "weekly";
    case tvapi::CCS_MONTHLY: return "monthly";
    default: return "";
  }
}

std::string policyToString(tvapi::CCPolicy policy) {
  switch (policy) {
    case tvapi::CCP_STOP_ON_ERROR: return "stop_on_error";
    case tvapi::CCP_AUTO_FIX: return "auto_fix";
    default: return "";
  }
}

// The order of the tests matters: an aborted sub-task can have a start and no end, and would
// otherwise read as still checking. With start 1000, end 0, CurPos 250 and EndPos 1000 the result
// is "Checking (progress: 25.00%)".
std::string sub_task_status(const CCSubTask& s) {
  if (s.Aborted) return "Aborted";
  if (s.StartedEpoch == 0 && s.EndEpoch == 0) return "Pending";
  if (s.StartedEpoch > 0 && s.EndEpoch == 0) {
    // A zero EndPos counts as 0% to avoid dividing by zero. CurPos becomes a double before the
    // multiplication, because CurPos * 100 could overflow 64 bits.
    const double pct = s.EndPos == 0 ? 0.0 : static_cast<double>(s.CurPos) * 100 / static_cast<double>(s.EndPos);
    return fmt::format("Checking (progress: {:.2f}%)", pct);
  }
  return "Completed";
}

void PrintCCResult(const tvcmd::Command&, const CCResult& r) {
  using describe::label_line;
  using describe::timeToString;
  std::string out;
  out += label_line("Schedule Mode:", r.ScheduleMode);
  out += label_line("Schedule Base:", timeToString(r.ScheduleBaseTime));
  out += label_line("Excluded DGs:", describe::list_text(r.ExcludedDgs));
  out += label_line("Policy:", r.Policy);
  out += label_line("Next Schedule:", timeToString(r.NextScheduleTime));
  // A task that is present but not running is left out of the text, while to_json still writes it.
  if (r.CurrentTask && r.CurrentTask->Running) {
    out += label_line("Current Task:", fmt::format("{} DG(s)", r.CurrentTask->SubTasks.size()));
    // Twenty spaces match the column where label_line starts its values.
    const std::string indent(20, ' ');
    for (const auto& s : r.CurrentTask->SubTasks) {
      out += fmt::format("{}-DG{}: {}\n", indent, s.DgId, sub_task_status(s));
      out += fmt::format("{}\tStart Time: {}\n", indent, timeToString(s.StartedEpoch));
      out += fmt::format("{}\tEnd Time: {}\n", indent, timeToString(s.EndEpoch));
    }
  }
  std::cout << out << std::flush;
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  tvapi::CCDescribeReply reply;
  common::Error e = tvapi::StartRunStep(step);
  // Reached only if StartRunStep succeeded, since it dereferences step.client. A failure of either
  // call ends in the one error branch below.
  if (!e) e = tvapi::StatusError(step.client->CCDescribe(step.deadline, tvapi::Void(), &reply));
  if (e) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  CCResult r;
  r.ScheduleMode = scheduleModeToString(reply.schedule_mode());
  r.Policy = policyToString(reply.cc_policy());
  r.ScheduleBaseTime = reply.schedule_base_epoch();
  r.ExcludedDgs.assign(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
  r.NextScheduleTime = reply.next_schedule_epoch();
  // The service keeps one task, under key 0.
  if (auto it = reply.cur_tasks().find(0); it != reply.cur_tasks().end()) {
    const tvapi::CCTask& t = it->second;
    r.CurrentTask = std::make_unique<CCTask>();
    r.CurrentTask->Running = t.running();
    r.CurrentTask->StartedEpoch = t.started_epoch();
    r.CurrentTask->EndEpoch = t.end_epoch();
    r.CurrentTask->Policy = t.policy();
    r.CurrentTask->CurIdx = static_cast<uint32_t>(t.cur_idx());
    for (const auto& s : t.sub_tasks())
      r.CurrentTask->SubTasks.push_back(
          {s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(), s.aborted()});
  }
  // Success passes the filled result together with PrintCCResult, its text form; to_json above
  // supplies the JSON form.
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintCCResult);
  return {};
}

// A namespace-scope object, so the command is registered during static initialisation. It sets no
// pre_run, and run() ignores its arguments.
const tvcmd::Registration reg("describe", [](tvcmd::Command& cmd) {
  cmd.use = "consistency_check";
  cmd.aliases = {"cc"};
  cmd.short_help = "Describe consistency check information";
  cmd.long_help = "Describe consistency check information.";
  cmd.example =
      "  # Show the consistency check schedule, policy, excluded drive groups and the running check\n"
      "  tarvoctl describe cc";
  cmd.run = run;
});

}  // namespace
