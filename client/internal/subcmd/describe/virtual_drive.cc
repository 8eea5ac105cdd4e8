// describe virtual_drive: one virtual drive with its exported targets; groups above 3 are MD drive groups.
#include <fmt/format.h>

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
#include "pkg/common/parse.h"
#include "tarvoapi_public.pb.h"

namespace {

using tvoutput::Json;

// The product's qualified-name prefix (the one the service gives its virtual drives); an MD virtual drive
// is shown under it followed by its md UUID.
constexpr const char* kMDNqnPrefix = "nqn.2022-01.com.tarvoraid:";

// One row of the export table. Address and Interface stay empty when the service sends a target
// without an interface address, and both outputs then show them as empty text.
struct VirtualDriveExportedTarget {
  int32_t Port = 0;
  std::string TransType;
  std::string Address;
  std::string Interface;
  std::string AddrFamily;
  std::string ServiceId;
};

// The shared shape of both sources: run fills it from the service reply, describe_md from the
// local MD configuration. Size is in bytes in either case. The MD path sets neither Description
// nor Exported, so those keep their defaults and print as an empty text and "[]".
struct VirtualDriveDescribeResult {
  int32_t VdId = 0;
  int32_t DgId = 0;
  std::string Model;
  std::string NQN;
  std::string DevicePath;
  uint64_t Size = 0;
  std::string State;
  std::string Description;
  std::vector<VirtualDriveExportedTarget> Exported;
};

// Starting from Json::array() keeps "Exported" an empty array, not null, when there are no
// targets. Some keys are longer than the fields they come from, such as "TransportType" for
// TransType, so renaming a field must not change the key.
void to_json(Json& j, const VirtualDriveDescribeResult& r) {
  Json exported = Json::array();
  for (const auto& t : r.Exported)
    exported.push_back(Json{{"Port", t.Port},
                            {"TransportType", t.TransType},
                            {"Address", t.Address},
                            {"Interface", t.Interface},
                            {"AddressFamily", t.AddrFamily},
                            {"ServiceId", t.ServiceId}});
  j = Json{{"VdId", r.VdId},   {"DgId", r.DgId},       {"Model", r.Model},
           {"NQN", r.NQN},     {"DevicePath", r.DevicePath}, {"Size", r.Size},
           {"State", r.State}, {"Description", r.Description}, {"Exported", exported}};
}

void PrintVirtualDriveDescribeResult(const tvcmd::Command&, const VirtualDriveDescribeResult& r) {
  using describe::label_line;
  std::string out;
  out += label_line("DG ID:", std::to_string(r.DgId));
  out += label_line("VD ID:", std::to_string(r.VdId));
  out += label_line("Model:", r.Model);
  out += label_line("NQN:", r.NQN);
  out += label_line("DevicePath:", r.DevicePath);
  out += label_line("Size:", describe::exact_size_text(r.Size));
  out += label_line("State:", r.State);
  out += label_line("Description:", r.Description);
  // Without targets the label and "[]" share one line: "Exported:" has 9 characters, so 11 blanks
  // pad it to 20. No table is printed.
  if (r.Exported.empty()) {
    out += label_line("Exported:", "[]");
    std::cout << out << std::flush;
    return;
  }
  out += "Exported:\n";
  // The labels are written and flushed before PrintTable runs, so they come out ahead of the
  // table.
  std::cout << out << std::flush;
  std::vector<tvoutput::TableRow> rows;
  for (const auto& t : r.Exported)
    rows.push_back({t.Port, t.TransType, t.Address, t.Interface, t.AddrFamily, t.ServiceId});
  tvoutput::PrintTable({"Port", "Transport Type", "Address", "Interface", "Address Family", "Service Id"}, rows,
                       describe::kNoRowLimit,
                       false);
}

// Both IDs are set by pre_run and read by run and describe_md, which do not look at the arguments
// again.
int32_t g_dg_id = 0;
int32_t g_vd_id = 0;

// The count is checked first because args[0] and args[1] are read without a further test. ParseInt
// is asked for 32 bits, which the narrowing casts rely on. The globals change only once both IDs
// have parsed.
common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (std::string m = common::ExactArgs(args, 2); !m.empty()) return describe::report(cmd, tvoutput::SyntaxError("{}", m));
  int64_t dg = 0, vd = 0;
  if (common::Error pe = common::ParseInt(args[0], 32, dg))
    return describe::report(cmd, tvoutput::SyntaxError("Specified DG ID incorrect format: {}", pe.message()));
  if (common::Error pe = common::ParseInt(args[1], 32, vd))
    return describe::report(cmd, tvoutput::SyntaxError("Specified VD ID incorrect format: {}", pe.message()));
  g_dg_id = static_cast<int32_t>(dg);
  g_vd_id = static_cast<int32_t>(vd);
  return {};
}

