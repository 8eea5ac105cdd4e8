// What the model shows after a driver command fails, or the service is killed, in the middle of a
// change: groups whose members are lost while the change restarts them, replacements whose new
// drive does not come up, groups the driver keeps after their deletion, a free drive taken offline
// by a failed internal I/O, and the events of objects that were never made.

#include <algorithm>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "hw/driver/records.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"

namespace coretest {
namespace {

using grpc::StatusCode;

// Eight free NVMe drives in the configuration, their copies on the drives.
class DriverFaultStates : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    write_config_with_copies(free_drives_config(), 8);
    ASSERT_EQ(start_service(), 0);
  }

  int32_t dg_state(int id) {
    std::lock_guard l(service->service_lock());
    auto it = service->dg_map().find(id);
    return it == service->dg_map().end() ? -1 : it->second->state();
  }
  tvapi::PhysicalDriveCreateReply create_pds(const std::vector<std::string>& devs) {
    tvapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) req.add_nvme_devs(d);
    tvapi::PhysicalDriveCreateReply reply;
    EXPECT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); }).ok());
    return reply;
  }
  // Deletes the free drive, so that its controller can be named as a new device.
  void delete_pd(uint32_t id) {
    tvapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(id);
    tvapi::PhysicalDriveDeleteReply reply;
    ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveDelete)(nullptr, req, &reply); }).ok());
    ASSERT_TRUE(reply.failed_pds().empty());
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<int> member_ids(int id) {
    std::lock_guard l(service->service_lock());
    std::vector<int> out;
    for (const auto& m : service->dg_map().at(id)->members()) out.push_back(m ? m->pd_id() : -1);
    return out;
  }
};

// ---- a member lost while the create restarts it ---------------------------------------------------

// The create hands its members to the GPU thread, which disables, maps and resets each before the
// kernels start. A member that one of these takes away leaves a RAID1 with one member: degraded at
// once, and a spare takes the lost member's place within the worker's passes.
class MemberLostAtStart : public DriverFaultStates, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MemberLostAtStart, TheGroupIsDegradedAndASpareTakesThePlace) {
  ASSERT_TRUE(pd_edit(2, "hotspare", "global").ok());
  const uint64_t before = last_event_id();
  mp->fail_command(GetParam(), 31, 1);
  int id = -1;
  const grpc::Status st = create_dg(tvapi::DGM_RAID1, {0, 1}, &id);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(tick_until([&] {
    const auto ids = member_ids(id);
    return std::find(ids.begin(), ids.end(), 2) != ids.end();
  }));
  {
    std::lock_guard l(service->service_lock());
    EXPECT_EQ(drive(2)->state(), tvapi::PDS_REBUILD);
    EXPECT_EQ(service->dg_map().at(id)->state(), tvapi::DGS_RECOVERY);
  }
  // In this order: the member goes, the group is degraded, the spare joins; the lost member left.
  const auto events = events_after(before);
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  const int lost_at = at("10003 pd_id=");
  ASSERT_NE(lost_at, -1) << joined(events);
  const int lost = std::stoi(events[size_t(lost_at)].substr(std::string("10003 pd_id=").size()));
  const int degraded_at = at("20002 dg_id=" + std::to_string(id));
  const int spare_at = at("10005 pd_id=2");
  EXPECT_LT(lost_at, degraded_at) << joined(events);
  EXPECT_LT(degraded_at, spare_at) << joined(events);
  const auto ids = member_ids(id);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), lost), ids.end());
}

INSTANTIATE_TEST_SUITE_P(Commands, MemberLostAtStart,
                         ::testing::Values(IOCTL_PCI_NVME_RESET, IOCTL_PCI_NVME_CTRLER_DISABLE, IOCTL_MAP_ADDR));

// ---- a replacement whose new drive does not come up -------------------------------------------------

