/*
 * Derives the simulated machine's device tree from a world snapshot and answers device queries
 * from it. A query pins the world, asks for an injected fault, gets the tree of the current
 * snapshot and reads its nodes, mostly by lower-cased instance id or interface path. A build takes
 * the NVMe controllers first, reusing nodes whose entry and driver settings are unchanged, then
 * the miniport and other disks, then the providers' nodes. build_mu_ covers a build and
 * controller_nodes_; mu_ covers the provider list and the cached tree and is the inner lock.
 * Installing a driver edits the world, and a later snapshot gives the changed tree.
 */
#include "sim/device_tree_sim.h"

#include "sim/names.h"
#include "sim/report.h"
#include "sim/world_edit.h"

namespace sim {
namespace {

using plat::DevProp;
using plat::DevPropType;
using plat::DevPropValue;
using plat::WinError;

// These texts also act as identifiers: install_driver compares the caller's description with them,
// and the install callback tells the two drivers apart by kTarvoNvmeDesc.
constexpr const char* kStornvmeDesc = "Standard NVM Express Controller";
constexpr const char* kTarvoNvmeDesc = "Tarvo NVMe Controller";
constexpr const char* kMiniportDesc = "Tarvo Virtual NVMe Controller";

DevPropValue prop_list(std::vector<std::string> list) {
  DevPropValue v;
  v.type = DevPropType::string_list;
  v.list = std::move(list);
  return v;
}

DevPropValue prop_number(std::uint32_t n) {
  DevPropValue v;
  v.type = DevPropType::uint32;
  v.number = n;
  return v;
}

// Subsystem id comes before subsystem vendor id in the SUBSYS part. With vendor 0x1234, device
// 0x5678, subsystem 1, subsystem vendor 2 and revision 3 the result is
// PCI\VEN_1234&DEV_5678&SUBSYS_00010002&REV_03. Absent fields print as zeros.
std::string hw_id(const Json& c) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", c.value("vendor_id", 0u),
                c.value("device_id", 0u), c.value("subsystem_id", 0u), c.value("subsystem_vendor_id", 0u),
                c.value("revision", 0u));
  return buf;
}

// The number is printed as eight hex digits: 0x41 gives \Device\00000041.
std::string pdo_name(std::uint32_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\\Device\\%08X", n);
  return buf;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The array under `key`, or an empty one.
const Json& array_of(const Json& world, const char* key) {
  // Static, because the function returns a reference and the fallback must outlive the call. In
  // the other case the reference points into `world`, which the caller has to keep alive.
  static const Json empty = Json::array();
  auto it = world.find(key);
  return it != world.end() && it->is_array() ? *it : empty;
}

const DeviceNode* find_node(const std::vector<DeviceNode>& nodes, std::string_view id) {
  // Compares without regard to case, in line with the lower-cased keys of the finished tree's
  // indexes.
  for (const auto& n : nodes) {
    if (equals_nocase(n.instance_id, id)) return &n;
  }
  return nullptr;
}

}  // namespace

// Outside the unnamed namespace because the header declares it for providers in other files, which
// fill their node properties with it.
DevPropValue prop_text(std::string text) {
  DevPropValue v;
  v.type = DevPropType::string;
  v.text = std::move(text);
  return v;
}

