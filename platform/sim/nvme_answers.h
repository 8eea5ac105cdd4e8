#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/storage.h"
#include "sim/world.h"

// What the simulated NVMe controllers and disks answer to the storage queries, built from their
// entries of world.json:
//
//   controller: "vendor_id", "subsystem_vendor_id", "serial", "model", "firmware", "subnqn",
//               "nvme_version" (default 0x10400; 0 marks a controller of before NVMe 1.2),
//               "oacs" (default 0), "oncs" (default 0x000C: dataset management, write zeroes),
//               "vwc" (default 1: a volatile write cache is present), "features" ({"<fid>": dword 0},
//               feature 6 defaults to "vwc"), "smart" (the health values), "failed";
//   namespace:  "nsid", "size_bytes", "lba_size" (512 or 4096), "dlfeat" (default 1),
//               "nguid" (32 hex digits), "eui64" (16 hex digits), "disk_number" (for namespaces
//               after the first; the first uses the controller's), "identifiers" (see below).
//
// Identifier descriptors (property StorageDeviceIdProperty) of a disk come from its "identifiers"
// when present: [ {"type": 1|2|3|8|..., "code_set": 1|2|3 (default 1 with "hex", 2 with "text"),
// "association": 0, "hex": "<hex digits>" | "text": "<text>"}, ... ]. Otherwise an NVMe namespace
// shows a T10 vendor id "NVMe    <model>_<serial>" and its NGUID (or EUI-64) as a binary EUI-64
// identifier, and another disk a T10 vendor id "<vendor> <product> <serial>" followed by its
// "wwid" ("naa.<hex>" as an NAA identifier, "eui.<hex>" as an EUI-64, "t10.<text>" alone as the
// vendor id, anything else as a SCSI name string).
namespace sim {

plat::NvmeIdentifyController nvme_identify_controller(const Json& ctrl);
// The identify-controller queries the simulated NVMe devices of this process have answered (tests
// count a call's controller look-ups by it).
std::uint64_t identify_controller_answers();
// Namespace `nsid` of the controller; nullopt when it has none with that id.
std::optional<plat::NvmeIdentifyNamespace> nvme_identify_namespace(const Json& ctrl, std::uint32_t nsid);
std::vector<std::uint8_t> nvme_smart_log(const Json& ctrl);  // 512 bytes
// Completion dword 0 of Get Features.
std::uint32_t nvme_feature(const Json& ctrl, std::uint32_t fid);

// Answers an NVMe protocol query (property 49) written in `request` into `out`: the descriptor
// and the data. Returns the bytes answered, or the Windows error.
struct QueryAnswer {
  bool ok = false;
  plat::WinError error = 0;
  std::uint32_t bytes = 0;
};
QueryAnswer answer_nvme_query(const Json& ctrl, std::span<const std::uint8_t> request, std::span<std::uint8_t> out);

// Checks a set-feature buffer (property 49); fills `fid` and `value` and writes the answer header.
QueryAnswer check_nvme_set_feature(std::span<const std::uint8_t> request, std::span<std::uint8_t> out,
                                   std::uint32_t& fid, std::uint32_t& value);

// One identifier of a device identifier descriptor.
struct SimIdentifier {
  std::uint32_t code_set = plat::kStorageIdCodeSetBinary;
  std::uint32_t type = 0;
  std::uint32_t association = 0;
  std::vector<std::uint8_t> bytes;
};
std::vector<SimIdentifier> nvme_ns_identifiers(const Json& ctrl, const Json& ns);
std::vector<SimIdentifier> disk_identifiers(const Json& disk);

// The answer of the device identifier property for these identifiers (as much as fits `out`).
QueryAnswer answer_device_id(const std::vector<SimIdentifier>& ids, std::span<std::uint8_t> out);
// The answer of the device property: vendor, product, revision, serial, bus type.
QueryAnswer answer_device_descriptor(const std::string& vendor, const std::string& product, const std::string& revision,
                                     const std::string& serial, std::uint32_t bus_type, std::span<std::uint8_t> out);

// "0a1b..." -> bytes; nullopt when it is not an even count of hex digits.
std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text);

}  // namespace sim
