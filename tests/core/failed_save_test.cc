// A configuration file that cannot be written (a full disk): the changing calls answer the failure,
// a deleted drive keeps its metadata area and controller until a save records its deletion, the
// worker's pass brings the file in line once it can be written, and a stop whose save fails says so.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "hw/drives/physical_drive.h"
#include "plat/errors.h"
#include "store/config_file.h"

namespace coretest {
namespace {

constexpr const char* kDiskFullText = "Failed to save configuration: there is not enough space on the disk";

class FailedSave : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    ASSERT_EQ(start_service(), 0);
  }
  void TearDown() override {
    set_config_write_hook(nullptr);
    CoreFixture::TearDown();
  }
  void disk_full(bool full) {
    if (full)
      set_config_write_hook([](const std::string&) { return -static_cast<int>(plat::kErrorDiskFull); });
    else
      set_config_write_hook(nullptr);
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
  const uint64_t sectors = drive(0)->data_sectors;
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
    EXPECT_EQ(st.error_message(), kDiskFullText);
  }
  {
    tvapi::PhysicalDriveDeleteRequest req;
    req.add_pd_ids(0);
    tvapi::PhysicalDriveDeleteReply reply;
    const grpc::Status st = with_clock([&] { return GUARDED(PhysicalDriveDelete)(nullptr, req, &reply); });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), kDiskFullText);
    EXPECT_TRUE(reply.failed_pds().empty());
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

TEST_F(FailedSave, AStopWhoseSaveFailsSaysSo) {
  tarvo_test::LogCapture log;
  disk_full(true);
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  EXPECT_FALSE(service->shutdown());
  EXPECT_TRUE(log.contains("error Stopping with the configuration file behind the service: " +
                           std::string(kDiskFullText)))
      << log.text();
  disk_full(false);
  EXPECT_TRUE(service->shutdown());  // nothing left to stop
}

}  // namespace
}  // namespace coretest
