// Virtual drives: the VD_CREATE record (padding, NQN terminator, EUI-64 and NGUID, transfer
// limits per mode), the start and resume decisions, the disk path, and the stripe cache on a
// platform without the mapping tool (and with a stand-in tool for the status parsing).

#include <sys/stat.h>

#include <cstring>

#include "sets_fixture.h"
#include "tarvo_test/drive_group_access.h"
#include "tarvo_test/virtual_drive_access.h"

namespace setstest {
namespace {

class Vd : public SetsTest {
 protected:
  std::shared_ptr<TarvoDriveGroup> raid(tvapi::DriveGroupMode mode, int n, int id = 0) {
    Args a;
    a.id = id;
    a.mode = mode;
    a.block_num = 100000;
    drives = stubs(n);
    // Instance numbers of the simulated driver, so that the group can be made there.
    for (auto& d : drives) d->set_instance(ioctl_alloc_id(handle));
    return group(refs(drives), a);
  }
  std::vector<std::shared_ptr<StubDrive>> drives;
};

TEST_F(Vd, TransferLimitsPerMode) {
  struct Case {
    tvapi::DriveGroupMode mode;
    int n;
    uint32_t limit;
    uint8_t shift;
    uint32_t data_m1;
  };
  const Case cases[] = {
      {tvapi::DGM_RAID0, 1, 128, 5, 0},   {tvapi::DGM_RAID0, 2, 256, 6, 0},   {tvapi::DGM_RAID0, 3, 384, 6, 0},
      {tvapi::DGM_RAID0, 4, 512, 7, 0},   {tvapi::DGM_RAID0, 8, 1024, 8, 0},  {tvapi::DGM_RAID0, 16, 2048, 9, 0},
      {tvapi::DGM_RAID0, 32, 2048, 9, 0}, {tvapi::DGM_RAID10, 4, 512, 7, 0},  {tvapi::DGM_RAID10, 2, 256, 6, 0},
      {tvapi::DGM_RAID1, 2, 128, 5, 0},   {tvapi::DGM_RAID1, 3, 128, 5, 0},   {tvapi::DGM_RAID5, 3, 248, 5, 1},
      {tvapi::DGM_RAID5, 4, 372, 6, 2},   {tvapi::DGM_RAID6, 6, 496, 6, 3},   {tvapi::DGM_RAID5, 17, 1984, 8, 15},
      {tvapi::DGM_RAID6, 12, 1240, 8, 9}, {tvapi::DGM_RAID5, 32, 1984, 8, 30},
  };
  for (const Case& c : cases) {
    const int parity = c.mode == tvapi::DGM_RAID5 ? 1 : c.mode == tvapi::DGM_RAID6 ? 2 : 0;
    const VdTransferLimits t = vd_transfer_limits(c.mode, c.n, parity);
    EXPECT_EQ(t.limit, c.limit) << raid_mode_name(c.mode) << " " << c.n;
    EXPECT_EQ(t.shift, c.shift) << raid_mode_name(c.mode) << " " << c.n;
    EXPECT_EQ(t.data_members_m1, c.data_m1) << raid_mode_name(c.mode) << " " << c.n;
  }
}

TEST_F(Vd, CreateRecordLayout) {
  auto dg = raid(tvapi::DGM_RAID6, 6, 1);
  drives[2]->set_force_kmem(true);  // noticed only when the group is made
  auto cfg = vd_config(1, 2, 4, 400, "00112233AABBCCDD");
  cfg.set_model("QVR");
  cfg.set_nqn(std::string(222, 'q'));
  TarvoVirtualDrive* vd = dg->create_vd(cfg);
  ASSERT_TRUE(vd);
  EXPECT_EQ(vd->vd_key(), 0x00010002u);

  VdCreateRecord rec{};
  ASSERT_EQ(vd->fill_create_record(rec), 0);
  const auto* b = reinterpret_cast<const uint8_t*>(&rec);
  EXPECT_EQ(rec.block_offset, 4u);
  EXPECT_EQ(rec.block_num, 400u);
  EXPECT_EQ(rec.dg_id, 1u);
  EXPECT_EQ(rec.vd_id, 2u);
  EXPECT_EQ(rec.optimal, 1u);
  EXPECT_EQ(rec.xfer_limit, 496u);
  EXPECT_EQ(rec.xfer_shift, 6);
  EXPECT_EQ(rec.data_members_m1, 3u);
  EXPECT_EQ(b[384], 1);  // redundant
  EXPECT_EQ(b[385], 0);
  EXPECT_EQ(b[386], 1);  // no member marked for kernel memory at creation
  for (int i = 36; i < 68; ++i) EXPECT_EQ(b[i], 0) << i;
  for (int i = 387; i < 392; ++i) EXPECT_EQ(b[i], 0) << i;
  for (int i = 68; i < 290; ++i) ASSERT_EQ(b[i], 'q') << i;
  EXPECT_EQ(b[290], 0);  // the terminator after 222 bytes
  EXPECT_EQ(std::string(rec.model, 40), "QVR" + std::string(37, ' '));
  EXPECT_EQ(std::string(rec.serial, 20), "00112233AABBCCDD    ");
  EXPECT_EQ(std::string(rec.fw_rev, 8), "0.01    ");
  const uint8_t eui[8] = {0x7A, 0x54, 0x56, 0x33, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(std::memcmp(rec.eui64, eui, 8), 0);
  const uint8_t nguid[16] = {0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x11, 0x22,
                             0x7A, 0x54, 0x56, 0x33, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(std::memcmp(rec.nguid, nguid, 16), 0);

  // A RAID0 group is not redundant; a member marked for kernel memory clears byte 386; the
  // optimal word follows the group's state.
  auto r0 = raid(tvapi::DGM_RAID0, 2, 2);
  DriveGroupTestAccess::force_kmem_member(*r0) = true;
  TarvoVirtualDrive* v0 = r0->create_vd(vd_config(2, 0, 2, 10));
  ASSERT_TRUE(v0);
  const std::pair<tvapi::DriveGroupState, uint32_t> optimal[] = {
      {tvapi::DGS_OPTIMAL, 1}, {tvapi::DGS_INIT, 1}, {tvapi::DGS_RESYNC, 1}, {tvapi::DGS_DEGRADED, 0},
      {tvapi::DGS_RECOVERY, 0}};
  for (const auto& [s, want] : optimal) {
    DriveGroupTestAccess::state(*r0) = s;
    ASSERT_EQ(v0->fill_create_record(rec), 0);
    EXPECT_EQ(rec.optimal, want) << s;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&rec)[384], 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&rec)[386], 0);
  }
}

TEST_F(Vd, SerialReadsAsHexadecimal) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"00112233AABBCCDD", 0x00112233AABBCCDDull},
      {"  0x1f", 0x1F},
      {"abcdefg", 0xABCDEF},
      {"0", 0},
      {"0x", 0},
      {"FFFFFFFFFFFFFFFF", ~0ull},
      {"000000000000000001", 1},  // leading zeros do not overflow
      {"1FFFFFFFFFFFFFFFF", std::nullopt},
      {"G123", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vd_serial_number(text), want) << '"' << text << '"';

  // Distinct serials give distinct NGUIDs.
  EXPECT_NE(vd_nguid(0x0000000100000000ull), vd_nguid(0x0000010000000000ull));
}

