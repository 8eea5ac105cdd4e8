// describe physical_drive: one drive with its SMART log; IDs above 31 name members of MD drive groups.
#include <fmt/format.h>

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

namespace {

using tvoutput::Json;

// One SMART log entry. The entries sit in a vector because a map would sort them by name and lose
// the order set in parseSMARTLog.
struct KeyValue {
  std::string K;
  std::string V;
};

// Filled by run() from the service or by describe_md from the local MD configuration, which leaves
// several fields at their defaults. Capacity is in bytes.
struct PhysicalDriveResult {
  int32_t SlotId = 0;
  int32_t DgId = 0;
  int32_t PdId = 0;
  std::string Guid;
  std::string Model;
  std::string Serial;
  uint64_t Capacity = 0;
  std::string State;
  std::string Progress;
  std::string Status;
  std::string Devpath;
  std::map<std::string, std::string> Attrs;
  // Text, not a number, so that run() can store "N/A" for a drive without a node.
  std::string Numa;
  std::vector<KeyValue> SMARTLog;
};

void to_json(Json& j, const PhysicalDriveResult& r) {
  Json smart = Json::array();
  // Each entry becomes its own object in an array, which keeps the log order in JSON too.
  for (const auto& kv : r.SMARTLog) smart.push_back(Json{{"Key", kv.K}, {"Value", kv.V}});
  j = Json{{"SlotId", r.SlotId},   {"DgId", r.DgId},          {"PdId", r.PdId},
           {"GUID", r.Guid},       {"Model", r.Model},        {"Serial", r.Serial},
           {"Capacity", r.Capacity}, {"State", r.State},      {"Progress", r.Progress},
           {"Status", r.Status},   {"DevicePath", r.Devpath}, {"Attributes", Json(r.Attrs)},
           {"NumaNode", r.Numa},   {"SMARTLog", smart}};
}

// A 128-bit counter from its two 64-bit halves, in decimal.
std::string parseBigIntToString(uint64_t high, uint64_t low) {
  // high must be widened before the shift, since shifting a 64-bit value by 64 is undefined. With
  // high 1 and low 0 the result is "18446744073709551616".
  unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below does not run for zero and would leave an empty string.
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    // The remainder yields the last digit first, so each new digit goes to the front. For 120 the
    // string grows as "0", "20", "120".
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return digits;
}

// Builds the log in display order; to_json and the text printer both follow it. Counters that
// arrive as two halves go through parseBigIntToString, and the argument order is high, then low.
std::vector<KeyValue> parseSMARTLog(const tvapi::NVMeSMARTLog& s) {
  const auto dec = [](uint64_t v) { return std::to_string(v); };
  const auto pct = [](uint64_t v) { return std::to_string(v) + "%"; };
  // The service forms the Celsius figure in 16 bits: below 0 °C it arrives as that bit pattern.
  const int64_t t = static_cast<int16_t>(static_cast<uint16_t>(s.temperature()));
  return {
      {"Critical Warning", dec(s.critical_warning())},
      {"Composite Temperature", fmt::format("{}°C ({} Kelvin)", t, t + 273)},
      {"Available Spare", pct(s.available_spare())},
      {"Available Spare Threshold", pct(s.spare_thresh())},
      {"Percentage Used", pct(s.percent_used())},
      {"Endurance Group Critical Warning Summary", dec(s.endurance_group_critical_warning_summary())},
      {"Data Units Read", parseBigIntToString(s.data_units_read_high(), s.data_units_read_low())},
      {"Data Units Written", parseBigIntToString(s.data_units_written_high(), s.data_units_written_low())},
      {"Host Read Commands", parseBigIntToString(s.host_reads_high(), s.host_reads_low())},
      {"Host Write Commands", parseBigIntToString(s.host_writes_high(), s.host_writes_low())},
      {"Controller Busy Time", parseBigIntToString(s.controller_busy_time_high(), s.controller_busy_time_low())},
      {"Power Cycles", parseBigIntToString(s.power_cycles_high(), s.power_cycles_low())},
      {"Power On Hours", parseBigIntToString(s.power_on_hours_high(), s.power_on_hours_low())},
      {"Unsafe Shutdown", parseBigIntToString(s.unsafe_shutdown_high(), s.unsafe_shutdown_low())},
      {"Media and Data Integrity Errors", parseBigIntToString(s.media_errors_high(), s.media_errors_low())},
      {"Number of Error Information Log Entries",
       parseBigIntToString(s.number_of_error_log_entries_high(), s.number_of_error_log_entries_low())},
      {"Warning Composite Temperature Time", dec(s.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time", dec(s.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count", dec(s.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count", dec(s.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", dec(s.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", dec(s.thermal_temperature_2_total_time())},
  };
}

void PrintPhysicalDriveResult(const tvcmd::Command&, const PhysicalDriveResult& r) {
  using describe::label_line;
  std::string out;
  out += label_line("PD ID:", std::to_string(r.PdId));
  out += label_line("DG ID:", std::to_string(r.DgId));
  out += label_line("Slot ID:", std::to_string(r.SlotId));
  out += label_line("GUID:", r.Guid);
  out += label_line("Model:", r.Model);
  out += label_line("Serial:", r.Serial);
  out += label_line("Capacity:", describe::decimal_size_text(r.Capacity));
  // As Progress is the test, a Status on its own does not reach the text, though the JSON form has
  // it.
  out += label_line("State:", r.Progress.empty() ? r.State : fmt::format("{} ({} {})", r.State, r.Progress, r.Status));
  out += label_line("Device Path:", r.Devpath);
  out += label_line("Numa Node:", r.Numa);
  out += "Attributes:\n";
  for (const auto& [k, v] : r.Attrs) out += describe::attribute_line(k, v);
  out += "SMART Log:\n";
  // The empty first argument pads to 20 spaces, lining the log up with the values above. Names are
  // padded to 40 columns so that the colons align; a longer name would push its colon to the
  // right.
  for (const auto& kv : r.SMARTLog) out += fmt::format("{:20}{:<40} : {:<30}\n", "", kv.K, kv.V);
  std::cout << out << std::flush;
}

// Set by pre_run and read by run and describe_md, so it means nothing until pre_run has succeeded;
// the initial 0 is also a valid drive ID.
uint32_t g_pd_id = 0;

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  // Has to pass before args[0] is read below; an empty message means exactly one argument was
  // given.
  if (std::string m = common::ExactArgs(args, 1); !m.empty()) {
    common::Error e = tvoutput::SyntaxError("{}", m);
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  // A drive ID is a 32-bit value within the IDs a request can carry; negative IDs are refused.
  if (common::Error pe = common::RangedAtoi(args[0], 0, INT32_MAX, g_pd_id)) {
    common::Error e = tvoutput::SyntaxError("Specified PD ID incorrect format: {}", pe.message());
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  return {};
}

// A member of an MD drive group, from the local MD configuration.
common::Error describe_md(tvcmd::Command& cmd) {
  auto config = mdutil::LoadMDConfig();
  // Points into the map inside config, so config has to outlive it.
  const tvapi::MDPhysicalDrive* pd = nullptr;
  if (config.ok()) {
    auto it = config.value->pd_map().find(g_pd_id);
    if (it != config.value->pd_map().end()) pd = &it->second;
  }
  // Null covers two cases, a configuration that did not load and an ID that is not in it; the user
  // sees the same message for both.
  if (pd == nullptr) {
    // A plain error, as for a failed local step: the run ends with exit code 2.
    common::Error e = common::Error::plain(fmt::format("PD{} does not exist", g_pd_id));
    tvoutput::PrintCommandResult(cmd, e, "PD{}", g_pd_id);
    // The envelope is written for every outcome, as for a drive the service does not know.
    if (tvoutput::OutputFormat() == "json")
      std::cout << tvoutput::FormatEnvelope(tvoutput::ExtractCodeMessage(e), nullptr) << std::flush;
    return e;
  }
  PhysicalDriveResult r;
  // No slot is read for an MD member, so -1 stands in its place. Serial, Numa, Attrs and SMARTLog
  // also stay unset, and their labels and headings print without values.
  r.SlotId = -1;
  r.DgId = pd->dg_id();
  r.PdId = static_cast<int32_t>(g_pd_id);
  // Trimmed at both ends before use, because the state and device path lookups below take this
  // copy and not the raw field.
  r.Guid = describe::trim(pd->guid());
  r.Model = describe::trim_right(pd->model());
  r.Capacity = pd->capacity();
  auto dg = config.value->dg_map().find(static_cast<uint32_t>(pd->dg_id()));
  // A drive whose group is not in the configuration is reported as "MISSING" instead of failing
  // the command. The find result must be tested before dg->second is read.
  r.State = dg == config.value->dg_map().end() ? "MISSING" : mdutil::GetPDState(dg->second, r.Guid);
  auto dev = mdutil::GetNvmeDevicePath(r.Guid);
  // A failed path lookup is not an error: the device path stays empty and the rest is still
  // printed.
  if (dev.ok()) r.Devpath = *dev.value;
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintPhysicalDriveResult);
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  // Members of MD groups branch off here, before StartRunStep, and are answered from local data.
  if (tvutils::IsMdPdId(g_pd_id)) return describe_md(cmd);
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  tvapi::PhysicalDriveDescribeRequest req;
  // The value fits, because pre_run caps it at INT32_MAX.
  req.set_pd_id(static_cast<int32_t>(g_pd_id));
  tvapi::PhysicalDriveDescribeReply reply;
  if (common::Error e = tvapi::StatusError(step.client->PhysicalDriveDescribe(step.deadline, req, &reply))) {
    tvoutput::OutputCommandResult(cmd, e);
    return e;
  }
  const tvapi::PhysicalDriveDetailInfo& d = reply.physical_drive_detail();
  PhysicalDriveResult r;
  // State, progress and status come from one call, so the three describe the same reading of the
  // reply.
  const tvoutput::StateText st = tvoutput::GetPDIState(d);
  r.State = st.state;
  r.Progress = st.progress;
  r.Status = st.status;
  r.SlotId = d.slot_id();
  r.DgId = d.dg_id();
  r.PdId = d.pd_id();
  r.Guid = d.guid();
  r.Model = describe::trim_right(d.model());
  r.Serial = describe::trim_right(d.serial());
  // sector_num counts 512-byte units: 2000 sectors give 1024000 bytes, printed as "1.0 MB".
  r.Capacity = d.sector_num() * 512;
  r.Devpath = d.devpath();
  // A negative node number means there is none to show.
  r.Numa = d.numa_node() < 0 ? "N/A" : std::to_string(d.numa_node());
  // The two attributes are built here from separate reply fields, not copied from a map. Being in
  // a std::map, "hotspare" prints before "locating".
  r.Attrs["locating"] = d.is_locating() ? "true" : "false";
  r.Attrs["hotspare"] = d.hotspare();
  r.SMARTLog = parseSMARTLog(d.smart_log());
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintPhysicalDriveResult);
  return {};
}

const tvcmd::Registration reg("describe", [](tvcmd::Command& cmd) {
  cmd.use = "physical_drive <PD_ID>";
  cmd.aliases = {"pd"};
  cmd.short_help = "Describe physical drive";
  cmd.long_help = "Describe physical drive.";
  cmd.example =
      "  # Describe physical drive 0 with its SMART log\n"
      "  tarvoctl describe pd 0";
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