namespace {

// The first PDO number of a controller's nodes (its port, itself, its disk).
std::uint32_t controller_pdo_base(std::int64_t id) { return 0x40 + 4 * static_cast<std::uint32_t>(id); }

// The first PDO number of the nodes after the controllers'.
std::uint32_t other_pdo_base(const Json& world) {
  // One past the highest controller id, so these numbers start above the controllers' blocks. Ids
  // 0 and 2 give next = 3 and a base of 0x4C, while controller 2 uses 0x48 to 0x4A. Without
  // controllers the base is 0x40.
  std::int64_t next = 0;
  for (const auto& c : array_of(world, "nvme_controllers")) next = std::max(next, c.value("id", std::int64_t{-1}) + 1);
  return controller_pdo_base(next);
}

BuiltinDriverSettings builtin_settings(const Json& world) {
  // A world without "drivers" behaves as if the Tarvo driver were installed as oem42.inf and
  // needed no reboot.
  const Json drivers = world.value("drivers", Json::object());
  BuiltinDriverSettings s;
  s.own_installed = drivers.value("tarvo_nvme_installed", true);
  s.own_inf = drivers.value("tarvo_nvme_inf", std::string("oem42.inf"));
  s.reboot = drivers.value("reboot_after_install", false);
  return s;
}

// The keys of a controller entry its nodes are made from.
constexpr const char* kNodeKeys[] = {"id",          "driver",       "pci",      "slot",      "vendor_id",          "device_id",
                                     "subsystem_id", "subsystem_vendor_id", "revision", "numa_node", "model"};

// The part of a controller entry its nodes depend on.
Json node_source(const Json& c) {
  Json s = Json::object();
  // Absent keys stay absent in the copy, so that same_node_source can tell a missing key from one
  // with a value.
  for (const char* k : kNodeKeys) {
    if (auto it = c.find(k); it != c.end()) s[k] = *it;
  }
  return s;
}

// Whether `c` holds what `source` (a node_source) was made from.
bool same_node_source(const Json& source, const Json& c) {
  for (const char* k : kNodeKeys) {
    auto a = source.find(k);
    auto b = c.find(k);
    // A key present on one side alone counts as a change, even if its value equals the default:
    // adding "numa_node": 0 rebuilds the nodes although they come out the same.
    if ((a == source.end()) != (b == c.end())) return false;
    if (a != source.end() && *a != *b) return false;
  }
  return true;
}

// The nodes of one NVMe controller: its slot's port, itself and, on the operating system's driver, its disk.
void controller_nodes(const Json& c, const BuiltinDriverSettings& settings, std::vector<DeviceNode>& nodes) {
  // Id 0 takes PDO numbers 0x40 to 0x42 and id 1 takes 0x44 to 0x46; the step of 4 leaves one
  // number spare. A missing id reads as -1, and the unsigned arithmetic wraps to a base of 0x3C,
  // below the block of id 0.
  const std::int64_t id = c.value("id", std::int64_t{-1});
  // A missing "driver" means the operating system's driver, the same default that on_os_driver
  // uses in disk_devices.cc.
  const bool own = c.value("driver", std::string(kDriverStornvme)) == kDriverTarvo;
  const PciAddress pci = pci_address(c.value("pci", Json::object()));
  // Numbered by the controller's id, so that a controller keeps its names while others change.
  std::uint32_t pdo = controller_pdo_base(id);

  DeviceNode port;
  port.instance_id = nvme_port_instance_id(c);
  port.properties[DevProp::device_desc] = prop_text("PCI Express Root Port");
  port.properties[DevProp::driver_desc] = prop_text("PCI Express Root Port");
  port.properties[DevProp::driver_inf_path] = prop_text("machine.inf");
  // The port is located by the entry's "slot" address, the controller below by its "pci" address.
  port.properties[DevProp::location_info] = prop_text(location_info(pci_address(c.value("slot", Json::object()))));
  port.properties[DevProp::pdo_name] = prop_text(pdo_name(pdo++));
  nodes.push_back(std::move(port));

  DeviceNode ctrl;
  ctrl.instance_id = nvme_ctrl_instance_id(c);
  const char* desc = own ? kTarvoNvmeDesc : kStornvmeDesc;
  ctrl.properties[DevProp::device_desc] = prop_text(desc);
  ctrl.properties[DevProp::driver_desc] = prop_text(desc);
  ctrl.properties[DevProp::driver_inf_path] = prop_text(own ? settings.own_inf : "stornvme.inf");
  ctrl.properties[DevProp::location_info] = prop_text(location_info(pci));
  // Must come from the same function as the port's own instance_id above, or the parent would name
  // no node in the tree.
  ctrl.properties[DevProp::parent] = prop_text(nvme_port_instance_id(c));
  ctrl.properties[DevProp::pdo_name] = prop_text(pdo_name(pdo++));
  // Ordered from the exact device to the general class, as Windows orders hardware ids. The first
  // one is also the id the Tarvo driver is offered for below.
  ctrl.properties[DevProp::hardware_ids] = prop_list({hw_id(c), "PCI\\CC_010802", "PCI\\CC_0108"});
  ctrl.properties[DevProp::numa_node] = prop_number(static_cast<std::uint32_t>(c.value("numa_node", 0)));
  ctrl.interfaces.push_back({plat::kGuidDevinterfaceStoragePort, nvme_ctrl_interface_path(c), true});
  ctrl.compatible_drivers.push_back({kStornvmeDesc, "C:\\Windows\\INF\\stornvme.inf", "Microsoft", "PCI\\CC_010802"});
  // While the driver is not installed it is not offered, and install_driver then refuses it with
  // kErrorNoDriverSelected.
  if (settings.own_installed) {
    ctrl.compatible_drivers.push_back({kTarvoNvmeDesc, "C:\\Windows\\INF\\" + settings.own_inf, "Corvalspire", hw_id(c)});
  }
  // Captures the id and the reboot flag by value: the node outlives the entry and the settings it
  // was built from. The baked-in flag is one reason why a change of settings has to rebuild the
  // nodes.
  ctrl.install = [id, reboot = settings.reboot](Json& w, const plat::DriverInfo& d, bool& reboot_required) -> WinError {
    // Searches the world being changed, not the one the node was built from, since the controller
    // may have gone in between. Returning here leaves both the world and reboot_required
    // untouched.
    Json* cur = find_nvme_controller(w, id);
    if (!cur) return plat::kErrorNoSuchDevinst;
    (*cur)["driver"] = equals_nocase(d.description, kTarvoNvmeDesc) ? kDriverTarvo : kDriverStornvme;
    reboot_required = reboot;
    return 0;
  };
  nodes.push_back(std::move(ctrl));

  // On the Tarvo driver the third PDO number simply goes unused, so switching drivers back and
  // forth does not renumber anything.
  if (!own) {
    DeviceNode disk;
    disk.instance_id = nvme_disk_instance_id(c);
    disk.properties[DevProp::device_desc] = prop_text("Disk drive");
    disk.properties[DevProp::driver_desc] = prop_text("Disk drive");
    disk.properties[DevProp::driver_inf_path] = prop_text("disk.inf");
    disk.properties[DevProp::friendly_name] = prop_text("NVMe " + trimmed(c.value("model", std::string())));
    disk.properties[DevProp::location_info] = prop_text("Bus Number 0, Target Id 0, LUN 0");
    disk.properties[DevProp::parent] = prop_text(nvme_ctrl_instance_id(c));
    disk.properties[DevProp::pdo_name] = prop_text(pdo_name(pdo++));
    disk.properties[DevProp::numa_node] = prop_number(static_cast<std::uint32_t>(c.value("numa_node", 0)));
    disk.interfaces.push_back({plat::kGuidDevinterfaceDisk, nvme_disk_interface_path(c), true});
    nodes.push_back(std::move(disk));
  }
}

// The miniport and the other disks with their controllers.
void other_nodes(const Json& world, std::vector<DeviceNode>& nodes) {
  // Taken as text once, since interface_path builds each controller's path from the instance id
  // and the class GUID string.
  const std::string storport = plat::kGuidDevinterfaceStoragePort.to_string();
  // Runs on across the miniport and the disks in list order, so unlike the controllers' names
  // these shift when an earlier entry appears or goes.
  std::uint32_t pdo = other_pdo_base(world);

  if (world.value("miniport", Json::object()).value("present", false)) {
    DeviceNode mp;
    mp.instance_id = kMiniportInstanceId;
    mp.properties[DevProp::device_desc] = prop_text(kMiniportDesc);
    mp.properties[DevProp::driver_desc] = prop_text(kMiniportDesc);
    mp.properties[DevProp::driver_inf_path] = prop_text("oem43.inf");
    mp.properties[DevProp::pdo_name] = prop_text(pdo_name(pdo++));
    mp.properties[DevProp::numa_node] =
        prop_number(static_cast<std::uint32_t>(world["miniport"].value("numa_node", 0)));
    mp.interfaces.push_back({plat::kGuidDevinterfaceStoragePort, miniport_interface_path(), true});
    nodes.push_back(std::move(mp));
  }

  if (auto it = world.find("disks"); it != world.end() && it->is_array()) {
    for (const auto& d : *it) {
      DeviceNode hba;
      hba.instance_id = disk_controller_instance_id(d);
      hba.properties[DevProp::device_desc] = prop_text("Standard SATA AHCI Controller");
      hba.properties[DevProp::driver_desc] = prop_text("Standard SATA AHCI Controller");
      hba.properties[DevProp::driver_inf_path] = prop_text("mshdc.inf");
      hba.properties[DevProp::location_info] = prop_text(location_info(pci_address(d.value("pci", Json::object()))));
      hba.properties[DevProp::pdo_name] = prop_text(pdo_name(pdo++));
      hba.interfaces.push_back({plat::kGuidDevinterfaceStoragePort, interface_path(hba.instance_id, storport), true});
      // Several disks can sit on one controller, which is then shown once, from the first disk
      // that names it. The number drawn for a dropped duplicate stays used, so each disk entry
      // takes two numbers either way.
      if (!find_node(nodes, hba.instance_id)) nodes.push_back(std::move(hba));

      DeviceNode disk;
      disk.instance_id = disk_instance_id(d);
      disk.properties[DevProp::device_desc] = prop_text("Disk drive");
      disk.properties[DevProp::driver_desc] = prop_text("Disk drive");
      disk.properties[DevProp::driver_inf_path] = prop_text("disk.inf");
      // Falls back from "friendly_name" to "product" and then to an empty name.
      disk.properties[DevProp::friendly_name] =
          prop_text(trimmed(d.value("friendly_name", d.value("product", std::string()))));
      disk.properties[DevProp::location_info] = prop_text("Bus Number 0, Target Id 0, LUN 0");
      // Computed from the entry and not read from hba, which may have been moved into the list by
      // now.
      disk.properties[DevProp::parent] = prop_text(disk_controller_instance_id(d));
      disk.properties[DevProp::pdo_name] = prop_text(pdo_name(pdo++));
      disk.interfaces.push_back({plat::kGuidDevinterfaceDisk, disk_interface_path(d), true});
      nodes.push_back(std::move(disk));
    }
  }
}

}  // namespace

