// `create drive_group`: a RAID set made of physical drives.

#include <memory>
#include <string>
#include <vector>

#include "internal/subcmd/create/progress_dots.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/model_ids.h"
#include "internal/tvutils/raid_modes.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/display_text.h"

namespace create {

// The value that OutputCommandResult receives after a successful create; print_result turns an ID
// of 4 into "DG4".
struct DriveGroupCreateResult {
  uint32_t DgId = 0;
};
TVOUTPUT_RESULT_FIELDS(DriveGroupCreateResult, DgId)

namespace {

// Carries the checked arguments from pre_run to run. Run does not check them again, so it relies
// on pre_run having succeeded first.
struct State {
  tvapi::DriveGroupMode mode = tvapi::DGM_UNKNOWN;
  common::IdList pd_ids;
};

common::Error pre_run(State& s, tvcmd::Command& cmd, const tvcmd::Args& args) {
  // Starts from a clean state, so that IDs from an earlier call on the same command object cannot
  // remain in the list.
  s = State();
  // Two arguments are the least: the mode and one drive. The accesses to args[0] and args.begin()
  // + 1 below depend on this check.
  if (std::string m = common::MinArgs(args, 2); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  const auto mode = tvutils::RaidModeOf(args[0]);
  if (!mode) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Unsupported DG mode {}", tvshared::escape_controls(args[0])));
  s.mode = *mode;
  // Each set flag counts as 1, so -b together with -z makes 2 and is refused, while a single flag
  // or none passes.
  const int init_flags = int(cmd.get_bool("background-init")) + int(cmd.get_bool("force-clean")) +
                         int(cmd.get_bool("foreground-init"));
  if (init_flags >= 2) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  // The first argument is the mode, so only the rest is read as IDs and ranges: "RAID5 0-2 5"
  // leaves "0-2" and "5", which stand for drives 0, 1, 2 and 5.
  const std::vector<std::string> ids(args.begin() + 1, args.end());
  if (common::Error e = common::ExpandRangeIdListArgs(ids, 0, tvutils::kMaxServicePdId, s.pd_ids))
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified PD ID incorrect: {}", e.message()));
  return {};
}

// The order of the tests does not matter, because pre_run has already refused more than one of
// these flags. With none set, the choice is left as DGIT_DEFAULT.
tvapi::DriveGroupInitType init_type(const tvcmd::Command& cmd) {
  if (cmd.get_bool("background-init")) return tvapi::DGIT_BACKGROUND;
  if (cmd.get_bool("foreground-init")) return tvapi::DGIT_FOREGROUND;
  if (cmd.get_bool("force-clean")) return tvapi::DGIT_FORCE_CLEAN;
  return tvapi::DGIT_DEFAULT;
}

void print_result(const tvcmd::Command& cmd, const DriveGroupCreateResult& r) {
  tvoutput::PrintCommandResult(cmd, common::Error(), "DG{}", r.DgId);
}

// Sends one request built from the state and waits for the reply. Each failure is output and
// returned through OutputError, so the result is printed only for a group that was created.
common::Error run(const State& s, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::DriveGroupCreateRequest request;
  for (const uint32_t id : s.pd_ids) request.add_pd_ids(id);
  request.set_mode(s.mode);
  request.set_init_type(init_type(cmd));
  tvapi::DriveGroupCreateReply reply;
  grpc::Status status;
  {
    // The inner braces end the life of the dots object right after the call, before an error or
    // the result is written. Status is declared outside because it is needed afterwards.
    ProgressDots dots(cmd.get_bool("quiet"));
    status = step.client->DriveGroupCreate(step.deadline, request, &reply);
  }
  if (common::Error e = tvapi::StatusError(status)) return tvoutput::OutputError(cmd, e);
  tvoutput::OutputCommandResult(cmd, common::Error(), DriveGroupCreateResult{static_cast<uint32_t>(reply.dg_id())},
                                print_result);
  return {};
}

const tvcmd::Registration reg("create", [](tvcmd::Command& cmd) {
  cmd.use = "drive_group <Mode> <PD_ID>...";
  cmd.aliases = {"dg"};
  cmd.short_help = "Create a drive group";
  cmd.long_help = "Create a drive group.";
  cmd.example =
      "  # Create a RAID10 DG of PD0 and PD1\n"
      "  tarvoctl create dg RAID10 0 1\n"
      "  # Create a RAID5 DG of PD0, PD1, PD2 and PD5\n"
      "  tarvoctl create dg RAID5 0 1 2 5\n"
      "  tarvoctl create dg RAID5 0-2 5\n"
      "  # Modes: RAID0, RAID1, RAID10, RAID5, RAID6";
  cmd.flags.add_bool("background-init", 'b', false, "Background initialization");
  cmd.flags.add_bool("force-clean", 'f', false, "Ignore initialization(Danger)");
  cmd.flags.add_bool("foreground-init", 'z', false, "Foreground initialization(Write Zeros)");
  cmd.flags.add_bool("quiet", 'q', false, "Disable printing of dots");
  // Both callbacks hold a share of this state. It has to be on the heap because they run long
  // after this registration function has returned.
  auto state = std::make_shared<State>();
  cmd.pre_run = [state](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*state, c, args); };
  cmd.run = [state](tvcmd::Command& c, const tvcmd::Args&) { return run(*state, c); };
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    // The first word is completed from the mode names. After that the mode is cut off, so that
    // only the drive IDs already on the line are passed along with the existing ones.
    if (args.empty()) return common::CompleteFrom(tvutils::RaidModeNames(), typed);
    return common::CompleteRemaining(tvapi::GetExistPDIDs(), tvcmd::Args(args.begin() + 1, args.end()), typed);
  };
});

}  // namespace
}  // namespace create
