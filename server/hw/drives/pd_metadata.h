#pragma once

// The on-drive metadata area of a physical drive: a 4096-byte header and a copy of the
// configuration right behind the drive's data area (layout in tvshared/metadata_header.h).
//
// MetadataAreaDrive carries the area's operations for every physical-drive class. A class derives
// from it and supplies the drive's snapshot (ConfigDrive::config_info: ID, flags, state, data size),
// its internal I/O and its offline marker; the configuration store reaches the area through
// ConfigDrive::write_metadata.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>

#include "store/config_views.h"

class MetadataAreaDrive : public ConfigDrive {
 public:
  // Reads `length` bytes of region `region` into `buffer`. 0, -1 when the drive has no area
  // (PDF_NO_METADATA), -132 when the length exceeds the region or the data area, or the failure of
  // the drive's I/O. A length of 0 reads nothing and returns 0.
  [[nodiscard]] int read_metadata(int region, void* buffer, uint64_t length);

  // Writes `length` bytes into region `region`. 0 (also when skipped for a drive without an area),
  // -132 when too large, or the failure of the drive's I/O.
  [[nodiscard]] int write_metadata(int region, const void* buffer, uint64_t length) override;

  // Writes `length` bytes at byte `offset` of the drive. 0 (nothing written for a length of 0),
  // -132 when the length exceeds the data area, or the failure of the drive's I/O.
  [[nodiscard]] int internal_write(const void* buffer, uint64_t offset, uint64_t length);

  // Zeroes the drive's primary partition table (its first 4096 bytes) and its backup table (the
  // 4096 bytes ending where the reserved tail ends, or the last 4096 bytes of the data area of a
  // drive without an area), so that a new group's members show the operating system no old
  // partitions. 0, or -5 when a write fails.
  [[nodiscard]] int clear_partition_tables();

  // Zeroes the header and the start of the configuration copy (32 KiB) of a usable drive; a drive
  // in any other state, or without an area, is left alone. 0 or the failure of internal_write.
  [[nodiscard]] int wipe_metadata();

  // Checks the area against the running configuration (its config_epoch and identity). 0 when the
  // copy is current, -22 otherwise. A missing or foreign area (unreadable, wrong magic, another
  // identity, unreadable copy) takes the drive offline; a stale or damaged copy is only reported.
  [[nodiscard]] int check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low);

  static constexpr uint64_t kWipeLength = 0x8000;

 protected:
  static constexpr uint32_t kIoRead = 0;
  static constexpr uint32_t kIoWrite = 1;

  // One internal I/O on the drive: type 0 reads `length` bytes at byte `offset` into `buffer`,
  // type 1 writes them from it. 0 or a negative error.
  [[nodiscard]] virtual int metadata_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) = 0;

  // Takes the drive offline as the marker PDM_OFFLINE does: unless PDF_DISABLED is already set,
  // rebuild position 0, PDF_DISABLED set, state recomputed.
  virtual void mark_offline() = 0;

  // Brings the device back for I/O when its driver may hold it in a state that refuses I/O (a
  // controller left disabled by a run killed while bringing drives into service). 0 when it was
  // brought back; drives without such a state give -129 (the default).
  [[nodiscard]] virtual int revive_for_io();
};
