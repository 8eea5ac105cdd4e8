#pragma once

// A physical drive: one member drive of the RAID system (an NVMe controller on PCIe, an NVMe
// namespace over a fabric, a SCSI disk, a generic block device or a fake drive).
//
// TarvoPhysicalDrive holds what the configuration says about the drive and what was learnt from
// the device. Its state is a pure function of its flags (update_state), mirrored into the GPU
// control page, shown on the slot LED, recorded as an event and announced to the clients through the
// event sink it is made with (store/model_events.h). The service core calls every operation under its service lock; the fields are not locked here.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "hw/driver/dma_buf.h"
#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/drives/gpu_views.h"
#include "hw/drives/pd_metadata.h"
#include "hw/drives/smart_page.h"
#include "hw/led/led_manager.h"
#include "store/model_events.h"
#include "tarvoapi_private.enums.h"
#include "tarvoapi_public.enums.h"

namespace tvapi {
class PhysicalDriveConfig;
}  // namespace tvapi

class NVMeDiskInventory;

// The last SMART health information of a drive.
struct PdSmartInfo {
  std::array<uint8_t, 512> log{};  // the page as the drive answered it
  bool valid = false;
  int16_t temperature = 0;  // composite temperature, degrees Celsius
  SmartPage page() const { return decode_smart_page(log); }
};

// What a state update does with the missing state before it recomputes the state from the flags:
// keeps it (a missing drive stays missing), forces it (the drive went away or failed to attach) or
// leaves it (the drive attached again).
enum class PdMissing { keep, force, leave };

class TarvoPhysicalDrive : public MetadataAreaDrive {
 public:
  TarvoPhysicalDrive(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<DriveQueueMemory> dma,
                     std::shared_ptr<DoorbellMapper> gpu, std::shared_ptr<TarvoLedManager> leds, DriveStateSlots states,
               std::shared_ptr<ModelEventSink> events,
                     const tvapi::PhysicalDriveConfig& config);
  ~TarvoPhysicalDrive() override;
  TarvoPhysicalDrive(const TarvoPhysicalDrive&) = delete;
  TarvoPhysicalDrive& operator=(const TarvoPhysicalDrive&) = delete;

  // ---- the operations where the kinds differ --------------------------------------------------
  // The 4 KiB page whose start is the drive's doorbell 0, and the distance between two doorbells.
  virtual void get_doorbell_base(DmaBufDesc& out) = 0;
  virtual uint32_t get_doorbell_stride() = 0;
  virtual bool get_media_flag() const = 0;
  virtual void map_doorbell() {}
  virtual void unmap_doorbell() {}
  virtual void update_led() {}
  [[nodiscard]] virtual int reset_dev() { return 0; }
  // Fills the drive's entries of the NVMe queue-pair table and adds their numbers to `changed`.
  virtual void reset_qps(NVMeQpChangeSet& changed);
  [[nodiscard]] virtual int dealloc_all() = 0;
  [[nodiscard]] virtual int disable_dev() { return 0; }
  // Refreshes the SMART record; true when the drive had to be treated as removed.
  virtual bool check_smart() { return false; }
  // 0, -129 when the device has no volatile write cache, or the failure.
  [[nodiscard]] virtual int get_vwc(bool& enabled) = 0;
  // `enable` false switches the cache off; success then sets PDF_VWC_OFF.
  [[nodiscard]] virtual int set_vwc(bool enable) = 0;
  virtual uint32_t get_nsid() { return 1; }
  // The service's own read (type 0), write (1) or cache flush (2); `req.buffer` is the data.
  [[nodiscard]] virtual int internal_io(InternalIoRecord& req) = 0;
  // Re-attaches a drive that came back: 0, -103 when it was not missing, or the failure.
  [[nodiscard]] virtual int hotplug() = 0;
  // Detaches a drive that went away: 0, or -103 when it already was missing.
  [[nodiscard]] virtual int hotremove() = 0;

