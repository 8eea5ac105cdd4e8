/*
 * Edits a simulated machine held as one JSON document. Drives move between lists in it (present,
 * unplugged, and the serials of those removed), and default_world builds its controllers through
 * the same add function that later edits use. No state is kept outside the document, so a free id,
 * bus, disk number or serial is found by scanning it again on each add. A controller that is not
 * there is reported by false or null; WorldError is kept for an id that is negative or taken. No
 * lock is taken here, so the caller must keep other threads off the document during a call.
 */
#include "sim/world_edit.h"

#include <cstdio>
#include <set>

#include "sim/miniport_records.h"

namespace sim {
namespace {

// Lower-case hex, padded on the left with zeros to `digits`; a longer value is not cut.
// hex(0x5A17003, 8) gives "05a17003".
std::string hex(std::uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Controllers and plain disks draw on one range of disk numbers, so both lists are read. Entries
// without an integer disk_number are passed over.
std::set<std::int64_t> used_disk_numbers(const Json& world) {
  std::set<std::int64_t> used;
  for (const char* key : {"nvme_controllers", "disks"}) {
    if (auto it = world.find(key); it != world.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (auto n = e.find("disk_number"); n != e.end() && n->is_number_integer()) used.insert(n->get<std::int64_t>());
      }
    }
  }
  return used;
}

// A missing list, or a value that is not an array, is replaced by an empty array, so callers can
// loop and append without a check. Even a removal that finds nothing can therefore add the key.
Json& controllers(Json& world) {
  if (!world.contains("nvme_controllers") || !world["nvme_controllers"].is_array()) world["nvme_controllers"] = Json::array();
  return world["nvme_controllers"];
}

}  // namespace

Json* find_nvme_controller(Json& world, std::int64_t id) {
  auto it = world.find("nvme_controllers");
  if (it == world.end() || !it->is_array()) return nullptr;
  // A controller usually sits at the index of its id: looked at first.
  if (id >= 0 && static_cast<std::size_t>(id) < it->size()) {
    // The index is a guess that the id check confirms. Once controller 2 of 0 to 7 is removed,
    // index 3 holds id 4, so a search for 3 falls through to the loop. The size check above also
    // keeps operator[] from growing the array.
    Json& c = (*it)[static_cast<std::size_t>(id)];
    if (c.value("id", std::int64_t{-1}) == id) return &c;
  }
  for (auto& c : *it) {
    if (c.value("id", std::int64_t{-1}) == id) return &c;
  }
  return nullptr;
}

const Json* find_nvme_controller(const Json& world, std::int64_t id) {
  // The cast relies on the other overload only reading the document; an insert there would change
  // a const world.
  return find_nvme_controller(const_cast<Json&>(world), id);
}

// Id, bus, disk number and serial are all settled before the new entry is appended, so a refused
// id adds no controller.
std::int64_t add_nvme_controller(Json& world, const NvmeControllerSpec& spec) {
  Json& list = controllers(world);
  std::set<std::int64_t> ids;
  std::set<std::int64_t> buses;
  for (const auto& c : list) {
    ids.insert(c.value("id", std::int64_t{-1}));
    if (auto p = c.find("pci"); p != c.end()) buses.insert(p->value("bus", std::int64_t{-1}));
  }
  // An unplugged controller keeps its id for its return.
  if (auto it = world.find(kUnpluggedControllers); it != world.end() && it->is_array()) {
    for (const auto& c : *it) ids.insert(c.value("id", std::int64_t{-1}));
  }
  // With ids 0 to 7 known and 3 unplugged, the next free id is 8; had 3 been removed for good, it
  // would be 3 again.
  std::int64_t id = 0;
  if (spec.id) {
    id = *spec.id;
    if (id < 0) throw WorldError("sim: NVMe controller id must not be negative");
    if (ids.count(id)) throw WorldError("sim: NVMe controller id " + std::to_string(id) + " is already taken");
  } else {
    while (ids.count(id)) ++id;
  }
  // Id 0 starts at bus 0x41 and id 7 at 0x48. The search moves up from a bus that a present
  // controller holds, and ends at 0xFF.
  std::int64_t bus = 0x41 + id;
  while (buses.count(bus) && bus < 0xFF) ++bus;
  // Starting at 1 leaves 0 to the system disk, which default_world adds after its controllers,
  // when this search cannot see it yet.
  std::int64_t disk_number = 1;
  for (auto used = used_disk_numbers(world); used.count(disk_number);) ++disk_number;

  // A new drive has a serial (and so an NQN) of its own: the one its id gives, unless this machine
  // has handed that out already (to a drive present, unplugged or removed), then the next free one
  // that ends in the same digits.
  std::set<std::string> handed_out;
  // Reads both shapes in use: lists of controller objects and the removed list, which holds bare
  // serial strings.
  const auto note_serials = [&handed_out](const Json& drives) {
    if (!drives.is_array()) return;
    for (const auto& c : drives)
      if (c.is_object()) handed_out.insert(c.value("serial", std::string()));
      else if (c.is_string()) handed_out.insert(c.get<std::string>());
  };
  note_serials(list);
  if (auto it = world.find(kUnpluggedControllers); it != world.end()) note_serials(*it);
  if (auto it = world.find(kRemovedSerials); it != world.end()) note_serials(*it);
  std::string serial;
  // How many drives this id had before this one: 0 for the first, whose namespace identifiers and
  // media file the id alone gives; a later one gets its own, so it starts empty and unknown.
  std::uint64_t generation = 0;
  // A serial named in the spec is used unchanged and leaves generation at 0, so media name and
  // namespace identifiers then follow from the id alone.
  if (spec.serial) {
    serial = *spec.serial;
  } else {
    // Steps of 0x100 keep the last two hex digits. Id 3 gives "SIM05a17003"; if that was handed
    // out, n becomes 0x5A17103, the serial "SIM05a17103" and generation 1.
    const std::uint64_t first = 0x5A17000u + static_cast<std::uint64_t>(id);
    std::uint64_t n = first;
    for (serial = "SIM" + hex(n, 8); handed_out.count(serial); serial = "SIM" + hex(n, 8)) n += 0x100;
    generation = (n - first) / 0x100;
  }
  // The generation sits above the low 32 bits, where the id goes, so reusing an id still changes
  // the identifier: id 3 in generation 1 gives 0x5a17000100000003.
  const std::uint64_t ns_id = 0x5a17000000000000ull + (generation << 32) + static_cast<std::uint64_t>(id);
  const std::string media =
      "nvme" + std::to_string(id) + "n1" + (generation ? "-" + std::to_string(generation) : std::string()) + ".img";
  // The division drops any part of a GiB: the default size reads "384G", and a drive under 1 GiB
  // reads "0G".
  const std::string model = spec.model.value_or("SimDisk NVMe " + std::to_string(spec.size_bytes / kGiB) + "G");
  Json c;
  c["id"] = id;
  c["pci"] = {{"segment", 0}, {"bus", bus}, {"device", 0}, {"function", 0}};
  // The slot's device number follows the bus that was chosen (0x41 gives 1, 0x48 gives 8), while
  // slot_number follows the id; the two part ways when the bus had to move up.
  c["slot"] = {{"segment", 0}, {"bus", 0x40}, {"device", 1 + (bus - 0x41)}, {"function", 0}, {"slot_number", id}};
  c["numa_node"] = spec.numa_node.value_or(id < 4 ? 0 : 1);
  c["vendor_id"] = 0x1F5A;
  c["device_id"] = 0x0A01;
  c["subsystem_vendor_id"] = 0x1F5A;
  c["subsystem_id"] = 0x0001;
  c["revision"] = 1;
  c["model"] = model;
  c["serial"] = serial;
  c["firmware"] = spec.firmware.value_or("1.0.0");
  // The default NQN ends in the serial, so a new serial brings a new NQN, which is what driver
  // events name the drive by.
  c["subnqn"] = spec.subnqn.value_or("nqn.2023-06.io.simdisk:nvme:" + serial);
  c["driver"] = spec.driver;
  c["failed"] = false;
  c["disk_number"] = disk_number;
  // The outer braces are the array's element list and the inner ones its single object, so this is
  // a list of one namespace.
  c["namespaces"] = Json::array({{
      {"nsid", 1},
      {"size_bytes", spec.size_bytes},
      {"lba_size", spec.lba_size},
      {"nguid", hex(ns_id, 16) + hex(0x0000000000000001ull, 16)},
      {"eui64", hex(ns_id, 16)},
      {"media", media},
  }});
  c["smart"] = {{"critical_warning", 0}, {"temperature_kelvin", 308},     {"available_spare", 100},
                {"available_spare_threshold", 10}, {"percentage_used", 0}, {"power_on_hours", 1000},
                {"media_errors", 0}, {"unsafe_shutdowns", 0}};
  list.push_back(std::move(c));
  return id;
}

namespace {

// The product's driver tells the service when one of its drives goes or comes back: the event
// (0 hot-plugged, 1 removed) with the controller's NQN. A controller on the operating system's
// driver raises none (its disk arrives or goes instead).
void raise_drive_event(Json& world, const Json& controller, std::uint32_t code) {
  if (controller.value("driver", std::string()) != "tarvo") return;
  if (!world.contains("driver_events") || !world["driver_events"].is_array()) world["driver_events"] = Json::array();
  // Events are appended in the order they happen, and nothing here takes them out again.
  world["driver_events"].push_back({{"code", code}, {"nqn", controller.value("subnqn", std::string())}});
}

}  // namespace

bool remove_nvme_controller(Json& world, std::int64_t id) {
  Json& list = controllers(world);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value("id", std::int64_t{-1}) == id) {
      // The event reads the driver and NQN from the entry, so it must come before the erase.
      raise_drive_event(world, *it, mp::kEventHotRemove);
      // Its serial is not handed out again.
      if (!world.contains(kRemovedSerials) || !world[kRemovedSerials].is_array()) world[kRemovedSerials] = Json::array();
      world[kRemovedSerials].push_back(it->value("serial", std::string()));
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Changes the flag alone: the controller stays in the list and no driver event is raised.
bool set_nvme_failed(Json& world, std::int64_t id, bool failed) {
  Json* c = find_nvme_controller(world, id);
  if (!c) return false;
  (*c)["failed"] = failed;
  return true;
}

bool unplug_nvme_controller(Json& world, std::int64_t id) {
  Json& list = controllers(world);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->value("id", std::int64_t{-1}) != id) continue;
    if (!world.contains(kUnpluggedControllers) || !world[kUnpluggedControllers].is_array()) {
      world[kUnpluggedControllers] = Json::array();
    }
    // Raised before the move below, which empties the entry that the driver and NQN are read from.
    raise_drive_event(world, *it, mp::kEventHotRemove);
    world[kUnpluggedControllers].push_back(std::move(*it));
    list.erase(it);
    return true;
  }
  return false;
}

