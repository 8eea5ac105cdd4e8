// `delete drive_group`: drive groups of the service (0..3) and, above those, MD drive groups, which
// are deleted from the local MD configuration.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/delete/batch.h"
#include "internal/tvapi/client.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"

namespace del {

// Each requested group should end up in one of the two lists, whether the service or the local MD
// code handled it.
struct DeleteDriveGroupResult {
  std::vector<uint32_t> SuccessfulDgIds;
  std::vector<tvoutput::FailedIdStatus> FailedDgIds;
};
TVOUTPUT_RESULT_FIELDS(DeleteDriveGroupResult, SuccessfulDgIds, FailedDgIds)

namespace {

common::Error pre_run(common::IdList& ids, tvcmd::Command& cmd, const tvcmd::Args& args) {
  // The list is kept between calls, so IDs from an earlier parse must go before new ones are
  // added.
  ids.clear();
  if (std::string m = common::MinArgs(args, 1); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  // Ranges and single IDs may be mixed: `0-1 3` becomes 0, 1, 3. Values outside 0 to kMaxDgId are
  // an error, and that limit also covers the MD groups.
  if (common::Error e = common::ExpandRangeIdListArgs(args, 0, tvutils::kMaxDgId, ids))
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified DG ID incorrect: {}", e.message()));
  return {};
}

void print_result(const tvcmd::Command& cmd, const DeleteDriveGroupResult& r) {
  PrintBatch(cmd, r.SuccessfulDgIds, r.FailedDgIds, [](uint32_t id) { return fmt::format("DG{}", id); });
}

// Splits the IDs by who owns the group, deletes the service's groups in one request and the MD
// groups one at a time, then merges both outcomes into a single result.
common::Error run(const common::IdList& ids, tvcmd::Command& cmd) {
  common::IdList service_ids, local_ids;
  for (const uint32_t id : ids) (tvutils::IsMdDgId(id) ? local_ids : service_ids).push_back(id);

  google::protobuf::RepeatedPtrField<tvapi::FailedIDStatus> failed;
  // The service is contacted only if one of its groups was named, so deleting MD groups alone does
  // not need it to be reachable.
  if (!service_ids.empty()) {
    tvapi::RunStep step;
    if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
    tvapi::DriveGroupDeleteRequest request;
    for (const uint32_t id : service_ids) request.add_dg_ids(id);
    tvapi::DriveGroupDeleteReply reply;
    // This is a failure of the call as a whole, not of a single group. It returns before the local
    // loop, so no MD group has been touched by then.
    if (common::Error e = tvapi::StatusError(step.client->DriveGroupDelete(step.deadline, request, &reply)))
      return tvoutput::OutputError(cmd, e);
    failed = reply.failed_dgs();
  }
  // A failed MD group does not stop the loop; the remaining ones are still tried.
  for (const uint32_t id : local_ids) {
    if (common::Error e = mdutil::DeleteDG(id)) {
      const tvoutput::CodeMessage cm = tvoutput::ExtractCodeMessage(e);
      // Local failures are recorded in the service's own message type, so the conversion and
      // filtering below treat both kinds alike. The repeated field owns the added element.
      tvapi::FailedIDStatus* f = failed.Add();
      f->set_id(id);
      f->set_code(cm.code);
      f->set_error_message(cm.message);
    }
  }
  DeleteDriveGroupResult result;
  result.FailedDgIds = ToFailedIds(failed);
  // Successes are derived from the full ID list and the merged failures: with 0 and 5 requested
  // and 5 failing, 0 is the success.
  result.SuccessfulDgIds = tvapi::FilterFailedIds(ids, failed);
  // One failed group is enough to make the command return an error, though the successes are still
  // printed.
  common::Error err = result.FailedDgIds.empty() ? common::Error() : tvoutput::CommandPartialError("Failed to delete some DGs.");
  tvoutput::OutputCommandResult(cmd, err, result, print_result);
  return err;
}

const tvcmd::Registration reg("delete", [](tvcmd::Command& cmd) {
  cmd.use = "drive_group <DG_ID>...";
  cmd.aliases = {"dg"};
  cmd.short_help = "Delete a drive group";
  cmd.long_help = "Delete a drive group";
  cmd.example =
      "  # Delete DG0\n"
      "  tarvoctl delete dg 0\n"
      "  # Delete DG0, DG1 and DG3\n"
      "  tarvoctl delete dg 0-1 3";
  auto ids = std::make_shared<common::IdList>();
  cmd.pre_run = [ids](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*ids, c, args); };
  cmd.run = [ids](tvcmd::Command& c, const tvcmd::Args&) { return run(*ids, c); };
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    return common::CompleteRemaining(tvapi::GetExistDGIDs(), args, typed);
  };
});

}  // namespace
}  // namespace del
