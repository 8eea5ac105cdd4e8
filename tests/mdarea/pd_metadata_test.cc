/*
 * Runs the metadata-area operations of a drive against a sparse file: writing, checking at
 * start-up, size limits and wiping. Each test gets its own directory and a FileDrive over an image
 * in it. Most tests write a header and a configuration copy, damage or alter something, and look
 * at the result of check_metadata together with the drive's state and its count of offline marks.
 * The I/O counter of FileDrive shows which calls are turned away before the media is touched.
 */
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_drive.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/metadata_header.h"

namespace {

namespace fs = std::filesystem;

// Rounded down to 4096 this is 80 MiB, so the area begins at 16 MiB.
constexpr uint64_t kMediaSize = (80ull << 20) + 1234;  // not a multiple of 4096 on purpose
// Two different words, because the argument order varies: make_metadata_header takes the low word
// first, check_metadata the high word. Swapped by mistake, they would look like another system's
// identity.
constexpr uint64_t kLow = 0x2000000000000001ull;
constexpr uint64_t kHigh = 0x3000000000000002ull;

class PdMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; remove_all clears what an aborted run
    // with the same name left behind.
    dir_ = fs::temp_directory_path() /
           ("mdarea-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    drive_ = std::make_unique<FileDrive>(dir_ / "pd3.img", kMediaSize, 3, "tarvo.blk:/dev/pd3");
  }
  void TearDown() override {
    // The drive closes its file before the directory is deleted.
    drive_.reset();
    fs::remove_all(dir_);
  }

  // The epoch lives in the serialized configuration, not in an argument of the header, so a copy's
  // age is chosen here.
  static std::string config_bytes(uint64_t epoch) {
    tvapi::TarvoConfig c;
    c.set_config_ver(4);
    c.set_config_epoch(epoch);
    c.set_uuid_low(kLow);
    c.set_uuid_high(kHigh);
    (*c.mutable_pd_map_v3())[3].set_guid("tarvo.blk:/dev/pd3");
    return c.SerializeAsString();
  }

  // Writes header and copy the way a configuration save does.
  void write_copy(const tvshared::MetadataHeader& h, const std::string& bytes) {
    // Region 0 is the header, region 1 the copy. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_EQ(drive_->write_metadata(0, &h, sizeof(h)), 0);
    ASSERT_EQ(drive_->write_metadata(1, bytes.data(), bytes.size()), 0);
  }

  fs::path dir_;
  std::unique_ptr<FileDrive> drive_;
};

TEST_F(PdMetadata, CopyWrittenByTheDriveIsFoundWhereTheRestoreLooks) {
  const std::string bytes = config_bytes(9);
  write_copy(tvshared::make_metadata_header(100, kLow, kHigh, bytes), bytes);
  EXPECT_EQ(drive_->check_metadata(9, kHigh, kLow), 0);
  EXPECT_EQ(drive_->offline_marks, 0);

  // The restore knows only the device size.
  const auto area = tvshared::restore_area_offset(kMediaSize);
  ASSERT_TRUE(area.has_value());
  // Two independent calculations must meet: the restore derives the offset from the device size,
  // the drive from its data_sectors.
  EXPECT_EQ(*area, drive_->area_offset());
  tvshared::MetadataCopy copy;
  auto reader = [&](uint64_t off, void* buf, std::size_t len) {
    const std::string got = drive_->read_raw(off, len);
    // read_raw returns an empty string on a short read, which becomes an error here.
    if (got.size() != len) return -5;
    std::memcpy(buf, got.data(), len);
    return 0;
  };
  ASSERT_EQ(tvshared::read_metadata_copy(reader, *area, &copy), tvshared::MetadataCopyStatus::ok);
  EXPECT_EQ(copy.config, bytes);
}

