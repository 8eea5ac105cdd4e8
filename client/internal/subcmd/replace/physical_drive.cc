// `replace physical_drive`: a member drive swapped for another device.

#include <memory>
#include <string>
#include <vector>

#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace replace {
namespace {

// Beginnings accepted for the new device, either a path or an identifier: /dev/nvme4 passes, a
// bare nvme4 does not.
const std::vector<std::string> kNewDevicePrefixes = {"/dev/nvme", "/dev/sd", "tarvo.blk:", "t10.",
                                                     "naa.",      "nqn.",    "uuid.",      "eui."};

// Checks both arguments and fills the request that run() sends. The fields are set only after both
// checks pass, so a refused command line leaves the request empty.
common::Error pre_run(tvapi::PhysicalDriveReplaceRequest& request, tvcmd::Command& cmd, const tvcmd::Args& args) {
  request.Clear();
  if (std::string m = common::ExactArgs(args, 2); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  int64_t old_pd_id = 0;
  // The 32-bit limit makes the narrowing cast below lossless.
  if (common::Error e = common::ParseInt(args[0], 32, old_pd_id))
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified incorrect PD ID format: {}", e.message()));
  if (std::string m = common::CheckValidPrefix(kNewDevicePrefixes, {args[1]}); !m.empty())
    return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  request.set_old_pd_id(static_cast<int32_t>(old_pd_id));
  request.set_new_dev(args[1]);
  return {};
}

// Sends the request prepared by pre_run(). A failure to set up the step is reported and returned
// before the replace call is made; the outcome of the call itself, good or bad, is printed and
// returned.
common::Error run(const tvapi::PhysicalDriveReplaceRequest& request, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::PhysicalDriveReplaceReply reply;
  common::Error err = tvapi::StatusError(step.client->PhysicalDriveReplace(step.deadline, request, &reply));
  tvoutput::OutputCommandResult(cmd, err);
  return err;
}

const tvcmd::Registration reg("replace", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>";
  cmd.aliases = {"pd"};
  cmd.short_help = "replace a physical drive";
  cmd.long_help = "replace a physical drive";
  cmd.example = "  # Replace PD0 with the NVMe device /dev/nvme4\n  tarvoctl replace pd 0 /dev/nvme4";
  // Both callbacks capture the same shared request, which is how the parsed arguments get from
  // pre_run() to run(). It lives as long as either callback does.
  auto request = std::make_shared<tvapi::PhysicalDriveReplaceRequest>();
  cmd.pre_run = [request](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*request, c, args); };
  cmd.run = [request](tvcmd::Command& c, const tvcmd::Args&) { return run(*request, c); };
});

}  // namespace
}  // namespace replace
