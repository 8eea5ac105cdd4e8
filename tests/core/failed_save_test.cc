// A configuration file that cannot be written (a full disk): the changing calls answer the failure,
// a deleted drive keeps its metadata area and controller until a save records its deletion, the
// worker's pass brings the file in line once it can be written, and a stop whose save fails says so.

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "hw/drives/physical_drive.h"
#include "plat/errors.h"
#include "store/config_file.h"

namespace coretest {
namespace {

constexpr const char* kDiskFull = "there is not enough space on the disk";

std::string not_saved(const std::string& done) {
  return done + ", but the configuration could not be saved: " + kDiskFull + "; the service saves it again every second";
}

class FailedSave : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
  }
  void TearDown() override {
    disk_full(false);
    CoreFixture::TearDown();
  }
  // The service's store writes its file through a hook that fails as a full disk would. The
  // service saves under its lock (its worker as well), so the hook changes under it.
  void disk_full(bool full) {
    if (!config) return;
    ConfigWriteHook hook;
    if (full) hook = [](const std::string&) { return -static_cast<int>(plat::kErrorDiskFull); };
    if (!service) {
      config->set_write_hook(std::move(hook));
      return;
    }
    MutexLock g(service->service_lock());
    config->set_write_hook(std::move(hook));
  }
  std::string nqn(int i) { return controller_nqn(i); }
  std::string driver_of(int i) {
    return (*machine().world().snapshot())["nvme_controllers"][size_t(i)]["driver"].get<std::string>();
  }
  // The first bytes of controller i's metadata area (behind `data_sectors` sectors of data).
  std::string area_head(int i, uint64_t data_sectors) {
    const auto w = machine().world().snapshot();
    const auto& ns = w->at("nvme_controllers").at(size_t(i)).at("namespaces").at(0);
    std::ifstream in(machine().world().media_path(ns.at("media").get<std::string>()), std::ios::binary);
    in.seekg(std::streamoff(data_sectors * 512));
    std::string head(16, '\0');
    in.read(head.data(), std::streamsize(head.size()));
    return head;
  }
};

TEST_F(FailedSave, CallsAnswerTheFailureAndTheFileCatchesUp) {
  tarvo_test::LogCapture log;
  {
    tvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(nqn(0));
    req.add_nvme_devs("tarvo.fake:a");
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); }).ok());
    ASSERT_EQ(reply.pds(0).code(), 0);
  }
  const uint64_t sectors = drive(0)->data_sectors();
  const std::string header = area_head(0, sectors);
  ASSERT_NE(header, std::string(16, '\0'));  // the create wrote the drive's header

  disk_full(true);
  {
    tvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(1);
    req.set_attr("hotspare");
    req.set_val("global");
    tvapi::PhysicalDriveEditReply reply;
    const grpc::Status st = GUARDED(PhysicalDriveEdit)(nullptr, req, &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), not_saved("PD1 hot-spare role set"));
  }
  {
    // The batch answers per item: the deleted drive says its deletion is not saved yet.
    tvapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(0);
    req.add_pd_ids(9);
    tvapi::PhysicalDriveDeleteReply reply;
    const grpc::Status st = with_clock([&] { return GUARDED(PhysicalDriveDelete)(nullptr, req, &reply); });
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(reply.failed_pds_size(), 2);
    EXPECT_EQ(reply.failed_pds(0).id(), 9u);
    EXPECT_EQ(reply.failed_pds(0).code(), uint32_t(grpc::StatusCode::NOT_FOUND));
    EXPECT_EQ(reply.failed_pds(0).error_message(), "PD9 not in tarvo config");
    EXPECT_EQ(reply.failed_pds(1).id(), 0u);
    EXPECT_EQ(reply.failed_pds(1).code(), uint32_t(grpc::StatusCode::INTERNAL));
    EXPECT_EQ(reply.failed_pds(1).error_message(), not_saved("PD0 deleted"));
  }
  // The model has the changes; the file and the drive do not.
  EXPECT_EQ(drive(0), nullptr);
  EXPECT_TRUE(service->config_behind());
  EXPECT_EQ(file_config().pd_map_v3().count(0), 1u);
  EXPECT_EQ(area_head(0, sectors), header);
  EXPECT_NE(driver_of(0), "stornvme");

  // A pass while the disk is still full changes nothing.
  tick(1);
  EXPECT_TRUE(service->config_behind());
  EXPECT_EQ(area_head(0, sectors), header);

  disk_full(false);
  ASSERT_TRUE(tick_until([&] { return !service->config_behind(); }));
  std::lock_guard l(service->service_lock());
  const tvapi::TarvoConfig conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().count(0), 0u);
  EXPECT_EQ(conf.hotspares().at(-1).pd_guids_size(), 1);
  EXPECT_EQ(area_head(0, sectors), std::string(16, '\0'));
  EXPECT_EQ(driver_of(0), "stornvme");
  EXPECT_EQ(log.count("The configuration file holds the service's model again"), 1) << log.text();
}