TEST_F(Vd, StartAndResumeOnTheSimulatedDriver) {
  auto dg = raid(tvapi::DGM_RAID5, 3);
  ASSERT_EQ(dg->state(), tvapi::DGS_OPTIMAL);
  TarvoVirtualDrive* vd = dg->create_vd(vd_config(0, 0, 2, 100));
  ASSERT_TRUE(vd);

  // Nothing is sent for a group that is not active, or while it zero-initialises.
  DriveGroupTestAccess::state(*dg) = tvapi::DGS_OFFLINE;
  EXPECT_EQ(vd->start(), 0);
  EXPECT_FALSE(vd->started());
  EXPECT_TRUE(log.has_line("warning DG0: Cannot start VD0 in state offline"));
  DriveGroupTestAccess::state(*dg) = tvapi::DGS_INIT;
  DriveGroupTestAccess::flags(*dg) |= tvapi::DGF_ZERO_INIT;
  EXPECT_EQ(vd->start(), 0);
  EXPECT_FALSE(vd->started());
  EXPECT_TRUE(mp->envelopes(IOCTL_VD_CREATE).empty());

  // A serial that does not read as a number fails before any command.
  DriveGroupTestAccess::flags(*dg) &= ~uint32_t(tvapi::DGF_ZERO_INIT);
  DriveGroupTestAccess::state(*dg) = tvapi::DGS_OPTIMAL;
  VirtualDriveTestAccess::serial(*vd) = "not-hex";
  EXPECT_EQ(vd->start(), -22);
  EXPECT_TRUE(mp->envelopes(IOCTL_VD_CREATE).empty());
  VirtualDriveTestAccess::serial(*vd) = "00112233AABBCCDD";

  // The group itself is not in the driver yet: the command fails and the drive stays stopped.
  EXPECT_EQ(vd->start(), -5);
  EXPECT_FALSE(vd->started());
  EXPECT_TRUE(log.contains("DG0: Can not start VD0: -5"));

  ASSERT_EQ(dg->start(), 0);
  EXPECT_EQ(vd->resume(), 0);  // not started: nothing to resume
  EXPECT_TRUE(mp->envelopes(IOCTL_VD_RESUME).empty());
  ASSERT_EQ(vd->start(), 0);
  EXPECT_TRUE(vd->started());
  EXPECT_TRUE(mp->vd_record(0));
  EXPECT_EQ(vd->start(), 0);  // already started
  EXPECT_TRUE(log.has_line("warning DG0: VD0 already started"));

  // The optimal word of VD_RESUME: optimal or init.
  const std::pair<tvapi::DriveGroupState, uint32_t> resumes[] = {
      {tvapi::DGS_OPTIMAL, 1}, {tvapi::DGS_INIT, 1}, {tvapi::DGS_RESYNC, 0}, {tvapi::DGS_DEGRADED, 0}};
  for (const auto& [s, want] : resumes) {
    DriveGroupTestAccess::state(*dg) = s;
    ASSERT_EQ(vd->resume(), 0);
    const auto env = mp->envelopes(IOCTL_VD_RESUME);
    ASSERT_FALSE(env.empty());
    uint32_t words[2];
    std::memcpy(words, env.back().bytes.data() + 12, 8);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], want) << s;
  }
  DriveGroupTestAccess::state(*dg) = tvapi::DGS_FAILED;
  const size_t sent = mp->envelopes(IOCTL_VD_RESUME).size();
  EXPECT_EQ(vd->resume(), 0);
  EXPECT_EQ(mp->envelopes(IOCTL_VD_RESUME).size(), sent);
  EXPECT_TRUE(log.has_line("warning DG0: Cannot resume VD0 in state failed"));
  DriveGroupTestAccess::state(*dg) = tvapi::DGS_OPTIMAL;

  mp->fail_command(IOCTL_VD_DESTROY, 5, 1);
  EXPECT_EQ(vd->stop(), -5);
  EXPECT_TRUE(vd->started());
  log.clear();
  vd->destroy_running();
  EXPECT_TRUE(log.has_line("error DG0: Destroying running VD0!!!!!!!!!!!!!!!!"));
  EXPECT_EQ(vd->stop(), 0);
  EXPECT_FALSE(vd->started());
  EXPECT_FALSE(mp->vd_record(0));
  log.clear();
  vd->destroy_running();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(vd->stop(), 0);
  EXPECT_TRUE(log.has_line("warning DG0: VD0 has not started yet"));
}

