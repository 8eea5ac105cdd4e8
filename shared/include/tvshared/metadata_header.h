#pragma once

// On-drive metadata area: region table and header record.
//
// Every member drive that has room for it carries, right behind its data area, a 4096-byte header
// (region 0) followed by a copy of the whole serialised configuration (region 1). The service
// writes and checks the area; the client's restore reads it while the service is down. Both go
// through this header so that the two sides cannot drift apart.
//
// Plain C++ and zlib only: the client links this without any server code.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvshared {

// The tail of a device kept for the area: a drive with an area ends its data area 64 MiB before
// the end of the device (rounded down to 4096 bytes), and the area starts there.
inline constexpr uint64_t kMetadataTailReserve = 64ull << 20;
// The smallest data area a drive may be restricted to when it is created (both programs refuse a
// smaller one); 0 asks for no restriction.
inline constexpr uint64_t kMinRestrictedSize = 100ull << 20;  // 100 MiB

// ---- Region table --------------------------------------------------------------------------

struct MetadataRegion {
  const char* name;
  uint64_t offset;  // within the area
  uint64_t length;  // maximum length
};

inline constexpr int kMetadataRegionHeader = 0;
inline constexpr int kMetadataRegionConfig = 1;
inline constexpr int kMetadataRegionCount = 2;

inline constexpr MetadataRegion kMetadataRegions[kMetadataRegionCount] = {
    {"TARVO_META_HEADER", 0, 4096},
    {"TARVO_META_CONFIG", 4096, 0x200000},
};

// The region of that index, or null for an index outside the table.
const MetadataRegion* metadata_region(int index);

// ---- Header record -------------------------------------------------------------------------

inline constexpr std::size_t kMetadataHeaderSize = 4096;
inline constexpr std::size_t kMetadataMagicSize = 16;
// The 15 characters and one zero byte.
inline constexpr char kMetadataMagic[kMetadataMagicSize] = "Nordavale Magic";
inline constexpr uint64_t kMetadataVersion = 1;
// The header CRC covers bytes 0 to 63.
inline constexpr std::size_t kMetadataHeaderCrcSpan = 64;

static_assert(std::endian::native == std::endian::little,
              "the metadata header is little-endian and is mapped directly onto host integers");

#pragma pack(push, 1)
struct MetadataHeader {
  char magic[kMetadataMagicSize];
  uint32_t reserved1;  // 0 in the current format; non-zero: old format, and then the config size
  uint32_t reserved2;
  uint64_t version;
  uint64_t time;  // seconds since 1970-01-01 00:00 UTC
  uint64_t uuid_low;
  uint64_t uuid_high;
  uint32_t config_size;
  uint32_t config_crc;
  uint32_t header_crc;  // CRC-32 of bytes 0 to 63
  uint8_t zero[4028];
};
#pragma pack(pop)

static_assert(sizeof(MetadataHeader) == kMetadataHeaderSize);
static_assert(offsetof(MetadataHeader, reserved1) == 16);
static_assert(offsetof(MetadataHeader, reserved2) == 20);
static_assert(offsetof(MetadataHeader, version) == 24);
static_assert(offsetof(MetadataHeader, time) == 32);
static_assert(offsetof(MetadataHeader, uuid_low) == 40);
static_assert(offsetof(MetadataHeader, uuid_high) == 48);
static_assert(offsetof(MetadataHeader, config_size) == 56);
static_assert(offsetof(MetadataHeader, config_crc) == 60);
static_assert(offsetof(MetadataHeader, header_crc) == 64);
static_assert(offsetof(MetadataHeader, zero) == 68);

// zlib's CRC-32 with an initial value of 0.
uint32_t metadata_crc32(const void* data, std::size_t length);

// A header for this configuration copy: magic, version 1, the given time and identity, size and
// CRC of the bytes, then the CRC of bytes 0 to 63. Everything else is zero.
MetadataHeader make_metadata_header(uint64_t time, uint64_t uuid_low, uint64_t uuid_high,
                                    std::string_view config);

// Copies a 4096-byte buffer into a header record (no checks).
MetadataHeader metadata_header_from_bytes(const void* bytes);

// All 16 magic bytes match.
bool metadata_magic_ok(const MetadataHeader& header);
// CRC-32 of bytes 0 to 63 as stored in the record (offset 64 is not part of it).
uint32_t metadata_header_crc(const MetadataHeader& header);
bool metadata_header_crc_ok(const MetadataHeader& header);
// Old format: reserved 1 carries the configuration size, no version, CRC or identity checks.
inline bool metadata_header_is_old_format(const MetadataHeader& header) {
  return header.reserved1 != 0;
}

// The configuration identity as text: the 8 bytes of uuid_low from the least significant up, then
// those of uuid_high, two lower-case hex digits per byte, grouped 4-2-2-2-6 bytes with "-".
std::string uuid_words_text(uint64_t uuid_low, uint64_t uuid_high);

// ---- Reading a copy from a device (the client's restore) -----------------------------------

// Where the restore looks for the area on a device of that size: the size rounded down to a
// multiple of 4096 bytes, minus the reserved tail. Empty when the device is too small for that.
std::optional<uint64_t> restore_area_offset(uint64_t device_size);

enum class MetadataCopyStatus {
  ok,
  read_failed,      // the reader failed
  bad_magic,        // not one of this system's headers
  bad_header_crc,   // header CRC does not match (also every old-format header)
  too_large,        // the copy's size exceeds the configuration region
  bad_config_crc,   // the copy does not match the CRC in the header
};
const char* metadata_copy_status_text(MetadataCopyStatus status);

struct MetadataCopy {
  MetadataHeader header;
  std::string config;  // exactly header.config_size bytes
};

// Reads `length` bytes at byte `offset` of the device into `buffer`; 0 or a negative error.
using MetadataReader = std::function<int(uint64_t offset, void* buffer, std::size_t length)>;

// Reads the header at `area_offset`, checks magic and header CRC, reads the configuration copy
// (its size rounded up to whole 4096-byte blocks) and checks its CRC. The caller parses it.
MetadataCopyStatus read_metadata_copy(const MetadataReader& read, uint64_t area_offset,
                                      MetadataCopy* out);

}  // namespace tvshared