// The new drive's reset (as it joins), or the restart's disable, mapping or reset takes it away: the
// replacement is answered as a create answers a drive that comes up missing, the old member is
// back in its slot, the group's state is what its members make it, and no event names the
// drive that never stood.
class NewDriveLost : public DriverFaultStates, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(NewDriveLost, TheReplacementIsRefusedAndTheOldMemberIsBack) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  ASSERT_TRUE(pd_edit(1, "marker", "bad").ok());
  delete_pd(7);
  const std::string fresh = controller_nqn(7);
  const uint64_t before = last_event_id();
  mp->fail_command(GetParam(), 31, 1);
  const grpc::Status st = pd_replace(1, fresh);
  EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION) << st.error_message();
  EXPECT_EQ(st.error_message(), "Failed to create PD with \"" + fresh + "\"");
  {
    std::lock_guard l(service->service_lock());
    EXPECT_EQ(service->pd_map().count(fresh), 0u);
    ASSERT_TRUE(drive(1));
    EXPECT_EQ(drive(1)->guid(), controller_nqn(1));
    const auto& members = service->dg_map().at(0)->members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1]->guid(), controller_nqn(1));
    EXPECT_EQ(service->dg_map().at(0)->state(), tvapi::DGS_DEGRADED);
  }
  const auto conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().at(1).guid(), controller_nqn(1));
  EXPECT_EQ(conf.dg_map().at(0).physical_drives_map().at(1), controller_nqn(1));
  // The old member's deletion is recorded; nothing of a drive state or of a creation.
  for (const auto& e : events_after(before)) {
    const bool pd_event = e.rfind("1000", 0) == 0 && e.rfind("10008", 0) != 0;
    EXPECT_FALSE(pd_event) << joined(events_after(before));
  }
  // The controller went back to the operating system's driver: it can be named again.
  ASSERT_EQ(create_pds({fresh}).pds(0).code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, NewDriveLost,
                         ::testing::Values(IOCTL_PCI_NVME_RESET, IOCTL_PCI_NVME_CTRLER_DISABLE, IOCTL_MAP_ADDR));

// ---- events of objects never made -------------------------------------------------------------------

TEST_F(DriverFaultStates, ACreateThatMakesNothingRecordsNoEvent) {
  delete_pd(7);
  uint64_t before = last_event_id();
  // A drive that comes up missing.
  edit_world([](Json& w) { w["nvme_controllers"][7]["not_ready"] = true; });
  const auto reply = create_pds({controller_nqn(7)});
  ASSERT_EQ(reply.pds(0).code(), 9) << reply.pds(0).error_message();
  EXPECT_TRUE(events_after(before).empty()) << joined(events_after(before));
  // A group the driver refuses.
  before = last_event_id();
  mp->fail_command(IOCTL_DG_CREATE, 5, 1);
  ASSERT_EQ(create_dg(tvapi::DGM_RAID1, {0, 1}).error_code(), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(events_after(before).empty()) << joined(events_after(before));
  // What is made is recorded.
  before = last_event_id();
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  const auto made = joined(events_after(before));
  EXPECT_NE(made.find("20009 dg_id=0"), std::string::npos) << made;
  EXPECT_NE(made.find("10004 pd_id=0"), std::string::npos) << made;
}

// ---- a create stopped before its save ---------------------------------------------------------------

// The default initialisation deallocates the members whole, their metadata areas with them, before
// the save that names the group. A run that ends between the two (here the driver refuses the
// group, and the stop's own save cannot reach the drives, as after a kill) leaves free drives
// with blank areas: they come back free and usable, not offline.
TEST_F(DriverFaultStates, MembersOfACreateStoppedBeforeItsSaveComeBackFree) {
  // Nothing runs between the refused create and the stop but the stop, as in a run killed there.
  // With the threads on, a worker pass (one the clock moved during the create made due, or one of
  // those the stop's moving clock lets in before it takes the lock) would save, or meet the failing
  // internal I/O and rightly take the free drives offline.
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  ASSERT_TRUE(service->stop_threads_forced());
  clock->set_mode(clock_mode());
  mp->fail_command(IOCTL_DG_CREATE, 5, 1);
  ASSERT_EQ(create_dg(tvapi::DGM_RAID1, {0, 1}).error_code(), StatusCode::UNAVAILABLE);
  mp->fail_command(IOCTL_PCI_INTERNAL_IO, 5);
  stop_service();
  shutdown_cleaner().run_all();
  mp->clear_injections();

  tarvo_test::LogCapture log;
  ASSERT_EQ(start_service(), 0);
  for (int id : {0, 1}) {
    ASSERT_TRUE(drive(id));
    EXPECT_EQ(drive(id)->state(), tvapi::PDS_UNCONFIGURED_GOOD) << "PD" << id << "\n" << log.text();
  }
  EXPECT_TRUE(log.contains("PD0: metadata area is blank")) << log.text();
  EXPECT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
}

// ---- a deleted group the driver kept ----------------------------------------------------------------

// A destruction the driver refuses is tried again at the next kick.
TEST_F(DriverFaultStates, ARefusedDestroyIsTriedAgain) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  mp->fail_command(IOCTL_DG_DESTROY, 5, 1);
  tvapi::DriveGroupDeleteRequest req;
  req.add_dg_ids(0);
  tvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(with_clock([&] { return GUARDED(DriveGroupDelete)(nullptr, req, &reply); }).ok());
  ASSERT_TRUE(mp->has_dg(0));
  with_clock([&] {
    std::lock_guard l(service->service_lock());
    service->kick_gpu_thread(false);
    return 0;
  });
  EXPECT_FALSE(mp->has_dg(0));
}

