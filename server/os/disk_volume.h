#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hw/driver/tarvo_handle.h"
#include "plat/storage.h"
#include "plat/types.h"

// Disks and volumes: whether a disk hosts a volume, the volumes on a disk, locking and dismounting
// them, and the read-only and offline attributes of a disk (not persistent: Windows brings the disk
// back writable and online at its next start).

// True when some volume of the system has an extent on the disk. Also true when the disk itself
// cannot be opened or its number cannot be read: such a disk is not offered for use.
bool disk_has_volume(const std::string& path);

// The disk numbers of every volume of the system, gathered once per request. Empty until the first
// disk_has_volume that is given it.
struct VolumeDiskCache {
  bool filled = false;
  std::set<std::uint32_t> disk_numbers;
};
// disk_has_volume for one request of the service core: the volumes are walked once into `cache`
// and every later call of the same request compares against it. Drive types without a Windows disk
// (tvapi::PDT_FAKE, PDT_NVME_FABRIC_NS) host no volume.
bool disk_has_volume(const std::string& path, std::uint32_t pd_type, VolumeDiskCache& cache);

// The open volumes with at least one extent on the disk (opened for reading, shared); each closes
// when its handle goes. Empty when the disk's number cannot be read.
std::vector<std::shared_ptr<TarvoHandle>> open_disk_volumes(plat::Handle disk);

// Asks for the volume lock up to five times, then dismounts the volume either way.
void lock_dismount_volume(plat::Handle volume);

// Sets (or clears) one attribute bit (plat::kDiskAttributeOffline, kDiskAttributeReadOnly); true
// when the control succeeded.
bool set_disk_attributes(plat::Handle disk, std::uint64_t attribute, bool set);

// Offline: locks and dismounts the disk's volumes, sets read-only, unlocks, locks and dismounts
// again, sets offline, unlocks. Online: clears read-only, then offline. -11 when the disk cannot be
// opened; -5 when an attribute change failed (every step still runs); else 0.
[[nodiscard]] int set_disk_offline(const std::string& path, bool offline);

// Sets or clears read-only around a lock and dismount of the disk's volumes. -11 when the disk
// cannot be opened; -5 when the attribute change failed; else 0.
[[nodiscard]] int set_disk_readonly(const std::string& path, bool read_only);
