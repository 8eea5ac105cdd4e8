/*
 * Attaches, detaches and describes the drives that are not local NVMe controllers. For the three
 * block kinds, init_drive finds a device path and size, attach_block hands the path to the kernel
 * driver, set_common_values derives the geometry, and update_state comes last. Hot-plug runs the
 * same init_drive again, so it must start from cleared values, while hotremove and the destructor
 * give the instance back. The fake drive takes only an instance number, in its constructor, and
 * returns it in its destructor. The missing state and instance_ together tell whether there is
 * something to give back.
 */
#include "hw/drives/other_drives.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "hw/driver/channel.h"
#include "os/discovery.h"
#include "os/nvme_inventory.h"
#include "os/passthrough.h"
#include "plat/platform.h"
#include "tvshared/metadata_header.h"

namespace {

// The length is bounded by the array, so a path without a terminating zero is not read past its
// end.
std::string record_path(const BlkCreateRecord& blk) { return std::string(blk.path, strnlen(blk.path, sizeof(blk.path))); }

}  // namespace

// ---- the block kinds ----------------------------------------------------------------------------

BlockKindDrive::~BlockKindDrive() {
  // After hotremove the drive is missing and instance_ is -1, so the instance is not destroyed a
  // second time here.
  if (!is_missing() && instance_ >= 0) (void)ioctl_blk_destroy(handle, uint32_t(instance_));  // logged by the wrapper
  service_logger()->info("PD{} destroyed: guid {}", pd_id(), guid());
}

void BlockKindDrive::get_doorbell_base(DmaBufDesc& out) { out = forward_page(); }

// Exactly 128 MiB still passes. Callers check this before set_common_values, whose unsigned
// subtraction of the tail reserve needs a device larger than that reserve.
bool BlockKindDrive::too_small(uint64_t device_bytes) const {
  if (device_bytes >= kMinDeviceBytes) return false;
  service_logger()->error("PD{} size too small: {}", pd_id(), device_bytes);
  return true;
}

int BlockKindDrive::attach_block() {
  blk = BlkCreateRecord{};
  blk.nr_queues = TARVO_BLK_QUEUES;
  // One byte less than the array is copied at most, so the last zero of the fresh record stays as
  // the terminator.
  std::memcpy(blk.path, dev_path_.data(), std::min(dev_path_.size(), sizeof(blk.path) - 1));
  const int rc = ioctl_blk_create(handle, &blk);
  if (rc != 0) return rc;
  if (blk.instance >= uint32_t(kIpcMaxPds)) {
    service_logger()->error("PD{}: drive instance out of range: {}", pd_id(), uint32_t(blk.instance));
    (void)ioctl_blk_destroy(handle, blk.instance);  // logged by the wrapper; the create fails anyway
    // Cleared only after the destroy above, which still needs the instance number from the record.
    blk = BlkCreateRecord{};
    return kErrInvalid;
  }
  return 0;
}

// Needs a successful attach_block first, because the instance is taken from its answer in blk. The
// shift of 9 stands for 512-byte sectors (1 << 9) and matches the division by 512 below.
void BlockKindDrive::set_common_values(uint64_t device_bytes) {
  instance_ = int32_t(blk.instance);
  nrq_ = TARVO_BLK_QUEUES;
  qlen_ = 9;
  lba_shift_ = 9;
  // The tail reserve comes off before the size is turned into sectors, because the metadata area
  // starts directly behind the data area, at data_sectors * 512.
  data_sectors_ = limit_data_sectors((device_bytes - tvshared::kMetadataTailReserve) / 512);
}

int BlockKindDrive::reset_dev() {
  const int rc = ioctl_blk_reset(handle, uint32_t(dg_id()), uint32_t(instance_));
  if (rc != 0) {
    service_logger()->error("Failed to reset PD{}", pd_id());
    return rc;
  }
  return 0;
}

int BlockKindDrive::internal_io(InternalIoRecord& req) {
  auto log = service_logger();
  // Other types have to be refused here: the last argument of raw_disk_io only tells read from
  // not-read, so an unknown type would be carried out as a write.
  if (req.type != TARVO_IO_READ && req.type != TARVO_IO_WRITE) {
    log->error("Unknown internal req type {}", uint32_t(req.type));
    return kErrFailed;
  }
  // The length is narrowed to 32 bits for the call below. Without this check a request of
  // 0x100000000 bytes would become one of 0 bytes.
  if (req.length > 0xFFFFFFFFull) return kErrInvalid;
  const int rc = raw_disk_io(dev_path_, reinterpret_cast<void*>(req.buffer), req.offset, uint32_t(req.length),
                             req.type == TARVO_IO_READ);
  if (rc != 0) log->error("PD{}: Failed to do internal IO: {}", pd_id(), rc);
  return rc;
}

