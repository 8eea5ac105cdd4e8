// Making drive objects from configuration records, and telling what a drive identifier names.

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/strings.h"
#include "hw/drives/nvme_pci_drive.h"
#include "hw/drives/other_drives.h"
#include "os/discovery.h"
#include "os/nvme_inventory.h"
#include "plat/text.h"
#include "tarvoapi_private.pb.h"

namespace {

// substr clamps its length, so a string shorter than the prefix compares unequal instead of
// throwing: "nq" does not start with "nqn.".
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Constructs the drive and attaches it at once. The result of init_drive decides only whether the
// creation is logged: a drive that failed to attach is returned all the same, so a caller must
// look at its state and not take a non-null pointer as success.
template <class Drive>
std::unique_ptr<TarvoPhysicalDrive> make_block_kind(std::shared_ptr<TarvoHandle> handle,
                                                    std::shared_ptr<DriveQueueMemory> dma,
                                                    std::shared_ptr<DoorbellMapper> gpu,
                                                    std::shared_ptr<TarvoLedManager> leds, DriveStateSlots states,
    std::shared_ptr<ModelEventSink> events,
                                                    const tvapi::PhysicalDriveConfig& config) {
  auto pd = std::make_unique<Drive>(std::move(handle), std::move(dma), std::move(gpu), std::move(leds), states, std::move(events), config);
  if (pd->init_drive(PdMissing::keep) == 0) {
    auto log = service_logger();
    const std::string state = pd_state_name(pd->state());
    if (config.pd_type() == tvapi::PDT_GENERIC_BLK) {
      log->info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", pd->pd_id(), pd->guid(), state, pd->nrq(),
                pd->qlen(), pd->data_sectors());
    } else {
      log->info("PD{} created: guid {} state {} nrq {} qlen {}", pd->pd_id(), pd->guid(), state, pd->nrq(), pd->qlen());
    }
  }
  return pd;
}

}  // namespace

// Chooses the class from the configured type and passes ownership of the shared collaborators on
// to it. PCI drives are built directly and not through make_block_kind because their constructor
// already runs init_drive; the helper would attach them a second time. Only they receive the
// controller index and the flag for an unusable SED key. A type without a case gives null, which
// the caller has to handle.
std::unique_ptr<TarvoPhysicalDrive> create_physical_drive(std::shared_ptr<TarvoHandle> handle,
                                                          std::shared_ptr<DriveQueueMemory> dma,
                                                          std::shared_ptr<DoorbellMapper> gpu,
                                                          std::shared_ptr<TarvoLedManager> leds, DriveStateSlots states,
    std::shared_ptr<ModelEventSink> events,
                                                          const tvapi::PhysicalDriveConfig& config,
                                                          const NvmeControllerIndex* controllers,
                                                          bool sed_key_unusable) {
  switch (config.pd_type()) {
    case tvapi::PDT_NVME_PCI:
      return std::make_unique<NVMePCIDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(leds), states, std::move(events),
                                            config, controllers, sed_key_unusable);
    case tvapi::PDT_NVME_FABRIC:
      return make_block_kind<NVMeFabricDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(leds),
                                              states, std::move(events), config);
    case tvapi::PDT_SCSI:
      return make_block_kind<SCSIDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(leds), states, std::move(events),
                                        config);
    case tvapi::PDT_GENERIC_BLK:
      return make_block_kind<BlockDeviceDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(leds),
                                               states, std::move(events), config);
    case tvapi::PDT_FAKE:
      return std::make_unique<FakeDrive>(std::move(handle), std::move(dma), std::move(gpu), std::move(leds), states, std::move(events),
                                         config);
    default:
      return nullptr;
  }
}

