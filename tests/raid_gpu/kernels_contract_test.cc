// The simulated kernels' contract (platform/sim/gpu_kernels.md), checked from the host side: the
// kernels are launched through the GPU runtime interface and watched through the control page.
#include <cstring>

#include "gpu_fixture.h"
#include "raid/gpu/gpu_image.h"
#include "raid/gpu/gpu_print.h"
#include "tarvo_test/eventually.h"

namespace gputest {
namespace {

using tarvo_test::eventually;
using tarvo_test::LogCapture;

class KernelContract : public GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    set_gpu({{"job_rate", 1000}});
    bring_up();
    clock->set_mode(sim::VirtualClock::Mode::manual);
  }
  void TearDown() override {
    end_kernels();
    GpuFixture::TearDown();
  }
  // f78 with the page, then both resident grids on one stream.
  void launch(unsigned primary_blocks = 2) {
    auto& c = plat::cuda();
    ASSERT_EQ(c.stream_create(stream), 0);
    std::uint64_t ipc = dma->ipc_page().dev;
    std::int32_t cpu = 4, nrq = 2;
    void* a78[] = {&ipc, &cpu};
    ASSERT_EQ(c.launch_kernel(&gpu_kernels::f78, {4}, {512}, a78, 0, stream), 0);
    ASSERT_EQ(set_kernel_smem_attrs(gpu_kernels::gpu_nvme_main, 37376, "primary grid"), 0);
    void* a1[] = {&nrq};
    ASSERT_EQ(c.launch_kernel(&gpu_kernels::gpu_nvme_main, {primary_blocks}, {384}, a1, 37376, stream), 0);
    void* a2[] = {&cpu};
    ASSERT_EQ(c.launch_kernel(&gpu_kernels::gpu_k2, {3}, {1024}, a2, 15808, stream), 0);
    ASSERT_TRUE(gpu_sim->wait_resident_running(2));
  }
  int end_kernels() {
    if (!stream) return 0;
    page->set_request_version(page->get_ack_version() + 1);
    const int rc = plat::cuda().stream_synchronize(stream);
    plat::cuda().stream_destroy(stream);
    stream = 0;
    return rc;
  }
  IPCDriveGroupRecord& work(int g) { return page->dg_work[g]; }
  // Waits until the primary kernel has made a whole pass that began after the call: each pass
  // starts by clearing the heartbeat stamps, so the second stamp cleared shows the first pass over.
  bool whole_pass() {
    for (int i = 0; i < 2; ++i) {
      ipc_store(*page->primary_stamp(0, 0), 1234u);
      if (!eventually([&] { return ipc_load(*page->primary_stamp(0, 0)) == 0; })) return false;
    }
    return true;
  }
  plat::CudaStream stream = 0;
};

TEST_F(KernelContract, HeartbeatsWhileAliveAndEndOnANewRequest) {
  launch(2);
  for (int w = 0; w < 12; ++w) ipc_store(*page->primary_stamp(1, w), 1234u);
  ipc_store(*page->primary_stamp(2, 0), 1234u);  // beyond the grid: nobody answers
  ipc_store(*page->secondary_stamp(2, 31), 1234u);
  EXPECT_TRUE(eventually([&] { return ipc_load(*page->primary_stamp(1, 11)) == 0; }));
  EXPECT_TRUE(eventually([&] { return ipc_load(*page->secondary_stamp(2, 31)) == 0; }));
  EXPECT_EQ(ipc_load(*page->primary_stamp(2, 0)), 1234u);
  EXPECT_EQ(plat::cuda().stream_query(stream), plat::kCudaErrorNotReady);
  EXPECT_EQ(end_kernels(), 0);
  EXPECT_EQ(gpu_sim->resident_kernels_running(), 0);
}

TEST_F(KernelContract, LaunchChecks) {
  auto& c = plat::cuda();
  std::int32_t nrq = 1;
  void* a[] = {&nrq};
  // Above 48 KiB of dynamic shared memory only with the kernel's attribute raised.
  EXPECT_EQ(c.launch_kernel(&gpu_kernels::gpu_nvme_main, {1}, {384}, a, 60000, 0), plat::kCudaErrorInvalidValue);
  EXPECT_EQ(c.get_last_error(), plat::kCudaErrorInvalidValue);
  EXPECT_EQ(c.get_last_error(), 0);
  ASSERT_EQ(set_kernel_smem_attrs(gpu_kernels::gpu_nvme_main, 37376, "primary grid"), 0);
  EXPECT_EQ(c.launch_kernel(&gpu_kernels::gpu_nvme_main, {82}, {384}, a, 37376, 0),
            plat::kCudaErrorLaunchOutOfResources);  // 84 multiprocessors: at most 81 blocks
  EXPECT_EQ(c.launch_kernel(&gpu_kernels::gpu_nvme_main, {1}, {2048}, a, 0, 0), plat::kCudaErrorInvalidConfiguration);
  static const int unknown = 0;
  EXPECT_EQ(c.launch_kernel(&unknown, {1}, {1}, nullptr, 0, 0), plat::kCudaErrorInvalidDeviceFunction);
  plat::CudaFuncAttributes attrs;
  ASSERT_EQ(c.func_get_attributes(attrs, &gpu_kernels::gpu_nvme_main), 0);
  EXPECT_EQ(attrs.max_dynamic_shared_size_bytes, 37376);
  EXPECT_EQ(attrs.preferred_shmem_carveout, 100);
  EXPECT_EQ(c.func_set_attribute(&gpu_kernels::gpu_k2, plat::CudaFuncAttr::max_dynamic_shared_memory_size, 101377),
            plat::kCudaErrorInvalidValue);
  EXPECT_EQ(gpu_sim->launches().back().result, plat::kCudaErrorInvalidDeviceFunction);
}