  // ---- shared operations --------------------------------------------------------------------
  // Recomputes the state from the flags after `a`. 0 no change, 1 changed within the same
  // usability class, 2 became in use, 3 left use.
  int update_state(PdMissing a);
  void join_dg(int32_t dg_id, bool rebuild);
  void leave_dg();
  // The hot-spare and locating marks. Neither changes the state; the caller updates the state
  // and the slot LED as its call needs.
  void set_hotspare(bool on);
  void set_locating(bool on);
  // Result of update_state, -1 when the drive already is so, -2 for an unknown marker.
  [[nodiscard]] int set_marker(tvapi::PhysicalDriveMarker marker);
  bool check_member_active();
  void finish_rebuild();
  void update_rebuild_progress(uint64_t pos);
  [[nodiscard]] int disable();
  [[nodiscard]] int reset();
  int get_numa_node();
  [[nodiscard]] int flush_cache();
  // Unlocks a self-encrypting drive (NVMe PCIe drives; the others have nothing to unlock).
  [[nodiscard]] virtual int sed_unlock() { return 0; }

  // The drive's LED view.
  PdLedInfo led_info() const;
  bool is_missing() const { return state_ == tvapi::PDS_MISSING; }

  // ConfigDrive
  ConfigDriveInfo config_info() const override;

  // The sink the drive records its state changes into from now on; null: nothing recorded
  // (logged). A call that may still fail holds a drive's events in a sink of its own and hands
  // the drive back to the model's sink when it ends.
  void record_events_into(std::shared_ptr<ModelEventSink> sink) { events_ = std::move(sink); }
  const std::shared_ptr<ModelEventSink>& events() const { return events_; }

  // ---- the drive's place and state ----------------------------------------------------------
  // Changed only through the operations above: the state follows the flags (update_state).
  tvapi::PhysicalDriveState state() const { return state_; }
  // The PDF_* flags.
  uint32_t flags() const { return flags_; }
  // The group the drive is a member of, -1 when free.
  int32_t dg_id() const { return dg_id_; }
  // How far a rebuilding member is rebuilt; ~0 when not rebuilding.
  uint64_t rebuild_pos() const { return rebuild_pos_; }

  // ---- what the configuration says the drive is (fixed at construction) --------------------
  int32_t pd_id() const { return pd_id_; }
  const std::string& guid() const { return guid_; }
  tvapi::PhysicalDriveType pd_type() const { return pd_type_; }
  uint64_t uuid() const { return uuid_; }
  // The self-encrypting drive's key; empty when none is stored or it cannot be unsealed here.
  const std::string& sed_key() const { return sed_key_; }
  // The most sectors the drive may offer; 0: no limit.
  uint64_t restricted_nr_sects() const { return restricted_nr_sects_; }

  // ---- what the drive's kind learnt from the device ------------------------------------------
  // The driver's instance of the drive, -1 while not attached.
  int32_t instance() const { return instance_; }
  const std::string& dev_path() const { return dev_path_; }
  int32_t slot_id() const { return slot_id_; }
  uint64_t slot_location() const { return slot_location_; }
  uint64_t pci_location() const { return pci_location_; }
  const std::string& model() const { return model_; }
  const std::string& serial() const { return serial_; }
  // The sectors the drive offers for data.
  uint64_t data_sectors() const { return data_sectors_; }
  // Queue pairs, queue length and block size shift, as the driver gives them.
  uint32_t nrq() const { return nrq_; }
  uint32_t qlen() const { return qlen_; }
  uint32_t lba_shift() const { return lba_shift_; }
  uint32_t timeout_ms() const { return timeout_ms_; }
  // Doorbells forwarded; queues in kernel memory.
  bool dblfwd() const { return dblfwd_; }
  bool force_kmem() const { return force_kmem_; }
  // An internal I/O (the service's own read, write or flush) failed since the last reset.
  bool internal_io_failed() const { return internal_io_failed_; }
  // The last SMART reading.
  const PdSmartInfo& smart() const { return smart_; }

 protected:
  // Set by the kinds as they attach, detach and read the device.
  std::string dev_path_;
  int32_t slot_id_ = -1;
  int32_t instance_ = -1;
  uint64_t slot_location_ = 0xFFFFFFFF;
  std::string model_;
  std::string serial_ = "N/A";
  uint64_t data_sectors_ = 0;
  uint32_t nrq_ = 0;
  uint32_t qlen_ = 0;
  uint32_t lba_shift_ = 0;
  // A key is stored for this drive but cannot be unsealed on this machine (the key is then empty):
  // a locked drive cannot be unlocked.
  bool sed_key_unusable_ = false;
  uint32_t timeout_ms_ = 0;
  bool dblfwd_ = false;
  bool force_kmem_ = false;
  bool internal_io_failed_ = false;
  uint64_t pci_location_ = ~0ull;
  // NUMA node of an NVMe PCIe controller, read when it attached (it cannot move while attached);
  // -1 when unknown.
  int32_t attached_numa_node_ = -1;
  PdSmartInfo smart_;