// Answers from the MD configuration and the state of the md device, without a call to the service.
common::Error describe_md(tvcmd::Command& cmd) {
  auto config = mdutil::LoadMDConfig();
  const tvapi::MDDriveGroup* dg = nullptr;
  // A configuration that fails to load and one without this group both leave dg null, so they end
  // in the same "does not exist" answer. dg points into the map that config holds, so config has
  // to outlive it.
  if (config.ok()) {
    auto it = config.value->dg_map().find(static_cast<uint32_t>(g_dg_id));
    if (it != config.value->dg_map().end()) dg = &it->second;
  }
  if (dg == nullptr) return describe::report(cmd, tvoutput::NonExistError("DG{} does not exist", g_dg_id));
  auto vd = dg->vds().find(g_vd_id);
  if (vd == dg->vds().end()) return describe::report(cmd, tvoutput::NonExistError("VD{} does not exist", g_vd_id));

  VirtualDriveDescribeResult r;
  auto md = mdutil::GetMDInfoByUUID(vd->second.md_uuid());
  // A failed lookup of the md device is not an error of the command: the drive is in the
  // configuration, so it is still described, with the state OFFLINE.
  if (!md.ok()) {
    r.State = "OFFLINE";
  } else if (md.value->State == "REBUILD") {
    // Only a rebuild shows its progress, with two decimals: a SyncStatus of 37.5 gives "REBUILD
    // (37.50%)".
    r.State = fmt::format("{} ({:2.2f}%)", md.value->State, md.value->SyncStatus);
  } else {
    r.State = md.value->State;
  }
  // A device path that cannot be found is shown as an empty text and does not fail the command.
  r.DevicePath = mdutil::GetMDDevicePath(vd->second.md_uuid()).value_or("");
  r.Model = "TARVO MD";
  r.NQN = kMDNqnPrefix + vd->second.md_uuid();
  r.Size = vd->second.capacity();
  r.VdId = vd->second.id();
  r.DgId = vd->second.dg_id();
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintVirtualDriveDescribeResult);
  return {};
}

// The MD test comes before StartRunStep, so an MD drive group is described without starting a
// service call.
common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  if (tvutils::IsMdDgId(g_dg_id)) return describe_md(cmd);
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return describe::report(cmd, e);
  tvapi::VirtualDriveDescribeRequest req;
  req.set_dg_id(g_dg_id);
  req.set_vd_id(g_vd_id);
  tvapi::VirtualDriveDescribeReply reply;
  if (common::Error e = tvapi::StatusError(step.client->VirtualDriveDescribe(step.deadline, req, &reply)))
    return describe::report(cmd, e);
  // v refers into reply, which therefore has to live until the fields are copied.
  const tvapi::VirtualDriveInfo& v = reply.virtual_drive();
  VirtualDriveDescribeResult r;
  r.VdId = v.vd_id();
  r.DgId = v.dg_id();
  r.Model = v.model();
  r.NQN = v.nqn();
  r.DevicePath = v.dev_path();
  r.Description = v.description();
  // The service counts blocks of 4096 bytes: 262144 blocks are 1073741824 bytes. The MD path takes
  // its capacity unscaled.
  r.Size = v.block_num() * 4096;
  r.State = tvoutput::TransformState(tvapi::DriveGroupState_Name(v.state()));
  for (const auto& t : v.exported_targets()) {
    VirtualDriveExportedTarget e;
    e.Port = t.port_id();
    e.TransType = t.trans_type();
    // The interface address is an optional message, so its presence is tested before Address and
    // Interface are filled.
    if (t.has_iface_ip()) {
      e.Address = t.iface_ip().ip();
      e.Interface = t.iface_ip().interface();
    }
    e.AddrFamily = t.addr_fam();
    e.ServiceId = t.srvc_id();
    r.Exported.push_back(std::move(e));
  }
  tvoutput::OutputCommandResult(cmd, common::Error(), r, PrintVirtualDriveDescribeResult);
  return {};
}

// Constructed during static initialization, which puts the noun under "describe". run depends on
// pre_run having stored the IDs.
const tvcmd::Registration reg("describe", [](tvcmd::Command& cmd) {
  cmd.use = "virtual_drive <DG_ID> <VD_ID>";
  cmd.aliases = {"vd"};
  cmd.short_help = "Describe virtual drive information";
  cmd.long_help = "Describe virtual drive information.";
  cmd.example =
      "  # Describe virtual drive 1 of drive group 0\n"
      "  tarvoctl describe vd 0 1";
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