// What the start-up check makes of each kind of area: result, and whether the drive goes offline.
TEST_F(PdMetadata, CheckAgainstTheRunningConfiguration) {
  struct Case {
    const char* name;
    std::function<void(tvshared::MetadataHeader&, std::string&)> spoil;
    uint64_t running_epoch;
    int result;
    bool offline;
    bool member = false;  // the drive is a group member
  };
  // Every copy is made with epoch 5, so a running epoch of 5 is current, 6 makes the copy outdated
  // and 4 puts it ahead. Only the first passes. Being refused and being taken offline are
  // separate: damaged checksums give -22 but leave the drive usable, while another system's
  // identity also takes it offline.
  const std::vector<Case> cases = {
      {"current", [](auto&, auto&) {}, 5, 0, false},
      {"outdated copy", [](auto&, auto&) {}, 6, -22, false},
      {"epoch ahead", [](auto&, auto&) {}, 4, -22, false},
      // A free drive deallocated whole (by a group creation that never saved) holds nothing
      // foreign; a member whose area is gone does not count as one of this system's.
      {"blank area of a free drive", [](auto& h, auto&) { std::memset(&h, 0, sizeof(h)); }, 5, -22, false},
      {"blank area of a member", [](auto& h, auto&) { std::memset(&h, 0, sizeof(h)); }, 5, -22, true, true},
      {"other system",
       [](auto& h, auto& c) { h = tvshared::make_metadata_header(1, kLow + 1, kHigh, c); }, 5, -22, true},
      {"header checksum", [](auto& h, auto&) { h.time ^= 1; }, 5, -22, false},
      {"version",
       [](auto& h, auto&) {
         // The CRC is renewed so that the version itself is refused, not a checksum mismatch.
         h.version = 2;
         h.header_crc = tvshared::metadata_header_crc(h);
       },
       5, -22, false},
      {"config checksum", [](auto&, auto& c) { c[c.size() - 1] ^= 0x01; }, 5, -22, false},
      {"copy larger than its region",
       [](auto& h, auto&) {
         // One byte over 2 MiB under a valid header CRC. Unlike a bad checksum this takes the
         // drive offline.
         h.config_size = 0x200001;
         h.header_crc = tvshared::metadata_header_crc(h);
       },
       5, -22, true},
  };
  for (const Case& c : cases) {
    drive_ = std::make_unique<FileDrive>(dir_ / (std::string("case") + ".img"), kMediaSize, 3, "g");
    // All cases share one image. Cutting it to nothing and extending it again leaves only zeros,
    // so no case sees the area of the one before.
    fs::resize_file(drive_->media(), 0);
    fs::resize_file(drive_->media(), kMediaSize);
    if (c.member) drive_->info.flags |= tvapi::PDF_USED;
    std::string bytes = config_bytes(5);
    tvshared::MetadataHeader h = tvshared::make_metadata_header(100, kLow, kHigh, bytes);
    c.spoil(h, bytes);
    write_copy(h, bytes);
    EXPECT_EQ(drive_->check_metadata(c.running_epoch, kHigh, kLow), c.result) << c.name;
    // FileDrive counts a mark only when the drive was not yet disabled, so 1 means the transition
    // happened, however often it was requested.
    EXPECT_EQ(drive_->offline_marks, c.offline ? 1 : 0) << c.name;
    EXPECT_EQ(drive_->info.state == tvapi::PDS_OFFLINE, c.offline) << c.name;
  }
}

TEST_F(PdMetadata, OldFormatHeaderIsReadWithoutChecksums) {
  // A copy of exactly 3000 bytes, its size in reserved 1, no CRCs or identity.
  tvapi::TarvoConfig c;
  c.set_config_epoch(5);
  std::string pad;
  std::string bytes;
  // Near 3000 bytes each added character lengthens the output by exactly one byte, as the length
  // prefixes last grew at around 128. The loop therefore stops on 3000 and not beyond it.
  do {
    pad.push_back('p');
    (*c.mutable_pd_map_v3())[0].set_guid(pad);
    bytes = c.SerializeAsString();
  } while (bytes.size() < 3000);
  ASSERT_EQ(bytes.size(), 3000u);
  tvshared::MetadataHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.magic, tvshared::kMetadataMagic, 16);
  // A non-zero value here marks the old format and gives the copy's size; current headers hold 0.
  h.reserved1 = 3000;
  write_copy(h, bytes);
  // Garbage behind the copy must not be read.
  const std::string junk(100, '\xff');
  // The copy starts 4096 bytes after the header, so this lands directly behind its last byte.
  // internal_write takes an offset on the drive, not within a region.
  ASSERT_EQ(drive_->internal_write(junk.data(), drive_->area_offset() + 4096 + 3000, junk.size()), 0);
  EXPECT_EQ(drive_->check_metadata(5, 0, 0), 0);
  EXPECT_EQ(drive_->check_metadata(6, 0, 0), -22);
  EXPECT_EQ(drive_->offline_marks, 0);
}

