// icreate physical_drive: physical drives from the free NVMe drives, chosen at a prompt.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "internal/tvprompt/prompt.h"
#include "internal/tvutils/tvutils.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/display_text.h"

namespace icreate {

// The NQNs of the chosen drives, in option order; empty when none was chosen.
common::Error SelectNVMeDrives(const tvcmd::Command&, const std::vector<tvapi::NVMeDrive>& drives,
                               std::vector<std::string>& nqns) {
  // One option per drive in the order of drives, so that the chosen positions can index drives
  // afterwards. Filtering therefore has to happen before this call, as run does it.
  std::vector<std::string> options;
  for (const auto& d : drives) {
    options.push_back(fmt::format("NUMA:{}, Device Path:{}, NQN/WWID:{}, Model:{}, Capacity:{}",
                                  tvutils::NumaNodeStr(d.numa_node()), d.dev_path(), d.nqn(),
                                  describe::trim_right(d.model()), describe::binary_size_text(d.capacity())));
  }
  std::vector<size_t> chosen;
  if (common::Error e = tvprompt::MultiSelect("Choose one or more NVMe devices:", options, chosen)) return e;
  // Cleared only after the prompt succeeded, so an error leaves the caller's list untouched.
  nqns.clear();
  for (size_t i : chosen) nqns.push_back(drives[i].nqn());
  return {};
}

common::Error PhysicalDriveCreateConfirm(const tvcmd::Command&, bool& yes) {
  return tvprompt::Confirm("Create new physical drive now?", yes);
}

namespace {

// Lists the drives, narrows them to the free ones, then prompts, confirms and creates. The service
// call that changes something comes last, after both prompts.
common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::NVMeDriveListReply list;
  if (common::Error e = tvapi::StatusError(step.client->NVMeDriveList(step.deadline, tvapi::NVMeDriveListRequest(), &list)))
    return tvoutput::OutputError(cmd, e);

  const int32_t numa = cmd.get_int32("numa-node");
  std::vector<tvapi::NVMeDrive> free;
  for (const auto& d : list.nvme_drives()) {
    // Drives already bound are never offered.
    if (d.binded()) continue;
    // -1, the flag's default, turns the filter off. With --numa-node 0 only drives of node 0
    // remain.
    if (numa != -1 && d.numa_node() != numa) continue;
    free.push_back(d);
  }
  // Ends before the prompt, which would have nothing to offer, and carries the code for a canceled
  // command.
  if (free.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeCanceled, "No available NVMe drives"));

  std::vector<std::string> nqns;
  if (common::Error e = SelectNVMeDrives(cmd, free, nqns)) return tvoutput::OutputError(cmd, e);
  bool yes = false;
  // The question is asked only if something was chosen. With an empty choice yes stays false, so
  // the command ends as canceled without a second prompt.
  if (!nqns.empty()) {
    if (common::Error e = PhysicalDriveCreateConfirm(cmd, yes)) return tvoutput::OutputError(cmd, e);
  }
  if (!yes) return tvoutput::PrintOperationCanceled(cmd, "operation canceled");

  tvapi::PhysicalDriveCreateRequest request;
  for (const auto& n : nqns) request.add_nvme_devs(n);
  request.set_door_bell_forward(cmd.get_bool("dblfwd"));
  tvapi::PhysicalDriveCreateReply reply;
  if (common::Error e = tvapi::StatusError(step.client->PhysicalDriveCreate(step.deadline, request, &reply)))
    return tvoutput::OutputError(cmd, e);

  // A call that succeeded can still hold drives that failed, as each entry has its own code. All
  // entries are printed before the command returns its partial error, so the created drives are
  // reported too.
  bool some_failed = false;
  for (const auto& pd : reply.pds()) {
    if (pd.code() != 0) {
      some_failed = true;
      // A failed entry is named by its GUID, not by a PD ID. The GUID is escaped so that control
      // characters in it do not act on the terminal.
      tvoutput::PrintCommandResult(cmd, common::Error::status(static_cast<uint32_t>(pd.code()), pd.error_message()),
                                   "{}", tvshared::escape_controls(pd.guid()));
    } else {
      tvoutput::PrintCommandResult(cmd, common::Error(), "PD{} ({})", pd.pd_id(), pd.guid());
    }
  }
  if (some_failed) return tvoutput::OutputError(cmd, tvoutput::CommandPartialError("Failed to create some PDs"));
  return {};
}

const tvcmd::Registration reg("icreate", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive";
  cmd.aliases = {"pd"};
  cmd.short_help = "Create physical drives with interactive mode";
  cmd.long_help = "Create physical drives with interactive mode";
  cmd.example = "  tarvoctl icreate pd\n  tarvoctl icreate pd --numa-node 0";
  // The names given here must match those that run passes to get_bool and get_int32.
  cmd.flags.add_bool("dblfwd", 'f', false, "Door Bell Forwarding");
  cmd.flags.add_int32("numa-node", 'n', -1, "Filter available NVMe drives by NUMA node");
  cmd.run = run;
});

}  // namespace
}  // namespace icreate
