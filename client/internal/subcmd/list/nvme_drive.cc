// list nvme_drive: the NVMe drives that are free to become physical drives.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvoutput/table.h"
#include "internal/tvutils/tvutils.h"
#include "tarvoapi_public.pb.h"

namespace {

using tvoutput::Json;

// Fetches the NVMe drives from the service, drops those already bound and, on request, those on
// other NUMA nodes, and prints the rest ordered by device path. The request is sent empty, so all
// filtering happens on the reply in run. run copies each remaining drive into a row and passes the
// rows with their table printer to OutputCommandResult. pre_run only refuses arguments and shares
// no state with run, which reads the NUMA flag itself.
struct NVMeDrive {
  std::string DevPath;
  std::string Model;
  std::string Serial;
  std::string NQN;
  int32_t Nsid = 0;
  uint64_t Capacity = 0;
  std::string Numa;
  std::string Address;
};

// Carries the serial, which the table leaves out, and keeps the capacity as a number where the
// table shows text.
void to_json(Json& j, const NVMeDrive& d) {
  j = Json{{"DevPath", d.DevPath}, {"Model", d.Model},       {"Serial", d.Serial}, {"NQN", d.NQN},
           {"Nsid", d.Nsid},       {"Capacity", d.Capacity}, {"Numa", d.Numa},     {"Address", d.Address}};
}

void PrintListNVMeDriveResult(const tvcmd::Command&, const std::vector<NVMeDrive>& drives) {
  if (drives.empty()) {
    std::cerr << "No NVMe drives can be listed\n" << std::flush;
    return;
  }
  // Grows to the longest NQN and goes to PrintTable as its limit, so it follows the data: NQNs of
  // 40 and 68 characters give 68.
  size_t limit = 0;
  std::vector<tvoutput::TableRow> rows;
  for (const auto& d : drives) {
    limit = std::max(limit, d.NQN.size());
    rows.push_back({d.DevPath, d.Model, d.NQN, d.Nsid, describe::decimal_size_text(d.Capacity), d.Numa, d.Address});
  }
  tvoutput::PrintTable({"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node", "Address"}, rows, limit,
                       false);
}

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (!args.empty()) return describe::report(cmd, tvoutput::SyntaxError("Requires no argument"));
  return {};
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  const int32_t numa = cmd.get_int32("numa-node");
  tvapi::RunStep step;
  tvapi::NVMeDriveListReply reply;
  common::Error e = tvapi::StartRunStep(step);
  if (!e) e = tvapi::StatusError(step.client->NVMeDriveList(step.deadline, tvapi::NVMeDriveListRequest(), &reply));
  if (e) return describe::report(cmd, e);
  std::vector<NVMeDrive> drives;
  for (const auto& n : reply.nvme_drives()) {
    if (n.binded()) continue;
    // A negative value, such as the flag's default of -1, turns the filter off; 0 is a real node
    // and keeps only the drives on it.
    if (numa >= 0 && n.numa_node() != numa) continue;
    NVMeDrive d;
    d.DevPath = n.dev_path();
    // NVMe pads model and serial with blanks at the end. Trimming keeps such padding out of both
    // outputs and, for the NQN, out of the width the printer measures.
    d.Model = describe::trim_right(n.model());
    d.Serial = describe::trim_right(n.serial());
    d.NQN = describe::trim_right(n.nqn());
    d.Nsid = n.nsid();
    d.Capacity = n.capacity();
    d.Numa = tvutils::NumaNodeStr(n.numa_node());
    d.Address = n.address();
    drives.push_back(std::move(d));
  }
  // Paths are compared as text, so /dev/nvme10n1 comes before /dev/nvme2n1.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const NVMeDrive& a, const NVMeDrive& b) { return a.DevPath < b.DevPath; });
  tvoutput::OutputCommandResult(cmd, common::Error(), drives, PrintListNVMeDriveResult);
  return {};
}

const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {
  cmd.use = "nvme_drive";
  cmd.aliases = {"nd"};
  cmd.short_help = "List NVMe drives";
  cmd.long_help = "List NVMe drives.";
  cmd.example =
      "  # List the NVMe drives that can become physical drives\n"
      "  tarvoctl list nd\n"
      "  # Only those on NUMA node 0\n"
      "  tarvoctl list nd --numa-node 0";
  cmd.flags.add_int32("numa-node", 'n', -1, "Filter by numa node");
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