// The batch calls answer every item while the disk is full: the refused ones with their own
// errors, the changed ones with what was done and that it is not saved yet.
TEST_F(FailedSave, BatchCallsAnswerEachItem) {
  disk_full(true);
  tvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(nqn(0));
  req.add_nvme_devs(nqn(1));
  req.add_nvme_devs("bogus");
  tvapi::PhysicalDriveCreateReply reply;
  const grpc::Status st = with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(reply.pds_size(), 3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(reply.pds(i).code(), int(grpc::StatusCode::INTERNAL));
    EXPECT_EQ(reply.pds(i).pd_id(), i);
    EXPECT_EQ(reply.pds(i).error_message(), not_saved("PD" + std::to_string(i) + " created"));
  }
  EXPECT_EQ(reply.pds(2).code(), int(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(reply.pds(2).error_message(), "Invalid GUID bogus");
  ASSERT_NE(drive(1), nullptr);

  // A group and a virtual drive made and taken down again, each answered as not saved.
  tvapi::DriveGroupCreateRequest gq;
  gq.add_pd_ids(0);
  gq.add_pd_ids(1);
  gq.set_mode(tvapi::DGM_RAID1);
  gq.set_init_type(tvapi::DGIT_FORCE_CLEAN);
  tvapi::DriveGroupCreateReply gr;
  grpc::Status gs = with_clock([&] { return GUARDED(DriveGroupCreate)(nullptr, gq, &gr); });
  EXPECT_EQ(gs.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(gs.error_message(), not_saved("DG0 created"));
  tvapi::VirtualDriveCreateRequest vq;
  vq.set_dg_id(0);
  vq.set_size(1ull << 30);
  tvapi::VirtualDriveCreateReply vr;
  gs = with_clock([&] { return GUARDED(VirtualDriveCreate)(nullptr, vq, &vr); });
  EXPECT_EQ(gs.error_message(), not_saved("VD0 created in DG0"));
  tvapi::VirtualDriveDeleteRequest dq;
  dq.set_dg_id(0);
  dq.add_vd_ids(0);
  dq.set_force(true);
  tvapi::VirtualDriveDeleteReply dr;
  gs = with_clock([&] { return GUARDED(VirtualDriveDelete)(nullptr, dq, &dr); });
  ASSERT_TRUE(gs.ok()) << gs.error_message();
  ASSERT_EQ(dr.failed_vds_size(), 1);
  EXPECT_EQ(dr.failed_vds(0).error_message(), not_saved("DG0/VD0 deleted"));
  tvapi::DriveGroupDeleteRequest xq;
  xq.add_dg_ids(3);
  xq.add_dg_ids(0);
  tvapi::DriveGroupDeleteReply xr;
  gs = with_clock([&] { return GUARDED(DriveGroupDelete)(nullptr, xq, &xr); });
  ASSERT_TRUE(gs.ok()) << gs.error_message();
  ASSERT_EQ(xr.failed_dgs_size(), 2);
  EXPECT_EQ(xr.failed_dgs(0).error_message(), "DG3 not found");
  EXPECT_EQ(xr.failed_dgs(1).id(), 0u);
  EXPECT_EQ(xr.failed_dgs(1).code(), uint32_t(grpc::StatusCode::INTERNAL));
  EXPECT_EQ(xr.failed_dgs(1).error_message(), not_saved("DG0 deleted"));

  disk_full(false);
  ASSERT_TRUE(tick_until([&] { return !service->config_behind(); }));
  std::lock_guard l(service->service_lock());
  const tvapi::TarvoConfig conf = file_config();
  EXPECT_EQ(conf.pd_map_v3().size(), 2u);
  EXPECT_TRUE(conf.dg_map().empty());
}

// A save whose drive copies cannot be written answers the failure as a failed file save does, and
// the worker saves again until the copies are whole.
TEST_F(FailedSave, DriveCopiesThatCannotBeWrittenAreAnswered) {
  {
    tvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(nqn(0));
    tvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); }).ok());
    ASSERT_EQ(reply.pds(0).code(), 0);
  }
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string why;
  } cases[] = {
      {"the configuration outgrew the region",
       [&] {
         std::lock_guard l(service->service_lock());
         auto& spares = (*config->mutable_message().mutable_hotspares())[2];
         while (config->message().ByteSizeLong() <= 0x200000) spares.add_pd_guids(std::string(4000, 'g'));
       },
       [&] {
         std::lock_guard l(service->service_lock());
         config->mutable_message().mutable_hotspares()->erase(2);
       },
       "it is larger than the metadata area of the drives"},
      {"a drive's write fails",
       [&] {
         edit_world([](Json& w) {
           w["faults"] = Json::array(
               {{{"call", "miniport.service"}, {"target", "IOCTL_PCI_INTERNAL_IO"}, {"error", 1117}}});
         });
       },
       [&] { edit_world([](Json& w) { w.erase("faults"); }); }, "its copy could not be written to PD0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const grpc::Status st = pd_edit(0, "locating", "start");
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "PD0 edited, but the configuration could not be saved: " + c.why +
                                      "; the service saves it again every second");
    EXPECT_TRUE(service->config_behind());
    c.mend();
    ASSERT_TRUE(tick_until([&] { return !service->config_behind(); }));
  }
}

