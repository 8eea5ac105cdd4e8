#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "hw/driver/records.h"

class NvmeControllerIndex;

// The NVMe disks the operating system's NVMe driver currently drives, and where NVMe controllers
// sit: the PCI location of a controller and of its slot's port, and a controller's NUMA node.
// Nothing is cached: callers build a fresh inventory for each use.

// One namespace of a controller: a disk of Windows.
struct NVMeNsEntry {
  std::string kind = "ns";
  std::int32_t nsid = 0;
  std::string wwid;
  std::uint64_t size = 0;  // bytes
  std::string dev_path;    // the disk's interface path
};

// The controller behind the namespaces.
struct NVMeCtrlEntry {
  std::string kind = "ctrl";
  std::string pci_address;  // "%.4x:%.2x:%.2x.%.1x"
  std::string transport;    // "pcie"
  std::string dev_path;
  std::int32_t numa_node = -1;
};

// One NVMe controller (subsystem) of the inventory, by NQN.
class NVMeDiskInfo {
 public:
  std::string name;  // stays empty
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::map<std::int32_t, NVMeNsEntry> namespaces;   // by namespace id
  std::map<std::string, NVMeCtrlEntry> controllers;  // by kind ("ctrl")

  // PCI address text of the first controller entry; empty when there is none.
  std::string first_ctrl_pci_address() const;
  // NUMA node of the first controller entry; -1 when there is none.
  std::int32_t first_ctrl_numa_node() const;
  // False when any controller entry has the transport "pcie"; true otherwise (also with none).
  bool is_fabric() const;
};

class NVMeDiskInventory {
 public:
  std::map<std::string, NVMeDiskInfo> disks;  // by NQN
  // Namespace WWID -> {NQN, namespace id}.
  std::map<std::string, std::pair<std::string, std::int32_t>> wwid_index;
};

// Fills the inventory with every NVMe disk on the operating system's driver that can be identified,
// located and sized; each namespace of a controller is its own entry under its namespace id.
// 0, or the disk listing's failure. The controllers are listed and identified once for the whole
// inventory, through `index` when the caller keeps one for more look-ups.
[[nodiscard]] int list_nvme_disks(NVMeDiskInventory& inventory, const NvmeControllerIndex* index = nullptr);

// PCI location of the controller with this NQN on the selected driver (0 when unknown). -2 when the
// controller or its device cannot be found, -22 when its location cannot be read; a location text
// of another form gives location 0 and result 0. With `index`, the controller is looked up there.
[[nodiscard]] int get_pci_bdf_by_nqn(const std::string& nqn, PciLocation& location, bool own,
                       const NvmeControllerIndex* index = nullptr);
// PCI location of the controller's parent device (the port of its slot).
[[nodiscard]] int get_slot_bdf_by_nqn(const std::string& nqn, PciLocation& location, bool own,
                        const NvmeControllerIndex* index = nullptr);
// The same two for a controller whose path is known (no look-up, no look-up message).
[[nodiscard]] int get_pci_bdf_by_path(const std::string& ctrl_path, PciLocation& location);
[[nodiscard]] int get_slot_bdf_by_path(const std::string& ctrl_path, PciLocation& location);
// NUMA node of the controller, looked for on the operating system's driver, then the own driver;
// -2 when found on neither; node -1 when it cannot be read.
[[nodiscard]] int get_numa_node_by_nqn(const std::string& nqn, std::int32_t& node, const NvmeControllerIndex* index = nullptr);
