#pragma once

// What the configuration store sees of the running objects.
//
// The store sits below the drive, drive-group and virtual-drive classes, so it never includes
// them: each of those classes implements one of the narrow interfaces below, and the service core
// hands the objects to the store through them.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvoapi_public.enums.h"

// A snapshot of the fields of a physical drive that the store copies or tests.
struct ConfigDriveInfo {
  int32_t pd_id = -1;
  std::string guid;
  tvapi::PhysicalDriveType pd_type = tvapi::PDT_UNKNOWN;
  tvapi::PhysicalDriveState state = tvapi::PDS_UNKNOWN;
  uint32_t flags = 0;            // tvapi::PhysicalDriveFlag bits
  int32_t dg_id = -1;            // -1: no drive group
  uint64_t rebuild_pos = ~0ull;  // all ones: no rebuild pending
  uint32_t timeout_ms = 0;
  uint64_t data_sectors = 0;     // usable data size in 512-byte sectors
  uint64_t slot_location = 0xFFFFFFFF;  // PCI location word of the drive's slot
  bool media_flag = false;
};

// A physical drive that can take a copy of the configuration in its on-drive metadata area.
// Implemented by the physical-drive classes.
class ConfigDrive {
 public:
  virtual ~ConfigDrive() = default;

  virtual ConfigDriveInfo config_info() const = 0;

  // Writes `length` bytes into region `region` of the drive's metadata area (0 the header,
  // 1 the configuration copy). 0 (also when the drive has no area and the write is skipped),
  // -132 when the length exceeds the region, or the failure of the drive's I/O.
  virtual int write_metadata(int region, const void* buffer, uint64_t length) = 0;
};

// A snapshot of a running drive group.
struct ConfigGroupInfo {
  int32_t dg_id = -1;
  tvapi::DriveGroupMode mode = tvapi::DGM_UNKNOWN;
  tvapi::RebuildSpeed rebuild_speed = tvapi::RBS_HIGH;
  uint64_t sync_pos = ~0ull;
  uint32_t flags = 0;                    // tvapi::DriveGroupFlag bits
  std::vector<ConfigDriveInfo> members;  // in member order
};

// Implemented by the drive-group class.
class ConfigDriveGroup {
 public:
  virtual ~ConfigDriveGroup() = default;
  virtual ConfigGroupInfo config_group_info() const = 0;
  // The group's identity hash of one of its virtual drives: 16 upper-case hexadecimal digits.
  virtual std::string id_hash(int32_t vd_id, uint64_t vd_blocks) const = 0;
};

// A snapshot of a running virtual drive.
struct ConfigVdInfo {
  int32_t dg_id = -1;
  int32_t vd_id = -1;
  int32_t cache_dg_id = -1;  // the virtual drive serving as its stripe cache; -1: none
  int32_t cache_vd_id = -1;
  bool exported = false;
};

// Implemented by the virtual-drive class.
class ConfigVirtualDrive {
 public:
  virtual ~ConfigVirtualDrive() = default;
  virtual ConfigVdInfo config_vd_info() const = 0;
};
