/*
 * Ties Windows volumes to physical disks through the disk numbers of their extents, and uses that
 * link to refuse disks in use and to change a disk's attributes. One walk over the volume names
 * serves two visitors: one collects disk numbers and lets each volume close, the other keeps the
 * handles of volumes that touch one given disk. The offline and read-only changes hold those kept
 * handles from lock to unlock, with the attribute control sent in between or around them. A failed
 * attribute change leaves its error in a per-thread slot, from which the caller logs it.
 */
#include "os/disk_volume.h"

#include <cstring>
#include <functional>

#include "common/errors.h"
#include "common/logger.h"
#include "os/storage_util.h"
#include "plat/platform.h"
#include "tarvoapi_public.enums.h"

using winstor::OpenDevice;

namespace {

// The disk numbers of the extents of one open volume; false when they cannot be read.
bool volume_disk_numbers(plat::Handle h, std::vector<std::uint32_t>& numbers, plat::WinError& err) {
  std::vector<std::uint8_t> buf(plat::kVolumeDiskExtentsBufferSize, 0);
  std::uint32_t returned = 0;
  if (!winstor::ioctl(h, plat::kIoctlVolumeGetVolumeDiskExtents, {}, buf, returned, err)) return false;
  plat::VolumeDiskExtentsHead head;
  std::memcpy(&head, buf.data(), sizeof(head));
  // A returned count of 0 falls back to the whole buffer, which was zeroed beforehand.
  const std::size_t limit = std::min<std::size_t>(buf.size(), returned ? returned : buf.size());
  for (std::uint32_t i = 0; i < head.number_of_disk_extents; ++i) {
    const std::size_t off = sizeof(head) + std::size_t(i) * sizeof(plat::DiskExtent);
    // The extent count comes from the reply, so it is checked against the bytes received. If it
    // claims 3 extents and only 2 fit, those 2 are kept and the call still succeeds.
    if (off + sizeof(plat::DiskExtent) > limit) break;
    plat::DiskExtent e;
    std::memcpy(&e, buf.data() + off, sizeof(e));
    numbers.push_back(e.disk_number);
  }
  return true;
}

// Walks the volumes of the system: each is opened with `args` and handed with its extents' disk
// numbers to `visit`, which keeps the handle (returns true) or lets it close.
void walk_volumes(const plat::OpenArgs& args,
                  const std::function<bool(plat::Handle, const std::vector<std::uint32_t>&)>& visit) {
  auto log = service_logger();
  auto platform = plat::platform_ptr();
  std::vector<std::string> names;
  if (platform->system->volume_names(names) != plat::kErrorSuccess) return;
  for (std::string name : names) {
    // With the trailing backslash, Windows would open the root directory of the volume instead of
    // the volume itself.
    if (!name.empty() && name.back() == '\\') name.pop_back();
    OpenDevice vol(name, args);
    if (!vol) {
      log->error("open {} failed. last error = 0x{:08X}", name, vol.error());
      continue;
    }
    std::vector<std::uint32_t> numbers;
    plat::WinError err = 0;
    if (!volume_disk_numbers(vol.get(), numbers, err)) {
      log->error("{} IOCTL failed. last error = 0x{:08X}", name, err);
      // The visitor still runs, with an empty list; both visitors here then return false and the
      // volume closes.
      numbers.clear();
    }
    // Once the visitor keeps the handle it owns it, so it is released here; otherwise two owners
    // would close it.
    if (visit(vol.get(), numbers)) vol.release();
  }
}

std::set<std::uint32_t> all_volume_disk_numbers() {
  plat::OpenArgs args;
  args.access = 0;  // query only
  args.flags = plat::kFileFlagBackupSemantics;
  std::set<std::uint32_t> all;
  walk_volumes(args, [&](plat::Handle, const std::vector<std::uint32_t>& numbers) {
    // The set merges repeats: volumes on disks {0} and {0, 2} give {0, 2}.
    all.insert(numbers.begin(), numbers.end());
    return false;
  });
  return all;
}

// The disk's number; false (logged) when the disk cannot be opened or asked.
bool disk_number_of_path(const std::string& path, std::uint32_t& number) {
  auto log = service_logger();
  plat::OpenArgs args;
  args.access = plat::kGenericRead;
  OpenDevice disk(path, args);
  if (!disk) {
    log->error("open {} failed. last error = 0x{:08X}", path, disk.error());
    return false;
  }
  plat::WinError err = 0;
  if (!winstor::disk_number(disk.get(), number, err)) {
    log->error("{} IOCTL failed. last error = 0x{:08X}", path, err);
    return false;
  }
  return true;
}

bool fsctl(plat::Handle h, std::uint32_t code, plat::WinError& err) {
  std::uint32_t returned = 0;
  return winstor::ioctl(h, code, {}, {}, returned, err);
}

// Unlocking is best effort: a volume whose lock was refused is asked too, and its error is
// dropped.
void unlock_volumes(const std::vector<std::shared_ptr<TarvoHandle>>& volumes) {
  for (const auto& v : volumes) {
    plat::WinError err = 0;
    fsctl(v->get(), plat::kFsctlUnlockVolume, err);
  }
}

void lock_dismount_volumes(const std::vector<std::shared_ptr<TarvoHandle>>& volumes) {
  for (const auto& v : volumes) lock_dismount_volume(v->get());
}

// The Windows error of the calling thread's last failed attribute change (GetLastError's role).
plat::WinError& last_attribute_error() {
  // Written only when a change fails, so it is meaningful only right after set_disk_attributes
  // returned false on the same thread.
  thread_local plat::WinError e = 0;
  return e;
}

bool open_for_attributes(const std::string& path, std::unique_ptr<OpenDevice>& disk) {
  disk = std::make_unique<OpenDevice>(path);
  if (*disk) return true;
  service_logger()->debug("failed to open devpath[{}] LastError={}", path, disk->error());
  return false;
}

}  // namespace

