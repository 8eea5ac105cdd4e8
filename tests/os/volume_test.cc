// Volumes on disks, and the read-only and offline attributes.
#include <gtest/gtest.h>

#include "os/disk_volume.h"
#include "plat/storage.h"
#include "sim_fixture.h"
#include "tarvoapi_public.pb.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// The number completes the 16 hex digits of the wwid (5 gives naa.5000cca000000005), so it must
// stay a single digit and differ between disks. The id in the product text makes the interface
// path recognisable, which the fault in FailedAttributeChangeIsReported relies on.
Json plain_disk(const std::string& id, int number) {
  return hwtest::sas_disk(id, number, "naa.5000cca00000000" + std::to_string(number), "ST " + id);
}

// sas1 stays without a volume, while D: has one extent on data1 and one on data2. Each extent is
// 512 MiB starting at 1 MiB, which fits the one GiB disks.
Json volume_world() {
  Json w = hwtest::small_world();
  hwtest::add_nvme(w);
  w["disks"].push_back(plain_disk("sas1", 5));
  w["disks"].push_back(plain_disk("data1", 6));
  w["disks"].push_back(plain_disk("data2", 8));
  w["volumes"].push_back({{"name", "\\\\?\\Volume{5a170000-0000-0000-0000-0000000000d1}\\"},
                          {"mount_points", Json::array({"D:\\"})},
                          {"extents", Json::array({{{"disk", "data1"}, {"offset", 1048576}, {"length", 1 << 29}},
                                                   {{"disk", "data2"}, {"offset", 1048576}, {"length", 1 << 29}}})}});
  // A volume whose name comes without the closing backslash is opened as it stands.
  w["disks"].push_back(plain_disk("data3", 9));
  w["volumes"].push_back({{"name", "\\\\?\\Volume{5a170000-0000-0000-0000-0000000000e1}"},
                          {"extents", Json::array({{{"disk", "data3"}, {"offset", 1048576}, {"length", 1 << 29}}})}});
  return w;
}

class Volumes : public hwtest::SimTest<volume_world> {
 protected:
  // The id must name a disk of the world, because value() throws on the null that named_disk
  // returns otherwise. A disk with no recorded attributes counts as 0.
  int attributes(const char* id) { return sim_.named_disk(id).value("disk_attributes", 0); }
  // D: is at index 1 because volume_world appends it directly after C:. A fresh snapshot is taken
  // on each call, so the counters are current.
  Json volume_d() { return sim_.world()["volumes"][1]; }
};

TEST_F(Volumes, DiskHasVolume) {
  struct Case {
    std::string path;
    bool has;
  } cases[] = {
      {sim_.sys_disk_path(), true},
      {disk("data1"), true},  // a volume spanning two disks belongs to both
      {disk("data2"), true},
      {disk("data3"), true},
      {disk("sas1"), false},
      {sim_.disk_path(0), false},
      {"\\\\?\\scsi#disk&ven_gone&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", true},  // cannot tell: refused
  };
  // One cache serves all cases, so later lookups also run against what earlier ones left in it;
  // the answers must match those of the call without a cache.
  VolumeDiskCache cache;
  for (const Case& c : cases) {
    EXPECT_EQ(disk_has_volume(c.path), c.has) << c.path;
    EXPECT_EQ(disk_has_volume(c.path, tvapi::PDT_SCSI, cache), c.has) << c.path;
  }
  EXPECT_TRUE(log_.contains("open \\\\?\\scsi#disk&ven_gone"));
  // A fake device is reported as having no volume, although a path that cannot be opened otherwise
  // counts as having one.
  EXPECT_FALSE(disk_has_volume("tarvodev:fake", tvapi::PDT_FAKE, cache));
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);
}