// A run killed between the deletion's save and the destruction leaves the group in the driver
// (its state file as the killed run left it); the next start takes it down.
TEST_F(DriverFaultStates, AStartTakesDownAGroupTheConfigurationDoesNotName) {
  ASSERT_TRUE(create_dg(tvapi::DGM_RAID1, {0, 1}).ok());
  const std::string left = read_whole_file(driver_state_file(machine()));
  tvapi::DriveGroupDeleteRequest req;
  req.add_dg_ids(0);
  tvapi::DriveGroupDeleteReply reply;
  ASSERT_TRUE(with_clock([&] { return GUARDED(DriveGroupDelete)(nullptr, req, &reply); }).ok());
  stop_service();
  shutdown_cleaner().run_all();
  replace_whole_file(driver_state_file(machine()), left);
  ASSERT_TRUE(mp->has_dg(0));

  tarvo_test::LogCapture log;
  ASSERT_EQ(start_service(), 0);
  EXPECT_TRUE(service->dg_map().empty());
  EXPECT_FALSE(mp->has_dg(0));
  EXPECT_TRUE(log.contains("DG0: the kernel module held this group")) << log.text();
  EXPECT_EQ(log.count("IOCTL_DG_DESTROY with error"), 0) << log.text();
}

// ---- a free drive offline after a failed internal I/O ------------------------------------------------

// A failed copy write takes the drive offline at the worker's next pass; the administrator's
// "online" brings it back for good (the controller reset forgets the failure).
TEST_F(DriverFaultStates, AFreeDriveOfflineAfterAFailedInternalIoComesBackOnline) {
  mp->fail_command(IOCTL_PCI_INTERNAL_IO, 31, 1);
  // The edit's save writes a copy to every drive; one write fails (the answer says the save is short).
  (void)pd_edit(0, "locating", "start");
  int failed = -1;
  {
    std::lock_guard l(service->service_lock());
    for (const auto& [g, pd] : service->pd_map())
      if (pd->internal_io_failed()) failed = pd->pd_id();
  }
  ASSERT_NE(failed, -1);
  ASSERT_TRUE(tick_until([&] {
    std::lock_guard l(service->service_lock());
    return drive(failed)->state() == tvapi::PDS_OFFLINE;
  }));
  ASSERT_TRUE(pd_edit(failed, "marker", "online").ok());
  tick(3);
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(drive(failed)->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(drive(failed)->internal_io_failed());
}

}  // namespace
}  // namespace coretest
