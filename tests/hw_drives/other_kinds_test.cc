// The fabric, SCSI, generic block and fake drives on the simulated machine, the factory and the
// identifier classifier.

#include "drive_fixture.h"
#include "hw/drives/other_drives.h"
#include "os/nvme_inventory.h"
#include "os/passthrough.h"

namespace drivetest {
namespace {

// Sizes for these four are set in kinds_world; the two middle ones sit exactly on and one byte
// below the smallest size the block kinds accept.
constexpr const char* kSasWwid = "naa.5000C50000000001";
constexpr const char* kSmallWwid = "naa.5000C50000000002";
constexpr const char* kTinyWwid = "naa.5000C50000000003";
constexpr const char* kHugeWwid = "naa.5000C50000000004";

// Adds four SAS disks and a second NVMe controller spec of 1 GiB to the small world. The 128 MiB
// pair probes the minimum size, and the 1 TiB disk leaves room for a configured limit to be the
// value that counts.
Json kinds_world() {
  Json w = small_world();
  w["disks"].push_back(sas_disk("sas1", 2, kSasWwid));
  w["disks"].push_back(sas_disk("sas2", 3, kSmallWwid, 128 * kMiB));
  w["disks"].push_back(sas_disk("sas3", 4, kTinyWwid, 128 * kMiB - 1));
  w["disks"].push_back(sas_disk("sas4", 5, kHugeWwid, 1024 * kGiB));
  sim::NvmeControllerSpec spec;
  spec.size_bytes = kGiB;
  sim::add_nvme_controller(w, spec);
  return w;
}

class OtherKinds : public DriveTest {
 protected:
  void SetUp() override { start(kinds_world()); }
  // Goes through the factory rather than a constructor, so each drive is attached as part of being
  // made. The result is null when the factory returns nothing or a class other than T; a drive
  // that could not attach is still returned, in the missing state. Drives that live side by side
  // in one test are given different pd_id values so their log lines can be told apart.
  template <class T>
  std::unique_ptr<T> make(tvapi::PhysicalDriveType type, const std::string& guid, uint64_t restricted = 0,
                          uint32_t timeout_ms = 20000, int pd_id = 3) {
    auto c = config(type, guid, pd_id);
    c.set_restricted_nr_sects(restricted);
    c.set_timeout_ms(timeout_ms);
    auto pd = create(c);
    return std::unique_ptr<T>(dynamic_cast<T*>(pd.release()));
  }
  // The prefix followed by the disk's device path is the whole identifier of a generic block
  // drive, so it is also the text expected after "guid" in the log.
  std::string blk(const std::string& disk_id) { return std::string(BlockDeviceDrive::kPrefix) + disk_path(disk_id); }
};

// Follows one drive from attach through I/O, cache calls and reset to destruction, checking at
// each end what the miniport holds for its instance.
TEST_F(OtherKinds, ScsiDiskIsAttachedUsedAndReleased) {
  auto pd = make<SCSIDrive>(tvapi::PDT_SCSI, kSasWwid);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_GE(pd->instance(), 0);
  EXPECT_EQ(mp->instance_kind(uint32_t(pd->instance())), sim::Miniport::InstanceKind::block);
  EXPECT_EQ(pd->dev_path(), disk_path("sas1"));
  // 64 MiB of the disk are held back from data: 1 GiB less 64 MiB is 1,006,632,960 bytes, which
  // gives 1,966,080 sectors of 512 bytes.
  EXPECT_EQ(pd->data_sectors(), (kGiB - 64 * kMiB) / 512);
  EXPECT_EQ(pd->nrq(), 65u);
  EXPECT_EQ(pd->qlen(), 9u);
  EXPECT_EQ(pd->lba_shift(), 9u);
  EXPECT_EQ(pd->model().substr(0, 6), "ST1200");
  EXPECT_EQ(pd->get_doorbell_stride(), 4u);
  EXPECT_FALSE(pd->get_media_flag());
  EXPECT_TRUE(log.has_line("info PD3 created: guid " + std::string(kSasWwid) + " state unconfigured good nrq 65 qlen 9"));

  // The metadata area is written and read through the device path.
  const std::string header(4096, 'h');
  // ASSERT stops the test here on failure, because the comparison below means nothing unless both
  // transfers worked.
  ASSERT_EQ(pd->write_metadata(0, header.data(), header.size()), 0);
  std::string back(4096, '\0');
  ASSERT_EQ(pd->read_metadata(0, back.data(), back.size()), 0);
  EXPECT_EQ(back, header);

  // A cache flush is not a request this kind knows.
  EXPECT_EQ(pd->flush_cache(), -1);
  EXPECT_TRUE(log.has_line("error Unknown internal req type 2"));
  // The cache calls succeed on this kind but change nothing: the variable keeps its true, and
  // switching the cache off leaves PDF_VWC_OFF clear. The fabric kind does set that flag.
  bool on = true;
  EXPECT_EQ(pd->get_vwc(on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(pd->set_vwc(false), 0);
  EXPECT_FALSE(pd->flags() & tvapi::PDF_VWC_OFF);
  EXPECT_EQ(pd->dealloc_all(), -129);

  // Forgets the attach and I/O traffic, so the counts that follow cover just the reset and the
  // destruction.
  mp->clear_envelopes();
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(envelopes(IOCTL_BLK_RESET), 1u);

  // The number must be copied first, since pd.reset() below destroys the drive object itself,
  // unlike pd->reset() above, which resets the device.
  const auto instance = uint32_t(pd->instance());
  pd.reset();
  // Counted since the clear before the device reset, so a single destroy also shows that the reset
  // did not tear the instance down.
  EXPECT_EQ(envelopes(IOCTL_BLK_DESTROY), 1u);
  EXPECT_EQ(mp->instance_kind(instance), sim::Miniport::InstanceKind::free);
  EXPECT_TRUE(log.contains("info PD3 destroyed: guid " + std::string(kSasWwid)));
}

// The limit is inclusive. At exactly 128 MiB, 64 MiB remain after the reserved part, or 131,072
// sectors; one byte less and the drive stays missing.
TEST_F(OtherKinds, BlockKindsNeedOneHundredTwentyEightMebibytes) {
  auto exact = make<SCSIDrive>(tvapi::PDT_SCSI, kSmallWwid);
  EXPECT_EQ(exact->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(exact->data_sectors(), 131072u);

  // Starts the log afresh so that the check for an absent "PD4 created" line looks at the
  // undersized drive alone.
  log.clear();
  auto tiny = make<SCSIDrive>(tvapi::PDT_SCSI, kTinyWwid, 0, 20000, 4);
  EXPECT_EQ(tiny->state(), tvapi::PDS_MISSING);
  // Asking again fails the same way: the size is checked on every attach attempt, and a failed one
  // leaves the object usable but missing.
  EXPECT_EQ(tiny->init_drive(PdMissing::keep), -22);
  EXPECT_TRUE(log.contains("error PD4 size too small: " + std::to_string(128 * kMiB - 1)));
  EXPECT_FALSE(log.contains("PD4 created"));

  // A generic block device takes the same values, limited by its configured size.
  auto limited = make<BlockDeviceDrive>(tvapi::PDT_GENERIC_BLK, blk("sas4"), 1000003, 20000, 5);
  EXPECT_EQ(limited->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  // The configured limit of 1000003 sectors lies far below the 1 TiB disk, so it decides the size,
  // and it is rounded down to 1000000.
  EXPECT_EQ(limited->data_sectors(), 1000000u);
  EXPECT_EQ(limited->model(), "TARVO_Generic_Blk");
  EXPECT_TRUE(log.has_line("info PD5 created: guid " + blk("sas4") +
                           " state unconfigured good nrq 65 qlen 9 sects 1000000"));
}

// Removes and returns each kind through the common base class, then shows that a return depends on
// the disk still being present.
TEST_F(OtherKinds, HotRemovalAndReturnOfTheBlockKinds) {
  auto scsi = make<SCSIDrive>(tvapi::PDT_SCSI, kSasWwid);
  auto gen = make<BlockDeviceDrive>(tvapi::PDT_GENERIC_BLK, blk("sas4"), 0, 20000, 4);
  auto fab = make<NVMeFabricDrive>(tvapi::PDT_NVME_FABRIC, ns_wwid(0), 0, 20000, 5);
  // The element type is spelled out because the three pointers have different classes and would
  // not deduce to one list type.
  for (BlockKindDrive* pd : std::initializer_list<BlockKindDrive*>{scsi.get(), gen.get(), fab.get()}) {
    SCOPED_TRACE(pd->guid());
    // Cleared for each drive, so the single destroy expected below belongs to this removal and not
    // to an earlier turn of the loop.
    mp->clear_envelopes();
    EXPECT_EQ(pd->hotremove(), 0);
    EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
    EXPECT_EQ(pd->instance(), -1);
    EXPECT_EQ(envelopes(IOCTL_BLK_DESTROY), 1u);
    // A second removal is refused without sending anything to the miniport, since the first one
    // already gave up the instance.
    mp->clear_envelopes();
    EXPECT_EQ(pd->hotremove(), -103);
    EXPECT_TRUE(mp->envelopes().empty());
    // Plugging in attaches the drive anew: it gets a valid instance again in place of -1 and
    // returns to the state it had before removal.
    EXPECT_EQ(pd->hotplug(), 0);
    EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_GE(pd->instance(), 0);
  }
  EXPECT_TRUE(log.contains("warning PD3/ hotremoved in missing state"));
  EXPECT_TRUE(log.contains("info PD3 hot_plugged: guid " + std::string(kSasWwid)));
  EXPECT_TRUE(log.contains("info PD4 hot_plugged: guid " + blk("sas4")));
  EXPECT_TRUE(log.contains("info PD5 hot_plugged: guid " + ns_wwid(0)));

  // A disk that is gone cannot come back by hot-plug.
  ASSERT_EQ(scsi->hotremove(), 0);
  // Takes the disk out of the world while the drive is already missing. The loop ends right after
  // the erase because the iterator may not be advanced once its element is gone.
  edit([](Json& w) {
    auto& disks = w["disks"];
    for (auto it = disks.begin(); it != disks.end(); ++it) {
      if ((*it)["id"] == "sas1") {
        disks.erase(it);
        break;
      }
    }
  });
  EXPECT_EQ(scsi->hotplug(), -22);
  EXPECT_TRUE(log.contains("error PD3 hot_plugged: failed to initialize drive"));
  EXPECT_EQ(scsi->state(), tvapi::PDS_MISSING);
}

TEST_F(OtherKinds, GenericBlockNamesADiskNeverAFile) {
  // The inner block closes the stream, so the text is on disk before any drive is pointed at the
  // file.
  const std::filesystem::path file = root_.path() / "victim.img";
  { std::ofstream(file) << "keep me"; }
  struct Case {
    std::string guid;
    const char* why;
  };
  // Each identifier carries the right prefix, so the refusal has to come from the path behind it.
  // The third has the form of a disk interface path but matches no disk in the world, and the last
  // names a real disk that is excluded because it is the system disk.
  const Case cases[] = {
      {std::string(BlockDeviceDrive::kPrefix) + file.string(), "a host file"},
      {std::string(BlockDeviceDrive::kPrefix) + "C:\\data\\disk.vhd", "a Windows file path"},
      {std::string(BlockDeviceDrive::kPrefix) + "\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
       "no such disk"},
      {blk("sys0"), "the system disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string path;
    tvapi::PhysicalDriveType type = tvapi::PDT_UNKNOWN;
    // The classifier and the attach are checked separately: a drive can be built with a given type
    // without the caller having classified its identifier first.
    EXPECT_LT(resolve_pd_device(c.guid, path, type), 0);
    mp->clear_envelopes();
    auto pd = make<BlockDeviceDrive>(tvapi::PDT_GENERIC_BLK, c.guid);
    EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
    EXPECT_EQ(pd->init_drive(PdMissing::keep), -22);
    // No create request reaches the miniport, neither from the factory's attempt nor from the
    // repeated init_drive.
    EXPECT_EQ(envelopes(IOCTL_BLK_CREATE), 0u);
  }
  // Reads the host file back to show that the attempts to attach it left its contents alone.
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(OtherKinds, GenericBlockRetriesItsSizeForItsTimeOut) {
  // The field opens is the expected number of tries, and it doubles as the expected number of
  // seconds spent.
  struct Case {
    uint32_t timeout_ms;
    int opens;
  };
  // A device that cannot be opened yet is tried once a second, time-out rounded up to seconds.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{3000, 3}, Case{3001, 4}}) {
    SCOPED_TRACE(c.timeout_ms);
    // Makes opening the Seagate disk fail for as long as the fault is registered, so every try is
    // used up.
    sim::Fault f;
    f.call = "device_io.open";
    f.target = "ven_seagate";
    f.error = 2;
    machine().faults().add(f);
    const auto before = clock().elapsed();
    auto pd = make<BlockDeviceDrive>(tvapi::PDT_GENERIC_BLK, blk("sas1"), 0, c.timeout_ms);
    // Removed before the checks so that the next case starts with its own single fault.
    machine().faults().clear();
    EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
    // Tries are inferred from elapsed time, which must fall in a one-second window. A time-out of
    // 3001 ms rounds up to 4, so the span is at least 4 and less than 5 seconds; a time-out of 0
    // must take less than one.
    EXPECT_GE(clock().elapsed() - before, std::chrono::seconds(c.opens));
    EXPECT_LT(clock().elapsed() - before, std::chrono::seconds(c.opens + 1));
  }
}

// The namespace is found by its WWID, but the drive's device path is the disk interface path of
// the controller that carries it.
TEST_F(OtherKinds, FabricNamespaceByItsWwid) {
  auto pd = make<NVMeFabricDrive>(tvapi::PDT_NVME_FABRIC, ns_wwid(0));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->ns_id, 1u);
  EXPECT_EQ(pd->dev_path(), sim::nvme_disk_interface_path(ctrl(0)));
  EXPECT_EQ(pd->data_sectors(), (kGiB - 64 * kMiB) / 512);
  EXPECT_TRUE(pd->caps & NVME_CAP_VWC);
  // This kind has a volatile write cache to control, so switching it off is remembered in the
  // flags.
  EXPECT_EQ(pd->set_vwc(false), 0);
  EXPECT_TRUE(pd->flags() & tvapi::PDF_VWC_OFF);
  EXPECT_TRUE(log.contains("debug blk dev: " + pd->dev_path()));

  // An unknown namespace is a drive that exists, missing; the attach reports success, and so does
  // a deallocation, which has nothing to do.
  auto unknown = make<NVMeFabricDrive>(tvapi::PDT_NVME_FABRIC, "eui.0000000000000bad", 0, 20000, 4);
  // Differs from the SCSI and generic kinds, whose init_drive returns -22 when the device cannot
  // be used; here callers must look at the state, not the return value.
  EXPECT_EQ(unknown->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(unknown->init_drive(PdMissing::keep), 0);
  EXPECT_EQ(unknown->dealloc_all(), 0);
  EXPECT_TRUE(log.contains("warning Cannot dealloc missing PD"));
}

// A fake drive has no device behind it, so its size comes from the configuration and its lifetime
// shows up in the miniport as an allocated instance, not a block one.
TEST_F(OtherKinds, FakeDriveTakesOnlyAnInstance) {
  struct Case {
    uint64_t restricted;
    uint64_t sectors;
  };
  // Zero means no limit and gives 0x80000000 sectors. Other values are rounded down, so 0x80000001
  // becomes 0x80000000 and 1000003 becomes 1000000.
  for (const Case& c : {Case{0, 0x80000000}, Case{0x80000001, 0x80000000}, Case{1000003, 1000000},
                        Case{0x80000000, 0x80000000}}) {
    SCOPED_TRACE(c.restricted);
    auto pd = make<FakeDrive>(tvapi::PDT_FAKE, "tarvo.fake:x", c.restricted, 20000, 6);
    EXPECT_EQ(pd->data_sectors(), c.sectors);
    EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
    // The drive appends its own id to the path; the classifier returns the same path without a
    // number.
    EXPECT_EQ(pd->dev_path(), "tarvodev:fake6");
    EXPECT_EQ(pd->model(), "TARVO_Fake_PD");
    ASSERT_GE(pd->instance(), 0);
    EXPECT_EQ(mp->instance_kind(uint32_t(pd->instance())), sim::Miniport::InstanceKind::allocated);
    // Operations that need a device are refused with one code, while a deallocation succeeds
    // because there is nothing to do.
    InternalIoRecord io{};
    EXPECT_EQ(pd->internal_io(io), -129);
    EXPECT_EQ(pd->hotplug(), -129);
    EXPECT_EQ(pd->hotremove(), -129);
    EXPECT_EQ(pd->set_vwc(false), -129);
    EXPECT_EQ(pd->dealloc_all(), 0);
    const auto instance = uint32_t(pd->instance());
    pd.reset();
    EXPECT_EQ(mp->instance_kind(instance), sim::Miniport::InstanceKind::free);
  }
  EXPECT_TRUE(log.contains("info PD6 created: guid tarvo.fake:x state unconfigured good nrq 65 qlen 9"));
  EXPECT_TRUE(log.contains("info PD6 destroyed"));

  // With the id allocation failing, the drive is created but missing.
  mp->fail_command(IOCTL_ALLOC_ID, 31, 1);
  auto none = make<FakeDrive>(tvapi::PDT_FAKE, "tarvo.fake:y");
  EXPECT_EQ(none->state(), tvapi::PDS_MISSING);
  // Cleared before destruction to show that a drive which never got an id does not try to free
  // one.
  mp->clear_envelopes();
  none.reset();
  EXPECT_EQ(envelopes(IOCTL_FREE_ID), 0u);
}

// Here the factory returns null, unlike a bad identifier of a supported type, which yields a
// missing drive. PDT_NVME_FABRIC_NS is among them even though the classifier reports that type.
TEST_F(OtherKinds, FactoryMakesNoDriveOfTheOtherTypes) {
  for (auto type : {tvapi::PDT_UNKNOWN, tvapi::PDT_NVME_FABRIC_NS, tvapi::PDT_MD_NVME_PCI}) {
    EXPECT_EQ(create(config(type, "x")), nullptr) << type;
  }
}

TEST_F(OtherKinds, IdentifiersAreClassified) {
  const std::string nvme_disk = sim::nvme_disk_interface_path(ctrl(0));
  struct Case {
    std::string id;
    int rc;
    tvapi::PhysicalDriveType type;
    std::string path;
  };
  // An unknown naa identifier still reports PDT_SCSI, since its prefix settles the type before the
  // lookup, whereas an unknown nqn or eui leaves the type unknown. A fake prefix with nothing
  // after it is accepted, and a namespace WWID resolves to the PCI type, so the fabric type has to
  // come from the configuration.
  const Case cases[] = {
      {"tarvo.nvmeof:whatever", 0, tvapi::PDT_NVME_FABRIC_NS, ""},
      {"tarvo.fake:abc", 0, tvapi::PDT_FAKE, "tarvodev:fake"},
      {"tarvo.fake:", 0, tvapi::PDT_FAKE, "tarvodev:fake"},
      {blk("sas1"), 0, tvapi::PDT_GENERIC_BLK, disk_path("sas1")},
      {kSasWwid, 0, tvapi::PDT_SCSI, disk_path("sas1")},
      {"naa.0000000000000000", -2, tvapi::PDT_SCSI, ""},
      {nqn(0), 0, tvapi::PDT_NVME_PCI, nvme_disk},
      {"nqn.2000-01.io.nowhere:none", -2, tvapi::PDT_UNKNOWN, ""},
      {ns_wwid(0), 0, tvapi::PDT_NVME_PCI, nvme_disk},
      {"eui.00000000000000ff", -2, tvapi::PDT_UNKNOWN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string path;
    // Both outputs are reset for each row, so a value left by the row before cannot satisfy a
    // check.
    tvapi::PhysicalDriveType type = tvapi::PDT_UNKNOWN;
    EXPECT_EQ(resolve_pd_device(c.id, path, type), c.rc);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(path, c.path);
  }
  EXPECT_TRUE(log.contains("error Cannot find the WWID: eui.00000000000000ff"));

  // A caller's inventory is used as given.
  NVMeDiskInventory empty;
  std::string path;
  tvapi::PhysicalDriveType type = tvapi::PDT_UNKNOWN;
  // The same nqn resolves with 0 in the table above; given an empty inventory it fails, so no
  // fresh scan fills the gap.
  EXPECT_EQ(resolve_pd_device(nqn(0), path, type, &empty), -2);
}

}  // namespace
}  // namespace drivetest
