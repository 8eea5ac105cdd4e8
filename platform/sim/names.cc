/*
 * Builds device names from world entries and finds the entry behind a given path. Ids are
 * formatted from an entry's fields, and interface paths are made from the ids. The reverse way
 * parses no ids: resolve_path builds the path of one entry after another and compares without
 * regard to case, so a changed format applies in both directions. Nothing is kept between calls
 * except a few constant texts, and a result points into the world passed in, which must outlive
 * it.
 */
#include "sim/names.h"

#include <cctype>
#include <cstdio>

#include "plat/types.h"
#include "sim/faults.h"

namespace sim {
namespace {

// The text is cut at 511 characters. Arguments go straight to snprintf, so each must match its
// conversion, and a std::string has to be passed as c_str().
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Only a number stored as unsigned counts; a missing key, a string or an integer stored as signed
// gives dflt.
std::uint32_t num(const Json& j, const char* key, std::uint32_t dflt = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : dflt;
}

// The SCSI product field of a disk id: up to 16 characters, blanks trimmed, inner blanks as "_".
std::string prod_field(std::string model) {
  while (!model.empty() && model.back() == ' ') model.pop_back();
  // The cut can expose a new trailing blank, hence the second trim: 15 letters, a blank and two
  // more letters are cut to 16 characters, then trimmed to 15. Both trims come before the
  // replacement below, or trailing blanks would turn into "_".
  if (model.size() > 16) model.resize(16);
  while (!model.empty() && model.back() == ' ') model.pop_back();
  for (char& c : model) {
    if (c == ' ') c = '_';
  }
  return model;
}

// Packs the address into one number: bus 59, device 2, function 1 gives 0x3B11. The fields are not
// masked, so a device above 31 or a function above 7 would run into its neighbour's bits.
std::uint32_t location_key(const PciAddress& a) {
  return a.segment << 16 | a.bus << 8 | a.device << 3 | a.function;
}

// The interface classes' texts, written once (paths are made for every device on every look-up).
const std::string& storage_port_class() {
  static const std::string text = plat::kGuidDevinterfaceStoragePort.to_string();
  return text;
}

const std::string& disk_class() {
  static const std::string text = plat::kGuidDevinterfaceDisk.to_string();
  return text;
}

// The object under `key`, or an empty one.
const Json& object_at(const Json& j, const char* key) {
  // The fallback is static because a reference is returned. Otherwise the reference points into j
  // and lasts no longer than j does.
  static const Json empty = Json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

}  // namespace

PciAddress pci_address(const Json& j) {
  PciAddress a;
  if (!j.is_object()) return a;
  a.segment = num(j, "segment");
  a.bus = num(j, "bus");
  a.device = num(j, "device");
  a.function = num(j, "function");
  return a;
}

std::string location_info(const PciAddress& a) {
  if (a.segment != 0) return fmt("PCI Segment %u, bus %u, device %u, function %u", a.segment, a.bus, a.device, a.function);
  return fmt("PCI bus %u, device %u, function %u", a.bus, a.device, a.function);
}

std::string interface_path(std::string_view instance_id, const std::string& class_guid_text) {
  std::string p = "\\\\?\\";
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF. The class GUID is appended below with its case unchanged.
  for (char c : instance_id) p += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p += '#';
  p += class_guid_text;
  return p;
}

std::string nvme_ctrl_instance_id(const Json& c) {
  const PciAddress a = pci_address(object_at(c, "pci"));
  // The XOR keeps different location keys different: bus 59, device 0, function 0 turns 5A170000
  // into 5A173B00. The controller's id follows as the last six digits.
  return fmt("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\6&%08X&0&%06X", num(c, "vendor_id"), num(c, "device_id"),
             num(c, "subsystem_id"), num(c, "subsystem_vendor_id"), num(c, "revision"), 0x5A170000u ^ location_key(a),
             num(c, "id"));
}

std::string nvme_ctrl_interface_path(const Json& c) {
  return interface_path(nvme_ctrl_instance_id(c), storage_port_class());
}

std::string nvme_port_instance_id(const Json& c) {
  // The port's address comes from "slot", not from the controller's own "pci". Its last two digits
  // hold device and function, so device 2, function 1 ends in 11.
  const PciAddress s = pci_address(object_at(c, "slot"));
  return fmt("PCI\\VEN_8086&DEV_347A&SUBSYS_00008086&REV_04\\3&%08X&0&%02X", 0x11583659u ^ location_key(s),
             s.device << 3 | s.function);
}

std::string nvme_disk_instance_id(const Json& c) {
  // Controllers of the same model are told apart by their id alone: id 3 gives 2A1C0003.
  return fmt("SCSI\\Disk&Ven_NVMe&Prod_%s\\7&%08X&0&000000", prod_field(c.value("model", std::string())).c_str(),
             0x2A1C0000u + num(c, "id"));
}

std::string nvme_disk_interface_path(const Json& c) {
  return interface_path(nvme_disk_instance_id(c), disk_class());
}

std::string disk_instance_id(const Json& d) {
  // The disk number separates disks of equal vendor and product: number 4 gives 3B2D0004.
  // Renumbering a disk therefore changes its instance id and interface path.
  return fmt("SCSI\\Disk&Ven_%s&Prod_%s\\4&%08X&0&000000", d.value("vendor", std::string("ATA")).c_str(),
             prod_field(d.value("product", std::string())).c_str(), 0x3B2D0000u + num(d, "disk_number"));
}

std::string disk_interface_path(const Json& d) {
  return interface_path(disk_instance_id(d), disk_class());
}

std::string disk_controller_instance_id(const Json& d) {
  const PciAddress a = pci_address(object_at(d, "pci"));
  return fmt("PCI\\VEN_8086&DEV_A352&SUBSYS_00008086&REV_10\\3&%08X&0&%02X", 0x11583659u ^ location_key(a),
             a.device << 3 | a.function);
}

std::string miniport_interface_path() {
  return interface_path(kMiniportInstanceId, storage_port_class());
}

std::string physical_drive_path(std::int64_t disk_number) {
  return "\\\\.\\PhysicalDrive" + std::to_string(disk_number);
}

PathTarget resolve_path(const Json& world, std::string_view path) {
  PathTarget t;
  if (equals_nocase(path, miniport_interface_path())) {
    // An absent miniport leaves the kind at none, and the search below is skipped either way.
    if (world.value("miniport", Json::object()).value("present", false)) t.kind = PathTarget::Kind::miniport;
    return t;
  }
  const std::string_view pd = "\\\\.\\PhysicalDrive";
  std::optional<std::int64_t> drive_number;
  if (starts_with_nocase(path, pd) && path.size() > pd.size()) {
    std::int64_t n = 0;
    for (char c : path.substr(pd.size())) {
      // Anything but digits after the prefix ends the search with none. The bare prefix leaves
      // drive_number unset and is only compared as a name.
      if (c < '0' || c > '9') return t;
      n = n * 10 + (c - '0');
    }
    drive_number = n;
  }
  if (auto it = world.find("nvme_controllers"); it != world.end() && it->is_array()) {
    for (const auto& c : *it) {
      // The controller's own path resolves under any driver, but its disk and drive number exist
      // only while this driver has it.
      const bool on_os = c.value("driver", std::string()) == "stornvme";
      if (equals_nocase(path, nvme_ctrl_interface_path(c))) return {PathTarget::Kind::nvme_controller, &c};
      if (on_os && equals_nocase(path, nvme_disk_interface_path(c))) return {PathTarget::Kind::nvme_disk, &c};
      // The default of -1 cannot equal a number parsed from digits, so an entry without a disk
      // number never matches.
      if (on_os && drive_number && c.value("disk_number", std::int64_t{-1}) == *drive_number) {
        return {PathTarget::Kind::physical_drive, &c};
      }
    }
  }
  if (auto it = world.find("disks"); it != world.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (equals_nocase(path, disk_interface_path(d))) return {PathTarget::Kind::disk, &d};
      if (drive_number && d.value("disk_number", std::int64_t{-1}) == *drive_number) return {PathTarget::Kind::physical_drive, &d};
    }
  }
  if (auto it = world.find("volumes"); it != world.end() && it->is_array()) {
    for (const auto& v : *it) {
      std::string name = v.value("name", std::string());
      // One trailing backslash is taken off the stored name but not off the path, so a name ending
      // in one matches a path without it. Empty names are skipped, or an empty path would match
      // them.
      if (!name.empty() && name.back() == '\\') name.pop_back();
      if (!name.empty() && equals_nocase(path, name)) return {PathTarget::Kind::volume, &v};
    }
  }
  return t;
}

}  // namespace sim
