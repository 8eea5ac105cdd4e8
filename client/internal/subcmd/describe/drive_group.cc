// describe drive_group: one drive group; IDs above 3 name MD drive groups.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

using tvoutput::Json;

// The common result of both paths: run() fills it from the service reply and describe_md from the
// local MD configuration. Capacity, Free and Used are in bytes. Fields a path does not set keep
// their defaults and are still printed.
struct DriveGroupDescribeResult {
  int32_t DgId = 0;
  std::string Mode;
  uint64_t Capacity = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  std::string State;
  std::string Progress;
  std::string Status;
  std::vector<int32_t> PdIds;
  int32_t NumOfVds = 0;
  std::map<std::string, std::string> Attrs;
};

void to_json(Json& j, const DriveGroupDescribeResult& r) {
  j = Json{{"DgId", r.DgId},         {"Mode", r.Mode},         {"Capacity", r.Capacity}, {"Free", r.Free},
           {"Used", r.Used},         {"State", r.State},       {"Progress", r.Progress}, {"Status", r.Status},
           {"PdIds", Json(r.PdIds)}, {"NumOfVds", r.NumOfVds}, {"Attrs", Json(r.Attrs)}};
}

// "RAID5", with " (Rescue)" or " (Read-Only)" when the group runs in that mode.
std::string ModeStr(const tvapi::DriveGroupInfo& g) {
  // Rescue is tested first, so a group with both flags set shows only " (Rescue)".
  std::string mode = tvoutput::TransformState(tvapi::DriveGroupMode_Name(g.mode()));
  if (g.is_rescue_mode_enabled()) return mode + " (Rescue)";
  if (g.is_readonly_mode_enabled()) return mode + " (Read-Only)";
  return mode;
}

void PrintDriveGroupDescribeResult(const tvcmd::Command&, const DriveGroupDescribeResult& r) {
  using describe::label_line;
  std::string out;
  out += label_line("DG ID:", std::to_string(r.DgId));
  out += label_line("Mode:", r.Mode);
  out += label_line("Capacity:", describe::exact_size_text(r.Capacity));
  out += label_line("Free Space:", describe::exact_size_text(r.Free));
  out += label_line("Used Space:", describe::exact_size_text(r.Used));
  // Progress decides whether the bracket appears, so a Status without a Progress is not shown in
  // the text. The JSON form carries all three fields separately.
  out += label_line("State:", r.Progress.empty() ? r.State : fmt::format("{} ({} {})", r.State, r.Progress, r.Status));
  out += label_line("PD IDs:", describe::list_text(r.PdIds));
  out += label_line("Number of VDs:", std::to_string(r.NumOfVds));
  out += "Attributes:\n";
  // Attrs is a std::map, so the attributes print in key order. With none, the heading stands
  // alone.
  for (const auto& [k, v] : r.Attrs) out += describe::attribute_line(k, v);
  std::cout << out << std::flush;
}

// Carries the parsed ID from pre_run to run and describe_md, so pre_run has to succeed first;
// until then it is 0, which is itself a valid group ID.
uint32_t g_dg_id = 0;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  // An empty message means the count is right. This check must come before args[0] is read below.
  if (std::string m = common::ExactArgs(args, 1); !m.empty()) {
    common::Error e = tvoutput::SyntaxError("{}", m);
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  // A group ID is a 32-bit value within the IDs a request can carry; negative IDs are refused.
  if (common::Error pe = common::RangedAtoi(args[0], 0, INT32_MAX, g_dg_id)) {
    common::Error e = tvoutput::SyntaxError("Specified DG ID incorrect format: {}", pe.message());
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  return {};
}

// Answers from the local MD configuration without calling the service. A configuration that cannot
// be loaded and an ID that is not in it both leave dg null and end in the same "does not exist"
// error.
common::Error describe_md(tvcmd::Command& cmd) {
  auto config = mdutil::LoadMDConfig();
  // Points into the map owned by config, so config must stay alive and unchanged while dg is in
  // use.
  const tvapi::MDDriveGroup* dg = nullptr;
  if (config.ok()) {
    auto it = config.value->dg_map().find(g_dg_id);
    if (it != config.value->dg_map().end()) dg = &it->second;
  }
  if (dg == nullptr) {
    // A plain error, as for a failed local step: the run ends with exit code 2.
    common::Error e = common::Error::plain(fmt::format("DG{} does not exist", g_dg_id));
    tvoutput::PrintCommandResult(cmd, e, "DG{}", g_dg_id);
    // The envelope is written for every outcome, as for a drive the service does not know.
    if (tvoutput::OutputFormat() == "json")
      std::cout << tvoutput::FormatEnvelope(tvoutput::ExtractCodeMessage(e), nullptr) << std::flush;
    return e;
  }
  DriveGroupDescribeResult r;
  r.DgId = static_cast<int32_t>(g_dg_id);
  r.Mode = dg->mode();
  r.Capacity = dg->capacity();
  // An MD group is reported as fully used: Used equals the capacity and Free keeps its default of
  // 0. Progress, Status and Attrs stay empty as well.
  r.Used = dg->capacity();
  r.State = mdutil::GetDGState(*dg);
  for (const auto& [pd_id, guid] : dg->pds()) r.PdIds.push_back(pd_id);
  // A protobuf map has no defined iteration order, so the sort keeps the output the same from run
  // to run.
  std::sort(r.PdIds.begin(), r.PdIds.end());
  r.NumOfVds = dg->vds_size();
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintDriveGroupDescribeResult);
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  // MD groups branch off before StartRunStep, so describing one does not depend on that step
  // succeeding.
  if (tvutils::IsMdDgId(g_dg_id)) return describe_md(cmd);
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  tvapi::DriveGroupDescribeRequest req;
  // The cast keeps the value, because pre_run accepts nothing above INT32_MAX.
  req.set_dg_id(static_cast<int32_t>(g_dg_id));
  tvapi::DriveGroupDescribeReply reply;
  if (common::Error e = tvapi::StatusError(step.client->DriveGroupDescribe(step.deadline, req, &reply))) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  // A reference into reply, which must outlive the copying below.
  const tvapi::DriveGroupInfo& g = reply.drive_group();
  DriveGroupDescribeResult r;
  const tvoutput::StateText st = tvoutput::GetDGIState(g);
  r.State = st.state;
  r.Progress = st.progress;
  r.Status = st.status;
  r.DgId = g.dg_id();
  r.Mode = ModeStr(g);
  // The service counts blocks of 4096 bytes. 1000 blocks become 4096000 bytes, printed as "4.1 MB
  // (4096000 B)".
  r.Capacity = g.block_num() * 4096;
  r.Free = g.free_block_num() * 4096;
  r.Used = g.used_block_num() * 4096;
  r.PdIds.assign(g.pd_ids().begin(), g.pd_ids().end());
  r.NumOfVds = g.vd_num();
  // Copying the reply's map into a std::map gives the attributes a fixed, sorted order.
  r.Attrs.insert(g.attrs().begin(), g.attrs().end());
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintDriveGroupDescribeResult);
  return {};
}

const tvcmd::Registration reg("describe", [](tvcmd::Command& cmd) {
  cmd.use = "drive_group <DG_ID>";
  cmd.aliases = {"dg"};
  cmd.short_help = "Describe drive group information";
  cmd.long_help = "Describe drive group information.";
  cmd.example =
      "  # Describe drive group 0\n"
      "  tarvoctl describe dg 0";
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
