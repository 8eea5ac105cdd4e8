#pragma once

// The drive kinds besides local NVMe controllers: an NVMe namespace reached over a fabric, a SCSI
// disk and a generic block device, which the kernel driver attaches as block devices, and a fake
// drive without a device, which only takes an instance number.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <memory>

#include "common/errors.h"
#include "hw/drives/physical_drive.h"

// What the three block kinds share: the block-device record, the doorbell-forward page, the
// block reset, raw I/O through the device path, and detaching from the driver.
class BlockKindDrive : public TarvoPhysicalDrive {
 public:
  using TarvoPhysicalDrive::TarvoPhysicalDrive;
  ~BlockKindDrive() override;

  // Attaches the drive (a is passed on to update_state). 0 or a negative error; on every failure
  // the drive is missing.
  [[nodiscard]] virtual int init_drive(PdMissing a) = 0;

  void get_doorbell_base(DmaBufDesc& out) override;
  uint32_t get_doorbell_stride() override { return 4; }
  [[nodiscard]] int reset_dev() override;
  [[nodiscard]] int internal_io(InternalIoRecord& req) override;
  [[nodiscard]] int hotremove() override;

  BlkCreateRecord blk{};

  static constexpr uint64_t kMinDeviceBytes = 0x8000000;  // 128 MiB

 protected:
  // Sends IOCTL_BLK_CREATE for `dev_path`; the instance comes from the answer. 0 or the failure
  // (-22 for an instance the GPU tables cannot hold, which is given back at once).
  [[nodiscard]] int attach_block();
  // The values every block kind takes after a successful attach.
  void set_common_values(uint64_t device_bytes);
  // Logs "PD{} size too small: {}" and returns true when the device is below 128 MiB.
  bool too_small(uint64_t device_bytes) const;
};

class NVMeFabricDrive : public BlockKindDrive {
 public:
  using BlockKindDrive::BlockKindDrive;

  [[nodiscard]] int init_drive(PdMissing a) override;
  bool get_media_flag() const override { return false; }
  [[nodiscard]] int dealloc_all() override;
  [[nodiscard]] int get_vwc(bool& enabled) override;
  [[nodiscard]] int set_vwc(bool enable) override;
  [[nodiscard]] int hotplug() override;

  uint64_t caps = 0;
  uint32_t ns_id = 0;
};

class SCSIDrive : public BlockKindDrive {
 public:
  using BlockKindDrive::BlockKindDrive;
  ~SCSIDrive() override;

  [[nodiscard]] int init_drive(PdMissing a) override;
  bool get_media_flag() const override { return media_flag; }
  void update_led() override;
  [[nodiscard]] int dealloc_all() override { return kErrNotSupported; }
  // The write-cache query is empty on this platform: 0, value as the caller set it.
  [[nodiscard]] int get_vwc(bool&) override { return 0; }
  [[nodiscard]] int set_vwc(bool) override { return 0; }
  [[nodiscard]] int hotplug() override;

  bool media_flag = false;
};

class BlockDeviceDrive : public BlockKindDrive {
 public:
  using BlockKindDrive::BlockKindDrive;

  [[nodiscard]] int init_drive(PdMissing a) override;
  bool get_media_flag() const override { return media_flag; }
  [[nodiscard]] int dealloc_all() override { return kErrNotSupported; }
  [[nodiscard]] int get_vwc(bool&) override { return kErrNotSupported; }
  [[nodiscard]] int set_vwc(bool) override { return kErrNotSupported; }
  [[nodiscard]] int hotplug() override;

  bool media_flag = false;

  static constexpr const char* kPrefix = "tarvo.blk:";
};

class FakeDrive : public TarvoPhysicalDrive {
 public:
  // Attaches at once: takes an instance number from the driver.
  FakeDrive(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<DriveQueueMemory> dma,
            std::shared_ptr<DoorbellMapper> gpu, std::shared_ptr<TarvoLedManager> leds, DriveStateSlots states,
               std::shared_ptr<ModelEventSink> events,
            const tvapi::PhysicalDriveConfig& config);
  ~FakeDrive() override;

  void get_doorbell_base(DmaBufDesc& out) override;
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_media_flag() const override { return false; }
  [[nodiscard]] int dealloc_all() override;
  [[nodiscard]] int get_vwc(bool& enabled) override {
    enabled = false;
    return 0;
  }
  [[nodiscard]] int set_vwc(bool) override { return kErrNotSupported; }
  [[nodiscard]] int internal_io(InternalIoRecord&) override { return kErrNotSupported; }
  [[nodiscard]] int hotplug() override { return kErrNotSupported; }
  [[nodiscard]] int hotremove() override { return kErrNotSupported; }

  static constexpr uint64_t kDefaultSectors = 0x80000000;  // 1 TiB
};
