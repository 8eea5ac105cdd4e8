// icreate virtual_drive: a virtual drive in a drive group chosen at a prompt, of a size typed in.

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "internal/tvprompt/prompt.h"
#include "pkg/common/byte_size.h"
#include "tarvoapi_public.pb.h"

namespace icreate {

// Prompts for a drive group, a size and a confirmation, then has the service create a virtual
// drive there. run fetches the drive groups first, so both the choices and the default size come
// from that one reply: the chosen group's free blocks times 4096 are what an empty answer takes.
// Each step needs the result of the one before, and no create request is sent until the
// confirmation has set yes. A failed selection or size prompt ends the command with an error, a
// failed confirmation ends it as a cancellation.
common::Error SelectDriveGroup(const tvcmd::Command&, const std::vector<tvapi::DriveGroupAbstract>& dgs,
                               tvapi::DriveGroupAbstract& out) {
  std::vector<std::string> options;
  for (const auto& dg : dgs) {
    options.push_back(fmt::format("DG ID: {}, Mode: {}, VD Num: {}, Capacity: {}, Free: {}, Used: {}", dg.dg_id(),
                                  tvapi::DriveGroupMode_Name(dg.mode()), dg.vd_num(),
                                  describe::decimal_size_text(dg.block_num() * 4096),
                                  describe::decimal_size_text(dg.free_block_num() * 4096),
                                  describe::decimal_size_text(dg.used_block_num() * 4096)));
  }
  // The options were built in the order of dgs, so one index serves both vectors; filtering or
  // sorting only one of them would pick another group.
  size_t chosen = 0;
  if (common::Error e = tvprompt::Select("Select drive group:", options, chosen)) return e;
  std::cerr << "{" << options[chosen] << " " << chosen << "}";
  out = dgs[chosen];
  return {};
}

// The size typed (a byte size with an optional unit of powers of 1000 or 1024); empty: all free.
common::Error AskVirtualDriveSize(const tvcmd::Command&, uint64_t free_bytes, uint64_t& size) {
  std::string answer;
  if (common::Error e = tvprompt::Input(fmt::format("Virtual drive size (default: {}):", free_bytes), answer)) return e;
  // An answer of blanks alone trims to empty and so takes all the free space too.
  const std::string text = describe::trim(answer);
  if (text.empty()) {
    size = free_bytes;
    return {};
  }
  const common::ByteSize parsed = common::ParseByteSize(text);
  if (parsed.bytes) {
    size = *parsed.bytes;
    return {};
  }
  // Failures are told apart by how the error text begins, so these prefixes must stay in step with
  // the wording of ParseByteSize.
  if (parsed.error.starts_with("unknown size unit")) {
    // The unit is what follows the leading digits, dots and commas, in lower case: "10 XB" gives
    // "xb".
    const size_t end = text.find_first_not_of("0123456789.,");
    std::string unit = describe::trim(end == std::string::npos ? std::string() : text.substr(end));
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return common::Error::plain("unhandled size name: " + unit);
  }
  if (parsed.error.starts_with("size too large")) return common::Error::plain("too large: " + answer);
  return common::Error::plain(parsed.error);
}

common::Error VirtualDriveCreateConfirm(const tvcmd::Command&, bool& yes) {
  return tvprompt::Confirm("Create new virtual drive now?", yes);
}

namespace {

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::DriveGroupListRequest list_request;
  list_request.set_all(true);
  tvapi::DriveGroupListReply list;
  if (common::Error e = tvapi::StatusError(step.client->DriveGroupList(step.deadline, list_request, &list))) {
    std::cerr << "List drive group failed: " << e.message() << "\n";
    // Only the message of the service's error is passed on; its code gives way to kCodeSyntax, as
    // for a failed selection below.
    return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, e.message()));
  }
  const std::vector<tvapi::DriveGroupAbstract> dgs(list.drive_groups().begin(), list.drive_groups().end());
  tvapi::DriveGroupAbstract dg;
  if (common::Error e = SelectDriveGroup(cmd, dgs, dg)) {
    std::cerr << e.message() << "\n";
    return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, e.message()));
  }
  uint64_t size = 0;
  // Sizes are in bytes from here on: 1000 free blocks offer 1000 * 4096 = 4096000.
  if (common::Error e = AskVirtualDriveSize(cmd, dg.free_block_num() * 4096, size))
    return tvoutput::PrintCommandResult(cmd, e, "in DG{}", dg.dg_id());
  // A typed 0 and an empty answer for a group without free blocks both arrive here as 0.
  if (size == 0)
    return tvoutput::PrintCommandResult(cmd, common::Error::plain("VD size MUST greater than 0"), "in DG{}", dg.dg_id());
  // Starts as false, so a confirmation that fails without setting it falls into the cancel branch
  // below.
  bool yes = false;
  if (common::Error e = VirtualDriveCreateConfirm(cmd, yes)) std::cout << e.message() << "\n";
  if (!yes) return tvoutput::PrintOperationCanceled(cmd, "operation canceled");

  tvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(dg.dg_id());
  request.set_size(size);
  tvapi::VirtualDriveCreateReply reply;
  if (common::Error e = tvapi::StatusError(step.client->VirtualDriveCreate(step.deadline, request, &reply)))
    return tvoutput::PrintCommandResult(cmd, e, "in DG{}", dg.dg_id());
  tvoutput::PrintCommandResult(cmd, common::Error(), "VD{} in DG{}", reply.vd_id(), dg.dg_id());
  return {};
}

const tvcmd::Registration reg("icreate", [](tvcmd::Command& cmd) {
  cmd.use = "virtual_drive";
  cmd.aliases = {"vd"};
  cmd.short_help = "Create a virtual drive with interactive mode";
  cmd.long_help = "Create a virtual drive with interactive mode";
  cmd.example = "  tarvoctl icreate vd";
  cmd.run = run;
});

}  // namespace
}  // namespace icreate
