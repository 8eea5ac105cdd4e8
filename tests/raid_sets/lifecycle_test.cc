// Drive groups and virtual drives over NVMe PCIe drives of the simulated machine: created,
// started, resumed, reset, stopped and destroyed in the driver; a started virtual drive's disk
// appears a short while later; a new group's deallocation punches holes in the members' media,
// a restored group's never touches them.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "sets_fixture.h"
#include "sim/world_edit.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/virtual_drive_access.h"

namespace setstest {
namespace {

using tarvo_test::eventually;

class Lifecycle : public SetsTest {
 protected:
  // NVMe PCIe drives of controllers 0..n-1, attached and in use by group 0.
  std::vector<TarvoDriveGroup::PdRef> nvme_members(int n) {
    std::vector<TarvoDriveGroup::PdRef> out;
    const auto w = machine().world().snapshot();
    for (int i = 0; i < n; ++i) {
      const sim::Json* c = sim::find_nvme_controller(*w, i);
      EXPECT_TRUE(c);
      if (!c) return {};
      auto pd = std::shared_ptr<TarvoPhysicalDrive>(create_physical_drive(
          handle, nullptr, nullptr, nullptr, ipc(), tarvo_test::process_event_sink(), pd_config(i, (*c)["subnqn"].get<std::string>())));
      EXPECT_TRUE(pd && pd->instance() >= 0);
      pd->join_dg(0, false);
      EXPECT_EQ(pd->state(), tvapi::PDS_ONLINE);
      out.push_back(pd);
    }
    return out;
  }
  std::filesystem::path media(int ctrl) {
    const auto w = machine().world().snapshot();
    return machine().world().media_path((*sim::find_nvme_controller(*w, ctrl))["namespaces"][0]["media"]);
  }
  // Writes a pattern 1 MiB into the member's media.
  void scribble(int ctrl) {
    std::fstream f(media(ctrl), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(1 << 20);
    f << std::string(65536, 'D');
  }
  std::string read_back(int ctrl) {
    std::ifstream f(media(ctrl), std::ios::binary);
    f.seekg(1 << 20);
    std::string s(65536, '\0');
    f.read(s.data(), s.size());
    return s;
  }
  static uint64_t allocated_bytes(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
  }
};

TEST_F(Lifecycle, NewGroupDeallocatesItsMembersRestoredGroupNever) {
  auto members = nvme_members(3);
  ASSERT_EQ(members.size(), 3u);
  for (int i = 0; i < 3; ++i) scribble(i);

  // A group that comes back after an unclean stop during its initialisation keeps its data.
  Args a;
  a.flags = tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_INIT | tvapi::DGF_DIRTY;
  a.sync_pos = 1234;
  a.origin = DgOrigin::restored;
  auto restored = group(members, a);
  EXPECT_TRUE(restored->flags() & tvapi::DGF_INIT);
  EXPECT_EQ(restored->sync_pos(), 0u);
  EXPECT_TRUE(mp->envelopes(IOCTL_PCI_NVME_DEALLOC).empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_back(i), std::string(65536, 'D')) << i;
  restored.reset();

  // A new group has every member deallocated whole: the media become holes.
  Args b;
  b.flags = tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_INIT;
  b.sync_pos = 0;
  b.origin = DgOrigin::created;
  auto fresh = group(members, b);
  EXPECT_EQ(mp->envelopes(IOCTL_PCI_NVME_DEALLOC).size(), 3u);
  EXPECT_EQ(fresh->flags(), uint32_t(tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_DIRTY));
  EXPECT_EQ(fresh->sync_pos(), ~0ull);
  EXPECT_EQ(fresh->state(), tvapi::DGS_OPTIMAL);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_back(i), std::string(65536, '\0')) << i;
    EXPECT_EQ(allocated_bytes(media(i)), 0u) << i;
  }
}

TEST_F(Lifecycle, GroupAndVirtualDriveInTheDriver) {
  auto members = nvme_members(3);
  ASSERT_EQ(members.size(), 3u);
  Args a;
  a.block_num = 1 << 20;
  auto dg = group(members, a);
  ASSERT_EQ(dg->state(), tvapi::DGS_OPTIMAL);
  EXPECT_FALSE(mp->dg_life(0));

  ASSERT_EQ(dg->start(), 0);
  auto life = mp->dg_life(0);
  ASSERT_TRUE(life);
  EXPECT_EQ(life->phase, sim::Miniport::SetLife::Phase::created);
  const auto rec = mp->dg_record(0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, 1u);
  EXPECT_EQ(rec->nr_members, 3);
  EXPECT_EQ(rec->members[1] >> 16, uint32_t(members[1]->instance()));
  EXPECT_EQ(dg->start(), -5);  // already there
  EXPECT_TRUE(log.contains("DG0: Can not create DG in kernel module: -5"));

  TarvoVirtualDrive* vd = dg->create_vd(vd_config(0, 0, 2, 2560, "00000000DEADBEEF"));
  ASSERT_TRUE(vd);
  clock_->set_mode(sim::VirtualClock::Mode::manual);
  ASSERT_EQ(vd->start(), 0);
  ASSERT_TRUE(mp->vd_life(0));
  EXPECT_EQ(mp->vd_life(0)->phase, sim::Miniport::SetLife::Phase::started);

  // The disk shows only after the driver's delay on the machine's clock.
  EXPECT_EQ(vd->devpath(), "N/A");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(vd->devpath(), "N/A");
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return vd->devpath() != "N/A"; }));
  clock_->set_mode(sim::VirtualClock::Mode::auto_advance);
  vd->refresh_devpath();
  const std::string& stored = VirtualDriveTestAccess::dev_path(*vd);
  EXPECT_EQ(stored.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << stored;
  EXPECT_EQ(vd->display_path(true), stored);
  const sim::Json disk = [&] {
    const auto world = machine().world().snapshot();  // held while the loop looks at it
    for (const auto& d : (*world)["disks"]) {
      if (d.value("id", std::string()) == "vd0_0") return d;
    }
    return sim::Json();
  }();
  EXPECT_EQ(disk.value("size_bytes", uint64_t{0}), 2560u * 4096);
  EXPECT_EQ(disk.value("serial", std::string()), "00000000DEADBEEF");
  EXPECT_EQ(stored, "\\\\.\\PHYSICALDRIVE" + std::to_string(disk.value("disk_number", -1)));

  // Resumed and reset, with the state and members sent.
  PhysicalDriveTestAccess::flags(*members[2]) |= tvapi::PDF_ERROR;
  PhysicalDriveTestAccess::state(*members[2]) = tvapi::PDS_FAILED;
  dg->sync_gpu_record();
  ASSERT_EQ(dg->state(), tvapi::DGS_DEGRADED);
  ASSERT_EQ(dg->resume(), 0);
  ASSERT_EQ(vd->resume(), 0);
  life = mp->dg_life(0);
  EXPECT_EQ(life->phase, sim::Miniport::SetLife::Phase::resumed);
  EXPECT_EQ(life->resumes, 1u);
  EXPECT_EQ(mp->dg_record(0)->state, 2u);
  EXPECT_EQ(mp->dg_record(0)->members[2] & 0xFFFF, uint32_t(tvapi::PDS_FAILED));
  EXPECT_EQ(mp->vd_life(0)->resumes, 1u);
  EXPECT_EQ(mp->vd_record(0)->optimal, 0u);
  ASSERT_EQ(dg->reset(), 0);
  EXPECT_EQ(mp->dg_life(0)->phase, sim::Miniport::SetLife::Phase::reset);
  EXPECT_EQ(mp->dg_life(0)->resets, 1u);

  // The group cannot go while its virtual drive is in the driver.
  EXPECT_EQ(dg->stop(), -5);
  EXPECT_TRUE(log.has_line("error DG0: Can not destroy DG in kernel module"));
  ASSERT_EQ(dg->stop_vd(0), 0);
  EXPECT_FALSE(mp->vd_life(0));
  EXPECT_EQ(VirtualDriveTestAccess::dev_path(*vd), "");
  EXPECT_EQ(vd->devpath(), "N/A");  // its disk went with it
  ASSERT_EQ(dg->stop(), 0);
  EXPECT_FALSE(mp->dg_life(0));
  EXPECT_EQ(dg->reset(), -5);
  EXPECT_EQ(dg->resume(), -5);

  // Deleted and removed: the members leave the group.
  ASSERT_EQ(dg->delete_vd(0), 0);
  dg->remove();
  for (const auto& pd : members) EXPECT_EQ(pd->dg_id(), -1);
  EXPECT_EQ(staged(0)[4], 0);

  // Made again, the same virtual drive gets a disk again.
  auto again = group(members, a);
  for (auto& pd : members) pd->join_dg(0, false);
  again->sync_gpu_record();
  ASSERT_EQ(again->start(), 0);
  TarvoVirtualDrive* v2 = again->create_vd(vd_config(0, 0, 2, 2560, "00000000DEADBEEF"));
  ASSERT_TRUE(v2);
  ASSERT_EQ(v2->start(), 0);
  ASSERT_TRUE(eventually([&] { return v2->devpath() != "N/A"; }));

  // A power cycle takes the driver's virtual drives and so their disks away.
  again.reset();
  members.clear();
  handle.reset();
  mp.reset();
  machine_.reset();
  sim::reboot_machine(root_.path() / "sim");
  sim::ScopedMachine after(root_.path() / "sim");
  const auto world = after->world().snapshot();
  for (const auto& d : (*world)["disks"]) EXPECT_FALSE(d.contains("virtual_drive")) << d.dump();
  EXPECT_FALSE(sim::Miniport::of(after.machine())->has_dg(0));
}

}  // namespace
}  // namespace setstest
