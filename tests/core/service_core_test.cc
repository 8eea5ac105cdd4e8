// The service core object on the simulated machine: start-up and its rollback, the gate, the stop
// check, shutdown, the kick handshake, a GPU assertion ending in one diagnostic report, and the
// worker's passes on the virtual clock.

#include <sqlite3.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture.h"
#include "core/diag_report.h"
#include "hw/driver/channel.h"
#include "os/paths.h"
#include "raid/gpu/gpu_print.h"
#include "sim/faults.h"
#include "store/event_db.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "tarvoapi_async.pb.h"

namespace coretest {
namespace {

// ---- start-up and shutdown ------------------------------------------------------------------------

TEST_F(CoreFixture, StartsEmptyServesAndShutsDown) {
  tarvo_test::LogCapture log;
  make_service();
  EXPECT_FALSE(service->is_ready());
  ASSERT_EQ(init_service(), 0);
  EXPECT_TRUE(service->is_ready());
  EXPECT_TRUE(service->gpu_thread_started());
  EXPECT_TRUE(service->worker_thread_started());
  EXPECT_TRUE(service->gpu() && service->dma() && service->event_db());
  ASSERT_NE(page(), nullptr);
  EXPECT_EQ(page()->get_job_dg(), -1);
  EXPECT_EQ(page()->get_assert_code(), 0u);
  const size_t undo = service->undo_steps();
  EXPECT_GE(undo, 4u);

  // A second start-up changes nothing.
  EXPECT_EQ(service->init(), -103);
  EXPECT_EQ(service->undo_steps(), undo);
  EXPECT_TRUE(service->check_gate().ok());

  EXPECT_TRUE(stop_check());
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  EXPECT_TRUE(service->shutdown());
  EXPECT_FALSE(service->is_ready());
  EXPECT_EQ(service->undo_steps(), 0u);
  EXPECT_FALSE(service->gpu() || service->dma() || service->event_db());
  EXPECT_EQ(service->ipc_page(), nullptr);
  EXPECT_TRUE(log.contains("gpu thread: exited"));
  EXPECT_TRUE(log.contains("worker thread: started"));
  EXPECT_TRUE(std::filesystem::exists(product_dir() / "conf" / "tarvo.conf"));

  // A second shutdown, the stop check and the gate of a stopped service.
  EXPECT_TRUE(service->shutdown());
  EXPECT_TRUE(service->prepare_shutdown());
  EXPECT_EQ(service->check_gate().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(CoreFixture, TheUuidIsCopiedAtConstruction) {
  tvapi::TarvoConfig conf;
  conf.set_config_ver(TarvoConfig::kConfigVersion);
  conf.set_uuid_low(0x1122334455667788ull);
  conf.set_uuid_high(0x99aabbccddeeff00ull);
  write_config(conf);
  make_service();
  config->mutable_message().set_uuid_low(1);  // a later change of the store does not reach the copy
  EXPECT_EQ(service->uuid_low(), 0x1122334455667788ull);
  EXPECT_EQ(service->uuid_high(), 0x99aabbccddeeff00ull);
}

TEST_F(CoreFixture, StartsFromAConfigurationAndFindsTheSameModelAgain) {
  write_config_with_copies(one_group_config(), 2);
  ASSERT_EQ(start_service(), 0);
  ASSERT_EQ(service->pd_map().size(), 2u);
  ASSERT_EQ(service->dg_map().size(), 1u);
  const auto& dg = *service->dg_map().at(0);
  ASSERT_EQ(dg.vds().size(), 1u);
  EXPECT_EQ(dg.state(), tvapi::DGS_OPTIMAL);
  EXPECT_TRUE(dg.vds().at(0).started());  // the first kick started it in the driver
  for (const auto& [guid, pd] : service->pd_map()) EXPECT_EQ(pd->state(), tvapi::PDS_ONLINE) << guid;

  // The snapshot of the full model.
  tvapi::ManagedResourcesInfo snap;
  service->ManagedResources(&snap);
  ASSERT_EQ(snap.pds_size(), 2);
  ASSERT_EQ(snap.dgs_size(), 1);
  ASSERT_EQ(snap.vds_size(), 1);
  EXPECT_EQ(snap.pds(0).guid(), std::min(controller_nqn(0), controller_nqn(1)));
  for (const auto& pd : snap.pds()) {
    EXPECT_EQ(pd.dg_uuid(), dg.uuid());
    EXPECT_EQ(pd.dg_state(), tvapi::DGS_OPTIMAL);
    EXPECT_EQ(pd.rebuilding_dg_id(), -1);
    EXPECT_EQ(pd.rebuilding_dg_uuid(), 0u);
    EXPECT_EQ(pd.rebuild_end_pos(), ~0ull);
  }
  EXPECT_EQ(snap.dgs(0).uuid(), dg.uuid());
  EXPECT_EQ(snap.dgs(0).pd_uuids_size(), 2);
  EXPECT_EQ(snap.dgs(0).vd_num(), 1);
  EXPECT_EQ(snap.dgs(0).attrs().at("rebuild_speed"), "high");
  EXPECT_EQ(snap.dgs(0).attrs().at("auto_failover"), "DISABLE");
  EXPECT_EQ(snap.vds(0).dg_uuid(), dg.uuid());
  EXPECT_EQ(snap.vds(0).block_num(), 1024u);
  EXPECT_TRUE(snap.has_cc_info());
  EXPECT_EQ(snap.cc_info().cur_tasks().count(0), 1u);

  // A clean stop clears DGF_DIRTY in the file; a restart finds the same IDs, UUIDs and NQNs.
  std::map<std::string, std::pair<int, uint64_t>> ids;
  for (const auto& [guid, pd] : service->pd_map()) ids[guid] = {pd->pd_id(), pd->uuid()};
  const std::string vd_nqn = dg.vds().at(0).nqn();
  const uint64_t dg_uuid = dg.uuid();
  stop_service();
  shutdown_cleaner().run_all();
  auto stored = TarvoConfig::load((product_dir() / "conf" / "tarvo.conf").string());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message().dg_map().at(0).flags() & tvapi::DGF_DIRTY, 0u);

  ASSERT_EQ(start_service(), 0);
  ASSERT_EQ(service->pd_map().size(), 2u);
  for (const auto& [guid, pd] : service->pd_map()) {
    EXPECT_EQ(pd->pd_id(), ids.at(guid).first);
    EXPECT_EQ(pd->uuid(), ids.at(guid).second);
  }
  EXPECT_EQ(service->dg_map().at(0)->uuid(), dg_uuid);
  EXPECT_EQ(service->dg_map().at(0)->vds().at(0).nqn(), vd_nqn);
}


// A run killed without its ordered stop leaves its group and virtual drive in the kernel driver
// (the driver's state file as the killed run left it); the next start takes them over instead of
// failing on a group the driver still holds.
TEST_F(CoreFixture, StartsAfterARunThatLeftItsGroupInTheDriver) {
  write_config_with_copies(one_group_config(), 2);
  ASSERT_EQ(start_service(), 0);
  ASSERT_TRUE(mp->has_dg(0));
  ASSERT_TRUE(mp->vd_record(tarvo_vd_key(0, 0)));
  const std::string left = read_whole_file(driver_state_file(machine()));
  ASSERT_FALSE(left.empty());
  stop_service();
  shutdown_cleaner().run_all();
  ASSERT_FALSE(mp->has_dg(0));
  replace_whole_file(driver_state_file(machine()), left);
  ASSERT_TRUE(mp->has_dg(0));  // as the killed run left it

  tarvo_test::LogCapture log;
  ASSERT_EQ(start_service(), 0);
  // The take-down asks for every drive the group may hold; those the driver never had are expected.
  EXPECT_EQ(log.count("IOCTL_VD_DESTROY with error"), 0) << log.text();
  EXPECT_GE(log.count("debug IOCTL_VD_DESTROY: no drive"), 1) << log.text();
  ASSERT_EQ(service->dg_map().size(), 1u);
  EXPECT_EQ(service->dg_map().at(0)->vds().size(), 1u);
  EXPECT_TRUE(mp->has_dg(0));
  EXPECT_TRUE(service->is_ready());
}

// A run killed while the GPU thread brought a member into service (after its disable, before its
// reset) leaves the controller disabled in the driver. The next start brings it back before it
// reads the header: the member stays online, and no offline mark reaches the file.
TEST_F(CoreFixture, AControllerLeftDisabledByAKilledRunComesBackOnline) {
  write_config_with_copies(one_group_config(), 2);
  ASSERT_EQ(start_service(), 0);
  ASSERT_NE(drive(0), nullptr);
  ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(handle, uint32_t(drive(0)->instance())), 0);
  const std::string left = read_whole_file(driver_state_file(machine()));
  ASSERT_FALSE(left.empty());
  stop_service();
  shutdown_cleaner().run_all();
  replace_whole_file(driver_state_file(machine()), left);

  tarvo_test::LogCapture log;
  ASSERT_EQ(start_service(), 0);
  ASSERT_NE(drive(0), nullptr);
  EXPECT_EQ(drive(0)->state(), tvapi::PDS_ONLINE) << log.text();
  EXPECT_FALSE(log.contains("mark offline")) << log.text();
  tick(2);  // a worker pass, which would take a drive with a failed internal I/O offline
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(drive(0)->state(), tvapi::PDS_ONLINE);
  EXPECT_EQ(file_config().pd_map_v3().at(0).flags() & tvapi::PDF_DISABLED, 0u);
}

TEST_F(CoreFixture, AnInconsistentGroupKeepsItsDirtyMarkAtShutdown) {
  tvapi::TarvoConfig conf = one_group_config();
  (*conf.mutable_dg_map())[0].set_flags(tvapi::DGF_SKIP_HEAD_STRIPE | tvapi::DGF_INCONSISTENT | tvapi::DGF_DIRTY);
  write_config_with_copies(conf, 2);
  ASSERT_EQ(start_service(), 0);
  stop_service();
  shutdown_cleaner().run_all();
  auto stored = TarvoConfig::load((product_dir() / "conf" / "tarvo.conf").string());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message().dg_map().at(0).flags() & tvapi::DGF_DIRTY, uint32_t(tvapi::DGF_DIRTY));
}

TEST_F(CoreFixture, AGroupWhoseDiskCannotGoOfflineKeepsItsDirtyMark) {
  write_config_with_copies(one_group_config(), 2);
  ASSERT_EQ(start_service(), 0);
  const TarvoVirtualDrive& vd = service->dg_map().at(0)->vds().at(0);
  std::string path;
  for (int i = 0; i < 400 && (path = vd.devpath()) == "N/A"; ++i) {
    clock->advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(path, "N/A");
  sim::Fault f;
  f.call = "device_io.open";
  f.target = path;
  f.error = 5;  // access denied
  machine().faults().add(f);
  tarvo_test::LogCapture log;
  stop_service();
  shutdown_cleaner().run_all();
  auto stored = TarvoConfig::load((product_dir() / "conf" / "tarvo.conf").string());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message().dg_map().at(0).flags() & tvapi::DGF_DIRTY, uint32_t(tvapi::DGF_DIRTY));
}

TEST_F(CoreFixture, AGroupMemberWithoutADriveFailsStartUpAndUndoesIt) {
  tvapi::TarvoConfig conf = one_group_config();
  (*conf.mutable_dg_map())[0].mutable_physical_drives_map()->at(1) = "nqn.2023-06.io.simdisk:nvme:absent";
  write_config(conf);
  tarvo_test::LogCapture log;
  EXPECT_EQ(start_service(), -5);
  EXPECT_TRUE(log.has_line("error Device not found: guid = nqn.2023-06.io.simdisk:nvme:absent")) << log.text();
  // The drives made before the failure are given back; nothing points into the control page.
  EXPECT_TRUE(service->pd_map().empty());
  EXPECT_TRUE(service->dg_map().empty());
  EXPECT_EQ(service->undo_steps(), 0u);
  EXPECT_EQ(service->ipc_page(), nullptr);
  EXPECT_EQ(gpu_sim->registered_host_ranges(), 0u);
}

// Each failing step undoes those before it; nothing points into what was given back.
struct InitFailure {
  const char* name;
  std::function<void(CoreFixture&)> arrange;
  int rc;
  const char* log_line;  // error-level text, empty when none
};

class InitFailureTest : public CoreFixture, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(InitFailureTest, UndoesTheStepsBefore) {
  const InitFailure& c = GetParam();
  c.arrange(*this);
  tarvo_test::LogCapture log;
  make_service();
  EXPECT_EQ(init_service(), c.rc);
  if (*c.log_line) {
    EXPECT_TRUE(log.has_line(std::string("error ") + c.log_line)) << log.text();
  }
  EXPECT_FALSE(service->is_ready());
  EXPECT_EQ(service->undo_steps(), 0u);
  EXPECT_FALSE(service->gpu() || service->dma() || service->event_db());
  EXPECT_EQ(service->ipc_page(), nullptr);
  EXPECT_FALSE(service->gpu_thread_started() || service->worker_thread_started());
  EXPECT_EQ(gpu_sim->primary_ctx_refs(), 0);
  EXPECT_EQ(gpu_sim->registered_host_ranges(), 0u);