int BlockKindDrive::hotremove() {
  if (is_missing()) {
    service_logger()->warn("PD{}/{} hotremoved in missing state", pd_id(), record_path(blk));
    return kErrAlready;
  }
  update_state(PdMissing::force);
  (void)ioctl_blk_destroy(handle, uint32_t(instance_));  // logged by the wrapper; the drive is gone either way
  // Reset after the destroy, which takes the old number.
  instance_ = -1;
  blk = BlkCreateRecord{};
  return 0;
}

// ---- NVMe over a fabric -------------------------------------------------------------------------

int NVMeFabricDrive::init_drive(PdMissing a) {
  auto log = service_logger();
  // Hot-plug comes through here too, so the values of an earlier attach are dropped before
  // anything can fail.
  instance_ = -1;
  nrq_ = qlen_ = lba_shift_ = 0;
  data_sectors_ = 0;

  NVMeDiskInventory inventory;
  int rc = list_nvme_disks(inventory);
  if (rc != 0) {
    update_state(PdMissing::force);
    return rc;
  }
  // The index leads from the GUID to a pair of keys, first the disk and then its namespace. If any
  // of the three look-ups finds nothing, the drive becomes missing but the result is 0, so a
  // caller has to look at the state to know whether the drive is attached.
  const auto hit = inventory.wwid_index.find(guid());
  if (hit == inventory.wwid_index.end()) {
    update_state(PdMissing::force);
    return 0;
  }
  const auto disk = inventory.disks.find(hit->second.first);
  if (disk == inventory.disks.end()) {
    update_state(PdMissing::force);
    return 0;
  }
  const auto ns = disk->second.namespaces.find(hit->second.second);
  if (ns == disk->second.namespaces.end()) {
    update_state(PdMissing::force);
    return 0;
  }
  dev_path_ = ns->second.dev_path;
  ns_id = uint32_t(ns->second.nsid);
  model_ = disk->second.model;
  log->debug("blk dev: {}", dev_path_);

  // Checked before the attach, so a refusal leaves no instance to give back.
  if (too_small(ns->second.size)) {
    update_state(PdMissing::force);
    return kErrInvalid;
  }
  rc = attach_block();
  if (rc != 0) {
    update_state(PdMissing::force);
    return rc;
  }
  set_common_values(ns->second.size);
  update_state(a);
  (void)nvme_get_caps(dev_path_, caps);  // unknown: the capabilities are left as they were
  // Has to follow nvme_get_caps, since set_vwc works from caps.
  if (flags() & tvapi::PDF_VWC_OFF) (void)set_vwc(false);  // logged where it fails; the drive is attached
  return 0;
}

int NVMeFabricDrive::dealloc_all() {
  auto log = service_logger();
  log->debug("Dealloc PD{}", pd_id());
  if (is_missing()) {
    // A missing fabric drive has nothing to deallocate; the caller goes on with the others.
    log->warn("Cannot dealloc missing PD");
    return 0;
  }
  // check_metadata takes an all-zero header on a free drive as the trace of a deallocation, which
  // holds only where deallocated blocks read as zeros.
  if (!(caps & NVME_CAP_DEALLOC_ZEROES)) {
    log->debug("PD{} does not support dealloc", pd_id());
    return kErrNotSupported;
  }
  const int rc = nvme_dealloc_path(dev_path_);
  if (rc != 0) return rc;
  log->debug("Dealloc PD{} done", pd_id());
  return 0;
}

int NVMeFabricDrive::get_vwc(bool& enabled) { return nvme_vwc_get(caps, enabled); }

int NVMeFabricDrive::set_vwc(bool enable) { return nvme_vwc_set(caps, enable); }

int NVMeFabricDrive::hotplug() {
  auto log = service_logger();
  const int rc = init_drive(PdMissing::leave);
  if (rc != 0) {
    log->error("PD{} hot_plugged: failed to init drive", pd_id());
    return rc;
  }
  log->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id(), guid(), dev_path_, pd_state_name(state()));
  return 0;
}

// ---- SCSI disks ---------------------------------------------------------------------------------

SCSIDrive::~SCSIDrive() {
  // Runs before the base destructor, so the LED is released while the block instance is still
  // attached.
  if (leds) leds->release_pd_led(led_info());
}

int SCSIDrive::init_drive(PdMissing a) {
  instance_ = -1;
  std::string wwid;
  uint64_t size = 0;
  // The order matters: the path is needed for the device query, the query yields the size, and the
  // attach comes last so that an earlier failure leaves nothing to undo. Whatever step fails, the
  // caller gets the same kErrInvalid.
  if (get_devpath_by_wwid(guid(), dev_path_) != 0 || scsi_get_dev_info(dev_path_, wwid, model_, size, media_flag) != 0 ||
      too_small(size) || attach_block() != 0) {
    update_state(PdMissing::force);
    return kErrInvalid;
  }
  set_common_values(size);
  update_state(a);
  return 0;
}

void SCSIDrive::update_led() { show_led(); }