DeviceTreeSim::DeviceTreeSim(WorldStore& world, Faults& faults) : world_(world), faults_(faults) {}

void DeviceTreeSim::add_provider(std::string name, TreeProvider provider) {
  // The cached tree lacks the new provider's nodes, so it is dropped and the next query builds
  // again. Controller nodes are kept, because providers do not affect them.
  std::lock_guard g(mu_);
  providers_.emplace_back(std::move(name), std::move(provider));
  cached_world_.reset();
  cached_tree_.reset();
}

std::shared_ptr<const DeviceTreeSim::Tree> DeviceTreeSim::tree() { return tree_of(world_.snapshot()); }

std::shared_ptr<const DeviceTreeSim::Tree> DeviceTreeSim::tree_of(std::shared_ptr<const Json> world) {
  {
    std::lock_guard g(mu_);
    // Comparing pointers is enough: cached_world_ keeps its snapshot alive, so a new snapshot
    // cannot reuse that address.
    if (cached_tree_ && cached_world_ == world) return cached_tree_;
  }
  // Threads that meet the same new world build its tree once.
  std::lock_guard building(build_mu_);
  std::vector<std::pair<std::string, TreeProvider>> providers;
  {
    std::lock_guard g(mu_);
    // Checked again because another thread may have built this very tree while this one waited for
    // build_mu_.
    if (cached_tree_ && cached_world_ == world) return cached_tree_;
    // Copied so that mu_ is free while the providers run. They still run under build_mu_, which is
    // not recursive, so a provider must not ask this object for its tree.
    providers = providers_;
  }
  auto t = std::make_shared<Tree>();
  auto add = [&](std::vector<DeviceNode>& built) {
    for (auto& n : built) t->nodes.push_back(std::make_shared<const DeviceNode>(std::move(n)));
  };

  // A controller whose entry is as it was keeps its nodes: a change touches one controller. The
  // nodes are made from the part of the entry that is compared.
  const BuiltinDriverSettings settings = builtin_settings(*world);
  // Collects the controllers of this world alone; swapping it in after the loop forgets those that
  // have gone.
  std::unordered_map<std::int64_t, ControllerNodes> kept;
  for (const auto& c : array_of(*world, "nvme_controllers")) {
    const std::int64_t id = c.value("id", std::int64_t{-1});
    ControllerNodes entry;
    if (auto old = controller_nodes_.find(id);
        old != controller_nodes_.end() && old->second.settings == settings && same_node_source(old->second.source, c)) {
      // Moved, not copied, since controller_nodes_ is replaced as a whole below. Trees handed out
      // earlier share ownership of the nodes and are not affected.
      entry = std::move(old->second);
    } else {
      entry.source = node_source(c);
      entry.settings = settings;
      std::vector<DeviceNode> built;
      // Reads entry.source and not `c`: a key that controller_nodes or its helpers come to need
      // must be added to kNodeKeys, or it reads as absent here and its changes go unnoticed.
      controller_nodes(entry.source, settings, built);
      for (auto& n : built) entry.nodes.push_back(std::make_shared<const DeviceNode>(std::move(n)));
    }
    t->nodes.insert(t->nodes.end(), entry.nodes.begin(), entry.nodes.end());
    kept.insert_or_assign(id, std::move(entry));
  }
  controller_nodes_ = std::move(kept);

  std::vector<DeviceNode> others;
  other_nodes(*world, others);
  // Providers append to the list that already holds the miniport and the other disks, in the order
  // they were added. The NVMe controllers' nodes are not in that list.
  for (const auto& [name, p] : providers) p(*world, others);
  add(others);

  for (std::size_t i = 0; i < t->nodes.size(); ++i) {
    // emplace keeps the first entry, so of two nodes with one id or path a look-up finds the
    // earlier one, though both remain in `nodes`. The indexes hold positions, so `nodes` must not
    // be reordered afterwards.
    t->by_id.emplace(plat::ascii_lower(t->nodes[i]->instance_id), i);
    for (const auto& itf : t->nodes[i]->interfaces) t->by_interface.emplace(plat::ascii_lower(itf.path), i);
  }
  // World and tree are stored under one lock, so a reader cannot pair a tree with another
  // snapshot.
  std::lock_guard g(mu_);
  cached_world_ = std::move(world);
  cached_tree_ = t;
  return t;
}

