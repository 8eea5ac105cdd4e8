// `create physical_drive`: physical drives from NVMe devices and other block devices.

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/create/progress_dots.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/parse.h"
#include "tvshared/display_text.h"
#include "tvshared/metadata_header.h"

namespace create {

// One entry for each drive in the service's reply. ErrorCode 0 means the drive was created;
// otherwise ErrorMessage tells why not, and the printer does not show PdId.
struct PhysicalDriveCreateResult {
  std::string RequestedDevice;
  std::string Guid;  // shown by the printer, not written to JSON
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  int32_t PdId = 0;
};
TVOUTPUT_RESULT_FIELDS(PhysicalDriveCreateResult, RequestedDevice, ErrorCode, ErrorMessage, PdId)

namespace {

// An argument has to begin with one of these. In the last entry the backslashes are escaped for
// C++, so the actual text starts with two backslashes, a question mark and one more backslash.
const std::vector<std::string> kDevicePrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.", "\\\\?\\scsi#disk&ven_nvme"};
constexpr uint32_t kMaxNvmeIndex = 127;

struct State {
  std::vector<std::string> devices;
  // Stays 0 when no size was given. A size that was given is at least kMinRestrictedSize, so the
  // two cases cannot be confused.
  uint64_t restricted_size = 0;
};

// A text shorter than the prefix compares as different, so no length check is needed beforehand.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// A Linux device path names one existing file (no pattern is expanded).
bool device_exists(const std::string& path) {
  struct stat st {};
  // The lookup goes through the root prefix, while the path sent to the service later is the one
  // without it.
  return ::stat(mdutil::HostPath(path).c_str(), &st) == 0;
}

// Checks the whole line before anything is sent. One bad argument or missing device ends the
// command, and none of the other drives is created.
common::Error pre_run(State& s, tvcmd::Command& cmd, const tvcmd::Args& args) {
  s = State();
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  if (std::string m = common::CheckValidPrefix(kDevicePrefixes, args); !m.empty())
    return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  // An empty text counts as no size given. Text that does not parse and a size below the minimum
  // share one message.
  if (const std::string size = cmd.get_text("size"); !size.empty()) {
    const common::ByteSize parsed = common::ParseByteSize(size);
    if (!parsed.bytes || *parsed.bytes < tvshared::kMinRestrictedSize) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Size is not valid"));
    s.restricted_size = *parsed.bytes;
  }
  for (const auto& arg : args) {
    std::vector<std::string> names;
    // One argument may stand for several devices, with index numbers from 0 to 127. The checks
    // below therefore work on the resulting names and not on the argument.
    if (common::Error e = common::ExpandRangeArg({"/dev/nvme"}, arg, 0, kMaxNvmeIndex, names))
      return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, e.message()));
    for (auto& name : names) {
      // Only these two forms are local paths that can be looked up. Names starting with "nqn.",
      // "uuid." or the disk interface prefix go to the service unchecked.
      if ((starts_with(name, "/dev/nvme") || starts_with(name, "/dev/sd")) && !device_exists(name))
        return tvoutput::OutputError(cmd, tvoutput::GeneralError("Device does not exist: {}", tvshared::escape_controls(name)));
      s.devices.push_back(std::move(name));
    }
  }
  return {};
}

// Prints each drive with its own outcome, so a mixed reply shows both created and failed drives.
void print_results(const tvcmd::Command& cmd, const std::vector<PhysicalDriveCreateResult>& results) {
  for (const auto& r : results) {
    if (r.ErrorCode != 0) {
      tvoutput::PrintCommandResult(cmd, common::Error::status(static_cast<uint32_t>(r.ErrorCode), r.ErrorMessage), "{}",
                                   tvshared::escape_controls(r.RequestedDevice));
    } else {
      // The GUID is not repeated when it was the requested name. Asking for "nqn.a" gives "PD3
      // (nqn.a)", and asking for "/dev/nvme0n1" gives "PD3 (/dev/nvme0n1: nqn.a)".
      const std::string text = tvshared::escape_controls(r.RequestedDevice == r.Guid ? r.Guid : r.RequestedDevice + ": " + r.Guid);
      tvoutput::PrintCommandResult(cmd, common::Error(), "PD{} ({})", r.PdId, text);
    }
  }
}

// Failure has two levels here: the call as a whole can fail, which ends the command at once, or
// single drives can fail inside a successful reply.
common::Error run(const State& s, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::PhysicalDriveCreateRequest request;
  for (const auto& d : s.devices) request.add_nvme_devs(d);
  request.set_door_bell_forward(cmd.get_bool("dblfwd"));
  request.set_restricted_size(s.restricted_size);
  tvapi::PhysicalDriveCreateReply reply;
  grpc::Status status;
  {
    // The dots object is destroyed at the closing brace, before any line of the result is written.
    ProgressDots dots(cmd.get_bool("quiet"));
    status = step.client->PhysicalDriveCreate(step.deadline, request, &reply);
  }
  if (common::Error e = tvapi::StatusError(status)) return tvoutput::OutputError(cmd, e);

  std::vector<PhysicalDriveCreateResult> results;
  bool some_failed = false;
  for (const auto& pd : reply.pds()) {
    // The values are assigned by position and must follow the order of the struct's fields, with
    // Guid second, even though the field list for the output leaves Guid out.
    results.push_back({pd.reqname(), pd.guid(), pd.code(), pd.error_message(), pd.pd_id()});
    some_failed = some_failed || pd.code() != 0;
  }
  // A single failed drive is enough: codes 0 and 7 give the partial error, and so does a reply in
  // which every drive failed. The results are handed over along with the error.
  common::Error err = some_failed ? tvoutput::CommandPartialError("Failed to create some PD(s)") : common::Error();
  tvoutput::OutputCommandResult(cmd, err, results, print_results);
  // Returned even though it was already output, so that the caller sees the command as failed when
  // some drives were created.
  return err;
}

const tvcmd::Registration reg("create", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive <nqn or devpath>...";
  cmd.aliases = {"pd"};
  cmd.short_help = "Create a physical drive";
  cmd.long_help = "Create a physical drive.";
  cmd.example =
      "  # Create a PD from an NVMe qualified name\n"
      "  tarvoctl create pd nqn.2014-08.org.nvmexpress:uuid:5a1c2b7e-0d4f-4c1e-9a77-3f0e8b2d6c11\n"
      "  # Create a PD from the disk interface path of an NVMe disk\n"
      "  tarvoctl create pd '\\\\?\\scsi#disk&ven_nvme&prod_example#4&1a2b3c4d&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}'\n"
      "  # Create two PDs at once\n"
      "  tarvoctl create pd nqn.2014-08.org.nvmexpress:uuid:1 nqn.2014-08.org.nvmexpress:uuid:2";
  cmd.flags.add_bool("dblfwd", 'f', false, "Door Bell Forwarding");
  cmd.flags.add_bool("quiet", 'q', false, "Disable printing of dots");
  // Works like the other flags, but is marked hidden. The empty default is what pre_run takes as
  // "no size given".
  cmd.flags.add_text("size", 's', "", "specify restricted size for pd").hidden = true;
  // Shared by the two callbacks below: pre_run fills it and run reads it.
  auto state = std::make_shared<State>();
  cmd.pre_run = [state](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*state, c, args); };
  cmd.run = [state](tvcmd::Command& c, const tvcmd::Args&) { return run(*state, c); };
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    // Here every argument is a device, so all words already typed are passed on, unlike in a
    // command whose first word is a mode.
    return common::CompleteRemaining(tvapi::GetAvailableNVMes(), args, typed);
  };
});

}  // namespace
}  // namespace create