TEST_F(Vd, PathsAndEffectiveState) {
  auto dg = raid(tvapi::DGM_RAID1, 2);
  TarvoVirtualDrive* a = dg->create_vd(vd_config(0, 0, 1, 10, "00000000000000A0"));
  TarvoVirtualDrive* b = dg->create_vd(vd_config(0, 1, 11, 10, "00000000000000B0"));
  ASSERT_TRUE(a && b);

  // No disk of this drive: a fresh look-up each time unless the raw path is asked for.
  VirtualDriveTestAccess::dev_path(*a) = "N/A";
  EXPECT_EQ(a->display_path(false), "N/A");
  EXPECT_EQ(a->display_path(true), "N/A");
  VirtualDriveTestAccess::dev_path(*a) = "\\\\.\\PHYSICALDRIVE9";
  EXPECT_EQ(a->display_path(false), "\\\\.\\PHYSICALDRIVE9");
  a->refresh_devpath();
  EXPECT_EQ(VirtualDriveTestAccess::dev_path(*a), "\\\\.\\PHYSICALDRIVE9");  // a known path is kept
  b->refresh_devpath();
  EXPECT_EQ(VirtualDriveTestAccess::dev_path(*b), "N/A");

  // b serves as a's stripe cache; the link is made and broken on both sides.
  a->link_cache(*b);
  EXPECT_EQ(a->unlink_cache(), b);
  EXPECT_EQ(b->cached_vd(), nullptr);
  EXPECT_EQ(a->unlink_cache(), nullptr);
  a->link_cache(*b);
  EXPECT_EQ(b->cached_vd(), a);
  EXPECT_EQ(b->display_path(false), "= Stripe Cache =");
  EXPECT_EQ(a->display_path(false), "");
  VirtualDriveTestAccess::started(*a) = VirtualDriveTestAccess::cache_ready(*a) = true;
  EXPECT_EQ(a->display_path(true), "/dev/mapper/dg0vd0");
  EXPECT_EQ(a->effective_state(), tvapi::DGS_OPTIMAL);
  PhysicalDriveTestAccess::flags(*drives[1]) |= tvapi::PDF_ERROR;
  PhysicalDriveTestAccess::state(*drives[1]) = tvapi::PDS_FAILED;
  dg->update_state();
  EXPECT_EQ(a->effective_state(), tvapi::DGS_DEGRADED);

  const ConfigVdInfo info = a->config_vd_info();
  EXPECT_EQ(info.cache_dg_id, 0);
  EXPECT_EQ(info.cache_vd_id, 1);
  EXPECT_FALSE(info.exported);
  EXPECT_EQ(b->config_vd_info().cache_vd_id, -1);

  // Deleting the cache drive leaves no dangling link behind.
  ASSERT_EQ(dg->delete_vd(1), 0);
  EXPECT_EQ(a->cache_vd(), nullptr);
}

