// NVMe and SCSI pass-through against the simulated controllers and disks.
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "hw/windows/passthrough.h"
#include "sim_fixture.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// The order of the add_nvme calls fixes the numbers the tests use: disk_path(0) to disk_path(2)
// are these controllers in turn. The fields set afterwards override the simulator's defaults, so a
// controller inserted between them shifts the meaning of every later index.
Json passthrough_world() {
  Json w = hwtest::small_world();
  hwtest::add_nvme(w);  // 0: every capability
  hwtest::add_nvme(w);  // 1: none
  hwtest::add_nvme(w);  // 2: invalid identify data
  auto& c = w["nvme_controllers"];
  // NVMe bit masks: 0x0008 is bit 3 of OACS, namespace management. 0x000D is 1101 in binary, so
  // ONCS bits 0, 2 and 3: compare, dataset management and write zeroes.
  c[0]["oacs"] = 0x0008;
  c[0]["oncs"] = 0x000D;
  c[1]["oacs"] = 0;
  c[1]["oncs"] = 0;
  c[1]["vwc"] = 0;
  // Zeroes after a deallocation are reported by the namespace, not the controller, so this has to
  // be cleared as well for the capabilities to come out as 0.
  c[1]["namespaces"][0]["dlfeat"] = 0;
  c[2]["vendor_id"] = 0;
  w["disks"].push_back(hwtest::sas_disk("sas1", 5, "naa.5000cca012345678", "ST1200MM0099"));
  // The quarter size differs from that of sas1, so a size left over from an earlier query cannot
  // pass for this disk's.
  w["disks"].push_back({{"id", "bare"}, {"bus", "sata"}, {"vendor", "ATA"}, {"product", "Bare"}, {"identifiers", Json::array()},
                        {"size_bytes", hwtest::kGiB / 4}, {"media", "bare.img"}, {"disk_number", 6}, {"pci", {{"bus", 0x31}}}});
  return w;
}

class Passthrough : public hwtest::SimTest<passthrough_world> {
 protected:
  // Reads the simulator's backing file directly, so a write is checked without trusting
  // raw_disk_io's own read path. The 0xEE fill makes a short file read visible: with a zero fill
  // it would look like zeroed media.
  std::vector<std::uint8_t> media_bytes(const std::string& name, std::uint64_t offset, std::size_t n) {
    std::vector<std::uint8_t> out(n, 0xEE);
    std::ifstream f(sim_.media(name), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return out;
  }
};

TEST_F(Passthrough, RawDiskIo) {
  const std::string path = sim_.disk_path(0);
  const std::uint64_t at = 1 << 20;
  // The whole block is filled first. Otherwise the zeros expected after the 512 bytes below could
  // be those of a media file never written.
  std::vector<std::uint8_t> full(4096, 0xAA);
  ASSERT_EQ(raw_disk_io(path, full.data(), at, 4096, false), 0);

  // A 512-byte write goes out as 4096 bytes: the 512 given and zeros after them.
  std::vector<std::uint8_t> small(512, 0x5A);
  ASSERT_EQ(raw_disk_io(path, small.data(), at, 512, false), 0);
  std::vector<std::uint8_t> expect(4096, 0);
  std::fill(expect.begin(), expect.begin() + 512, 0x5A);
  EXPECT_EQ(media_bytes("nvme0n1.img", at, 4096), expect);

  std::vector<std::uint8_t> back(512, 0);
  ASSERT_EQ(raw_disk_io(path, back.data(), at, 512, true), 0);
  EXPECT_EQ(back, small);

  std::vector<std::uint8_t> big(8192, 0);
  ASSERT_EQ(raw_disk_io(path, big.data(), 0, 8192, true), 0);
  EXPECT_EQ(big, media_bytes("nvme0n1.img", 0, 8192));

  // Fewer bytes than asked for is a failure, not a success with stale data.
  EXPECT_EQ(raw_disk_io(path, big.data(), hwtest::kGiB - 4096, 8192, true), -5);
  EXPECT_TRUE(log_.has("Short read"));
  // A path that cannot be opened gives -13, distinct from the -5 of a transfer that fell short.
  EXPECT_EQ(raw_disk_io("\\\\?\\scsi#disk&ven_gone#x", big.data(), 0, 8192, true), -13);
  // Checked after the failing calls too, so an error path that forgets to close its handle shows
  // here.
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);
}