// Decides whether a path may serve as a block-device drive: it must have the form of a device
// path, be among the listed disks, be identifiable, and not be the system disk. Returns 0 when all
// of this holds, the negative code of a failed identification, and kErrInvalid for the other
// refusals.
int check_block_device_path(const std::string& path) {
  auto log = service_logger();
  if (!is_win32_devpath(path)) {
    log->error("Not a device path: {}", path);
    return kErrInvalid;
  }
  // A disk that Windows lists, by its interface path.
  std::set<std::string> disks;
  // A failed listing leaves the set short: the drive is then not found among the disks.
  (void)list_disk_devpaths(disks, false, false);
  (void)list_disk_devpaths(disks, false, true);
  bool listed = false;  // device paths compare with letter case ignored, as Windows compares them
  for (const std::string& d : disks) listed = listed || plat::equals_nocase(d, path);
  if (!listed) {
    log->error("No such disk: {}", path);
    return kErrInvalid;
  }
  std::string id;
  uint32_t type = 0;
  // The identifier is what the system-disk test below works on, so a disk that cannot be
  // identified is refused rather than let through untested.
  const int rc = get_devid_by_devpath(path, id, type);
  if (rc < 0) {
    log->error("Failed to identify disk {}: {}", path, rc);
    return rc;
  }
  if (is_system_disk_id(id)) {
    log->error("Refusing the system disk as a block device: {}", path);
    return kErrInvalid;
  }
  return 0;
}

// Tells the drive type and device path behind an identifier. The prefixes that need no NVMe
// inventory are tried first; what remains is looked up as an NQN or, failing that prefix, as a
// WWID. Outputs may be partly written: dev_path is left as it was for "tarvo.nvmeof:", and type is
// already set when the look-up of a "t10." or "naa." name fails. Only a return of 0 makes them
// meaningful.
int resolve_pd_device(const std::string& s, std::string& dev_path, tvapi::PhysicalDriveType& type,
                      const NVMeDiskInventory* given) {
  if (starts_with(s, "tarvo.nvmeof:")) {
    type = tvapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (starts_with(s, "tarvo.fake:")) {
    type = tvapi::PDT_FAKE;
    dev_path = "tarvodev:fake";
    return 0;
  }
  if (starts_with(s, BlockDeviceDrive::kPrefix)) {
    // Drops the first 10 characters, a count that has to follow kPrefix if that ever changes. The
    // outputs are set only after the path has passed its check.
    const std::string path = s.substr(10);
    const int rc = check_block_device_path(path);
    if (rc != 0) return rc;
    type = tvapi::PDT_GENERIC_BLK;
    dev_path = path;
    return 0;
  }
  if (starts_with(s, "t10.") || starts_with(s, "naa.")) {
    type = tvapi::PDT_SCSI;
    return get_devpath_by_wwid(s, dev_path);
  }

  NVMeDiskInventory built;
  // The inventory is listed here only when the caller brought none, so one listing can serve many
  // look-ups. The local one is declared at function scope because disk and ns point into it until
  // the end.
  if (given == nullptr) {
    const int rc = list_nvme_disks(built);
    if (rc != 0) return rc;
    given = &built;
  }
  const NVMeDiskInfo* disk = nullptr;
  const NVMeNsEntry* ns = nullptr;
  if (starts_with(s, "nqn.")) {
    const auto it = given->disks.find(s);
    // An NQN names a whole controller, so the first namespace in the map's order stands for it; a
    // controller without namespaces counts as not found.
    if (it == given->disks.end() || it->second.namespaces.empty()) return kErrNotFound;
    disk = &it->second;
    ns = &it->second.namespaces.begin()->second;
  } else {
    // The index maps a WWID to a pair: the key of the disk, then the key of its namespace. Both
    // are looked up again, and if either is absent ns stays null and the WWID is reported as not
    // found. hit is dereferenced only where it is valid, because a miss sets it to the end of
    // disks.
    const auto hit = given->wwid_index.find(s);
    const auto it = hit == given->wwid_index.end() ? given->disks.end() : given->disks.find(hit->second.first);
    if (it != given->disks.end()) {
      const auto n = it->second.namespaces.find(hit->second.second);
      if (n != it->second.namespaces.end()) {
        disk = &it->second;
        ns = &n->second;
      }
    }
    if (ns == nullptr) {
      service_logger()->error("Cannot find the WWID: {}", log_text(s));
      return kErrNotFound;
    }
  }
  type = disk->is_fabric() ? tvapi::PDT_NVME_FABRIC : tvapi::PDT_NVME_PCI;
  dev_path = ns->dev_path;
  return 0;
}
