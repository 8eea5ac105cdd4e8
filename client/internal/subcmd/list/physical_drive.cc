// list physical_drive: the service's physical drives and the members of MD drive groups.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvoutput/table.h"
#include "internal/tvutils/model_ids.h"
#include "internal/tvutils/tvutils.h"

namespace {

using tvoutput::Json;

// Lists the service's physical drives together with the members of MD drive groups, ordered by PD
// id. pre_run checks the flags and fills g_opts, which run and add_md_rows both read, so it has to
// come first. The flags decide the sources: an MD drive group id skips the service, and asking for
// free or locating drives skips the MD part. Both paths fill the same row type, and a failure in
// either ends the command without a list.
struct PhysicalDrive {
  uint32_t PdId = 0;
  std::string DgId;
  std::string Devpath;
  std::string Guid;
  std::string Model;
  std::string Serial;
  uint64_t Capacity = 0;
  std::string SlotId;
  std::string State;
  std::string Progress;
  std::string Status;
  std::string Numa;
};

// Carries the serial, which the table omits. What an MD row does not fill, such as Serial and
// Numa, comes out as an empty string.
void to_json(Json& j, const PhysicalDrive& d) {
  j = Json{{"PdId", d.PdId},       {"DgId", d.DgId},   {"Devpath", d.Devpath},   {"Guid", d.Guid},
           {"Model", d.Model},     {"Serial", d.Serial}, {"Capacity", d.Capacity}, {"SlotId", d.SlotId},
           {"State", d.State},     {"Progress", d.Progress}, {"Status", d.Status}, {"Numa", d.Numa}};
}

// Only -1 means that there is no id; 0 is a real one and gives "0". This is why the row keeps its
// DG and slot ids as text.
std::string id_or_na(int32_t id) { return id == -1 ? "N/A" : std::to_string(id); }

void PrintListPhysicalDriveResult(const tvcmd::Command&, const std::vector<PhysicalDrive>& drives) {
  if (drives.empty()) {
    std::cerr << "No PDs can be listed\n" << std::flush;
    return;
  }
  // Ends as the length of the longest Guid, which PrintTable gets as its limit.
  size_t limit = 0;
  std::vector<tvoutput::TableRow> rows;
  for (const auto& d : drives) {
    limit = std::max(limit, d.Guid.size());
    // The status is shown only beside a progress: state S, progress 40% and status T give "S (40%
    // T)", and without a progress the cell is just "S".
    const std::string state = d.Progress.empty() ? d.State : fmt::format("{} ({} {})", d.State, d.Progress, d.Status);
    rows.push_back({d.PdId, d.DgId, d.Devpath, d.Guid, d.Model, describe::decimal_size_text(d.Capacity), d.SlotId,
                    d.Numa, state});
  }
  tvoutput::PrintTable(
      {"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity", "Slot ID", "Numa Node", "State"}, rows, limit,
      false);
}

// In DgId -1 means not given, in NumaNode a negative value means no filter. All is cleared only by
// a drive group or by Free; Locating and NumaNode leave it set, since they are applied to the
// reply and not sent.
struct Options {
  int32_t DgId = -1;
  bool All = true;
  bool Free = false;
  bool Locating = false;
  int32_t NumaNode = -1;
};
Options g_opts;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (!args.empty()) return describe::report(cmd, tvoutput::SyntaxError("Requires no argument"));
  g_opts = Options();
  g_opts.DgId = cmd.get_int32("dg-id");
  g_opts.Free = cmd.get_bool("free");
  g_opts.Locating = cmd.get_bool("locating");
  g_opts.NumaNode = cmd.get_int32("numa-node");
  // A free drive is in no drive group, so the two filters together could match nothing.
  if (g_opts.Free && g_opts.DgId != -1)
    return describe::report(cmd, tvoutput::SyntaxError("Cannot specify DG when listing free PDs"));
  if (g_opts.DgId != -1 || g_opts.Free) g_opts.All = false;
  return {};
}

