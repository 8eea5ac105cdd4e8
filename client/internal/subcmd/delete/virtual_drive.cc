// `delete virtual_drive`: virtual drives of one drive group, the highest ID first.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/subcmd/delete/batch.h"
#include "internal/tvapi/client.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"

namespace del {

// The VD IDs have meaning only within one group, so the group's ID travels with them and
// print_result can name each item in full.
struct DeleteVirtualDriveResult {
  uint32_t DgId = 0;
  std::vector<uint32_t> SuccessfulVdIds;
  std::vector<tvoutput::FailedIdStatus> FailedVdIds;
};
TVOUTPUT_RESULT_FIELDS(DeleteVirtualDriveResult, DgId, SuccessfulVdIds, FailedVdIds)

namespace {

// Written by pre_run and read by run. The IDs must be in descending order by the time run copies
// them into the request.
struct State {
  uint32_t dg_id = 0;
  std::vector<uint32_t> vd_ids;  // descending
};

common::Error pre_run(State& s, tvcmd::Command& cmd, const tvcmd::Args& args) {
  // Starts from an empty state, because the object is reused and the parser below is handed its ID
  // list to fill.
  s = State();
  if (std::string m = common::MinArgs(args, 2); !m.empty()) return tvoutput::OutputError(cmd, common::Error::status(tvoutput::kCodeSyntax, m));
  // The DG ID fits in 4 signed bits; the request's field is unsigned, so a negative ID is refused
  // here rather than sent as a huge number.
  int64_t dg_id = 0;
  // Four signed bits span -8 to 7. Negative values that parse are turned into an error on the next
  // line, with the same message prefix as a failed parse.
  common::Error pe = common::ParseInt(args[0], 4, dg_id);
  if (!pe && dg_id < 0) pe = common::Error::plain(fmt::format("parsing \"{}\": value out of range", args[0]));
  if (pe) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified DG ID incorrect format: {}", pe.message()));
  // The virtual drives of an MD group cannot be deleted singly. The check comes after the sign
  // check, so it sees only valid non-negative IDs.
  if (tvutils::IsMdDgId(dg_id)) return tvoutput::OutputError(cmd, tvoutput::GeneralError("Cannot delete imported VD(s). Please delete the DG directly."));
  s.dg_id = static_cast<uint32_t>(dg_id);
  // The first argument is the group; what follows is VD IDs or ranges.
  const std::vector<std::string> vd_args(args.begin() + 1, args.end());
  if (common::Error e = common::ParseRangedStr2Uint32(vd_args, s.vd_ids))
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Specified VD ID in incorrect format: {}", e.message()));
  // The request keeps this order: `0-2 5` is sent as 5, 2, 1, 0.
  std::sort(s.vd_ids.begin(), s.vd_ids.end(), std::greater<>());
  return {};
}

void print_result(const tvcmd::Command& cmd, const DeleteVirtualDriveResult& r) {
  // Capturing the result by reference is fine because PrintBatch calls the function before it
  // returns and does not keep it.
  PrintBatch(cmd, r.SuccessfulVdIds, r.FailedVdIds, [&r](uint32_t id) { return fmt::format("DG{}/VD{}", r.DgId, id); });
}

// The group and the VD IDs come from pre_run; force is taken straight from the flag. An error of
// the call itself returns early without a result, while failures of single drives are reported in
// the result.
common::Error run(const State& s, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(s.dg_id);
  for (const uint32_t id : s.vd_ids) request.add_vd_ids(id);
  request.set_force(cmd.get_bool("force"));
  tvapi::VirtualDriveDeleteReply reply;
  if (common::Error e = tvapi::StatusError(step.client->VirtualDriveDelete(step.deadline, request, &reply)))
    return tvoutput::OutputError(cmd, e);
  DeleteVirtualDriveResult result;
  result.DgId = s.dg_id;
  result.FailedVdIds = ToFailedIds(reply.failed_vds());
  result.SuccessfulVdIds = tvapi::FilterFailedIds(s.vd_ids, reply.failed_vds());
  // Any failed drive makes the command return an error, after both lists have been printed.
  common::Error err = result.FailedVdIds.empty() ? common::Error() : tvoutput::CommandPartialError("Failed to delete some VDs.");
  tvoutput::OutputCommandResult(cmd, err, result, print_result);
  return err;
}

// The first argument: the groups that exist. After it, the virtual drives of that group that are
// not yet on the line (the group's ID, the first argument, is no VD ID and stays a candidate).
common::Completion complete(tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
  // Fetched for both cases: as candidates for the first argument, and to check that argument when
  // completing the later ones.
  const std::vector<std::string> dgs = tvapi::GetExistDGIDs();
  if (args.empty()) return common::CompleteFrom(dgs, typed);
  uint32_t dg_id = 0;
  // The group must match an existing ID as text before it is converted. If it is unknown or not a
  // number, nothing is offered, as there is no group whose drives could be listed.
  if (std::find(dgs.begin(), dgs.end(), args[0]) == dgs.end() || common::RangedAtoi(args[0], 0, UINT32_MAX, dg_id))
    return {{}, common::CompDirective::no_space};
  return common::CompleteRemaining(tvapi::GetExistVDIDs(dg_id), tvcmd::Args(args.begin() + 1, args.end()), typed);
}

const tvcmd::Registration reg("delete", [](tvcmd::Command& cmd) {
  cmd.use = "virtual_drive <DG_ID> <VD_ID>...";
  cmd.aliases = {"vd"};
  cmd.short_help = "Delete a virtual drive";
  cmd.long_help = "Delete a virtual drive";
  cmd.example =
      "  # Delete VD0 of DG0\n"
      "  tarvoctl delete vd 0 0\n"
      "  # Delete VD0, VD1, VD2 and VD5 of DG1\n"
      "  tarvoctl delete vd 1 0-2 5";
  cmd.flags.add_bool("force", 'f', false, "Delete VD forcibly");
  // Lets pre_run pass the parsed IDs to run; the callbacks hold the only lasting references.
  auto state = std::make_shared<State>();
  cmd.pre_run = [state](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*state, c, args); };
  cmd.run = [state](tvcmd::Command& c, const tvcmd::Args&) { return run(*state, c); };
  cmd.complete = complete;
});

}  // namespace
}  // namespace del
