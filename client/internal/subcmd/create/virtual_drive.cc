// `create virtual_drive`: a virtual drive on a drive group, of a given size or of all its free space.

#include <memory>
#include <string>

#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/parse.h"
#include "tarvoapi_private.pb.h"

namespace create {

// Both IDs are unsigned here although the request carries a signed DG ID; run converts them when
// it fills the result.
struct VirtualDriveCreateResult {
  uint32_t DgId = 0;
  uint32_t VdId = 0;
};
TVOUTPUT_RESULT_FIELDS(VirtualDriveCreateResult, DgId, VdId)

namespace {

// What pre_run parsed and run sends. Either all_size is true and size is 0, or all_size is false
// and size is a non-zero number of bytes.
struct State {
  int32_t dg_id = 0;
  uint64_t size = 0;
  bool all_size = true;
};

common::Error pre_run(State& s, tvcmd::Command& cmd, const tvcmd::Args& args) {
  // The state outlives a single call, so it is reset first; otherwise a size from an earlier parse
  // could survive into a command that names none.
  s = State();
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  int64_t dg_id = 0;
  if (common::Error e = common::ParseInt(args[0], 32, dg_id))
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified DG ID incorrect format: {}", e.message()));
  s.dg_id = static_cast<int32_t>(dg_id);
  // With the group alone the defaults stand: `vd 0` leaves size at 0 and all_size true, while `vd
  // 0 500G` goes on to set size and clear all_size.
  if (args.size() == 1) return {};
  const common::ByteSize size = common::ParseByteSize(args[1]);
  // An empty optional means the text could not be parsed. Zero parses well and is refused
  // separately below, with a different code, so the user can tell the two apart.
  if (!size.bytes) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified VD size in incorrect format: {}", size.error));
  if (*size.bytes == 0)
    return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeUnavailable, "Can not create zero size VD"));
  s.size = *size.bytes;
  s.all_size = false;
  return {};
}

void print_result(const tvcmd::Command& cmd, const VirtualDriveCreateResult& r) {
  tvoutput::PrintCommandResult(cmd, common::Error(), "DG{}/VD{}", r.DgId, r.VdId);
}

// Relies on pre_run having filled the state. Only force-clean is read from the command here, since
// it needs no parsing.
common::Error run(const State& s, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::ExtendedVirtualDriveCreateRequest request;
  request.set_dg_id(s.dg_id);
  request.set_size(s.size);
  request.set_all_size(s.all_size);
  request.set_force_clean(cmd.get_bool("force-clean"));
  tvapi::ExtendedVirtualDriveCreateReply reply;
  if (common::Error e = tvapi::StatusError(step.client->ExtendedVirtualDriveCreate(step.deadline, request, &reply)))
    return tvoutput::OutputError(cmd, e);
  // The reply supplies just the new VD ID; the group ID is the one that was requested. Group 0
  // with reply ID 2 prints as DG0/VD2.
  const VirtualDriveCreateResult result{static_cast<uint32_t>(s.dg_id), static_cast<uint32_t>(reply.vd_id())};
  tvoutput::OutputCommandResult(cmd, common::Error(), result, print_result);
  return {};
}

const tvcmd::Registration reg("create", [](tvcmd::Command& cmd) {
  cmd.use = "virtual_drive <DG_ID> [size]";
  cmd.aliases = {"vd"};
  cmd.short_help = "Create a virtual drive";
  cmd.long_help = "Create a virtual drive.";
  cmd.example =
      "  # Create a VD of all the free space of DG0\n"
      "  tarvoctl create vd 0\n"
      "  # Create a VD of 500 gigabytes on DG0\n"
      "  tarvoctl create vd 0 500G";
  cmd.flags.add_bool("force-clean", 'f', false, "Ignore initialization");
  // Held by shared pointer because both callbacks copy it and outlive this lambda; that is how
  // pre_run hands its result to run.
  auto state = std::make_shared<State>();
  cmd.pre_run = [state](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*state, c, args); };
  cmd.run = [state](tvcmd::Command& c, const tvcmd::Args&) { return run(*state, c); };
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    if (args.empty()) return common::CompleteFrom(tvapi::GetExistDGIDs(), typed);
    return common::Completion();  // the size: nothing to offer
  };
});

}  // namespace
}  // namespace create