// Appends to the rows already in drives. Errors are returned without being reported, which is left
// to run.
common::Error add_md_rows(std::vector<PhysicalDrive>& drives) {
  auto config = mdutil::LoadMDConfig();
  // A configuration that cannot be loaded ends the whole listing, including the service rows
  // gathered before, whereas list drive_group carries on without it.
  if (!config.ok()) return tvoutput::GeneralError("Failed to load MD config");
  const tvapi::MDConfig& md = *config.value;
  // Only an MD id has to exist in this map; with -1 or an id of the service the function goes on
  // without an error.
  if (tvutils::IsMdDgId(g_opts.DgId) && md.dg_map().find(static_cast<uint32_t>(g_opts.DgId)) == md.dg_map().end())
    return tvoutput::NonExistError("DG{} not found", g_opts.DgId);
  for (const auto& [id, pd] : md.pd_map()) {
    if (g_opts.DgId != -1 && pd.dg_id() != g_opts.DgId) continue;
    PhysicalDrive d;
    d.PdId = id;
    d.DgId = id_or_na(pd.dg_id());
    // Trimmed before use, because the same text then serves to look up the device path and the
    // drive's state in its group.
    d.Guid = describe::trim(pd.guid());
    auto dev = mdutil::GetNvmeDevicePath(d.Guid);
    // A failed lookup leaves the path empty, and the drive is still listed.
    if (dev.ok()) d.Devpath = *dev.value;
    d.Model = describe::trim_right(pd.model());
    d.Capacity = pd.capacity();
    d.SlotId = pd.slot_id();
    auto dg = md.dg_map().find(static_cast<uint32_t>(pd.dg_id()));
    // The state is derived from the group, so a drive whose group is not in the map has none to
    // derive and is shown as MISSING.
    d.State = dg == md.dg_map().end() ? "MISSING" : mdutil::GetPDState(dg->second, d.Guid);
    drives.push_back(std::move(d));
  }
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  std::vector<PhysicalDrive> drives;
  // The default of -1 has to count as not MD here, or a plain listing would leave out the
  // service's drives.
  if (!tvutils::IsMdDgId(g_opts.DgId)) {
    tvapi::RunStep step;
    tvapi::PhysicalDriveListRequest req;
    req.set_dg_id(g_opts.DgId);
    req.set_all(g_opts.All);
    req.set_free(g_opts.Free);
    tvapi::PhysicalDriveListReply reply;
    common::Error e = tvapi::StartRunStep(step);
    if (!e) e = tvapi::StatusError(step.client->PhysicalDriveList(step.deadline, req, &reply));
    if (e) return describe::report(cmd, e);
    for (const auto& v : reply.physical_drives()) {
      // The request has carried only the group, all and free, so the other two filters are applied
      // to each drive of the reply.
      if (g_opts.Locating && !v.is_locating()) continue;
      if (g_opts.NumaNode >= 0 && v.numa_node() != g_opts.NumaNode) continue;
      PhysicalDrive d;
      d.PdId = static_cast<uint32_t>(v.pd_id());
      d.DgId = id_or_na(v.dg_id());
      d.Devpath = v.devpath();
      d.Guid = describe::trim_right(v.guid());
      d.Model = describe::trim_right(v.model());
      d.Serial = describe::trim_right(v.serial());
      // Turns a sector count into bytes: 2000 sectors give 2000 * 512 = 1024000.
      d.Capacity = v.sector_num() * 512;
      d.SlotId = id_or_na(v.slot_id());
      const tvoutput::StateText st = tvoutput::GetPDAState(v);
      d.State = st.state;
      d.Progress = st.progress;
      d.Status = st.status;
      d.Numa = tvutils::NumaNodeStr(v.numa_node());
      drives.push_back(std::move(d));
    }
  }
  if (!g_opts.Free && !g_opts.Locating) {
    if (common::Error e = add_md_rows(drives)) return describe::report(cmd, e);
  }
  // Being stable, it keeps a service row ahead of an MD row with the same id, since the service
  // rows were added first.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const PhysicalDrive& a, const PhysicalDrive& b) { return a.PdId < b.PdId; });
  tvoutput::OutputCommandResult(cmd, common::Error(), drives, PrintListPhysicalDriveResult);
  return {};
}

const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive";
  cmd.aliases = {"pd"};
  cmd.short_help = "List physical drives";
  cmd.long_help = "List physical drives.";
  cmd.example =
      "  # List every physical drive\n"
      "  tarvoctl list pd\n"
      "  # List the physical drives of drive group 0\n"
      "  tarvoctl list pd --dg-id 0\n"
      "  # List the physical drives that are in no drive group\n"
      "  tarvoctl list pd --free\n"
      "  # List the physical drives whose slot LED is locating\n"
      "  tarvoctl list pd --locating";
  // The default doubles as the mark for not given that pre_run and add_md_rows compare with, so it
  // cannot be changed here alone.
  cmd.flags.add_int32("dg-id", 'd', -1, "Filter result by drive group ID");
  cmd.flags.add_int32("numa-node", 'n', -1, "Filter by numa node");
  cmd.flags.add_bool("free", 'f', false, "List unused PDs");
  cmd.flags.add_bool("locating", 'l', false, "List locating PDs");
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