int SCSIDrive::hotplug() {
  auto log = service_logger();
  const int rc = init_drive(PdMissing::leave);
  if (rc != 0) {
    log->error("PD{} hot_plugged: failed to initialize drive", pd_id());
    return rc;
  }
  log->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id(), guid(), dev_path_, pd_state_name(state()));
  return 0;
}

// ---- generic block devices ----------------------------------------------------------------------

int BlockDeviceDrive::init_drive(PdMissing a) {
  instance_ = -1;
  nrq_ = qlen_ = lba_shift_ = 0;
  data_sectors_ = 0;
  // The first 10 characters are the length of kPrefix, "tarvo.blk:"; the rest of the GUID is the
  // device path itself.
  dev_path_ = guid().size() > 10 ? guid().substr(10) : std::string();

  auto fail = [this] {
    update_state(PdMissing::force);
    return kErrInvalid;
  };
  // The path names a disk of this machine, never a file that the data area would overwrite: a
  // path of another form is refused at once, a disk that has not appeared yet is waited for.
  if (!is_win32_devpath(dev_path_)) {
    service_logger()->error("PD{}: not a device path: {}", pd_id(), dev_path_);
    return fail();
  }
  plat::System& sys = plat::system();
  // Rounded up to whole seconds, one attempt for each: 2500 ms gives 3 attempts. A time-out of 0
  // gives none, so size stays 0 and the attach fails.
  const uint32_t attempts = (uint64_t(timeout_ms_) + 999) / 1000;
  uint64_t size = 0;
  for (uint32_t i = 0; i < attempts; ++i) {
    if (check_block_device_path(dev_path_) == 0 && get_dev_size(dev_path_, size) == 0 && size != 0) break;
    // A size left by a failed attempt must not pass for success, as the check after the loop goes
    // by size alone.
    size = 0;
    sys.sleep_for(std::chrono::seconds(1));
  }
  if (size == 0 || too_small(size) || attach_block() != 0) return fail();

  set_common_values(size);
  model_ = "TARVO_Generic_Blk";
  update_state(a);
  return 0;
}

int BlockDeviceDrive::hotplug() {
  const int rc = init_drive(PdMissing::leave);
  if (rc != 0) return rc;
  service_logger()->info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id(), guid(), dev_path_,
                         pd_state_name(state()), nrq_, qlen_);
  return 0;
}

// ---- the fake drive -----------------------------------------------------------------------------

FakeDrive::FakeDrive(std::shared_ptr<TarvoHandle> handle_, std::shared_ptr<DriveQueueMemory> dma_,
                     std::shared_ptr<DoorbellMapper> gpu_, std::shared_ptr<TarvoLedManager> leds_,
                     DriveStateSlots states_, std::shared_ptr<ModelEventSink> events_,
    const tvapi::PhysicalDriveConfig& config)
    : TarvoPhysicalDrive(std::move(handle_), std::move(dma_), std::move(gpu_), std::move(leds_), states_, std::move(events_), config) {
  auto log = service_logger();
  const int id = ioctl_alloc_id(handle);
  if (id < 0) {
    update_state(PdMissing::force);
    return;
  }
  // The number is given back at once, because the destructor skips a missing drive and would not
  // free it.
  if (id >= kIpcMaxPds) {
    log->error("PD{}: drive instance out of range: {}", pd_id(), id);
    (void)ioctl_free_id(handle, uint32_t(id));  // logged by the wrapper; the create fails anyway
    update_state(PdMissing::force);
    return;
  }
  instance_ = id;
  dev_path_ = "tarvodev:fake" + std::to_string(pd_id());
  model_ = "TARVO_Fake_PD";
  // A restriction counts only when it is nonzero and no larger than the default; a larger one
  // falls back to 1 TiB.
  const uint64_t sectors =
      restricted_nr_sects() != 0 && restricted_nr_sects() <= kDefaultSectors ? restricted_nr_sects() : kDefaultSectors;
  // Rounded down to a multiple of 8 sectors, that is 4096 bytes: 1001 sectors become 1000.
  data_sectors_ = sectors / 8 * 8;
  nrq_ = TARVO_BLK_QUEUES;
  qlen_ = 9;
  lba_shift_ = 9;
  update_state(PdMissing::keep);
  log->info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id(), guid(), pd_state_name(state()), nrq_, qlen_);
}

FakeDrive::~FakeDrive() {
  // The constructor forces the missing state on each failure, so a drive that is not missing holds
  // a valid number to free.
  if (!is_missing()) {
    (void)ioctl_free_id(handle, uint32_t(instance_));  // logged by the wrapper
    service_logger()->info("PD{} destroyed", pd_id());
  }
}

void FakeDrive::get_doorbell_base(DmaBufDesc& out) { out = forward_page(); }

// Reports success without touching anything, as there is no device behind the drive.
int FakeDrive::dealloc_all() {
  service_logger()->debug("PD{} supports fake dealloc", pd_id());
  return 0;
}
