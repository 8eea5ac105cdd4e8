// `delete physical_drive`: physical drives by ID; drives of imported groups are refused.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/subcmd/delete/batch.h"
#include "internal/tvapi/client.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"

namespace del {

// Filled by run from one reply: the failures as reported, and the requested IDs that are not among
// them.
struct PhysicalDriveDeleteResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<tvoutput::FailedIdStatus> FailedPdIds;
};
TVOUTPUT_RESULT_FIELDS(PhysicalDriveDeleteResult, SuccessfulPdIds, FailedPdIds)

namespace {


common::Error pre_run(common::IdList& ids, tvcmd::Command& cmd, const tvcmd::Args& args) {
  // The list lives as long as the command, so it is emptied before parsing; leftover IDs would
  // otherwise be deleted too.
  ids.clear();
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  // Accepts single IDs and ranges together, so `0-2 5` becomes 0, 1, 2, 5. Anything outside 0 to
  // kMaxPdId is refused.
  if (common::Error e = common::ExpandRangeIdListArgs(args, 0, tvutils::kMaxPdId, ids))
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified PD ID in incorrect format: {}", e.message()));
  // Imported drives are collected rather than refused at the first hit, so that one message can
  // name them all. A single one rejects the whole command, ordinary drives included, before
  // anything is sent.
  std::vector<uint32_t> imported;
  for (const uint32_t id : ids)
    if (tvutils::IsMdPdId(id)) imported.push_back(id);
  if (!imported.empty())
    return tvoutput::OutputError(cmd, tvoutput::GeneralError("Cannot delete imported bootable PD: {}, please delete the DG directly.",
                                            fmt::join(imported, ",")));
  return {};
}

void print_result(const tvcmd::Command& cmd, const PhysicalDriveDeleteResult& r) {
  PrintBatch(cmd, r.SuccessfulPdIds, r.FailedPdIds, [](uint32_t id) { return fmt::format("PD{}", id); });
}

// Sends all IDs in one request. Two kinds of failure follow: an error of the call ends the command
// with no result, while failures of single drives arrive inside a successful reply.
common::Error run(const common::IdList& ids, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::PhysicalDriveDeleteRequest request;
  for (const uint32_t id : ids) request.add_pd_ids(id);
  request.set_replace(false);
  tvapi::PhysicalDriveDeleteReply reply;
  if (common::Error e = tvapi::StatusError(step.client->PhysicalDriveDelete(step.deadline, request, &reply)))
    return tvoutput::OutputError(cmd, e);
  PhysicalDriveDeleteResult result;
  result.FailedPdIds = ToFailedIds(reply.failed_pds());
  // If 0, 1, 2 and 5 were requested and the reply lists 2 as failed, the successes are 0, 1 and 5.
  result.SuccessfulPdIds = tvapi::FilterFailedIds(ids, reply.failed_pds());
  // A partial failure becomes the command's error, so the caller sees it even though some drives
  // were deleted.
  common::Error err = result.FailedPdIds.empty() ? common::Error() : tvoutput::CommandPartialError("Failed to delete some PDs.");
  tvoutput::OutputCommandResult(cmd, err, result, print_result);
  return err;
}

const tvcmd::Registration reg("delete", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive <PD_ID>...";
  cmd.aliases = {"pd"};
  cmd.short_help = "Delete a physical drive";
  cmd.long_help = "Delete a physical drive";
  cmd.example =
      "  # Delete PD0\n"
      "  tarvoctl delete pd 0\n"
      "  # Delete PD0, PD1, PD2 and PD5\n"
      "  tarvoctl delete pd 0-2 5";
  // Shared ownership keeps the list alive for both callbacks after this lambda has returned;
  // pre_run fills it and run reads it.
  auto ids = std::make_shared<common::IdList>();
  cmd.pre_run = [ids](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*ids, c, args); };
  cmd.run = [ids](tvcmd::Command& c, const tvcmd::Args&) { return run(*ids, c); };
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    // Passes the IDs already typed along with the existing ones, so that completion can leave out
    // those on the line.
    return common::CompleteRemaining(tvapi::GetExistPDIDs(), args, typed);
  };
});

}  // namespace
}  // namespace del
