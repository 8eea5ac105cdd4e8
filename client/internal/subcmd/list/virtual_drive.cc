// list virtual_drive: the service's virtual drives and those of MD drive groups.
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

// One output row, filled by run() from either the service's reply or the MD configuration. MD rows
// keep Exported at false, since that branch of run() does not set it.
struct VirtualDrive {
  int32_t VdId = 0;
  int32_t DgId = 0;
  uint64_t Size = 0;
  std::string DevPath;
  std::string State;
  bool Exported = false;
};

// The JSON library finds this by argument-dependent lookup, so it has to stay in the namespace of
// VirtualDrive. Size goes out as a plain number here, while the table shows it as text.
void to_json(Json& j, const VirtualDrive& v) {
  j = Json{{"VdId", v.VdId},       {"DgId", v.DgId},   {"Size", v.Size},
           {"DevPath", v.DevPath}, {"State", v.State}, {"Exported", v.Exported}};
}

void PrintListVirtualDriveResult(const tvcmd::Command&, const std::vector<VirtualDrive>& drives) {
  // The notice goes to standard error, so this printer leaves standard output empty when there is
  // nothing to list.
  if (drives.empty()) {
    std::cerr << "No VDs can be listed\n" << std::flush;
    return;
  }
  std::vector<tvoutput::TableRow> rows;
  for (const auto& v : drives)
    rows.push_back({v.VdId, v.DgId, describe::decimal_size_text(v.Size), v.DevPath, v.State, v.Exported});
  tvoutput::PrintTable({"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"}, rows, describe::kNoRowLimit,
                       false);
}

// All holds only when neither flag is given, DgAll and VdAll when their own flag is absent. With
// --vd-id 0-1 alone, All and VdAll are false but DgAll stays true, so both sources are searched
// for drives 0 and 1.
struct Options {
  bool All = true;
  bool DgAll = true;
  bool VdAll = true;
  std::vector<int32_t> DgIds;    // service targets
  std::vector<int32_t> MdDgIds;  // MD targets
  std::vector<int32_t> VdIds;
};
Options g_opts;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (!args.empty()) return describe::report(cmd, tvoutput::SyntaxError("Requires no argument"));
  // run() reads its options from this global, so each pre-run starts from the defaults and keeps
  // no IDs of an earlier parse.
  g_opts = Options();
  if (cmd.changed("dg-id")) {
    g_opts.All = g_opts.DgAll = false;
    std::vector<int32_t> ids;
    if (common::Error pe = common::ParseRangedStr2Int32(cmd.get_texts("dg-id"), ids))
      return describe::report(cmd, tvoutput::SyntaxError("Specified DG ID in incorrect format: {}", pe.message()));
    // The IDs are split by owner: MD groups are looked up in the local configuration, the others
    // go to the service. An ID lands in exactly one of the two lists.
    for (int32_t id : ids) (tvutils::IsMdDgId(id) ? g_opts.MdDgIds : g_opts.DgIds).push_back(id);
  }
  if (cmd.changed("vd-id")) {
    g_opts.All = g_opts.VdAll = false;
    if (common::Error pe = common::ParseRangedStr2Int32(cmd.get_texts("vd-id"), g_opts.VdIds))
      return describe::report(cmd, tvoutput::SyntaxError("Specified VD ID in incorrect format: {}", pe.message()));
  }
  return {};
}

// The state of an MD virtual drive from its md array.
std::string md_state(const std::string& md_uuid) {
  auto md = mdutil::GetMDInfoByUUID(md_uuid);
  if (!md.ok()) return "OFFLINE";
  // A rebuilding array also shows its progress with two decimals: a SyncStatus of 45.2 gives
  // "REBUILD (45.20%)".
  if (md.value->State == "REBUILD") return fmt::format("{} ({:2.2f}%)", md.value->State, md.value->SyncStatus);
  return md.value->State;
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  std::vector<VirtualDrive> drives;
  // When --dg-id names only MD groups, DgIds is empty and DgAll is false, so the service is not
  // called. Without this test the request would go out with no group filter.
  if (g_opts.DgAll || !g_opts.DgIds.empty()) {
    tvapi::RunStep step;
    tvapi::VirtualDriveListRequest req;
    for (int32_t id : g_opts.DgIds) req.add_dg_ids(id);
    for (int32_t id : g_opts.VdIds) req.add_vd_ids(id);
    req.set_all(g_opts.All);
    tvapi::VirtualDriveListReply reply;
    common::Error e = tvapi::StartRunStep(step);
    if (!e) e = tvapi::StatusError(step.client->VirtualDriveList(step.deadline, req, &reply));
    // A service failure ends the command here, before the MD groups are read, so no partial list
    // is printed.
    if (e) return describe::report(cmd, e);
    for (const auto& v : reply.virtual_drives()) {
      VirtualDrive d;
      d.VdId = v.vd_id();
      d.DgId = v.dg_id();
      // block_num is scaled by 4096 to give bytes: 262144 blocks make 1073741824. The MD capacity
      // below is taken over unscaled.
      d.Size = v.block_num() * 4096;
      d.DevPath = v.dev_path();
      d.State = tvoutput::TransformState(tvapi::DriveGroupState_Name(v.state()));
      d.Exported = v.exported();
      drives.push_back(std::move(d));
    }
  }
  if (g_opts.DgAll || !g_opts.MdDgIds.empty()) {
    // An unreadable MD configuration adds no rows.
    if (auto config = mdutil::LoadMDConfig(); config.ok()) {
      const std::set<int32_t> dgs(g_opts.MdDgIds.begin(), g_opts.MdDgIds.end());
      const std::set<int32_t> vds(g_opts.VdIds.begin(), g_opts.VdIds.end());
      for (const auto& [dg_id, dg] : config.value->dg_map()) {
        // The set is consulted only if --dg-id was given; otherwise it is empty and would exclude
        // every group. The drive filter below follows the same rule.
        if (!g_opts.DgAll && dgs.count(static_cast<int32_t>(dg_id)) == 0) continue;
        for (const auto& [vd_id, vd] : dg.vds()) {
          if (!g_opts.VdAll && vds.count(vd_id) == 0) continue;
          VirtualDrive d;
          d.VdId = vd.id();
          d.DgId = vd.dg_id();
          d.Size = vd.capacity();
          // A drive without a device path is still listed, with that column empty.
          d.DevPath = mdutil::GetMDDevicePath(vd.md_uuid()).value_or("");
          d.State = md_state(vd.md_uuid());
          drives.push_back(std::move(d));
        }
      }
    }
  }
  // By drive group only: the drives of one group keep the order they came in.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const VirtualDrive& a, const VirtualDrive& b) { return a.DgId < b.DgId; });
  tvoutput::OutputCommandResult(cmd, common::Error(), drives, PrintListVirtualDriveResult);
  return {};
}

const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {
  cmd.use = "virtual_drive";
  cmd.aliases = {"vd"};
  cmd.short_help = "List virtual drives";
  cmd.long_help = "List virtual drives.";
  cmd.example =
      "  # List every virtual drive\n"
      "  tarvoctl list vd\n"
      "  # List the virtual drives of drive groups 0 and 1\n"
      "  tarvoctl list vd --dg-id 0,1\n"
      "  # List virtual drives 0 and 1 of every drive group\n"
      "  tarvoctl list vd --vd-id 0-1";
  cmd.flags.add_texts("dg-id", 'd', {}, "List VDs of certain DG IDs");
  cmd.flags.add_texts("vd-id", 'v', {}, "List certain VD IDs");
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