bool disk_has_volume(const std::string& path) {
  const std::set<std::uint32_t> numbers = all_volume_disk_numbers();
  std::uint32_t number = 0;
  if (!disk_number_of_path(path, number)) return true;  // cannot tell: refuse the disk
  return numbers.count(number) > 0;
}

bool disk_has_volume(const std::string& path, std::uint32_t pd_type, VolumeDiskCache& cache) {
  // Decided before the cache is touched, so a request with only such drives never walks the
  // volumes.
  if (pd_type == tvapi::PDT_FAKE || pd_type == tvapi::PDT_NVME_FABRIC_NS) return false;
  if (!cache.filled) {
    cache.disk_numbers = all_volume_disk_numbers();
    // A separate flag, because an empty set is also a valid result and must not cause another
    // walk.
    cache.filled = true;
  }
  std::uint32_t number = 0;
  if (!disk_number_of_path(path, number)) return true;
  return cache.disk_numbers.count(number) > 0;
}

std::vector<std::shared_ptr<TarvoHandle>> open_disk_volumes(plat::Handle disk) {
  std::vector<std::shared_ptr<TarvoHandle>> out;
  std::uint32_t number = 0;
  plat::WinError err = 0;
  if (!winstor::disk_number(disk, number, err)) return out;
  auto io = plat::platform().device_io;
  plat::OpenArgs args;
  args.access = plat::kGenericRead;
  walk_volumes(args, [&](plat::Handle h, const std::vector<std::uint32_t>& numbers) {
    for (std::uint32_t n : numbers) {
      if (n == number) {
        out.push_back(std::make_shared<TarvoWinHandle>(h, io));
        // Stops at the first match, so a volume with several extents on this disk is listed once.
        return true;
      }
    }
    return false;
  });
  return out;
}

