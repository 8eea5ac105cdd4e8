// list drive_group: the service's drive groups and the MD drive groups.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvoutput/table.h"
#include "internal/tvutils/model_ids.h"
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

using tvoutput::Json;

// Lists drive groups from two sources as one result sorted by id: the service's reply and the MD
// configuration loaded through mdutil. pre_run splits the requested ids between the two and leaves
// them in g_opts, which run reads, so pre_run has to come first. run turns both kinds into the
// same row type and hands the rows to OutputCommandResult along with the function that prints them
// as a table. A failing service call ends the command before the MD groups are looked at.
struct DriveGroup {
  int32_t DgId = 0;
  std::string Mode;
  int32_t VdNum = 0;
  uint64_t Capacity = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  std::string State;
  std::string Progress;
  std::string Status;
};

// The keys are part of the JSON output, so renaming one changes what its readers see. Sizes stay
// plain byte counts here, while the table shows them as text.
void to_json(Json& j, const DriveGroup& g) {
  j = Json{{"DgId", g.DgId}, {"Mode", g.Mode},   {"VdNum", g.VdNum},       {"Capacity", g.Capacity},
           {"Free", g.Free}, {"Used", g.Used},   {"State", g.State},       {"Progress", g.Progress},
           {"Status", g.Status}};
}

void PrintListDriveGroupResult(const tvcmd::Command&, const std::vector<DriveGroup>& groups) {
  if (groups.empty()) {
    // The notice goes to standard error, so it does not mix with listed rows on standard output.
    std::cerr << "No DGs can be listed\n" << std::flush;
    return;
  }
  std::vector<tvoutput::TableRow> rows;
  for (const auto& g : groups) {
    // With state S, progress 40% and status T the cell reads "S (40% T)", with a status alone "S
    // (T)", with neither just "S". MD groups set neither and show the bare state.
    std::string state = g.State;
    if (!g.Progress.empty())
      state = fmt::format("{} ({} {})", g.State, g.Progress, g.Status);
    else if (!g.Status.empty())
      state = fmt::format("{} ({})", g.State, g.Status);
    rows.push_back({g.DgId, g.Mode, g.VdNum, describe::decimal_size_text(g.Capacity),
                    describe::decimal_size_text(g.Free), describe::decimal_size_text(g.Used), state});
  }
  tvoutput::PrintTable({"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"}, rows, describe::kNoRowLimit,
                       false);
}

// The filter of one run. With All set both sources are listed whole; otherwise an empty vector
// means nothing from that source, not everything.
struct Options {
  bool All = true;
  std::vector<int32_t> DgIds;    // service targets
  std::vector<int32_t> MdDgIds;  // MD targets
};
Options g_opts;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (!args.empty()) return describe::report(cmd, tvoutput::SyntaxError("Requires no argument"));
  // Starts again from the defaults, because the ids below are appended to what the vectors already
  // hold.
  g_opts = Options();
  if (!cmd.changed("dg-id")) return {};
  g_opts.All = false;
  std::vector<int32_t> ids;
  if (common::Error pe = common::ParseRangedStr2Int32(cmd.get_texts("dg-id"), ids))
    return describe::report(cmd, tvoutput::SyntaxError("Specified DG ID in incorrect format: {}", pe.message()));
  // An id goes to exactly one side, so a request that mixes both kinds still gets rows from each
  // source.
  for (int32_t id : ids) (tvutils::IsMdDgId(id) ? g_opts.MdDgIds : g_opts.DgIds).push_back(id);
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  std::vector<DriveGroup> groups;
  // Skipped when only MD groups were asked for, so those can be listed without calling the
  // service.
  if (g_opts.All || !g_opts.DgIds.empty()) {
    tvapi::RunStep step;
    tvapi::DriveGroupListRequest req;
    for (int32_t id : g_opts.DgIds) req.add_dg_ids(id);
    req.set_all(g_opts.All);
    tvapi::DriveGroupListReply reply;
    common::Error e = tvapi::StartRunStep(step);
    // The client is used only once StartRunStep has succeeded; a failure of either call reaches
    // the same report below.
    if (!e) e = tvapi::StatusError(step.client->DriveGroupList(step.deadline, req, &reply));
    if (e) return describe::report(cmd, e);
    for (const auto& v : reply.drive_groups()) {
      DriveGroup g;
      g.DgId = v.dg_id();
      g.Mode = tvoutput::TransformState(tvapi::DriveGroupMode_Name(v.mode()));
      g.VdNum = v.vd_num();
      g.Capacity = v.block_num() * 4096;
      g.Free = v.free_block_num() * 4096;
      g.Used = v.used_block_num() * 4096;
      const tvoutput::StateText st = tvoutput::GetDGAState(v);
      g.State = st.state;
      g.Progress = st.progress;
      g.Status = st.status;
      groups.push_back(std::move(g));
    }
  }
  // MD drive groups; an unreadable MD configuration adds none.
  if (auto config = mdutil::LoadMDConfig(); config.ok()) {
    const std::set<int32_t> targets(g_opts.MdDgIds.begin(), g_opts.MdDgIds.end());
    for (const auto& [id, dg] : config.value->dg_map()) {
      // A requested MD id that is not in the configuration yields no row and no error.
      if (!g_opts.All && targets.count(static_cast<int32_t>(id)) == 0) continue;
      DriveGroup g;
      g.DgId = static_cast<int32_t>(id);
      g.Mode = dg.mode();
      g.VdNum = dg.vds_size();
      g.Capacity = dg.capacity();
      // Used takes the whole capacity and Free keeps its 0, so an MD group shows as fully used.
      g.Used = dg.capacity();
      g.State = mdutil::GetDGState(dg);
      groups.push_back(std::move(g));
    }
  }
  // Merges the two sources by id; being stable, it would keep a service row ahead of an MD row
  // with the same id.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const DriveGroup& a, const DriveGroup& b) { return a.DgId < b.DgId; });
  tvoutput::OutputCommandResult(cmd, common::Error(), groups, PrintListDriveGroupResult);
  return {};
}

const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {
  cmd.use = "drive_group";
  cmd.aliases = {"dg"};
  cmd.short_help = "List drive groups";
  cmd.long_help = "List drive groups.";
  cmd.example =
      "  # List every drive group\n"
      "  tarvoctl list dg\n"
      "  # List drive groups 0 to 2\n"
      "  tarvoctl list dg --dg-id 0-2";
  cmd.flags.add_texts("dg-id", 'd', {}, "Filter result by drive group ID");
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