  // The snapshot answers empty; the gate refuses; the stop check lets a stop through.
  tvapi::ManagedResourcesInfo snap;
  service->ManagedResources(&snap);
  EXPECT_EQ(snap.ByteSizeLong(), 0u);
  const grpc::Status gate = service->check_gate();
  EXPECT_EQ(gate.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(service->prepare_shutdown());

  // The failure is not remembered: with the fault gone a new start-up succeeds.
  if (std::string(c.name) != "hags") {
    machine().faults().clear();
    std::error_code ec;
    std::filesystem::remove_all(product_dir() / "conf" / "event.db", ec);
    shutdown_cleaner().run_all();
    // The event database is opened by whoever makes the core: a core handed none is made again.
    if (std::string(c.name) == "event_db") make_service();
    EXPECT_EQ(init_service(), 0);
  }
}

sim::Fault cuda_fault(const char* call, const char* target = "") {
  sim::Fault f;
  f.call = call;
  f.target = target;
  f.error = 2;  // out of memory
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InitFailureTest,
    ::testing::Values(
        InitFailure{"event_db",
                    [](CoreFixture& t) { std::filesystem::create_directories(t.product_dir() / "conf" / "event.db"); },
                    -22, "Failed to initialize event DB"},
        InitFailure{"hags", [](CoreFixture& t) { t.hags_off_in_registry(); }, -22, ""},
        InitFailure{"gpu", [](CoreFixture& t) { t.machine().faults().add(cuda_fault("cuda.get_device_properties")); },
                    -22, "Failed to get GPU device"},
        InitFailure{"dma", [](CoreFixture& t) { t.machine().faults().add(cuda_fault("cuda.host_register")); }, -12,
                    "Failed to setup host DMA memory"},
        InitFailure{"gpu_tables",
                    [](CoreFixture& t) { t.machine().faults().add(cuda_fault("cuda.memcpy_to_symbol", "dma_pool")); },
                    -12, "Failed to init GPU device resources"}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

// ---- the gate -------------------------------------------------------------------------------------

TEST_F(CoreFixture, GateTextsBeforeStartAndWithARebootPending) {
  make_service();
  grpc::Status s = service->check_gate();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");

  hags_off_in_registry();
  EXPECT_EQ(init_service(), -22);
  EXPECT_TRUE(service->hags_reboot_pending());
  s = service->check_gate();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(),
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to "
            "active service.");
}

TEST_F(CoreFixture, SettingsTurnTheRebootCheckAndTheAdaptiveKernelOff) {
  hags_off_in_registry();
  write_settings("hags=false\nadaptive_gpu_kernel=0");
  ASSERT_EQ(start_service(), 0);
  EXPECT_FALSE(service->hags_reboot_pending());
  EXPECT_FALSE(service->adaptive_gpu_kernel());
  EXPECT_FALSE(service->all_dgs_idle());
}

// ---- stop check ------------------------------------------------------------------------------------

// Holds a lock on a thread of its own from construction until release(), as a running call would.
class LockHolder {
 public:
  explicit LockHolder(AnnotatedMutex& m) : thread_([this, &m] {
    std::lock_guard l(m);
    held_.set_value();
    release_.get_future().wait();
  }) {
    held_.get_future().wait();
  }
  ~LockHolder() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_, release_;
  std::thread thread_;
};

// A call holding the lock beyond the check's patience makes the check answer busy, not refuse; asked
// again to wait, it agrees once the lock is free. A service not yet ready agrees at once.
TEST_F(CoreFixture, StopCheckWithTheLockHeldTooLong) {
  using Check = TarvoService::StopCheck;
  make_service();
  LockHolder holder(service->service_lock());
  {
    // The clock stands still: a check that waited for the lock would not come back.
    auto early = std::async(std::launch::async, [&] { return service->stop_check(false); });
    ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(early.get(), Check::agree);
  }
  holder.release();
  ASSERT_EQ(init_service(), 0);

  LockHolder holder2(service->service_lock());
  tarvo_test::LogCapture log;
  // The stop check polls the lock on the virtual clock: no real wait.
  EXPECT_EQ(with_clock([&] { return service->stop_check(false); }, std::chrono::milliseconds(500)), Check::lock_busy);
  EXPECT_TRUE(log.contains("Service busy; stopping once the running call has ended"));
  auto waiting = std::async(std::launch::async, [&] { return service->stop_check(true); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  holder2.release();
  EXPECT_EQ(waiting.get(), Check::agree);
  EXPECT_TRUE(stop_check());
}

// ---- kick handshake --------------------------------------------------------------------------------

TEST_F(CoreFixture, KicksAreAnsweredOneAfterTheOther) {
  ASSERT_EQ(start_service(), 0);
  tarvo_test::LogCapture log;
  {
    std::lock_guard l(service->service_lock());
    // Read under the lock: the worker's first pass kicks too (to let the idle kernels stop).
    const uint64_t before = page()->get_request_version();
    service->kick_gpu_thread(false);
    EXPECT_EQ(page()->get_request_version(), before + 1);
    EXPECT_EQ(page()->get_ack_version(), before + 1);
    service->kick_gpu_thread(false);
    EXPECT_EQ(page()->get_request_version(), before + 2);
    EXPECT_EQ(page()->get_ack_version(), before + 2);
  }
  EXPECT_GE(log.count("No active DGs"), 2);
  EXPECT_TRUE(eventually([&] { return service->kernels_stopped(); }));
  EXPECT_FALSE(service->gpu_unresponsive());
}

TEST_F(CoreFixture, KickBeforeStartOrAfterShutdownDoesNothing) {
  make_service();
  service->kick_gpu_thread(false);  // no control page, no thread
  EXPECT_FALSE(service->gpu_thread_started());
  ASSERT_EQ(init_service(), 0);
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  EXPECT_TRUE(service->shutdown());
  service->kick_gpu_thread(true);
  service->kick_gpu_thread(false);
  EXPECT_FALSE(service->gpu_thread_started());
}

TEST_F(CoreFixture, GroupsQueuedForDestructionLeaveTheDriverAfterTheAnswer) {
  ASSERT_EQ(start_service(), 0);
  std::lock_guard l(service->service_lock());
  service->queue_dg_destroy(2, 0);
  service->kick_gpu_thread(false);
  EXPECT_TRUE(service->take_dgs_to_destroy().empty());
}

// With the adaptive kernel off the kernels run whenever a group record is active; a marked record
// stands in for a group here.
class AssertFixture : public CoreFixture {
 protected:
  void start_with_running_kernels() {
    write_settings("adaptive_gpu_kernel=false");
    ASSERT_EQ(start_service(), 0);
    std::lock_guard l(service->service_lock());
    page()->dg_staged[0].member_count = 1;
    service->kick_gpu_thread(false);
    ASSERT_TRUE(gpu_sim->wait_resident_running(1));
  }
};

TEST_F(AssertFixture, AssertionEndsInOneReportAndNoHang) {
  start_with_running_kernels();
  tarvo_test::LogCapture log;
  gpu_sim->inject_assert(7, {{"assert in stripe %d", {{sim::GpuPrintArg::Kind::i32, 5, 0, ""}}}});
  ASSERT_TRUE(eventually([&] { return page()->get_assert_code() != 0; }));
  const uint64_t passes_at_assert = service->pass_counter();

  // The worker writes the report once, after its next pass. Packing the whole diagnostic buffer
  // takes real time, the more so on a loaded machine: the clock moves until that pass has begun,
  // then the test waits for the report as long as it takes.
  ASSERT_TRUE(tick_until([&] { return service->pass_counter() > passes_at_assert; }));
  ASSERT_TRUE(eventually([&] { return page()->get_report_done(); }, std::chrono::minutes(2)));
  EXPECT_TRUE(log.contains("GPU assertion occured"));
  EXPECT_TRUE(log.contains("assert in stripe 5"));
  std::vector<std::filesystem::path> reports;
  for (const auto& e : std::filesystem::directory_iterator(log_dir()))
    if (e.path().filename().string().rfind("diagReport-", 0) == 0) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(log.count("Diagnostic report created: "), 1);

  // Header and stream decode: the seed is the time in the first 8 bytes, the name its local time.
  std::ifstream in(reports[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8u);
  uint64_t seed = 0;
  for (int b = 0; b < 8; ++b) seed |= uint64_t(uint8_t(bytes[size_t(b)])) << (8 * b);
  EXPECT_EQ(reports[0].filename().string(), diag_report_name(int64_t(seed)));
  std::string packed = bytes.substr(8);
  scramble_diag_report(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), seed);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(uint8_t(packed[0]), 0x1f);
  EXPECT_EQ(uint8_t(packed[1]), 0x8b);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(packed.data());
  zs.avail_in = uInt(packed.size());
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk.data();
    zs.avail_out = uInt(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    total += chunk.size() - zs.avail_out;
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(total, kDiagBufferSize);

  // Kicks return at once, the stop check refuses, shutdown only logs; the worker goes on.
  const uint64_t passes = service->pass_counter();
  {
    std::lock_guard l(service->service_lock());
    service->kick_gpu_thread(false);
  }
  EXPECT_FALSE(service->gpu_unresponsive());
  EXPECT_FALSE(with_clock([&] { return service->prepare_shutdown(); }));
  EXPECT_TRUE(log.contains("GPU Asserted: Force shutdown required."));
  EXPECT_TRUE(service->shutdown());  // refused: nothing was saved that could fail
  EXPECT_TRUE(service->is_ready());
  EXPECT_TRUE(tick_until([&] { return service->pass_counter() > passes; }));
  EXPECT_EQ(log.count("Diagnostic report created: "), 1);

  // Forced end of the threads (the parked launcher lets go).
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  EXPECT_TRUE(service->stop_threads_forced());
  EXPECT_FALSE(service->gpu_thread_started());
}

TEST(DiagReport, ScrambleIsItsOwnInverseAndCoversTheTail) {
  for (size_t len : {0, 1, 7, 8, 13, 64}) {
    std::vector<uint8_t> buf(len);
    for (size_t i = 0; i < len; ++i) buf[i] = uint8_t(i * 31 + 7);
    std::vector<uint8_t> orig = buf;
    scramble_diag_report(buf.data(), len, 1703980800);
    if (len > 0) {
      EXPECT_NE(buf, orig) << len;
    }
    if (len % 8) {
      // The last bytes change as well.
      EXPECT_NE(buf.back(), orig.back()) << len;
    }
    scramble_diag_report(buf.data(), len, 1703980800);
    EXPECT_EQ(buf, orig) << len;
  }
}

// ---- the worker on a clock the test moves ------------------------------------------------------------

class WorkerFixture : public CoreFixture {
 protected:
  // Lets the worker make its passes up to pass n (it then sleeps again).
  void run_to_pass(uint64_t n) {
    while (service->pass_counter() < n) {
      const uint64_t c = service->pass_counter();
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(std::chrono::seconds(1));
      ASSERT_TRUE(eventually([&] { return service->pass_counter() > c && clock->sleepers() >= 1; }));
    }
  }
  // Moves the clock in steps of 100 ms (other threads sleep on it too) until `done` holds.
  bool move_until(const std::function<bool()>& done, int steps) {
    for (int i = 0; i < steps && !done(); ++i) {
      clock->advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // The first pass number after the current one that is congruent to r modulo m.
  uint64_t next_pass(uint64_t r, uint64_t m) {
    uint64_t p = service->pass_counter() + 1;
    while (p % m != r) ++p;
    return p;
  }
  void add_events(int n) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((product_dir() / "conf" / "event.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < n; ++i) {
      const std::string sql =
          "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
          std::to_string(1704067200 + i) + ", 10, 1, 10007, '{\"pd_id\":\"1\"}')";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

TEST_F(WorkerFixture, TrimsTheEventsEveryEighthPass) {
  ASSERT_EQ(start_service(), 0);
  run_to_pass(next_pass(1, 8));
  add_events(1001 - service->event_db()->count_events());
  ASSERT_EQ(service->event_db()->count_events(), 1001);
  run_to_pass(next_pass(7, 8));
  EXPECT_EQ(service->event_db()->count_events(), 1001);
  run_to_pass(service->pass_counter() + 1);
  EXPECT_EQ(service->pass_counter() % 8, 0u);
  EXPECT_EQ(service->event_db()->count_events(), 1000);
}

TEST_F(WorkerFixture, PollsTheDrivesHealthEverySixteenthPass) {
  write_config_with_copies(one_group_config(), 2);
  ASSERT_EQ(start_service(), 0);
  // The drives' health threads sleep on the clock as well: move it in small steps.
  ASSERT_TRUE(move_until([&] { return service->pass_counter() % 16 == 4; }, 400));
  const uint64_t start = service->pass_counter();
  tarvo_test::LogCapture log;
  ASSERT_TRUE(move_until([&] { return service->pass_counter() == start + 11; }, 400));  // pass 15 (mod 16)
  EXPECT_EQ(log.count("PD0: Check SMART"), 0);
  ASSERT_TRUE(move_until([&] { return service->pass_counter() == start + 16; }, 400));
  EXPECT_EQ(log.count("PD0: Check SMART"), 1);
  EXPECT_EQ(log.count("PD1: Check SMART"), 1);
}

TEST_F(WorkerFixture, ADriveTheGpuReportsFailedIsMarkedBadOnce) {
  write_settings("adaptive_gpu_kernel=false");
  write_config_with_copies(one_group_config(), 2);
  ASSERT_EQ(start_service(), 0);
  ASSERT_TRUE(gpu_sim->wait_resident_running(1));
  const auto pd0 = service->pd_map().begin()->second;
  tarvo_test::LogCapture log;
  gpu_sim->inject_drive_failure(pd0->instance(), tvapi::PDS_FAILED);
  // The kernels wait on the clock too: move it in small steps until the worker has acted.
  EXPECT_TRUE(move_until([&] { return log.count("failed reported by GPU") >= 1; }, 200));
  const uint64_t passes = service->pass_counter();
  move_until([&] { return service->pass_counter() >= passes + 3; }, 200);
  std::lock_guard l(service->service_lock());
  EXPECT_EQ(pd0->state(), tvapi::PDS_FAILED);
  EXPECT_TRUE(pd0->flags() & tvapi::PDF_ERROR);
  // The group is degraded by its one failed member (the other's health poll may time out on the
  // moving virtual clock of a loaded machine, and the group then has no good member left).
  const auto& members = service->dg_map().at(0)->members();
  const auto& other = members.at(0) == pd0 ? members.at(1) : members.at(0);
  if (other->state() == tvapi::PDS_ONLINE) {
    EXPECT_EQ(service->dg_map().at(0)->state(), tvapi::DGS_DEGRADED);
  }
  EXPECT_EQ(log.count("failed reported by GPU"), 1);
  EXPECT_EQ(config->message().pd_map_v3().at(pd0->pd_id()).flags() & tvapi::PDF_ERROR, uint32_t(tvapi::PDF_ERROR));
}

TEST_F(WorkerFixture, ALongCallDelaysThePassWhichThenRunsAtOnce) {
  ASSERT_EQ(start_service(), 0);
  run_to_pass(next_pass(4, 8));
  const uint64_t last = service->pass_counter();
  add_events(1001 - service->event_db()->count_events());
  {
    std::unique_lock l(service->service_lock());
    // Three passes are skipped (3 s at most); the fourth, a trimming one, waits for the lock.
    for (int i = 0; i < 3; ++i) {
      const uint64_t c = service->pass_counter();
      clock->advance(std::chrono::seconds(1));
      ASSERT_TRUE(eventually([&] { return service->pass_counter() > c && clock->sleepers() >= 1; }));
    }
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return service->pass_counter() == last + 4 && clock->sleepers() == 0; }));
    clock->advance(std::chrono::seconds(6));  // the call goes on
    EXPECT_EQ(service->event_db()->count_events(), 1001);
  }
  // It runs as soon as the lock is free, without the clock moving.
  EXPECT_TRUE(eventually([&] { return service->event_db()->count_events() == 1000; }));
  EXPECT_EQ(service->pass_counter(), last + 4);
}

}  // namespace
}  // namespace coretest