// While the disk stays full the worker's saves log the failure once, then a reminder a minute with
// the count.
TEST_F(FailedSave, RepeatedFailuresAreLoggedOnceAMinute) {
  tarvo_test::LogCapture log;
  const auto start = clock->elapsed();
  disk_full(true);
  tvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs("tarvo.fake:a");
  tvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(with_clock([&] { return GUARDED(PhysicalDriveCreate)(nullptr, req, &reply); }).ok());
  // A little over two minutes of worker passes (a step that lands while the worker is busy is
  // made up by the next one).
  for (int i = 0; i < 125; ++i) {
    const uint64_t pass = service->pass_counter();
    clock->advance(std::chrono::seconds(1));
    (void)eventually([&] { return service->pass_counter() > pass; }, std::chrono::milliseconds(200));
  }
  // The first failure and then one reminder a minute at most. How much virtual time passed
  // depends on the machine: the create moves the clock while it runs in real time.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(clock->elapsed() - start).count();
  const int lines = log.count("Failed to write config to file");
  EXPECT_GE(lines, 2) << log.text();
  EXPECT_LE(lines, 1 + minutes) << log.text();
  EXPECT_GE(log.count("more failed saves since the last report"), 1) << log.text();
  EXPECT_EQ(log.count("The configuration is not saved"), 1) << log.text();
  disk_full(false);
  ASSERT_TRUE(tick_until([&] { return !service->config_behind(); }));
  EXPECT_EQ(log.count("again after"), 1) << log.text();
}

TEST_F(FailedSave, AStopWhoseSaveFailsSaysSo) {
  tarvo_test::LogCapture log;
  disk_full(true);
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  EXPECT_FALSE(service->shutdown());
  EXPECT_TRUE(log.contains("error Stopping with the configuration file behind the service: " +
                           not_saved("The service stopped")))
      << log.text();
  disk_full(false);
  EXPECT_TRUE(service->shutdown());  // nothing left to stop
}

}  // namespace
}  // namespace coretest
