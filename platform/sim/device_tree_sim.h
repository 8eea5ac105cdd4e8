#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plat/device_tree.h"
#include "sim/faults.h"
#include "sim/world.h"

// The device tree of the simulated machine, derived from world.json: built once per world snapshot
// (the snapshot changes with the file) and kept until the world or the providers change. A
// controller whose entry is unchanged keeps its nodes from one tree to the next, and its physical
// device object names follow its id, so that a change of one controller leaves the others' names.
//
// The built-in provider shows:
//  - per NVMe controller on "stornvme": a storage-port node (driver description and device
//    description "Standard NVM Express Controller", INF "stornvme.inf", location and parent =
//    its slot's PCI port) and a disk node (friendly name "NVMe <model>", interface path
//    "\\?\scsi#disk&ven_nvme&prod_<model>#...#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
//  - per NVMe controller on "tarvo": one storage-port node with the driver description
//    "Tarvo NVMe Controller" and no disk;
//  - the PCI port of each controller's slot (no interfaces);
//  - the product's miniport "Tarvo Virtual NVMe Controller" when world "miniport"."present";
//  - every other disk of world "disks" with its SATA/SAS controller.
// Installing a driver on a controller flips its "driver" in world.json.
//
// Other components add nodes with add_provider (the namespaces beyond the first, for example). A
// provider derives its nodes from the world it is given alone.
namespace sim {

struct DeviceNode {
  std::string instance_id;
  std::map<plat::DevProp, plat::DevPropValue> properties;
  std::vector<plat::DeviceInterface> interfaces;
  std::vector<plat::DriverInfo> compatible_drivers;
  // The change of the world that installing `driver` makes (run inside a locked world update;
  // return 0 or a Windows error). Null: installing fails with kErrorNoDriverSelected.
  std::function<plat::WinError(Json& world, const plat::DriverInfo& driver, bool& reboot_required)> install;
};

// Appends the nodes a component shows for this world.
using TreeProvider = std::function<void(const Json& world, std::vector<DeviceNode>& nodes)>;

plat::DevPropValue prop_text(std::string text);

// What the built-in nodes of a controller depend on besides its own entry (world "drivers").
struct BuiltinDriverSettings {
  bool own_installed = true;
  std::string own_inf;
  bool reboot = false;
  bool operator==(const BuiltinDriverSettings&) const = default;
};

class DeviceTreeSim : public plat::DeviceTree {
 public:
  DeviceTreeSim(WorldStore& world, Faults& faults);

  void add_provider(std::string name, TreeProvider provider);
  // All nodes for the current world, in order.
  std::shared_ptr<const std::vector<std::shared_ptr<const DeviceNode>>> nodes();

  plat::WinError present_devices(const plat::Guid& interface_class, std::vector<std::string>& instance_ids) override;
  plat::WinError open_device_info(std::string_view instance_id) override;
  plat::WinError get_property(std::string_view instance_id, plat::DevProp key, plat::DevPropValue& out) override;
  plat::WinError interfaces(std::string_view instance_id, const plat::Guid& interface_class,
                            std::vector<plat::DeviceInterface>& out) override;
  plat::WinError device_of_interface(std::string_view interface_path, std::string& instance_id) override;
  plat::WinError compatible_drivers(std::string_view instance_id, std::vector<plat::DriverInfo>& out) override;
  plat::WinError install_driver(std::string_view instance_id, const plat::DriverInfo& driver,
                                bool& reboot_required) override;

 private:
  // The nodes of one world and their indexes by instance id and by interface path (lower case).
  struct Tree {
    std::vector<std::shared_ptr<const DeviceNode>> nodes;
    std::unordered_map<std::string, std::size_t> by_id;
    std::unordered_map<std::string, std::size_t> by_interface;
  };

  // The built-in nodes of one controller and the part of its entry and the settings they were made from.
  struct ControllerNodes {
    Json source;
    BuiltinDriverSettings settings;
    std::vector<std::shared_ptr<const DeviceNode>> nodes;
  };
  std::shared_ptr<const Tree> tree();
  // The tree of one snapshot of the world, built once per snapshot.
  std::shared_ptr<const Tree> tree_of(std::shared_ptr<const Json> world);
  static const DeviceNode* find(const Tree& t, std::string_view id);
  std::optional<plat::WinError> fault(std::string_view call, std::string_view target);

  WorldStore& world_;
  Faults& faults_;
  std::mutex mu_;
  std::mutex build_mu_;  // held while a tree is built (taken before mu_)
  std::unordered_map<std::int64_t, ControllerNodes> controller_nodes_;  // of the last tree built, by id (build_mu_)
  std::vector<std::pair<std::string, TreeProvider>> providers_;
  // The tree of `cached_world_` (compared by identity: the store hands out one snapshot per file).
  std::shared_ptr<const Json> cached_world_;
  std::shared_ptr<const Tree> cached_tree_;
};

}  // namespace sim
