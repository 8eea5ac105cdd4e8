#include "hw/drives/pd_metadata.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/metadata_header.h"

namespace {

constexpr int kErrNoArea = -1;

bool has_no_area(const ConfigDriveInfo& info) {
  return (info.flags & tvapi::PDF_NO_METADATA) != 0;
}

uint64_t area_start(const ConfigDriveInfo& info) { return info.data_sectors * 512; }

constexpr uint64_t kTableBytes = 4096;

// Byte offset of the backup partition table: the 4096 bytes ending where the drive's reserved
// tail ends. A drive without a metadata area has no such tail (its data area is the whole
// drive): its backup table is the last 4096 bytes of the data area, so the write never goes past
// the end of the device.
uint64_t backup_table_offset(const ConfigDriveInfo& info) {
  const uint64_t data_bytes = area_start(info);
  if (has_no_area(info)) return data_bytes < kTableBytes ? 0 : data_bytes - kTableBytes;
  return data_bytes + tvshared::kMetadataTailReserve - kTableBytes;
}

// The region of an internal read or write of `length` bytes, or null with `rc` set (logged) when
// the region is unknown or the length exceeds it. `verb` is "read" or "write".
const tvshared::MetadataRegion* checked_region(const ConfigDriveInfo& info, const char* verb, int region,
                                               uint64_t length, int& rc) {
  const tvshared::MetadataRegion* r = tvshared::metadata_region(region);
  if (r == nullptr) {
    service_logger()->error("PD{}: Internal {} of unknown metadata region {}", info.pd_id, verb, region);
    rc = kErrInvalid;
    return nullptr;
  }
  if (length > r->length) {
    service_logger()->warn("PD{}: Internal {} {} size = {} too large. Need <= {}", info.pd_id, verb, r->name,
                           length, r->length);
    rc = kErrTooLarge;
    return nullptr;
  }
  return r;
}

// Whether an internal read or write of `length` bytes goes to the drive: 1 it does, 0 nothing to
// do (length 0), -132 longer than the data area (each logged).
int checked_size(const ConfigDriveInfo& info, const char* verb, uint64_t length) {
  if (length == 0) {
    service_logger()->warn("PD{}: Internal {} size = 0", info.pd_id, verb);
    return 0;
  }
  if (length > area_start(info)) {
    service_logger()->error("PD{}: Internal {} size = {} exceeds PD size = {}", info.pd_id, verb, length,
                            area_start(info));
    return kErrTooLarge;
  }
  return 1;
}

}  // namespace

int MetadataAreaDrive::read_metadata(int region, void* buffer, uint64_t length) {
  const ConfigDriveInfo info = config_info();
  if (has_no_area(info)) {
    service_logger()->error("PD{}: can not internal read metadata in legacy PD", info.pd_id);
    return kErrNoArea;
  }
  int rc = 0;
  const tvshared::MetadataRegion* r = checked_region(info, "read", region, length, rc);
  if (r == nullptr) return rc;
  rc = checked_size(info, "read", length);
  if (rc <= 0) return rc;
  return metadata_io(kIoRead, buffer, area_start(info) + r->offset, length);
}

int MetadataAreaDrive::write_metadata(int region, const void* buffer, uint64_t length) {
  const ConfigDriveInfo info = config_info();
  if (has_no_area(info)) {
    service_logger()->debug("PD{}: skip internal write metadata in legacy PD", info.pd_id);
    return 0;
  }
  int rc = 0;
  const tvshared::MetadataRegion* r = checked_region(info, "write", region, length, rc);
  if (r == nullptr) return rc;
  return internal_write(buffer, area_start(info) + r->offset, length);
}

int MetadataAreaDrive::internal_write(const void* buffer, uint64_t offset, uint64_t length) {
  const int rc = checked_size(config_info(), "write", length);
  if (rc <= 0) return rc;
  // The I/O interface takes a mutable buffer for both directions; a write only reads it.
  return metadata_io(kIoWrite, const_cast<void*>(buffer), offset, length);
}

int MetadataAreaDrive::clear_partition_tables() {
  static const std::vector<unsigned char> zeros(kTableBytes, 0);
  if (internal_write(zeros.data(), 0, zeros.size()) != 0) return kErrIo;
  const uint64_t backup = backup_table_offset(config_info());
  if (backup < kTableBytes) return 0;  // the device holds nothing behind the primary table
  if (internal_write(zeros.data(), backup, zeros.size()) != 0) return kErrIo;
  return 0;
}