TEST_F(Passthrough, NvmeCapabilitiesAndIdentifyChecks) {
  std::uint64_t caps = 0;
  EXPECT_EQ(nvme_get_caps(sim_.disk_path(0), caps), 0);
  EXPECT_EQ(caps, NVME_CAP_NS_MGMT | NVME_CAP_DSM | NVME_CAP_DEALLOC_ZEROES | NVME_CAP_WRITE_ZEROES |
                      NVME_CAP_COMPARE | NVME_CAP_VWC);
  EXPECT_EQ(nvme_get_caps(sim_.disk_path(1), caps), 0);
  EXPECT_EQ(caps, 0u);
  EXPECT_EQ(nvme_get_caps(sim_.disk_path(2), caps), -22);
  EXPECT_TRUE(log_.has("Get Identify Controller Data not valid."));
  EXPECT_EQ(nvme_get_caps(disk("sas1"), caps), -22);  // no NVMe behind a SAS disk
  EXPECT_TRUE(log_.has("Identify Controller: DeviceIoControl failed: 50"));
}

TEST_F(Passthrough, WriteCacheSmartAndDeallocate) {
  const std::string path = sim_.disk_path(0);
  bool on = false;
  EXPECT_EQ(nvme_get_vwc(path, on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(nvme_set_vwc(path, false), 0);
  // Feature 6 is the volatile write cache in NVMe. Looking at the controller's own state shows
  // that the setting reached it and was not merely remembered by the caller's side.
  EXPECT_EQ(sim_.ctrl(0)["features"]["6"], 0);
  EXPECT_EQ(nvme_get_vwc(path, on), 0);
  EXPECT_FALSE(on);
  // The code for a disk that is not NVMe depends on the call: -5 here, -22 from nvme_get_caps and
  // nvme_dealloc_path.
  EXPECT_EQ(nvme_get_vwc(disk("sas1"), on), -5);

  NvmeSmartLog smart{};
  EXPECT_EQ(nvme_get_smart_path(path, smart), 0);
  // Bytes 1 and 2 of the SMART log hold the temperature in kelvins, low byte first: 0x34 + 0x01 *
  // 256 = 308, which is 35 °C. Byte 3 is the available spare in percent.
  EXPECT_EQ(smart[1] | smart[2] << 8, 308);
  EXPECT_EQ(smart[3], 100);

  // Non-zero data goes in first, so the zeros found afterwards can only come from the
  // deallocation.
  std::vector<std::uint8_t> data(4096, 0x77);
  ASSERT_EQ(raw_disk_io(path, data.data(), 0, 4096, false), 0);
  EXPECT_EQ(nvme_dealloc_path(path), 0);
  EXPECT_EQ(media_bytes("nvme0n1.img", 0, 4096), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(sim_.world()["nvme_controllers"][0]["namespaces"][0]["trim_count"], 1);
  EXPECT_EQ(nvme_dealloc_path(disk("sas1")), -22);
}

TEST_F(Passthrough, ScsiIdentityAndSize) {
  // The outputs start with values the disk does not have, so an output that was never assigned
  // fails the checks. The WWID's hex digits come back in upper case although the world spells them
  // in lower case.
  std::string wwid = "before", model;
  std::uint64_t size = 0;
  bool media = true;
  EXPECT_EQ(scsi_get_dev_info(disk("sas1"), wwid, model, size, media), 0);
  EXPECT_EQ(wwid, "naa.5000CCA012345678");
  EXPECT_EQ(model, "ST1200MM0099");
  EXPECT_EQ(size, hwtest::kGiB);
  EXPECT_FALSE(media);

  // Without identifiers the call still succeeds on the length, the WWID left as it was.
  wwid = "before";
  EXPECT_EQ(scsi_get_dev_info(disk("bare"), wwid, model, size, media), 0);
  EXPECT_EQ(wwid, "before");
  EXPECT_EQ(size, hwtest::kGiB / 4);
  EXPECT_TRUE(log_.has("warning Faid to get WWID of " + disk("bare") + ": -2"));

  EXPECT_EQ(get_dev_size(disk("sas1"), size), 0);
  EXPECT_EQ(size, hwtest::kGiB);
  EXPECT_EQ(get_dev_size("\\\\?\\scsi#disk&ven_gone#x", size), -13);
  // The same missing path gives -13 from get_dev_size but -2 here, so callers cannot compare the
  // two codes.
  EXPECT_EQ(scsi_get_dev_info("\\\\?\\scsi#disk&ven_gone#x", wwid, model, size, media), -2);
}

TEST_F(Passthrough, DiskHandle) {
  auto h = open_disk_handle(disk("sas1"));
  ASSERT_TRUE(h);
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 1u);
  std::uint64_t size = 0;
  EXPECT_EQ(scsi_get_dev_size(h->get(), size), 0);
  // Dropping the handle object is what closes the handle: the count goes from 1 back to 0 without
  // an explicit close.
  h.reset();
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);
  EXPECT_FALSE(open_disk_handle("\\\\?\\scsi#disk&ven_gone#x"));
  EXPECT_TRUE(log_.has("Failed to CreateFile() \\\\?\\scsi#disk&ven_gone#x: 2"));
}

}  // namespace