  // What the kinds work through: the kernel-driver channel, the doorbell mapping, the slot LEDs.
  std::shared_ptr<TarvoHandle> handle;
  std::shared_ptr<DoorbellMapper> gpu;
  std::shared_ptr<TarvoLedManager> leds;

  // MetadataAreaDrive
  [[nodiscard]] int metadata_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) override;
  void mark_offline() override;

  // The data size of an answer: limited to restricted_nr_sects(), rounded down to 8 sectors.
  uint64_t limit_data_sectors(uint64_t sectors) const;
  // Shows the drive's state on its slot LED (locate pattern while locating).
  void show_led();
  // Whether the drive instance indexes the GPU tables (0..31).
  bool instance_in_tables() const { return instance_ >= 0 && instance_ < kIpcMaxPds; }
  // The doorbell-forward page of the drive's instance; all zero without a DMA space.
  DmaBufDesc forward_page() const;
  // The volatile write cache of an NVMe drive at dev_path whose controller reports `caps`
  // (NVME_CAP_VWC): read (false without one), or switched (-129 without one; PDF_VWC_OFF follows).
  // 0 or the pass-through's failure (logged).
  [[nodiscard]] int nvme_vwc_get(uint64_t caps, bool& enabled);
  [[nodiscard]] int nvme_vwc_set(uint64_t caps, bool enable);

 private:
  friend struct PhysicalDriveTestAccess;  // tests/support: states and identities set by hand
  std::shared_ptr<DriveQueueMemory> dma_;
  DriveStateSlots states_;
  int32_t pd_id_ = -1;
  std::string guid_;
  tvapi::PhysicalDriveType pd_type_ = tvapi::PDT_UNKNOWN;
  uint64_t uuid_ = 0;
  std::string sed_key_;
  uint64_t restricted_nr_sects_ = 0;
  std::shared_ptr<ModelEventSink> events_;
  int32_t dg_id_ = -1;
  uint32_t flags_ = 0;
  tvapi::PhysicalDriveState state_ = tvapi::PDS_UNKNOWN;
  uint64_t rebuild_pos_ = ~0ull;
};

class NvmeControllerIndex;

// Makes the drive object of a configuration record (attaching it); null for a type without a class.
// `controllers`: the caller's snapshot of the NVMe controllers, kept while the drive is made, for
// the NVMe drive's look-ups (null: it looks its controller up itself). `sed_key_unusable`: the
// store holds a key for the drive that cannot be unsealed here (see TarvoPhysicalDrive).
std::unique_ptr<TarvoPhysicalDrive> create_physical_drive(std::shared_ptr<TarvoHandle> handle,
                                                          std::shared_ptr<DriveQueueMemory> dma,
                                                          std::shared_ptr<DoorbellMapper> gpu,
                                                          std::shared_ptr<TarvoLedManager> leds, DriveStateSlots states,
               std::shared_ptr<ModelEventSink> events,
                                                          const tvapi::PhysicalDriveConfig& config,
                                                          const NvmeControllerIndex* controllers = nullptr,
                                                          bool sed_key_unusable = false);

// Classifies a drive identifier: its type and device path. 0 or a negative error. `inventory` is
// the caller's NVMe disk inventory, or null to build one when needed.
[[nodiscard]] int resolve_pd_device(const std::string& id, std::string& dev_path, tvapi::PhysicalDriveType& type,
                      const NVMeDiskInventory* inventory = nullptr);

// A block device named by "tarvo.blk:" must be a disk of this machine, not any file: a device
// path of a present disk that is neither the system disk nor a virtual disk of the product.
// 0, -22 for a path of another form or a refused disk, or the failure of the disk's lookup.
[[nodiscard]] int check_block_device_path(const std::string& path);

// Event codes of the drive states.
uint64_t pd_state_event_code(tvapi::PhysicalDriveState state);
// The state the flags give a present drive.
tvapi::PhysicalDriveState pd_state_from_flags(uint32_t flags);
