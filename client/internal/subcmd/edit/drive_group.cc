// edit drive_group: one attribute of a drive group.
#include <string>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

// The one table behind the argument check, the help text and the completion, so a new attribute or
// value is added here alone. It is a function-local static, built on the first call, and is
// therefore ready when the registration below asks for it, whatever the order of static
// initialization.
const common::AttrTable& attributes() {
  static const common::AttrTable table = {
      {"rebuild_speed", {"low", "normal", "high"}},
      {"locating", {"start", "stop"}},
      {"rescue_mode", {"on"}},
      {"marker", {"forced_online"}},
  };
  return table;
}

int32_t g_dg_id = 0;

// Refuses bad arguments before the service is contacted. Only the ID is kept, in g_dg_id; run
// reads the attribute and value from args again.
common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (std::string m = common::ExactArgs(args, 3); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  int64_t id = 0;
  if (common::Error pe = common::ParseInt(args[0], 32, id))
    return describe::report(cmd, tvoutput::SyntaxError("Specified DG ID incorrect format: {}", pe.message()));
  g_dg_id = static_cast<int32_t>(id);
  if (std::string m = common::CheckValidAttr(attributes(), {args[1], args[2]}); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  tvapi::RunStep step;
  tvapi::DriveGroupEditRequest req;
  req.set_dg_id(g_dg_id);
  req.set_attr(args[1]);
  req.set_val(args[2]);
  tvapi::DriveGroupEditReply reply;
  common::Error e = tvapi::StartRunStep(step);
  // The call is made only if the step started. Success and both kinds of failure leave through the
  // same report.
  if (!e) e = tvapi::StatusError(step.client->DriveGroupEdit(step.deadline, req, &reply));
  return describe::report(cmd, e);
}

const tvcmd::Registration reg("edit", [](tvcmd::Command& cmd) {
  cmd.use = "drive_group <DG_ID> <Attribute> <Value>";
  cmd.aliases = {"dg"};
  cmd.short_help = "Edit drive group setting";
  cmd.long_help = "Edit drive group setting.";
  cmd.example =
      "  # Rebuild drive group 0 at high speed\n"
      "  tarvoctl edit dg 0 rebuild_speed high\n"
      "  # Blink the slot LEDs of the members of drive group 1\n"
      "  tarvoctl edit dg 1 locating start\n" +
      common::GenerateValidAttrStr(attributes());
  cmd.pre_run = pre_run;
  cmd.run = run;
  cmd.complete_no_files = true;
  // args holds the words before the one being typed. The first is the DG ID, which the table does
  // not know, so it is dropped: {"0", "rebuild_speed"} becomes {"rebuild_speed"}.
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    if (args.empty()) return common::CompleteFrom(tvapi::GetExistDGIDs(), typed);
    return common::CompleteValidAttr(attributes(), tvcmd::Args(args.begin() + 1, args.end()), typed);
  };
});

}  // namespace
