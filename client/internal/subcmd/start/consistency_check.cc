// start consistency_check manual_task: a consistency check of chosen drive groups, now.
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

common::Error parsePolicy(const std::string& text, tvapi::CCPolicy& policy) {
  if (text.empty()) {
    policy = tvapi::CCP_NONE;
  } else if (text == "auto_fix") {
    policy = tvapi::CCP_AUTO_FIX;
  } else if (text == "stop_on_error") {
    policy = tvapi::CCP_STOP_ON_ERROR;
  } else {
    return tvoutput::SyntaxError("Unknown consistency check policy: {}", text);
  }
  return {};
}

tvapi::CCStartManualTaskRequest g_request;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  g_request = tvapi::CCStartManualTaskRequest();
  if (std::string m = common::MinArgs(args, 1); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  if (args[0] != "manual_task") return describe::report(cmd, tvoutput::SyntaxError("only manual_task supported"));
  common::IdList dgs;
  if (common::Error e =
          common::ExpandRangeIdListArgs(std::vector<std::string>(args.begin() + 1, args.end()), 0, tvutils::kMaxServiceDgId, dgs))
    return describe::report(cmd, tvoutput::SyntaxError("Invalid DG IDs: {}", e.message()));
  for (uint32_t id : dgs) g_request.add_dg_ids(id);
  tvapi::CCPolicy policy = tvapi::CCP_NONE;
  if (common::Error e = parsePolicy(cmd.get_text("policy"), policy)) return describe::report(cmd, e);
  g_request.set_policy(policy);
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  tvapi::Void reply;
  common::Error e = tvapi::StartRunStep(step);
  if (!e) e = tvapi::StatusError(step.client->CCStartManualTask(step.deadline, g_request, &reply));
  return describe::report(cmd, e);
}

const tvcmd::Registration reg("start", [](tvcmd::Command& cmd) {
  cmd.use = "consistency_check manual_task";
  cmd.aliases = {"cc"};
  cmd.short_help = "Start consistency check manually";
  cmd.long_help = "Start consistency check manually.";
  cmd.example =
      "  # Check every drive group now\n"
      "  tarvoctl start cc manual_task\n"
      "  # Check drive groups 0 and 2 now and stop at the first error\n"
      "  tarvoctl start cc manual_task 0 2 --policy stop_on_error\n"
      "\n"
      "Policies:\n"
      "\t- stop_on_error\n"
      "\t- auto_fix";
  cmd.flags.add_text("policy", 'p', "", "Specify CC policy");
  cmd.pre_run = pre_run;
  cmd.run = run;
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    if (args.empty()) return common::CompleteFrom({"manual_task"}, typed);
    return common::Completion();
  };
});

}  // namespace
