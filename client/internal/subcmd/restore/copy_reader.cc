/*
 * Turns the bytes at a disk's read position into a checked configuration copy and formats such
 * copies for display. read_config_copy() gets its bytes through a callback, so the caller has to
 * open the disk and seek to the area first; the header and the copy are then read in one forward
 * pass. The checks run in a fixed order, because each relies on the ones before it: magic, header
 * CRC, size limit, configuration CRC, decoding. A failed step yields nothing, which lets the
 * caller go on with the next disk.
 */
#include "internal/subcmd/restore/copy_reader.h"

#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <string_view>

#include "internal/subcmd/restore/windowslib.h"
#include "plat/platform.h"
#include "tvshared/metadata_header.h"

namespace restore {
namespace {

bool magic_found(const tvshared::MetadataHeader& h) {
  // The view spans the whole field by its size, so the field needs no terminating zero, and the
  // magic may begin anywhere in it.
  const std::string_view magic(h.magic, sizeof h.magic);
  return magic.find(std::string_view(tvshared::kMetadataMagic)) != std::string_view::npos;
}

}  // namespace

std::string time_text(int64_t t) {
  if (t == 0) return {};
  const plat::LocalZone zone = plat::system().local_zone(t);
  // The time comes from a disk and may lie beyond any calendar date: it is then shown as its
  // seconds, as read.
  int64_t local_seconds = 0;
  if (__builtin_add_overflow(t, static_cast<int64_t>(zone.offset_seconds), &local_seconds)) return std::to_string(t);
  // The seconds are already shifted by the zone offset, so gmtime_r() yields local wall-clock time
  // without applying a zone again.
  const time_t local = static_cast<time_t>(local_seconds);
  std::tm tm{};
  if (gmtime_r(&local, &tm) == nullptr) return std::to_string(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  const int32_t off = zone.offset_seconds;
  // The sign is taken off first so that the divisions work on a positive number: -12600 seconds
  // gives 3 hours and 30 minutes, shown as -0330.
  const int32_t mag = off < 0 ? -off : off;
  return fmt::format("{} {}{:02}{:02} {}", buf, off < 0 ? '-' : '+', mag / 3600, mag / 60 % 60, zone.abbreviation);
}

std::string candidate_line(size_t i, const TarvoConfigInfo& c) {
  return fmt::format("{}: Device {}, UUID {}, Epoch {}, Time {}\n", i, c.Devpath, c.Uuid, c.Config.config_epoch(),
                     time_text(c.Timestamp));
}

std::optional<TarvoConfigInfo> read_config_copy(const std::string& name, const ReadExactly& read) {
  plat::WinError err = 0;
  std::string block(tvshared::kMetadataHeaderSize, '\0');
  if ((err = read(block)) != 0) {
    std::cerr << fmt::format("Skip {}: ReadFile() failed: {}\n", name, windowslib::ErrorText(err));
    return std::nullopt;
  }
  const tvshared::MetadataHeader header = tvshared::metadata_header_from_bytes(block.data());
  if (!magic_found(header)) {
    std::cerr << fmt::format("Skip {}: no config found\n", name);
    return std::nullopt;
  }
  const uint32_t header_crc = tvshared::metadata_header_crc(header);
  if (header_crc != header.header_crc) {
    std::cerr << fmt::format("Skip {}: header CRC mismatch ({} != {})\n", name, header_crc, header.header_crc);
    return std::nullopt;
  }
  // Nothing is read or allocated beyond the configuration region of the area.
  const uint64_t region = tvshared::kMetadataRegions[tvshared::kMetadataRegionConfig].length;
  if (header.config_size > region) {
    std::cerr << fmt::format("Skip {}: config size {} exceeds the {}-byte config area\n", name, header.config_size,
                             region);
    return std::nullopt;
  }
  const size_t size = header.config_size;
  // Rounds up to whole blocks of the header's size: one byte more than a block reads two blocks,
  // an exact multiple adds nothing. The padding is cut off again before the CRC, which covers only
  // config_size bytes.
  std::string copy((size + tvshared::kMetadataHeaderSize - 1) / tvshared::kMetadataHeaderSize *
                       tvshared::kMetadataHeaderSize,
                   '\0');
  if ((err = read(copy)) != 0) {
    std::cerr << fmt::format("Skip {}: ReadFile() failed: {}\n", name, windowslib::ErrorText(err));
    return std::nullopt;
  }
  copy.resize(size);
  const uint32_t copy_crc = tvshared::metadata_crc32(copy.data(), copy.size());
  if (copy_crc != header.config_crc) {
    std::cerr << fmt::format("Skip {}: config CRC mismatch ({} != {})\n", name, copy_crc, header.config_crc);
    return std::nullopt;
  }
  TarvoConfigInfo info;
  if (!info.Config.ParseFromString(copy)) {
    std::cerr << fmt::format("Skip {}: failed to decode config\n", name);
    return std::nullopt;
  }
  info.Devpath = name;
  info.Timestamp = static_cast<int64_t>(header.time);
  info.Uuid = tvshared::uuid_words_text(header.uuid_low, header.uuid_high);
  return info;
}

}  // namespace restore
