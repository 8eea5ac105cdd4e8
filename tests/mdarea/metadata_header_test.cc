/*
 * Pins down the on-disk metadata header byte by byte and checks the reader that validates a header
 * with its configuration copy. The layout test builds a header, copies it into a plain byte array
 * and decodes fields by offset, so a moved or resized field fails even if writer and reader still
 * agree. The reader test starts from one good header and copy, spoils one thing per case, lays
 * both out in a memory buffer and expects a particular status. A change to an expected offset here
 * means that areas already written can no longer be read.
 */
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tvshared/metadata_header.h"

namespace {

// Goes from the highest byte down, so the result is the same on any host byte order.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// The top byte is cast before the shift: as a promoted int, 0x80 << 24 would not fit.
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(MetadataHeader, BytesAtTheirOffsetsWithBothCrcs) {
  const std::string config = "\x50\x07\x80\x01\x02 some configuration bytes";
  const tvshared::MetadataHeader h =
      tvshared::make_metadata_header(1700000000, 0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, config);
  // The header fills a whole 4096-byte block; the copy and the zero check at the end rely on that
  // size.
  unsigned char b[4096];
  std::memcpy(b, &h, sizeof(b));

  // The length is given explicitly so that the closing NUL, the 16th byte, is compared as well.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 16), std::string("Nordavale Magic\0", 16));
  EXPECT_EQ(le32(b + 16), 0u);  // reserved 1: current format
  EXPECT_EQ(le32(b + 20), 0u);
  EXPECT_EQ(le64(b + 24), 1u);
  EXPECT_EQ(le64(b + 32), 1700000000u);
  EXPECT_EQ(le64(b + 40), 0x1122334455667788ull);
  EXPECT_EQ(le64(b + 48), 0x99AABBCCDDEEFF00ull);
  EXPECT_EQ(le32(b + 56), config.size());
  const uint32_t config_crc =
      crc32(0, reinterpret_cast<const Bytef*>(config.data()), static_cast<uInt>(config.size()));
  EXPECT_EQ(le32(b + 60), config_crc);
  // The header CRC covers bytes 0 to 63 as written (offset 64 not part of it).
  EXPECT_EQ(le32(b + 64), crc32(0, b, 64));
  for (int i = 68; i < 4096; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
}

TEST(MetadataHeader, UuidTextByteOrder) {
  // Each word is written low byte first, so 1 starts with "01" and the second word begins at the
  // fourth group.
  EXPECT_EQ(tvshared::uuid_words_text(1, 2), "01000000-0000-0000-0200-000000000000");
  EXPECT_EQ(tvshared::uuid_words_text(0x0807060504030201ull, 0x100F0E0D0C0B0A09ull),
            "01020304-0506-0708-090a-0b0c0d0e0f10");
}

TEST(MetadataHeader, RestoreLooksSixtyFourMiBBeforeTheAlignedEnd) {
  // The size is first rounded down to a multiple of 4096, here to 100 MiB, and 64 MiB are taken
  // off: 36 MiB. A device smaller than 64 MiB has no area, hence no value rather than a wrapped
  // offset.
  EXPECT_EQ(tvshared::restore_area_offset((100ull << 20) + 4095), (36ull << 20));
  EXPECT_FALSE(tvshared::restore_area_offset((64ull << 20) - 1).has_value());
}

// The reader the client's restore uses, over an in-memory device.
TEST(MetadataHeader, ReadCopyChecksMagicAndBothCrcs) {
  const std::string config(5000, 'x');
  auto make_device = [&](const tvshared::MetadataHeader& h, const std::string& copy) {
    // One header block, then 8192 bytes: the 5000-byte copy rounded up to whole 4096-byte blocks.
    std::vector<unsigned char> dev(4096 + 8192, 0);
    std::memcpy(dev.data(), &h, 4096);
    std::memcpy(dev.data() + 4096, copy.data(), copy.size());
    return dev;
  };
  const tvshared::MetadataHeader good = tvshared::make_metadata_header(1, 7, 8, config);

  struct Case {
    const char* name;
    std::function<void(tvshared::MetadataHeader&, std::string&)> spoil;
    tvshared::MetadataCopyStatus expected;
  };
  const std::vector<Case> cases = {
      {"intact", [](auto&, auto&) {}, tvshared::MetadataCopyStatus::ok},
      {"magic", [](auto& h, auto&) { h.magic[0] = 'n'; }, tvshared::MetadataCopyStatus::bad_magic},
      {"header crc", [](auto& h, auto&) { h.time += 1; }, tvshared::MetadataCopyStatus::bad_header_crc},
      {"config crc", [](auto&, auto& c) { c[4999] = 'y'; }, tvshared::MetadataCopyStatus::bad_config_crc},
      {"too large",
       [](auto& h, auto&) {
         // One byte over 2 MiB. The header CRC is computed again, since otherwise the case would
         // end at bad_header_crc and never reach the size check.
         h.config_size = 0x200001;
         h.header_crc = tvshared::metadata_header_crc(h);
       },
       tvshared::MetadataCopyStatus::too_large},
  };
  for (const Case& c : cases) {
    tvshared::MetadataHeader h = good;
    std::string copy = config;
    c.spoil(h, copy);
    const auto dev = make_device(h, copy);
    int reads = 0;
    auto reader = [&](uint64_t off, void* buf, std::size_t len) {
      ++reads;
      // Reading past the device fails as a real one would, so a length taken unchecked from the
      // header does not overrun the buffer.
      if (off + len > dev.size()) return -5;
      std::memcpy(buf, dev.data() + off, len);
      return 0;
    };
    tvshared::MetadataCopy out;
    EXPECT_EQ(tvshared::read_metadata_copy(reader, 0, &out), c.expected) << c.name;
    if (c.expected == tvshared::MetadataCopyStatus::ok) {
      EXPECT_EQ(out.config, config);
      EXPECT_EQ(out.header.uuid_low, 7u);
      // One read for the header and one for the configuration.
      EXPECT_EQ(reads, 2);
    }
  }
}

}  // namespace
