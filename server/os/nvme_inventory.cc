/*
 * Groups the NVMe disks that Windows shows by NQN and works out where a controller sits. The
 * location look-ups by NQN first get an interface path, then the device instance that owns it,
 * then a property of that device or of its parent; the by-path functions join at the second step.
 * The listing handles one disk at a time and drops it when identification, location or disk info
 * fails, so one bad disk does not end the run. One controller index, the caller's or a local one,
 * serves all the look-ups of a listing.
 */
#include "os/nvme_inventory.h"

#include <set>

#include "common/errors.h"
#include "common/logger.h"
#include "hw/driver/pci_config.h"
#include "os/discovery.h"
#include "os/identity.h"
#include "os/passthrough.h"
#include "os/storage_util.h"
#include "os/sysinfo.h"
#include "plat/storage.h"

namespace {

constexpr std::size_t kLocationBytes = 512;

// The namespace id of an NVMe disk: the operating system's NVMe driver presents namespace n as
// logical unit n - 1. 0 when the address cannot be read.
std::int32_t disk_nsid(const std::string& path) {
  winstor::OpenDevice dev(path);
  if (!dev) return 0;
  plat::ScsiAddress addr{};
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  if (!winstor::ioctl(dev.get(), plat::kIoctlScsiGetAddress, {}, winstor::bytes_of(addr), returned, err)) return 0;
  // LUN 0 gives namespace 1, so a real id is at least 1 and 0 stays free to mean failure.
  return std::int32_t(addr.lun) + 1;
}

// The device owning a controller interface.
int device_of_path(const std::string& path, std::string& instance) {
  // Whatever Windows error comes back, the caller gets kErrNotFound; the code itself appears only
  // in the log.
  const plat::WinError err = plat::device_tree().device_of_interface(path, instance);
  if (err != plat::kErrorSuccess) {
    service_logger()->error("SetupDiOpenDeviceInterface failed: {}", err);
    return kErrNotFound;
  }
  return 0;
}

// The controller path of the selected driver, by NQN.
int controller_path(const std::string& nqn, bool own, const char* lookup_failure, std::string& path,
                    const NvmeControllerIndex* index) {
  const int rc = get_devpath_by_nqn(nqn, path, own, index);
  // The text is chosen at run time, hence fmt::runtime; it may hold only one placeholder, which
  // takes the NQN.
  if (rc < 0) service_logger()->error(fmt::runtime(lookup_failure), nqn);
  return rc;
}

}  // namespace

std::string NVMeDiskInfo::first_ctrl_pci_address() const {
  return controllers.empty() ? std::string() : controllers.begin()->second.pci_address;
}

std::int32_t NVMeDiskInfo::first_ctrl_numa_node() const {
  return controllers.empty() ? -1 : controllers.begin()->second.numa_node;
}

bool NVMeDiskInfo::is_fabric() const {
  for (const auto& [kind, ctrl] : controllers) {
    if (ctrl.transport == "pcie") return false;
  }
  return true;
}

int get_pci_bdf_by_path(const std::string& ctrl_path, PciLocation& location) {
  location = 0;
  std::string instance;
  const int rc = device_of_path(ctrl_path, instance);
  if (rc < 0) return rc;
  std::string text;
  plat::WinError err = 0;
  if (!winstor::read_string_property(plat::device_tree(), instance, plat::DevProp::location_info, kLocationBytes, text,
                                     err)) {
    service_logger()->error("SetupDiGetDeviceProperty failed: {}", err);
    return kErrInvalid;
  }
  location = parse_pci_location(text);
  return 0;
}

int get_pci_bdf_by_nqn(const std::string& nqn, PciLocation& location, bool own, const NvmeControllerIndex* index) {
  // Cleared here as well as in the by-path function, because a failed look-up returns before that
  // function runs.
  location = 0;
  std::string path;
  const int rc = controller_path(nqn, own, "Failed to get devpath of nqn {}", path, index);
  return rc < 0 ? rc : get_pci_bdf_by_path(path, location);
}