class StripeCache : public Vd {
 protected:
  void SetUp() override {
    dg = raid(tvapi::DGM_RAID5, 3);
    ASSERT_EQ(dg->start(), 0);
    own = dg->create_vd(vd_config(0, 0, 2, 100, "00000000000000A0"));
    cache = dg->create_vd(vd_config(0, 1, 102, 100, "00000000000000B0"));
    ASSERT_TRUE(own && cache);
    ASSERT_EQ(own->start(), 0);
    ASSERT_EQ(cache->start(), 0);
    own->link_cache(*cache);
  }
  // A stand-in mapping tool that prints `output` and exits with `status`.
  void fake_tool(const std::string& output, int status) {
    const auto bin = root_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "dmsetup") << "#!/bin/sh\nprintf '%s' '" << output << "'\nexit " << status << "\n";
    ::chmod((bin / "dmsetup").c_str(), 0755);
    path_.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    machine().world().update([](sim::Json& w) {
      w["process"]["missing_programs"] = sim::Json::array();
      return true;
    });
  }
  std::shared_ptr<TarvoDriveGroup> dg;
  TarvoVirtualDrive* own = nullptr;
  TarvoVirtualDrive* cache = nullptr;
  std::optional<EnvVar> path_;
};

TEST_F(StripeCache, AttachFailsBeforeItWritesAnything) {
  auto b = own;
  ASSERT_EQ(b->unlink_cache(), cache);
  EXPECT_EQ(b->setup_stripe_cache(true), -22);
  EXPECT_TRUE(log.has_line("error BUG: cache_vd not set while setting up stripe-cache"));
  b->link_cache(*cache);
  VirtualDriveTestAccess::started(*cache) = false;
  EXPECT_EQ(own->setup_stripe_cache(true), -22);
  VirtualDriveTestAccess::started(*cache) = true;

  // Even with a disk to write to and a tool that would answer, nothing is wiped and nothing runs:
  // a mapping this platform could not remove again is never made.
  fake_tool("", 0);
  VirtualDriveTestAccess::dev_path(*cache) = (root_.path() / "cache.img").string();
  VirtualDriveTestAccess::dev_path(*own) = (root_.path() / "own.img").string();
  std::ofstream(VirtualDriveTestAccess::dev_path(*cache)) << std::string(8192, 'x');
  EXPECT_EQ(own->setup_stripe_cache(true), -130);
  EXPECT_TRUE(log.has_line("error Failed to add stripe cache: -130"));
  EXPECT_FALSE(own->cache_ready());
  std::ifstream in(VirtualDriveTestAccess::dev_path(*cache));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));
  EXPECT_EQ(own->display_path(false), "");
}