// The pointer belongs to the tree: the caller has to hold the tree's shared_ptr for as long as it
// uses the node.
const DeviceNode* DeviceTreeSim::find(const Tree& t, std::string_view id) {
  auto it = t.by_id.find(plat::ascii_lower(id));
  return it == t.by_id.end() ? nullptr : t.nodes[it->second].get();
}

std::shared_ptr<const std::vector<std::shared_ptr<const DeviceNode>>> DeviceTreeSim::nodes() {
  auto t = tree();
  // Aliasing shared_ptr: it points at the vector but owns the whole tree, so the list stays valid
  // after the cache moves on.
  return std::shared_ptr<const std::vector<std::shared_ptr<const DeviceNode>>>(t, &t->nodes);
}

std::optional<WinError> DeviceTreeSim::fault(std::string_view call, std::string_view target) {
  // A hit with error 0 does not fail the call; it goes on as if there were no fault.
  if (auto hit = faults_.check(call, target); hit && hit->error != 0) return static_cast<WinError>(hit->error);
  return std::nullopt;
}

// The pair wraps a method body so that an exception, from a malformed world entry or a provider
// for instance, is reported and turned into an error code instead of reaching the caller.
#define SIM_GUARD_BEGIN try {
#define SIM_GUARD_END                 \
  }                                   \
  catch (const std::exception& e) {   \
    report_sim_error(e);              \
    return plat::kErrorGenFailure;    \
  }