bool plug_nvme_controller(Json& world, std::int64_t id) {
  auto u = world.find(kUnpluggedControllers);
  if (u == world.end() || !u->is_array()) return false;
  for (auto it = u->begin(); it != u->end(); ++it) {
    if (it->value("id", std::int64_t{-1}) != id) continue;
    // Checked before anything is moved, so a throw leaves the controller in the unplugged list.
    if (find_nvme_controller(world, id)) throw WorldError("sim: NVMe controller id " + std::to_string(id) + " is already taken");
    Json c = std::move(*it);
    u->erase(it);
    raise_drive_event(world, c, mp::kEventHotPlug);
    // It returns at the end of the list, not at its old index: id 2 of eight comes back at index
    // 7, where find_nvme_controller reaches it by its loop.
    controllers(world).push_back(std::move(c));
    return true;
  }
  return false;
}

bool set_nvme_smart(Json& world, std::int64_t id, const Json& values) {
  Json* c = find_nvme_controller(world, id);
  if (!c) return false;
  if (!c->contains("smart") || !(*c)["smart"].is_object()) (*c)["smart"] = Json::object();
  // Keys in `values` overwrite or add; SMART values it does not name keep what they had.
  for (const auto& [key, value] : values.items()) (*c)["smart"][key] = value;
  return true;
}

