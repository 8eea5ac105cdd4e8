#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/world.h"

// How the simulated machine names its devices: instance ids and interface paths derived from
// world.json. The device tree and the DeviceIo components use the same functions, so that a path
// the tree hands out opens the right object.
namespace sim {

struct PciAddress {
  std::uint32_t segment = 0, bus = 0, device = 0, function = 0;
};
PciAddress pci_address(const Json& j);  // {"segment","bus","device","function"}, missing fields 0
// "PCI bus 59, device 0, function 0" ("PCI Segment 2, bus 3, ..." when the segment is not 0).
std::string location_info(const PciAddress& a);

// An interface path from an instance id: "\\?\" + the id with "\" turned into "#", letter case
// lowered, + "#" + the class GUID.
std::string interface_path(std::string_view instance_id, const std::string& class_guid_text);

// NVMe controller (world "nvme_controllers" entry).
std::string nvme_ctrl_instance_id(const Json& ctrl);
std::string nvme_ctrl_interface_path(const Json& ctrl);  // storage-port interface
std::string nvme_port_instance_id(const Json& ctrl);     // the slot's PCI port (parent)
// The disk of a controller on the operating system's driver.
std::string nvme_disk_instance_id(const Json& ctrl);
std::string nvme_disk_interface_path(const Json& ctrl);  // "\\?\scsi#disk&ven_nvme&prod_...#...#{53f56307-...}"

// Other disks (world "disks" entry) and their controller.
std::string disk_instance_id(const Json& disk);
std::string disk_interface_path(const Json& disk);
std::string disk_controller_instance_id(const Json& disk);

// The product's miniport.
inline constexpr const char* kMiniportInstanceId = "ROOT\\SCSIADAPTER\\0000";
std::string miniport_interface_path();

// "\\.\PhysicalDrive<n>".
std::string physical_drive_path(std::int64_t disk_number);

// What a device path of the world stands for.
struct PathTarget {
  enum class Kind { none, nvme_controller, nvme_disk, disk, miniport, physical_drive, volume } kind = Kind::none;
  const Json* object = nullptr;  // the controller, disk or volume entry
};
PathTarget resolve_path(const Json& world, std::string_view path);

}  // namespace sim
