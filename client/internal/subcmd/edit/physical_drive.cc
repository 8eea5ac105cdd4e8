// edit physical_drive: one attribute of one or more physical drives, one call per drive.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

using tvoutput::Json;

// Returned by value because pre_run and the completion replace the "<DG_ID>" entry in their own
// copy with the IDs of existing drive groups. The help text uses the unchanged table and so shows
// the placeholder.
common::AttrTable attributes() {
  return {
      {"marker", {"offline", "online", "bad", "good"}},
      {"hotspare", {"none", "global", "<DG_ID>"}},
      {"locating", {"start", "stop"}},
  };
}

// run puts each requested drive into exactly one of the two lists, in the order of the calls.
struct EditPhysicalDriveResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<tvoutput::FailedIdStatus> FailedPdIds;
};

void to_json(Json& j, const EditPhysicalDriveResult& r) {
  // Both lists are null when empty.
  j = Json{{"SuccessfulPdIds", r.SuccessfulPdIds.empty() ? Json(nullptr) : Json(r.SuccessfulPdIds)},
           {"FailedPdIds", r.FailedPdIds.empty() ? Json(nullptr) : Json(r.FailedPdIds)}};
}

// Successes are printed before failures, so the lines need not follow the call order: if PD1 of
// 0-2 fails, the output is PD0, PD2, PD1.
void PrintEditPhysicalDriveResult(const tvcmd::Command& cmd, const EditPhysicalDriveResult& r) {
  for (uint32_t id : r.SuccessfulPdIds) tvoutput::PrintCommandResult(cmd, common::Error(), "PD{}", id);
  for (const auto& f : r.FailedPdIds)
    tvoutput::PrintCommandResult(cmd, common::Error::status(f.ErrorCode, f.ErrorMessage), "PD{}", f.Id);
}

// The checked request, handed from pre_run to run through g_edit. val is the text sent to the
// service, which for hot spares may differ from what was typed.
struct Edit {
  common::IdList pd_ids;
  std::string attr;
  std::string val;
};
Edit g_edit;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  g_edit = Edit();
  if (std::string m = common::MinArgs(args, 3); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  // Lists and ranges are expanded to single IDs, so "0-3,5" becomes 0, 1, 2, 3, 5. IDs must lie
  // between 0 and kMaxServicePdId.
  if (common::Error pe = common::ExpandRangeIdList(args[0], 0, tvutils::kMaxServicePdId, g_edit.pd_ids))
    return describe::report(cmd, tvoutput::SyntaxError("Specified PD ID incorrect format: {}", pe.message()));
  common::AttrTable table = attributes();
  common::ReplaceExistIDs(table, tvapi::GetExistDGIDs(), {});
  g_edit.attr = args[1];
  g_edit.val = args[2];
  if (g_edit.attr == "hotspare") {
    // The groups a drive is a hot spare of: DG ID lists and ranges, sent as "0,1,3".
    common::IdList dgs;
    // All arguments from the third on are taken, so the groups may also be given as separate
    // words.
    const std::vector<std::string> values(args.begin() + 2, args.end());
    // This branch is for values that parse as IDs. A word such as "none" or "global" does not, and
    // falls through to the general check below with val still as typed.
    if (!common::ExpandRangeIdListArgs(values, 0, tvutils::kMaxServiceDgId, dgs)) {
      std::vector<std::string> texts;
      for (uint32_t id : dgs) {
        texts.push_back(std::to_string(id));
        // Each group is checked on its own, and the first one refused ends the command before any
        // drive is edited. With only groups 0 and 1 present, "0-2" is refused at 2.
        if (std::string m = common::CheckValidAttr(table, {g_edit.attr, texts.back()}); !m.empty())
          return describe::report(cmd, tvoutput::SyntaxError("{}", m));
      }
      // Ranges are sent written out: "0-1" becomes "0,1".
      g_edit.val = fmt::format("{}", fmt::join(texts, ","));
      return {};
    }
  }
  if (std::string m = common::CheckValidAttr(table, {g_edit.attr, g_edit.val}); !m.empty())
    return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return describe::report(cmd, e);
  EditPhysicalDriveResult r;
  // A failed drive does not stop the loop. Later drives are still tried and earlier edits stay in
  // place, which is why the result is kept per drive.
  for (uint32_t id : g_edit.pd_ids) {
    tvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(static_cast<int32_t>(id));
    req.set_attr(g_edit.attr);
    req.set_val(g_edit.val);
    tvapi::PhysicalDriveEditReply reply;
    const grpc::Status st = step.client->PhysicalDriveEdit(step.deadline, req, &reply);
    if (st.ok())
      r.SuccessfulPdIds.push_back(id);
    else
      r.FailedPdIds.push_back({id, static_cast<uint32_t>(st.error_code()), st.error_message()});
  }
  common::Error err;
  // One failure is enough for this error, and it is also used when no drive succeeded. The result
  // is still printed with it, so the drives that were edited are named.
  if (!r.FailedPdIds.empty()) err = tvoutput::CommandPartialError("Failed to edit some PDs.");
  tvoutput::OutputCommandResult(cmd, err, r, PrintEditPhysicalDriveResult);
  return err;
}

const tvcmd::Registration reg("edit", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive <PD_ID> <Attribute> <Value>";
  cmd.aliases = {"pd"};
  cmd.short_help = "Edit physical drive setting";
  cmd.long_help = "Edit physical drive setting.";
  cmd.example =
      "  # Take physical drive 0 offline\n"
      "  tarvoctl edit pd 0 marker offline\n"
      "  # Blink the slot LEDs of physical drives 0 to 3 and 5\n"
      "  tarvoctl edit pd 0-3,5 locating start\n"
      "  # Make physical drive 4 a hot spare of drive groups 0 and 1\n"
      "  tarvoctl edit pd 4 hotspare 0-1\n"
      "  # Make physical drive 4 a hot spare of every drive group\n"
      "  tarvoctl edit pd 4 hotspare global\n" +
      common::GenerateValidAttrStr(attributes());
  cmd.pre_run = pre_run;
  cmd.run = run;
  cmd.complete_no_files = true;
  cmd.complete = [](tvcmd::Command&, const tvcmd::Args& args, const std::string& typed) {
    if (args.empty()) return common::CompleteFrom(tvapi::GetExistPDIDs(), typed);
    // Completion works on a fresh copy with the current group IDs filled in, so it offers real
    // groups in place of the placeholder.
    common::AttrTable table = attributes();
    common::ReplaceExistIDs(table, tvapi::GetExistDGIDs(), {});
    return common::CompleteValidAttr(table, tvcmd::Args(args.begin() + 1, args.end()), typed);
  };
});

}  // namespace