WinError DeviceTreeSim::present_devices(const plat::Guid& cls, std::vector<std::string>& ids) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  // Emptied before the fault check, so a failed call does not leave ids from an earlier one.
  ids.clear();
  if (auto f = fault("device_tree.present_devices", cls.to_string())) return *f;
  const auto t = tree();
  for (const auto& n : t->nodes) {
    for (const auto& i : n->interfaces) {
      if (i.interface_class == cls) {
        ids.push_back(n->instance_id);
        // One match is enough: a node with two interfaces of the class is listed once.
        break;
      }
    }
  }
  return 0;
  SIM_GUARD_END
}

WinError DeviceTreeSim::open_device_info(std::string_view id) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  if (auto f = fault("device_tree.open_device_info", id)) return *f;
  // The temporary tree lives until the end of this statement, long enough for the null test; the
  // pointer must not be kept beyond it.
  return find(*tree(), id) ? 0 : plat::kErrorNoSuchDevinst;
  SIM_GUARD_END
}

WinError DeviceTreeSim::get_property(std::string_view id, DevProp key, DevPropValue& out) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  if (auto f = fault("device_tree.get_property", id)) return *f;
  const auto t = tree();
  const DeviceNode* n = find(*t, id);
  if (!n) return plat::kErrorNoSuchDevinst;
  auto it = n->properties.find(key);
  // A known device without the property gives kErrorNotFound, an unknown device
  // kErrorNoSuchDevinst. In both cases `out` keeps its old value.
  if (it == n->properties.end()) return plat::kErrorNotFound;
  out = it->second;
  return 0;
  SIM_GUARD_END
}