TEST_F(KernelContract, BackgroundJobAdvancesOnTheMachineClock) {
  work(0).member_count = 2;
  work(0).state = 2;  // optimal: no job
  work(1).member_count = 3;
  work(1).state = 5;  // recovery
  work(1).block_num = 100000;
  work(1).job_start = ~0ull;  // the group's sync position: no initialisation or resync pending
  work(1).members[0] = {4, 5, 0, 0, 1};   // rebuilding
  work(1).members[1] = {6, 1, 0, 0, 1};
  work(1).members[2] = {9, 5, 0, 0, 1};   // rebuilding
  // A rebuild goes on from the lowest rebuild position of the drives it rebuilds.
  page->set_rebuild_pos(4, 250);
  page->set_rebuild_pos(6, 0);
  page->set_rebuild_pos(9, 100);
  launch();
  ASSERT_TRUE(eventually([&] { return page->get_job_dg() == 1; }));
  EXPECT_EQ(page->get_job_end(), 100000u);
  EXPECT_EQ(page->get_job_pos(), 100u);
  EXPECT_EQ(page->get_rebuild_count(), 2u);
  EXPECT_EQ(page->get_rebuild_inst(0), 4);
  EXPECT_EQ(page->get_rebuild_inst(1), 9);
  clock->advance(std::chrono::seconds(10));
  EXPECT_TRUE(eventually([&] { return page->get_job_pos() == 100 + 10 * 1000; })) << page->get_job_pos();
  clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(eventually([&] { return page->get_job_pos() == 100000; }));
  EXPECT_EQ(end_kernels(), 0);
}

// The job's end is the member size of the group, in 512-byte sectors.
TEST_F(KernelContract, BackgroundJobEndsAtTheMemberSize) {
  const struct {
    std::uint16_t mode;
    std::uint8_t members, zero_init;
    std::uint64_t blocks, end;
  } table[] = {
      {1, 4, 0, 1000, 2000},  // RAID0
      {2, 2, 0, 1000, 8000},  // RAID1
      {3, 4, 0, 1000, 2000},  // RAID10 resync: half the member
      {3, 4, 1, 1000, 4000},  // RAID10 zero-initialising
      {4, 4, 0, 3000, 8000},  // RAID5
      {5, 6, 0, 4000, 8000},  // RAID6
      {9, 2, 0, 1234, 1234},  // unknown mode: the block count
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.mode);
    work(0) = {};
    work(0).mode = row.mode;
    work(0).member_count = row.members;
    work(0).state = 8;  // resync
    work(0).zero_init = row.zero_init;
    work(0).block_num = row.blocks;
    page->set_job_dg(-1);
    page->set_ack_version(page->get_request_version());  // as the launcher does before a launch
    launch();
    ASSERT_TRUE(eventually([&] { return page->get_job_dg() == 0; }));
    EXPECT_EQ(page->get_job_end(), row.end);
    EXPECT_EQ(end_kernels(), 0);
  }
}