void lock_dismount_volume(plat::Handle volume) {
  plat::WinError err = 0;
  bool locked = false;
  // Retries follow each other without a pause; after five refusals `err` holds the error of the
  // last one.
  for (int i = 0; i < 5 && !locked; ++i) locked = fsctl(volume, plat::kFsctlLockVolume, err);
  if (!locked) service_logger()->warn("lock volume failed. last error = 0x{:08X}", err);
  plat::WinError dismount_err = 0;
  fsctl(volume, plat::kFsctlDismountVolume, dismount_err);
}

bool set_disk_attributes(plat::Handle disk, std::uint64_t attribute, bool set) {
  plat::SetDiskAttributes rec{};
  rec.version = plat::kSetDiskAttributesVersion;
  rec.persist = 0;
  rec.attributes = set ? attribute : 0;
  // The mask names the bits to change and the attributes give their values. Clearing read-only
  // sends attributes 0 with the read-only bit in the mask, so the offline bit stays as it was.
  rec.attributes_mask = attribute;
  std::uint32_t returned = 0;
  plat::WinError err = 0;
  const bool ok = winstor::ioctl(disk, plat::kIoctlDiskSetDiskAttributes, winstor::bytes_of(rec), {}, returned, err);
  if (!ok) last_attribute_error() = err;
  return ok;
}

int set_disk_offline(const std::string& path, bool offline) {
  auto log = service_logger();
  std::unique_ptr<OpenDevice> disk;
  if (!open_for_attributes(path, disk)) return kErrTryAgain;
  // These handles live until the function returns. A lock belongs to the handle that took it, so
  // the unlock must go through the same ones.
  const auto volumes = open_disk_volumes(disk->get());
  bool failed = false;
  if (offline) {
    lock_dismount_volumes(volumes);
    if (!set_disk_attributes(disk->get(), plat::kDiskAttributeReadOnly, true)) {
      log->error("Set {} readonly failed. last error = 0x{:08X}", path, last_attribute_error());
      failed = true;
    }
    unlock_volumes(volumes);
    // Windows may mount a volume again once it is unlocked, so the volumes are locked and
    // dismounted afresh before the disk goes offline.
    lock_dismount_volumes(volumes);
    if (!set_disk_attributes(disk->get(), plat::kDiskAttributeOffline, true)) {
      log->error("Set {} offline failed. last error = 0x{:08X}", path, last_attribute_error());
      failed = true;
    }
    unlock_volumes(volumes);
  } else {
    // Cleared while the disk is still offline, so that its volumes find it writable when they come
    // back.
    if (!set_disk_attributes(disk->get(), plat::kDiskAttributeReadOnly, false)) {
      log->error("Clear {} readonly failed. last error = 0x{:08X}", path, last_attribute_error());
      failed = true;
    }
    if (!set_disk_attributes(disk->get(), plat::kDiskAttributeOffline, false)) {
      log->error("Set {} online failed. last error = 0x{:08X}", path, last_attribute_error());
      failed = true;
    }
  }
  return failed ? -5 : 0;
}

int set_disk_readonly(const std::string& path, bool read_only) {
  auto log = service_logger();
  std::unique_ptr<OpenDevice> disk;
  if (!open_for_attributes(path, disk)) return kErrTryAgain;
  const auto volumes = open_disk_volumes(disk->get());
  bool failed = false;
  // Clearing comes before the dismount and setting comes after it, under the lock. Either way the
  // attribute has changed before the unlock, so the next mount sees the new state.
  if (!read_only && !set_disk_attributes(disk->get(), plat::kDiskAttributeReadOnly, false)) {
    log->error("Clear {} readonly failed. last error = 0x{:08X}", path, last_attribute_error());
    failed = true;
  }
  lock_dismount_volumes(volumes);
  if (read_only && !set_disk_attributes(disk->get(), plat::kDiskAttributeReadOnly, true)) {
    log->error("Set {} readonly failed. last error = 0x{:08X}", path, last_attribute_error());
    failed = true;
  }
  unlock_volumes(volumes);
  return failed ? -5 : 0;
}