int MetadataAreaDrive::wipe_metadata() {
  const ConfigDriveInfo info = config_info();
  // A drive without an area has never been written behind its data area; leave it so.
  if (has_no_area(info)) {
    service_logger()->debug("PD{}: skip wiping metadata in legacy PD", info.pd_id);
    return 0;
  }
  if (!pd_state_is_usable(info.state)) {
    service_logger()->info("PD{}: Skip wiping PD metadata in {} state", info.pd_id,
                           pd_state_name(info.state));
    return 0;
  }
  std::vector<unsigned char> zeros(kWipeLength, 0);
  return internal_write(zeros.data(), area_start(info), zeros.size());
}

int MetadataAreaDrive::revive_for_io() { return kErrNotSupported; }

int MetadataAreaDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low) {
  const ConfigDriveInfo info = config_info();
  auto log = service_logger();
  const int id = info.pd_id;
  if (has_no_area(info)) {
    log->debug("PD{}: skip checking metadata in legacy PD", id);
    return 0;
  }
  if (!pd_state_is_usable(info.state)) {
    log->debug("PD{}: skip checking metadata in {} state", id, pd_state_name(info.state));
    return 0;
  }

  std::vector<unsigned char> block(tvshared::kMetadataHeaderSize, 0);
  int read = read_metadata(tvshared::kMetadataRegionHeader, block.data(), block.size());
  // A header the device would not read may say nothing about the area: a controller its driver
  // still holds disabled refuses every I/O. Brought back, the header is read once more.
  if (read != 0 && revive_for_io() == 0) {
    log->warn("PD{}: metadata header not readable; device reset, reading it again", id);
    read = read_metadata(tvshared::kMetadataRegionHeader, block.data(), block.size());
  }
  if (read != 0) {
    log->error("PD{}: failed to read metadata header; mark offline", id);
    mark_offline();
    return kErrInvalid;
  }
  const tvshared::MetadataHeader header = tvshared::metadata_header_from_bytes(block.data());
  if (!tvshared::metadata_magic_ok(header)) {
    // A free drive whose area reads as zeros was deallocated whole: a group creation deallocates
    // its members before the save that names them, and a run stopped in between leaves them so.
    // Such an area holds nothing foreign, and the drive no data of a group; the next save writes
    // its copy.
    if ((info.flags & tvapi::PDF_USED) == 0 &&
        std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; })) {
      log->warn("PD{}: metadata area is blank; its copy is written at the next save", id);
      return kErrInvalid;
    }
    log->error("PD{}: invalid metadata header; mark offline", id);
    mark_offline();
    return kErrInvalid;
  }

  const bool old_format = tvshared::metadata_header_is_old_format(header);
  uint64_t length = 0;
  if (!old_format) {
    if (header.version != tvshared::kMetadataVersion) {
      log->warn("PD{}: invalid metadata version", id);
      return kErrInvalid;
    }
    if (!tvshared::metadata_header_crc_ok(header)) {
      log->warn("PD{}: invalid metadata checksum", id);
      return kErrInvalid;
    }
    if (header.uuid_high != uuid_high || header.uuid_low != uuid_low) {
      log->error("PD{}: config UUID mismatch; mark offline", id);
      mark_offline();
      return kErrInvalid;
    }
    length = header.config_size;
  } else {
    log->debug("PD{}: detected old metadata format", id);
    length = header.reserved1;
  }

  // A length beyond the configuration region counts as a failed read; no buffer is made for it.
  const tvshared::MetadataRegion& cfg = tvshared::kMetadataRegions[tvshared::kMetadataRegionConfig];
  std::string copy;
  int rc = kErrTooLarge;
  if (length <= cfg.length) {
    copy.assign(length, '\0');
    rc = read_metadata(tvshared::kMetadataRegionConfig, copy.data(), length);
  }
  if (rc != 0) {
    log->error("PD{}: failed to read config in metadata; mark offline", id);
    mark_offline();
    return kErrInvalid;
  }

  if (!old_format && tvshared::metadata_crc32(copy.data(), copy.size()) != header.config_crc) {
    log->warn("PD{}: invalid config checksum in metadata", id);
    return kErrInvalid;
  }

  tvapi::TarvoConfig config;
  if (!config.ParseFromString(copy)) {
    log->warn("PD{}: failed to parse config in metadata", id);
    return kErrInvalid;
  }
  const uint64_t c = config.config_epoch();
  if (c < epoch) {
    log->warn("PD{}: config in metadata valid but outdated ({} < {})", id, c, epoch);
    return kErrInvalid;
  }
  if (c > epoch) {
    log->warn("PD{}: config in metadata valid but epoch invalid ({} > {})", id, c, epoch);
    return kErrInvalid;
  }
  log->debug("PD{}: config in metadata valid and up-to-date", id);
  return 0;
}