TEST_F(Volumes, OfflineAndOnline) {
  EXPECT_EQ(set_disk_offline(disk("sas1"), true), 0);
  // Taking a disk offline also makes it read-only, and bringing it back clears both bits.
  EXPECT_EQ(attributes("sas1"), int(plat::kDiskAttributeOffline | plat::kDiskAttributeReadOnly));
  EXPECT_EQ(set_disk_offline(disk("sas1"), false), 0);
  EXPECT_EQ(attributes("sas1"), 0);

  // With a volume: locked and dismounted before each attribute, and unlocked after.
  EXPECT_EQ(set_disk_offline(disk("data1"), true), 0);
  EXPECT_EQ(attributes("data1"), 3);
  // Two attributes are changed, read-only and offline, with one lock and one dismount for each.
  EXPECT_EQ(volume_d().value("lock_attempts", 0), 2);
  EXPECT_EQ(volume_d().value("dismount_count", 0), 2);
  EXPECT_FALSE(log_.contains("lock volume failed"));
  EXPECT_EQ(sim_.machine().device_io().open_handles(), 0u);

  // data2 shares D: with data1, so the counter continues from 2. A single attribute adds one
  // attempt, giving 3; a lock still held would have caused retries as in the next test.
  EXPECT_EQ(set_disk_readonly(disk("data2"), true), 0);
  EXPECT_EQ(attributes("data2"), int(plat::kDiskAttributeReadOnly));
  EXPECT_EQ(volume_d().value("lock_attempts", 0), 3);  // the earlier locks were all released
  EXPECT_EQ(set_disk_readonly(disk("data2"), false), 0);
  EXPECT_EQ(attributes("data2"), 0);
}

TEST_F(Volumes, VolumeInUseIsDismountedAnyway) {
  sim_.edit([](Json& w) { w["volumes"][1]["in_use"] = true; });
  EXPECT_EQ(set_disk_readonly(disk("data1"), true), 0);
  // The lock is tried five times for the one attribute change, then a single warning is logged and
  // the dismount and the change go ahead without it.
  EXPECT_EQ(volume_d().value("lock_attempts", 0), 5);
  EXPECT_EQ(log_.count("warning lock volume failed. last error = 0x00000005"), 1);
  EXPECT_EQ(volume_d().value("dismount_count", 0), 1);
  EXPECT_EQ(attributes("data1"), int(plat::kDiskAttributeReadOnly));
}

TEST_F(Volumes, DiskThatCannotBeOpened) {
  const std::string gone = "\\\\?\\scsi#disk&ven_gone&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // Unlike disk_has_volume, which answers true for this path, the setters return an error of their
  // own for a disk they cannot open.
  EXPECT_EQ(set_disk_readonly(gone, true), -11);
  EXPECT_EQ(set_disk_offline(gone, true), -11);
  EXPECT_TRUE(log_.contains("debug failed to open devpath[" + gone + "] LastError=2"));
}

// A failed attribute change is reported; the other steps still run.
TEST_F(Volumes, FailedAttributeChangeIsReported) {
  // The text "st_data1" comes from the product "ST data1" in the disk's path, so sas1 is not
  // affected. The fault stays active for the whole test, and its error 31 appears in the log as
  // 0x0000001F.
  sim_.machine().faults().add({"device_io.ioctl", "st_data1", plat::kIoctlDiskSetDiskAttributes, 31, -1});
  EXPECT_EQ(set_disk_offline(disk("data1"), true), -5);
  EXPECT_TRUE(log_.contains("Set " + disk("data1") + " readonly failed. last error = 0x0000001F"));
  EXPECT_TRUE(log_.contains("Set " + disk("data1") + " offline failed. last error = 0x0000001F"));
  // Two dismounts show that the offline step ran after the read-only step had failed.
  EXPECT_EQ(volume_d().value("dismount_count", 0), 2);
  EXPECT_EQ(set_disk_offline(disk("data1"), false), -5);
  EXPECT_TRUE(log_.contains("Clear " + disk("data1") + " readonly failed"));
  EXPECT_TRUE(log_.contains("Set " + disk("data1") + " online failed"));
  EXPECT_EQ(set_disk_readonly(disk("data1"), true), -5);
  EXPECT_EQ(attributes("data1"), 0);
  EXPECT_EQ(set_disk_readonly(disk("sas1"), true), 0);
}

}  // namespace
