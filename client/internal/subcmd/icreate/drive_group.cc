// icreate drive_group: a drive group of a RAID mode over free physical drives, chosen at prompts.

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/output.h"
#include "internal/tvprompt/prompt.h"
#include "internal/tvutils/raid_modes.h"
#include "tarvoapi_public.pb.h"

namespace icreate {

// The prompt returns a position in options, which is turned back into the mode's name. On an error
// mode is left as it was.
common::Error SelectRAIDMode(const tvcmd::Command&, std::string& mode) {
  const std::vector<std::string> options = tvutils::RaidModeNames();
  size_t chosen = 0;
  if (common::Error e = tvprompt::Select("Drive group RAID mode:", options, chosen)) return e;
  mode = options[chosen];
  return {};
}

// options is built in the order of pds, so a chosen position is also the index of its drive.
// Skipping a drive in the first loop would break that match. ids is replaced only after the prompt
// succeeded.
common::Error SelectPhysicalDrives(const tvcmd::Command&, const std::vector<tvapi::PhysicalDriveInfo>& pds,
                                   std::vector<uint32_t>& ids) {
  std::vector<std::string> options;
  for (const auto& pd : pds) {
    // sector_num counts units of 512 bytes: 937500000 of them are 480000000000 bytes, shown as
    // "480 GB". Trailing blanks of the model are cut so that they do not open a gap before the
    // comma.
    options.push_back(fmt::format("PD ID:{}, NQN/WWID:{}, Model:{}, Capacity:{}", pd.pd_id(), pd.guid(),
                                  describe::trim_right(pd.model()), describe::decimal_size_text(pd.sector_num() * 512)));
  }
  std::vector<size_t> chosen;
  if (common::Error e = tvprompt::MultiSelect("Choose one or more physical drives:", options, chosen)) return e;
  ids.clear();
  for (size_t i : chosen) ids.push_back(static_cast<uint32_t>(pds[i].pd_id()));
  return {};
}

common::Error DriveGroupCreateConfirm(const tvcmd::Command&, bool& yes) {
  return tvprompt::Confirm("Create new drive group now?", yes);
}

namespace {

// Nothing is changed on the service until the last call; every earlier exit leaves the drives as
// they were.
common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  std::string mode;
  // The mode is asked for before the step starts, so leaving this prompt costs no service call.
  if (common::Error e = SelectRAIDMode(cmd, mode)) {
    std::cerr << e.message() << "\n";
    return tvoutput::OutputError(cmd, e);
  }
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::PhysicalDriveListRequest list_request;
  list_request.set_dg_id(-1);
  list_request.set_free(true);
  tvapi::PhysicalDriveListReply list;
  if (common::Error e = tvapi::StatusError(step.client->PhysicalDriveList(step.deadline, list_request, &list))) {
    std::cerr << "List physical drive failed: " << e.message() << "\n";
    return tvoutput::OutputError(cmd, e);
  }
  // Copied into a vector because SelectPhysicalDrives takes one and indexes it with the chosen
  // positions.
  const std::vector<tvapi::PhysicalDriveInfo> pds(list.physical_drives().begin(), list.physical_drives().end());
  std::vector<uint32_t> ids;
  if (common::Error e = SelectPhysicalDrives(cmd, pds, ids)) {
    std::cout << e.message() << "\n";
    return tvoutput::OutputError(cmd, e);
  }
  bool yes = false;
  // A failed prompt is printed but does not return here. yes starts as false, so unless the prompt
  // set it the next line ends the command as canceled.
  if (common::Error e = DriveGroupCreateConfirm(cmd, yes)) std::cout << e.message() << "\n";
  if (!yes) return tvoutput::PrintOperationCanceled(cmd, "operation canceled");

  tvapi::DriveGroupCreateRequest request;
  for (uint32_t id : ids) request.add_pd_ids(id);
  // The result is dereferenced without a test. This relies on mode being one of the names from
  // RaidModeNames, so each name offered there needs an entry in RaidModeOf.
  request.set_mode(*tvutils::RaidModeOf(mode));
  tvapi::DriveGroupCreateReply reply;
  if (common::Error e = tvapi::StatusError(step.client->DriveGroupCreate(step.deadline, request, &reply)))
    return tvoutput::OutputError(cmd, e);
  tvoutput::PrintCommandResult(cmd, common::Error(), "DG{}", reply.dg_id());
  return {};
}

const tvcmd::Registration reg("icreate", [](tvcmd::Command& cmd) {
  cmd.use = "drive_group";
  cmd.aliases = {"dg"};
  cmd.short_help = "Create a drive group with interactive mode";
  cmd.long_help = "Create a drive group with interactive mode";
  cmd.example = "  tarvoctl icreate dg";
  cmd.run = run;
});

}  // namespace
}  // namespace icreate