WinError DeviceTreeSim::interfaces(std::string_view id, const plat::Guid& cls, std::vector<plat::DeviceInterface>& out) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  out.clear();
  if (auto f = fault("device_tree.interfaces", id)) return *f;
  const auto t = tree();
  const DeviceNode* n = find(*t, id);
  if (!n) return plat::kErrorNoSuchDevinst;
  for (const auto& i : n->interfaces) {
    if (i.interface_class == cls) out.push_back(i);
  }
  // A device that exists but has no interface of this class reports the end of an enumeration, not
  // a missing device.
  return out.empty() ? plat::kErrorNoMoreItems : 0;
  SIM_GUARD_END
}

WinError DeviceTreeSim::device_of_interface(std::string_view path, std::string& id) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  if (auto f = fault("device_tree.device_of_interface", path)) return *f;
  const auto t = tree();
  // Paths were lower-cased when indexed, so the key has to be lower-cased the same way. The id
  // returned has the node's own spelling.
  auto it = t->by_interface.find(plat::ascii_lower(path));
  if (it == t->by_interface.end()) return plat::kErrorNoSuchDeviceInterface;
  id = t->nodes[it->second]->instance_id;
  return 0;
  SIM_GUARD_END
}

WinError DeviceTreeSim::compatible_drivers(std::string_view id, std::vector<plat::DriverInfo>& out) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  out.clear();
  if (auto f = fault("device_tree.compatible_drivers", id)) return *f;
  const auto t = tree();
  const DeviceNode* n = find(*t, id);
  if (!n) return plat::kErrorNoSuchDevinst;
  // An empty list is still a success: nodes without offered drivers, such as ports and disks,
  // return 0 here.
  out = n->compatible_drivers;
  return 0;
  SIM_GUARD_END
}

WinError DeviceTreeSim::install_driver(std::string_view id, const plat::DriverInfo& driver, bool& reboot_required) {
  SIM_GUARD_BEGIN
  WorldStore::Pin pin(world_);  // one world for the whole call
  reboot_required = false;
  if (auto f = fault("device_tree.install_driver", id)) return *f;
  // The node and its offered drivers as the call found the machine; the install itself looks
  // its device up again in the world it changes (gone by then: no such device).
  const auto t = tree_of(world_.snapshot());
  const DeviceNode* n = find(*t, id);
  if (!n) return plat::kErrorNoSuchDevinst;
  bool offered = false;
  for (const auto& d : n->compatible_drivers) {
    // Both the INF path and the description must match one offered driver; a description from one
    // and an INF from another is refused.
    offered = offered || (equals_nocase(d.inf_path, driver.inf_path) && equals_nocase(d.description, driver.description));
  }
  // Also refuses nodes that offer a driver but carry no install callback, which would throw if
  // called empty.
  if (!offered || !n->install) return plat::kErrorNoDriverSelected;
  WinError result = plat::kErrorNoSuchDevinst;
  // `t` keeps the node and its callback alive while the world changes under them. The callback
  // returns true just for a successful install, and `result` carries the error code out.
  world_.update([&](Json& w) {
    result = n->install(w, driver, reboot_required);
    return result == 0;
  });
  return result;
  SIM_GUARD_END
}

}  // namespace sim