// The delay is stored in the controller's own entry, so it goes along when the drive is unplugged
// and plugged back.
bool set_nvme_ready_delay(Json& world, std::int64_t id, std::uint64_t delay_ms) {
  Json* c = find_nvme_controller(world, id);
  if (!c) return false;
  (*c)["ready_delay_ms"] = delay_ms;
  return true;
}

Json default_world() {
  Json w;
  w["schema"] = kWorldSchema;
  w["revision"] = 0;
  w["machine"] = {{"windows_dir", "C:\\Windows"}, {"numa_nodes", 2}};
  w["cpu"] = Json::object();  // "brand": a text here replaces the host processor's brand string
  w["nvme_controllers"] = Json::array();
  // Each call sees the ones before it, which yields ids 0 to 7, buses 0x41 to 0x48 and disk
  // numbers 1 to 8, with the first four on NUMA node 0 and the rest on node 1.
  for (int i = 0; i < 8; ++i) add_nvme_controller(w, NvmeControllerSpec{});
  const std::uint64_t sys_size = 128 * kGiB;
  w["disks"] = Json::array({{
      {"id", "sys0"},
      {"bus", "sata"},
      {"vendor", "ATA"},
      {"product", "SimBoot SSD 128G"},
      {"serial", "SIMBOOT0001"},
      {"firmware", "1.0"},
      {"wwid", "naa.5000c5005a170001"},
      {"size_bytes", sys_size},
      {"media", "sys0.img"},
      {"disk_number", 0},
      {"system", true},
      {"pci", {{"segment", 0}, {"bus", 0}, {"device", 0x17}, {"function", 0}}},
  }});
  // The extent names its disk by id, "sys0", and runs from 1 MiB (1048576) to the disk's end, so
  // its length follows sys_size.
  w["volumes"] = Json::array({{
      {"name", "\\\\?\\Volume{5a170000-0000-0000-0000-000000000001}\\"},
      {"mount_points", Json::array({"C:\\"})},
      {"extents", Json::array({{{"disk", "sys0"}, {"offset", 1048576}, {"length", sys_size - 1048576}}})},
  }});
  w["miniport"] = {{"present", true}, {"numa_node", 0}};
  // The tarvo driver is marked installed, yet the eight controllers carry the spec's default
  // driver, so unplugging one raises no driver event until its "driver" is changed.
  w["drivers"] = {{"tarvo_nvme_installed", true}, {"tarvo_nvme_inf", "oem42.inf"}, {"reboot_after_install", false}};
  w["registry"] = {
      {"HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers", {{"HwSchMode", 2}}},
  };
  w["wmi"] = {{"ROOT\\CIMV2",
               {
                   {"Win32_ComputerSystem", Json::array({{{"Manufacturer", "Simulated Systems"}, {"Model", "SIM-2U8N"}}})},
                   {"Win32_ComputerSystemProduct", Json::array({{{"Version", "1.0"}}})},
                   {"Win32_BIOS", Json::array({{{"SMBIOSBIOSVersion", "1.0.0"}}})},
               }}};
  w["gpus"] = Json::array({{
      {"name", "Simulated GPU"},
      {"compute_capability", {{"major", 8}, {"minor", 6}}},
      {"sm_count", 84},
      {"memory_bytes", 24 * kGiB},
      {"pci", {{"segment", 0}, {"bus", 0x17}, {"device", 0}, {"function", 0}}},
      {"uuid", "GPU-5a170000-0000-0000-0000-000000000001"},
  }});
  w["bmc"] = nullptr;
  w["process"] = {{"missing_programs", Json::array({"dmsetup"})}};
  w["faults"] = Json::array();
  return w;
}

}  // namespace sim