TEST_F(PdMetadata, LimitsAndSkippedDrives) {
  std::vector<unsigned char> buf(4097, 0xAB);
  EXPECT_EQ(drive_->write_metadata(0, buf.data(), 4097), -132);
  // The buffer is far smaller than the length given, so the refusal has to come before any byte is
  // transferred.
  EXPECT_EQ(drive_->read_metadata(1, buf.data(), 0x200001), -132);
  EXPECT_EQ(drive_->read_metadata(0, buf.data(), 0), 0);
  EXPECT_EQ(drive_->internal_write(buf.data(), 0, 0), 0);
  EXPECT_EQ(drive_->read_metadata(2, buf.data(), 1), -22);
  EXPECT_EQ(drive_->write_metadata(-1, buf.data(), 1), -22);
  // Nothing larger than the data area goes to the drive.
  const uint64_t sectors = drive_->info.data_sectors;
  drive_->info.data_sectors = 4;  // 2048 bytes
  EXPECT_EQ(drive_->read_metadata(0, buf.data(), 4096), -132);
  EXPECT_EQ(drive_->write_metadata(0, buf.data(), 4096), -132);
  drive_->info.data_sectors = sectors;
  // All refusals and zero-length calls above ended before metadata_io.
  EXPECT_EQ(drive_->io_calls, 0);

  // A drive without a metadata area is never read, checked or written.
  drive_->info.flags |= tvapi::PDF_NO_METADATA;
  // Reading reports -1, as there is nothing to return, while writing, checking and wiping succeed
  // without effect, so a caller going through all drives need not skip this one.
  EXPECT_EQ(drive_->read_metadata(0, buf.data(), 4096), -1);
  EXPECT_EQ(drive_->write_metadata(0, buf.data(), 4096), 0);
  EXPECT_EQ(drive_->check_metadata(1, kHigh, kLow), 0);
  EXPECT_EQ(drive_->wipe_metadata(), 0);
  EXPECT_EQ(drive_->io_calls, 0);
  drive_->info.flags &= ~tvapi::PDF_NO_METADATA;

  // A missing drive is neither wiped nor checked.
  drive_->info.state = tvapi::PDS_MISSING;
  drive_->io_calls = 0;
  EXPECT_EQ(drive_->wipe_metadata(), 0);
  EXPECT_EQ(drive_->check_metadata(1, kHigh, kLow), 0);
  EXPECT_EQ(drive_->io_calls, 0);
}

TEST_F(PdMetadata, WipeZeroesHeaderAndStartOfCopy) {
  // Longer than the wiped part. The wipe covers 0x8000 = 32768 bytes from the header on, thus 4096
  // of header and 28672 of the copy; the byte after that is still a 'c'.
  const std::string bytes(40000, 'c');
  write_copy(tvshared::make_metadata_header(1, kLow, kHigh, bytes), bytes);
  drive_->info.state = tvapi::PDS_ONLINE;
  ASSERT_EQ(drive_->wipe_metadata(), 0);
  const std::string wiped = drive_->read_raw(drive_->area_offset(), 0x8000);
  EXPECT_EQ(wiped, std::string(0x8000, '\0'));
  EXPECT_EQ(drive_->read_raw(drive_->area_offset() + 0x8000, 1), "c");
  EXPECT_EQ(drive_->check_metadata(1, kHigh, kLow), -22);  // no area any more
}

}  // namespace