TEST_F(StripeCache, WithoutTheToolAReadyMappingCountsBusyAndCannotBeRemoved) {
  EXPECT_EQ(own->check_busy(), 0);  // not ready: nothing to ask
  VirtualDriveTestAccess::cache_ready(*own) = true;
  EXPECT_EQ(own->check_busy(), -16);
  EXPECT_EQ(cache->check_busy(), -16);  // asks about the drive it caches
  EXPECT_EQ(own->remove_stripe_cache(false), -130);
  EXPECT_TRUE(own->cache_ready());
  EXPECT_TRUE(log.has_line("error Failed to remove stripe cache: -130"));
  float p = 0;
  EXPECT_EQ(own->cache_flush_progress(p), -40);
  EXPECT_EQ(own->start_cache_flush(), -40);
  EXPECT_TRUE(log.has_line("error Failed to start flushing stripe cache: -40"));
  p = 0;
  EXPECT_EQ(cache->cache_flush_progress(p), 0);  // no cache of its own: all flushed
  EXPECT_EQ(p, 1.0f);
}

TEST_F(StripeCache, StatusParsingAndExitStatus) {
  float p = 0;
  fake_tool("0 100 stripecache 2 50 25", 0);
  ASSERT_EQ(own->cache_flush_progress(p), 0);
  EXPECT_FLOAT_EQ(p, 0.5f);
  VirtualDriveTestAccess::cache_ready(*own) = true;
  p = 0;
  EXPECT_EQ(own->remove_stripe_cache(true, &p), -11);  // dirty blocks left: kept
  EXPECT_FLOAT_EQ(p, 0.5f);
  EXPECT_TRUE(own->cache_ready());

  fake_tool("0 100 stripecache 2 50", 0);
  EXPECT_EQ(own->cache_flush_progress(p), -22);
  EXPECT_TRUE(log.has_line("debug Failed to parse progress string"));
  fake_tool("0 100 stripecache 2 0 0", 0);
  EXPECT_EQ(own->cache_flush_progress(p), -22);
  EXPECT_TRUE(log.has_line("debug Failed to parse total dirty blocks"));

  // A tool that fails is not read, whatever it printed.
  fake_tool("0 100 stripecache 2 50 50", 1);
  EXPECT_EQ(own->cache_flush_progress(p), -5);
  EXPECT_EQ(own->start_cache_flush(), -5);
  fake_tool("0", 0);
  EXPECT_EQ(own->check_busy(), 0);  // no opener
  fake_tool("2", 0);
  EXPECT_EQ(own->check_busy(), -16);
  fake_tool("0", 3);
  EXPECT_EQ(own->check_busy(), -16);
}

}  // namespace
}  // namespace setstest