// Where a job starts: the record's start, a rebuild's lowest drive position, the end for a start
// at or past it (the position then stays there, so the host sees the job complete).
TEST_F(KernelContract, BackgroundJobStartsWhereItsWorkIs) {
  const std::uint64_t none = ~std::uint64_t{0};
  const struct {
    const char* what;
    std::uint16_t state;
    std::uint64_t record_start, rebuild_a, rebuild_b, start;
  } table[] = {
      {"resync from the record", 8, 1234, 0, 0, 1234},
      {"resync past the end", 8, none, 0, 0, 8000},
      {"rebuild from its drives", 5, none, 700, 500, 500},
      {"rebuild, record ignored", 5, 10, 700, 600, 600},
      {"rebuild with no position", 5, 0, none, none, 8000},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    work(0) = {};
    work(0).mode = 2;  // RAID1 of 1000 blocks: the end is 8000
    work(0).member_count = 3;
    work(0).state = row.state;
    work(0).block_num = 1000;
    work(0).job_start = row.record_start;
    work(0).members[0] = {1, 5, 0, 0, 1};
    work(0).members[1] = {2, 1, 0, 0, 1};
    work(0).members[2] = {3, 5, 0, 0, 1};
    page->set_rebuild_pos(1, row.rebuild_a);
    page->set_rebuild_pos(2, 0);  // online member: never the start
    page->set_rebuild_pos(3, row.rebuild_b);
    page->set_job_dg(-1);
    page->set_ack_version(page->get_request_version());
    launch();
    ASSERT_TRUE(eventually([&] { return page->get_job_dg() == 0; }));
    EXPECT_EQ(page->get_job_pos(), row.start);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(eventually([&] { return page->get_job_pos() == std::min<std::uint64_t>(row.start + 1000, 8000); }))
        << page->get_job_pos();
    EXPECT_EQ(end_kernels(), 0);
  }
}

TEST_F(KernelContract, InjectedDriveFailuresReachTheDriveStateTable) {
  page->set_pd_state(2, 1);
  launch();
  gpu_sim->inject_drive_failure(2, 3);
  gpu_sim->inject_drive_failure(7, 6);
  EXPECT_TRUE(eventually([&] { return page->get_pd_state(2) == 3 && page->get_pd_state(7) == 6; }));
  // Through world.json as tarvo-sim writes it.
  set_gpu({{"inject", {{"drive_failures", sim::Json::array({{{"instance", 5}, {"state", 3}}})}}}});
  EXPECT_TRUE(eventually([&] { return page->get_pd_state(5) == 3; }));
  // The kernels took the request out of the world: later world changes do not repeat it.
  EXPECT_TRUE(eventually([&] { return !machine().world().snapshot()->at("gpus")[0].contains("inject"); }));
}

TEST_F(KernelContract, CcEventsOnlyWhileThePendingFlagIsClear) {
  work(3).member_count = 2;
  work(3).state = 2;
  work(3).cc_policy = 1;
  work(3).block_num = 1000;
  launch();
  ASSERT_TRUE(eventually([&] { return page->get_job_dg() == 3; }));
  gpu_sim->inject_cc_events({11, 12, 13});
  ASSERT_TRUE(eventually([&] { return page->get_cc_events_pending() == 1; }));
  gpu_sim->inject_cc_events({14});
  ASSERT_TRUE(whole_pass());
  std::uint32_t n = 0;
  const std::uint64_t* list = nullptr;
  ASSERT_EQ(gpu->fetch_event_list(n, list), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(list[2], 13u);
  ASSERT_EQ(gpu->clear_event_list(n), 0);
  page->set_cc_events_pending(0);
  ASSERT_TRUE(eventually([&] { return page->get_cc_events_pending() == 1; }));
  ASSERT_EQ(gpu->fetch_event_list(n, list), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(list[0], 14u);
}

TEST_F(KernelContract, InjectedAssertionLeavesCodeAndPrintRecords) {
  // The launcher's print-buffer set-up.
  auto& c = plat::cuda();
  plat::DevPtr buf = 0;
  ASSERT_EQ(c.malloc(buf, kPrintBufferSize), 0);
  const std::uint32_t len = kPrintBufferSize;
  c.memcpy_to_symbol(&gpu_vars::globalPrintfBuffer, &buf, 8, 0, plat::CudaMemcpyKind::host_to_device);
  c.memcpy_to_symbol(&gpu_vars::printfBufferPtr, &buf, 8, 0, plat::CudaMemcpyKind::host_to_device);
  c.memcpy_to_symbol(&gpu_vars::printfBufferLength, &len, 4, 0, plat::CudaMemcpyKind::host_to_device);
  resources.print_channel() = {buf, kPrintBufferSize, buf};
  launch();
  set_gpu({{"inject", {{"assert", {{"code", 9}, {"lines", sim::Json::array({"parity mismatch", "halt"})}}}}}});
  ASSERT_TRUE(gpu_sim->wait_resident_idle());
  EXPECT_EQ(page->get_assert_code(), 9u);
  std::uint64_t ptr = 0;
  std::memcpy(&ptr, gpu_sim->symbol_view("printfBufferPtr"), 8);
  EXPECT_EQ(ptr, buf + 2 * kPrintRecordSize);
  EXPECT_EQ(end_kernels(), 0);
  LogCapture log;
  fetch_gpu_assert_info(resources.print_channel());
  EXPECT_TRUE(log.has_line("error parity mismatch"));
  EXPECT_TRUE(log.has_line("error halt"));
  resources.print_channel() = {};
  c.free(buf);
}

}  // namespace
}  // namespace gputest
