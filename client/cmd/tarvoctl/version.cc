// The `version` command: the versions of the client, the service and the kernel driver; with the
// service down, the service program's own answer to "-v".

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/tarvoctl/root.h"
#include "internal/tvapi/client.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/tvutils.h"
#include "pkg/common/parse.h"
#include "pkg/common/run.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"

namespace tarvoctl {
namespace {

// Filled step by step by run_version and written out only once it is complete. A field that no
// branch sets stays an empty string.
struct VersionResult {
  std::string TarvoCtlVersion;
  std::string TarvoServerVersion;
  std::string TarvoKernelDriverVersion;
};
TVOUTPUT_RESULT_FIELDS(VersionResult, TarvoCtlVersion, TarvoServerVersion, TarvoKernelDriverVersion)

void print_version(const tvcmd::Command&, const VersionResult& v) {
  // Each label is padded to 30 columns so that the three values line up: "tarvoctl version:" has
  // 17 characters and gets 13 spaces, while the longest label has 28 and gets 2.
  std::cout << fmt::format("{:<30}{}\n", "tarvoctl version:", v.TarvoCtlVersion)
            << fmt::format("{:<30}{}\n", "tarvo_server version:", v.TarvoServerVersion)
            << fmt::format("{:<30}{}\n", "tarvo kernel driver version:", v.TarvoKernelDriverVersion);
}

// Every failing step hands its error to OutputCommandResult and then returns that same error, so
// the caller also learns of the failure. A partly filled result is never output.
common::Error run_version(tvcmd::Command& cmd, const tvcmd::Args&) {
  VersionResult result;
  result.TarvoCtlVersion = std::string("Corvalspire QV ") + ClientVersion();
  // With the service up, both versions come from two calls that share one step and its deadline.
  // Otherwise the service program is run instead.
  if (tvutils::CheckTarvoServer()) {
    tvapi::RunStep step;
    if (common::Error e = tvapi::StartRunStep(step)) {
      tvoutput::OutputCommandResult(cmd, e);
      return e;
    }
    tvapi::VersionReply version;
    if (common::Error e = tvapi::StatusError(step.client->Version(step.deadline, tvapi::VersionRequest(), &version))) {
      tvoutput::OutputCommandResult(cmd, e);
      return e;
    }
    tvapi::ExtendedVersionReply extended;
    if (common::Error e = tvapi::StatusError(
            step.client->ExtendedVersion(step.deadline, tvapi::ExtendedVersionRequest(), &extended))) {
      tvoutput::OutputCommandResult(cmd, e);
      return e;
    }
    result.TarvoServerVersion = fmt::format("{} {}", version.product_line(), version.server_version());
    result.TarvoKernelDriverVersion = extended.kmod_version();
  } else {
    // This branch can only learn the service version. TarvoKernelDriverVersion stays empty here
    // because it comes from the ExtendedVersion reply alone.
    const std::string program = common::TarvoServerBin();
    const common::ProgramRun run = common::RunProgramCombined(program, {"-v"});
    common::Error err;
    // The start is checked first, since an exit status only means something for a program that
    // ran. A negative status stands for an end by signal; a status of 3 gives "<program>: exit
    // status 3".
    if (!run.started)
      err = common::Error::plain(run.error);
    else if (run.exit_status != 0)
      err = common::Error::plain(run.exit_status < 0 ? program + ": ended by a signal"
                                                     : fmt::format("{}: exit status {}", program, run.exit_status));
    if (err) {
      tvoutput::OutputCommandResult(cmd, err);
      return err;
    }
    result.TarvoServerVersion = run.output;
  }
  tvoutput::OutputCommandResult(cmd, common::Error(), result, print_version);
  return {};
}

}  // namespace

void AddVersionCommand(tvcmd::Command& root) {
  auto cmd = std::make_unique<tvcmd::Command>();
  cmd->use = "version";
  cmd->short_help = "Display the version information of the Corvalspire™";
  cmd->long_help = "Display the version information of the Corvalspire™";
  cmd->example = "  tarvoctl version\n  tarvoctl version --format json";
  cmd->run = run_version;
  root.add(std::move(cmd));
}

}  // namespace tarvoctl
