/*
 * Builds, checks and reads back the metadata header and the configuration copy stored behind it.
 * make_metadata_header fills a record and seals it with two CRCs, one over the configuration and
 * one over the start of the header. read_metadata_copy goes the other way through a reader the
 * caller supplies, testing each layer before it relies on the next. Both directions compute their
 * sums with metadata_crc32 and share no mutable state; restore_area_offset yields the kind of area
 * offset that read_metadata_copy takes.
 */
#include "tvshared/metadata_header.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace tvshared {

const MetadataRegion* metadata_region(int index) {
  if (index < 0 || index >= kMetadataRegionCount) return nullptr;
  return &kMetadataRegions[index];
}

uint32_t metadata_crc32(const void* data, std::size_t length) {
  // zlib takes the length as uInt; feed it in pieces so that any size is covered.
  uLong crc = crc32(0L, Z_NULL, 0);
  auto p = static_cast<const Bytef*>(data);
  while (length > 0) {
    // A piece is at most 1 GiB, so 2.5 GiB goes in as 1, 1 and 0.5 GiB, each call continuing from
    // the CRC so far. Zero length skips the loop and gives 0.
    const uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = crc32(crc, p, piece);
    p += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

MetadataHeader make_metadata_header(uint64_t time, uint64_t uuid_low, uint64_t uuid_high,
                                    std::string_view config) {
  MetadataHeader h;
  // Clearing first leaves reserved1 at 0, which marks the current format, and gives the tail of
  // the record a fixed value.
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.magic, kMetadataMagic, kMetadataMagicSize);
  h.version = kMetadataVersion;
  h.time = time;
  h.uuid_low = uuid_low;
  h.uuid_high = uuid_high;
  h.config_size = static_cast<uint32_t>(config.size());
  h.config_crc = metadata_crc32(config.data(), config.size());
  // This must come last: the covered bytes include config_size and config_crc, so changing either
  // afterwards would invalidate the sum.
  h.header_crc = metadata_header_crc(h);
  return h;
}

MetadataHeader metadata_header_from_bytes(const void* bytes) {
  MetadataHeader h;
  std::memcpy(&h, bytes, sizeof(h));
  return h;
}

bool metadata_magic_ok(const MetadataHeader& header) {
  return std::memcmp(header.magic, kMetadataMagic, kMetadataMagicSize) == 0;
}

uint32_t metadata_header_crc(const MetadataHeader& header) {
  return metadata_crc32(&header, kMetadataHeaderCrcSpan);
}

bool metadata_header_crc_ok(const MetadataHeader& header) {
  return metadata_header_crc(header) == header.header_crc;
}

std::string uuid_words_text(uint64_t uuid_low, uint64_t uuid_high) {
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    // The shift takes the lowest byte first, whatever the host's byte order: a uuid_low of
    // 0x0807060504030201 starts the text with 01020304-0506-0708.
    bytes[i] = static_cast<unsigned char>(uuid_low >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(uuid_high >> (8 * i));
  }
  std::string text;
  text.reserve(36);
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    std::snprintf(hex, sizeof(hex), "%02x", bytes[i]);
    text.append(hex, 2);
  }
  return text;
}

std::optional<uint64_t> restore_area_offset(uint64_t device_size) {
  // A device of 100 MiB plus 1000 bytes rounds down to 100 MiB and gives offset 36 MiB; exactly 64
  // MiB gives 0.
  const uint64_t aligned = device_size / kMetadataHeaderSize * kMetadataHeaderSize;
  if (aligned < kMetadataTailReserve) return std::nullopt;
  return aligned - kMetadataTailReserve;
}

const char* metadata_copy_status_text(MetadataCopyStatus status) {
  switch (status) {
    case MetadataCopyStatus::ok: return "ok";
    case MetadataCopyStatus::read_failed: return "read failed";
    case MetadataCopyStatus::bad_magic: return "invalid metadata magic";
    case MetadataCopyStatus::bad_header_crc: return "invalid metadata header checksum";
    case MetadataCopyStatus::too_large: return "config copy too large";
    case MetadataCopyStatus::bad_config_crc: return "invalid config checksum";
  }
  return "unknown";
}

MetadataCopyStatus read_metadata_copy(const MetadataReader& read, uint64_t area_offset,
                                      MetadataCopy* out) {
  const MetadataRegion& hdr_region = kMetadataRegions[kMetadataRegionHeader];
  const MetadataRegion& cfg_region = kMetadataRegions[kMetadataRegionConfig];

  std::vector<unsigned char> block(kMetadataHeaderSize);
  if (read(area_offset + hdr_region.offset, block.data(), block.size()) != 0)
    return MetadataCopyStatus::read_failed;
  MetadataHeader header = metadata_header_from_bytes(block.data());
  if (!metadata_magic_ok(header)) return MetadataCopyStatus::bad_magic;
  if (!metadata_header_crc_ok(header)) return MetadataCopyStatus::bad_header_crc;
  // Tested before the size is used, so the buffer below stays within the 2 MiB region.
  if (header.config_size > cfg_region.length) return MetadataCopyStatus::too_large;

  const std::size_t size = header.config_size;
  // A 5000-byte copy is read as 8192 bytes; the surplus is cut off before the CRC, which covers
  // just the real size. Size 0 needs no read.
  const std::size_t rounded = (size + kMetadataHeaderSize - 1) / kMetadataHeaderSize * kMetadataHeaderSize;
  std::string config(rounded, '\0');
  if (rounded > 0 && read(area_offset + cfg_region.offset, config.data(), rounded) != 0)
    return MetadataCopyStatus::read_failed;
  config.resize(size);
  if (metadata_crc32(config.data(), config.size()) != header.config_crc)
    return MetadataCopyStatus::bad_config_crc;

  // The result is written only on success, so a failed read leaves the caller's copy untouched;
  // null asks for the status alone.
  if (out) {
    out->header = header;
    out->config = std::move(config);
  }
  return MetadataCopyStatus::ok;
}

}  // namespace tvshared
