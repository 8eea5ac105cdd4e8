// stop consistency_check current_task: stops the running consistency check.
#include <string>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (std::string m = common::ExactArgs(args, 1); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  if (args[0] != "current_task")
    return describe::report(cmd, tvoutput::SyntaxError("Unknown task: {} (Expects: current_task)", args[0]));
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  tvapi::Void reply;
  common::Error e = tvapi::StartRunStep(step);
  if (!e) e = tvapi::StatusError(step.client->CCStopCurrentTask(step.deadline, tvapi::Void(), &reply));
  return describe::report(cmd, e);
}

const tvcmd::Registration reg("stop", [](tvcmd::Command& cmd) {
  cmd.use = "consistency_check current_task";
  cmd.aliases = {"cc"};
  cmd.short_help = "Stop current consistency check task";
  cmd.long_help = "Stop current consistency check task.";
  cmd.example =
      "  # Stop the running consistency check\n"
      "  tarvoctl stop cc current_task";
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