// Reads two properties in turn: the controller's parent gives an instance id, and that device's
// location text gives the port's address. The location stays 0 on each failure path.
int get_slot_bdf_by_path(const std::string& ctrl_path, PciLocation& location) {
  auto log = service_logger();
  location = 0;
  std::string instance;
  const int rc = device_of_path(ctrl_path, instance);
  if (rc < 0) return rc;
  plat::DeviceTree& tree = plat::device_tree();
  std::string parent;
  plat::WinError err = 0;
  if (!winstor::read_string_property(tree, instance, plat::DevProp::parent, kLocationBytes, parent, err)) {
    log->warn("SetupDiGetDeviceProperty failed: {}", err);
    return kErrInvalid;
  }
  // The interface look-up covered only the controller, so the parent is opened by its instance id
  // before its own location is read.
  err = tree.open_device_info(parent);
  if (err != plat::kErrorSuccess) {
    log->error("SetupDiOpenDeviceInfoW failed: {}", err);
    return kErrNotFound;
  }
  std::string text;
  if (!winstor::read_string_property(tree, parent, plat::DevProp::location_info, kLocationBytes, text, err)) {
    log->warn("Get parent device location info failed: {}", err);
    return kErrInvalid;
  }
  location = parse_pci_location(text);
  return 0;
}

int get_slot_bdf_by_nqn(const std::string& nqn, PciLocation& location, bool own, const NvmeControllerIndex* index) {
  location = 0;
  std::string path;
  const int rc = controller_path(nqn, own, "[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", path, index);
  return rc < 0 ? rc : get_slot_bdf_by_path(path, location);
}

int get_numa_node_by_nqn(const std::string& nqn, std::int32_t& node, const NvmeControllerIndex* index) {
  std::string path;
  // The second look-up runs only when the first fails, so a controller found on the operating
  // system's driver is never searched for on the own one.
  if (get_devpath_by_nqn(nqn, path, false, index) < 0 && get_devpath_by_nqn(nqn, path, true, index) < 0) {
    service_logger()->error("Failed to get devpath of nqn {}", nqn);
    node = -1;
    return kErrNotFound;
  }
  return get_numa_node_by_path(path, node);
}

int list_nvme_disks(NVMeDiskInventory& inventory, const NvmeControllerIndex* given) {
  auto log = service_logger();
  NvmeControllerIndex own_index;
  // The local index lives as long as the loop, so without a caller's index the disks still share
  // one.
  const NvmeControllerIndex* index = given ? given : &own_index;
  std::set<std::string> paths;
  const int rc = list_disk_devpaths(paths, false, true);
  if (rc < 0) {
    log->error("Failed to list disks");
    return rc;
  }
  for (const std::string& path : paths) {
    std::string nqn, model, serial, fw, transport;
    std::uint64_t size = 0;
    if (tarvo_os_nvme_get_info(path, nqn, model, serial, fw, size, transport) < 0) {
      log->debug("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    PciLocation location = 0;
    if (get_pci_bdf_by_nqn(nqn, location, false, index) < 0) {
      log->warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    std::int32_t numa = -1;
    (void)get_numa_node_by_nqn(nqn, numa, index);  // unknown: -1

    NVMeCtrlEntry ctrl;
    ctrl.pci_address = format_bdf(location);
    ctrl.transport = transport;
    ctrl.dev_path = path;
    ctrl.numa_node = numa;

    std::string wwid;
    bool media = false;
    // On success this replaces the model and size from the identify step with the disk's own. A
    // missing WWID alone does not fail the call, so wwid may still be empty below.
    if (scsi_get_dev_info(path, wwid, model, size, media) < 0) {
      log->warn("Failed to get disk info: {}", path);
      continue;
    }

    // The entry is created only after the last check that can skip the disk, so a dropped disk
    // leaves no empty controller behind.
    NVMeDiskInfo& info = inventory.disks[nqn];
    // Each disk is one namespace of its controller: keep the others of the same controller.
    std::int32_t nsid = disk_nsid(path);
    if (nsid <= 0) {
      // Without a readable address the disk takes the lowest free id: with 1 and 2 present it
      // becomes 3.
      nsid = 1;
      while (info.namespaces.count(nsid)) ++nsid;
    }
    NVMeNsEntry ns;
    ns.nsid = nsid;
    ns.wwid = wwid;
    ns.size = size;
    ns.dev_path = path;

    info.name.clear();
    info.nqn = nqn;
    info.model = model;
    info.serial = serial;
    info.fw_rev = fw;
    info.namespaces[nsid] = std::move(ns);
    // std::move is only a cast here; the key is looked up before the assignment empties ctrl. A
    // further disk of the same controller replaces this entry, so dev_path is that of the last
    // disk listed.
    info.controllers[ctrl.kind] = std::move(ctrl);
    // Disks without a WWID stay out of the index, as they would otherwise share one empty key.
    if (!wwid.empty()) inventory.wwid_index[wwid] = {nqn, nsid};
  }
  return 0;
}
