// Kernel set-up, launch and watchdog on the simulated GPU, driven through a GPU thread with the
// service core's handshake.
#include <cstring>
#include <set>
#include <vector>

#include "gpu_fixture.h"
#include "raid/gpu/gpu_image.h"
#include "raid/gpu/gpu_print.h"
#include "sim/faults.h"
#include "tarvo_test/eventually.h"

namespace gputest {
namespace {

using tarvo_test::eventually;
using tarvo_test::LogCapture;

// Drives the engine's set-up, launch, relaunch and watchdog on the simulated GPU and reads the
// results from the recorded launches, the control page, the log and the allocation count. A launch
// test marks a drive group active, starts the GPU thread, kicks it and waits for two resident
// kernels. While they run, the thread stays inside run_kernels, so last_result and launches_done
// change after a later kick or stop makes that call return. The first tests and the direct
// watchdog test call the engine without a GPU thread.
class LaunchTest : public GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    bring_up();
    // Launch records are emptied last, so a test can index launches() from its own first launch.
    gpu_sim->clear_launches();
  }
  // Copies the recorded launches whose kernel name matches and keeps their order; an unknown name
  // gives an empty list.
  std::vector<sim::GpuLaunch> launches_of(const std::string& kernel) {
    std::vector<sim::GpuLaunch> out;
    for (const auto& l : gpu_sim->launches())
      if (l.kernel == kernel) out.push_back(l);
    return out;
  }
};

TEST_F(LaunchTest, InitCopiesTheTablesToTheGpu) {
  // bring_up ran the resources' init: the records and the tables are on the GPU.
  EXPECT_EQ(std::memcmp(gpu_sim->symbol_view("dma_pool"), &dma->dma_pool(), sizeof(TARVO_DMA_Pool)), 0);
  EXPECT_EQ(std::memcmp(gpu_sim->symbol_view("addr_offs"), dma->addr_offs().data(), 4096), 0);
  // bring_up filled the host table with ones before init, so the copy on the GPU must read 0xFF in
  // each byte.
  const auto* qps = static_cast<const std::uint8_t*>(gpu_sim->symbol_view("nvme_qps"));
  for (std::size_t i = 0; i < sizeof(NVMeQueuePairTable); ++i) ASSERT_EQ(qps[i], 0xFF) << i;
  const auto* kt = static_cast<const std::uint64_t*>(gpu_sim->symbol_view("kern_paddr_tbls"));
  const TARVO_DMA_Pool& pool = dma->dma_pool();
  // The symbol holds one table address per DMA node, and the entry after the last node stays zero.
  ASSERT_NE(kt[0], 0u);
  EXPECT_EQ(kt[0], resources.kern_paddr_tbl(0));
  EXPECT_EQ(kt[pool.nr_nodes - 1], resources.kern_paddr_tbl(int(pool.nr_nodes) - 1));
  EXPECT_EQ(kt[pool.nr_nodes], 0u);
  const std::size_t bytes = std::size_t(pool.kern_pages - pool.kern_extra_pages) * 4096;
  // Both views together pin the exact size: with 10 pages of which 2 are extra, 8 * 4096 = 32768
  // bytes are readable and a view of 32769 is refused.
  EXPECT_TRUE(gpu_sim->host_view(kt[0], bytes));
  EXPECT_FALSE(gpu_sim->host_view(kt[0], bytes + 1));
  // Two tables are allocated per node, so three nodes would give six allocations.
  EXPECT_EQ(gpu_sim->allocations(), 2u * pool.nr_nodes);
  resources.free_tables();
  EXPECT_EQ(gpu_sim->allocations(), 0u);
  EXPECT_EQ(resources.kern_paddr_tbl(0), 0u);
  {
    GpuResources going;  // goes without free_tables(): its tables go with it
    ASSERT_EQ(going.init(dma->dma_pool(), dma->addr_offs()), 0);
    EXPECT_EQ(gpu_sim->allocations(), 2u * pool.nr_nodes);
  }
  EXPECT_EQ(gpu_sim->allocations(), 0u);
}

TEST_F(LaunchTest, InitFailuresFreeTheTables) {
  // bring_up has already allocated tables. They are freed first, so that the allocation counts
  // below concern the failing init calls alone.
  resources.free_tables();
  const struct {
    const char* call;
    const char* target;
    int rc;
    const char* line;
  } table[] = {
      {"cuda.memcpy_to_symbol", "dma_pool", -5, "error Unable to copy TARVO_DMA_Pool to device memory"},
      {"cuda.memcpy_to_symbol", "nvme_qps", -5, "error Unable to copy nvme_qps to device memory"},
      {"cuda.malloc", "", -12, ""},
      {"cuda.memcpy", "", -5, ""},
      {"cuda.memcpy_to_symbol", "gpu_paddr_tbls", -5, "error Unable to copy gpu_apddr_tbls to device memory"},
      {"cuda.memcpy_to_symbol", "bar1_gaddr_pdp2p", -5, "error Unable to copy bar1_pdp2p to device memory"},
  };
  // Each row makes one step of init fail. A failed copy returns -5 and a failed allocation -12,
  // and an empty line text means that no log line is checked for the row.
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.call) + " " + row.target);
    machine().faults().add({row.call, row.target, std::nullopt, 1, 1});
    LogCapture log;
    EXPECT_EQ(resources.init(dma->dma_pool(), dma->addr_offs()), row.rc);
    if (*row.line) {
      EXPECT_TRUE(log.has_line(row.line)) << log.text();
    }
    // A failed init has to give back the tables it had already allocated. This also lets the next
    // row begin with nothing allocated.
    EXPECT_EQ(gpu_sim->allocations(), 0u);
    EXPECT_EQ(resources.kern_paddr_tbl(0), 0u);
  }
}

TEST_F(LaunchTest, ChangedQueuePairsAreCopiedOneByOne) {
  auto& table = nvme_qp_table();
  std::memset(&table[5], 0x55, sizeof(NVMeQueuePair));
  std::memset(&table[2080], 0x66, sizeof(NVMeQueuePair));
  std::memset(&table[6], 0x77, sizeof(NVMeQueuePair));  // changed but not named
  // Only the named indexes are sent. Entry 6 differs on the host, but the GPU keeps the ones that
  // init copied there, which the unequal comparison below relies on.
  ASSERT_EQ(resources.update_nvme_qps({5, 2080}), 0);
  const auto* qps = static_cast<const NVMeQueuePair*>(gpu_sim->symbol_view("nvme_qps"));
  EXPECT_EQ(std::memcmp(&qps[5], &table[5], 128), 0);
  EXPECT_EQ(std::memcmp(&qps[2080], &table[2080], 128), 0);
  EXPECT_NE(std::memcmp(&qps[6], &table[6], 128), 0);
  EXPECT_EQ(resources.update_nvme_qps({}), 0);
  LogCapture log;
  // Index 2592 gives -5 with no fault set, while the next call reaches -5 through a failing copy
  // of the acceptable index 7.
  EXPECT_EQ(resources.update_nvme_qps({2592}), -5);
  machine().faults().add({"cuda.memcpy", "", std::nullopt, 1, 1});
  EXPECT_EQ(resources.update_nvme_qps({7}), -5);
  EXPECT_TRUE(log.has_line("error cudaMemcpy launch error"));
  // The host table is reached through a free function and is not a fixture member, so the test
  // patterns are overwritten before the test ends.
  fill_nvme_qp_table_ones();
}

TEST_F(LaunchTest, LaunchSizesAndOrder) {
  // The expected block counts fit the multiprocessor count less the 3 blocks of gpu_k2, capped at
  // 6: 40 gives 6, 8 gives 5 and 4 gives 1.
  const struct {
    int sms;
    unsigned blocks;
  } table[] = {{40, 6}, {8, 5}, {4, 1}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.sms);
    // The simulated profile and the engine's own count are both set to the row's value, so that
    // the two sides agree on the size of the GPU.
    set_gpu({{"sm_count", row.sms}});
    set_gpu_sm_count(row.sms);
    gpu_sim->clear_launches();
    activate_dg(0);
    start_gpu_thread();
    kick();
    ASSERT_TRUE(gpu_sim->wait_resident_running(2));
    const auto l = gpu_sim->launches();
    // Three set-up kernels come first, then the two resident ones. The checks below use fixed
    // positions, which is why the list is cleared for each row.
    ASSERT_EQ(l.size(), 5u);
    const char* order[] = {"f78", "f79", "f80", "gpu_nvme_main", "gpu_k2"};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(l[std::size_t(i)].kernel, order[i]);
      EXPECT_EQ(l[std::size_t(i)].result, 0);
    }
    EXPECT_EQ(l[0].grid.x, 4u);
    EXPECT_EQ(l[0].block.x, 512u);
    // The arguments follow the fixture's inputs: the control page's device address with cpu_count
    // 16 here, then queue_count 8 with the block count for f79.
    EXPECT_EQ(l[0].args, (std::vector<std::uint64_t>{dma->ipc_page().dev, 16}));
    EXPECT_EQ(l[1].grid.x * l[1].block.x, 1u);
    EXPECT_EQ(l[1].args, (std::vector<std::uint64_t>{8, row.blocks}));
    EXPECT_EQ(l[2].grid.x, 4u);
    EXPECT_EQ(l[3].grid.x, row.blocks);
    EXPECT_EQ(l[3].block.x, 384u);
    EXPECT_EQ(l[3].shared_mem, 37376u);
    // Work in one CUDA stream runs in order, so sharing the stream makes gpu_nvme_main start after
    // the set-up kernels. gpu_k2 needs a different stream, since it would otherwise wait behind a
    // kernel that stays resident.
    EXPECT_EQ(l[3].stream, l[0].stream);
    EXPECT_EQ(l[4].grid.x, 3u);
    EXPECT_EQ(l[4].block.x, 1024u);
    EXPECT_EQ(l[4].shared_mem, 15808u);
    EXPECT_NE(l[4].stream, l[3].stream);
    EXPECT_EQ(page->primary_blocks, row.blocks);
    // The thread must be joined before the next row: assigning a new std::thread over a joinable
    // one terminates the process.
    stop_gpu_thread();
    EXPECT_TRUE(gpu_sim->wait_resident_idle());
    EXPECT_EQ(last_result, 0);
  }
}

TEST_F(LaunchTest, RefusalsAnswerTheKickerAndLaunchNothing) {
  LogCapture log;
  start_gpu_thread();
  // A refused launch must still notify the answer condition, because kick waits on it without a
  // timeout.
  kick();  // no active group
  EXPECT_TRUE(log.has_line("info No active DGs"));
  may_idle = true;
  activate_dg(1);
  kick();
  EXPECT_TRUE(log.has_line("info gpu idle"));
  EXPECT_TRUE(gpu_sim->launches().empty());
  // last_result starts at -1, so 0 shows that run_kernels did return and that a refusal is not
  // reported as an error.
  EXPECT_EQ(last_result, 0);
  // Pending work overrides may_idle: the same inputs that were answered with "gpu idle" now launch
  // the kernels.
  page->pending_work = 1;
  kick();
  EXPECT_TRUE(gpu_sim->wait_resident_running(2));
  EXPECT_EQ(launches_of("gpu_nvme_main").size(), 1u);
  stop_gpu_thread();
}

TEST_F(LaunchTest, KickEndsTheKernelsAndRelaunchesThem) {
  activate_dg(2);
  start_gpu_thread();
  kick();
  ASSERT_TRUE(gpu_sim->wait_resident_running(2));
  kick();  // the kernels end, the thread relaunches them
  ASSERT_TRUE(gpu_sim->wait_resident_running(2));
  EXPECT_EQ(launches_of("gpu_nvme_main").size(), 2u);
  // The counter goes up when run_kernels returns. After two kicks the first call has ended and the
  // second is still running, so it reads 1; the stop below makes it 2.
  EXPECT_EQ(launches_done, 1);
  EXPECT_EQ(last_result, 0);
  EXPECT_EQ(page->get_job_dg(), -1);
  EXPECT_EQ(resources.print_channel().buffer != 0, true);  // the running launch's buffer
  stop_gpu_thread();
  EXPECT_TRUE(gpu_sim->wait_resident_idle());
  EXPECT_EQ(launches_done, 2);
  EXPECT_EQ(resources.print_channel().buffer, 0u);  // freed after the kernels ended
  EXPECT_EQ(gpu_sim->allocations(), 2u * dma->dma_pool().nr_nodes);  // only the GPU tables remain
}

TEST_F(LaunchTest, LaunchFailuresReachTheCaller) {
  const struct {
    const char* call;
    const char* target;
    const char* line;
  } table[] = {
      {"cuda.stream_create", "", "error Failed to create stream 1"},
      {"cuda.malloc", "", "error Failed to init cuPrintf"},
      {"cuda.func_set_attribute", "gpu_k2", "error Set secondary grid shared memory carve-out preference failed"},
      {"cuda.launch_kernel", "gpu_nvme_main", "error Launch primary grid Error: invalid argument"},
      {"cuda.launch_kernel", "gpu_k2", "error Launch secondary grid Error: invalid argument"},
  };
  activate_dg(0);
  start_gpu_thread();
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.call) + " " + row.target);
    // The fault has to hit the launch made by the next kick and be used up by it, because the kick
    // after that must bring both resident kernels up.
    machine().faults().add({row.call, row.target, std::nullopt, 1, 1});
    LogCapture log;
    kick();
    EXPECT_TRUE(log.has_line(row.line)) << log.text();
    // The kernels launched before the failure end with the next kick.
    kick();
    // The relaunch is still inside run_kernels, so last_result holds the value of the failed call
    // before it.
    EXPECT_EQ(last_result, plat::kCudaErrorInvalidValue);
    EXPECT_TRUE(gpu_sim->wait_resident_running(2));
    kick();
    machine().faults().clear();
  }
  stop_gpu_thread();
  // Too few multiprocessors for the primary grid.
  set_gpu_sm_count(3);
  start_gpu_thread();
  LogCapture log;
  kick();
  EXPECT_TRUE(log.has_line("error Not enough multiprocessors for the primary grid: 3"));
  stop_gpu_thread();
  EXPECT_NE(last_result, 0);
  // The count is set through a free function and can outlive this fixture, so the unusable 3 is
  // replaced before another test launches.
  set_gpu_sm_count(84);
}

TEST_F(LaunchTest, CpuCountAboveTheQueueLimitIsRefused) {
  // One above the limit of 128. It is set before the thread starts, and the refusal with -22 comes
  // before the first set-up kernel is launched.
  cpu_count = 129;
  activate_dg(0);
  LogCapture log;
  start_gpu_thread();
  kick();
  stop_gpu_thread();
  EXPECT_TRUE(log.has_line("error cpunr(129) > NVMeMaxDGQNR(128)"));
  EXPECT_EQ(last_result, -22);
  EXPECT_TRUE(gpu_sim->launches().empty());
}

TEST(GpuWatchdog, AgeSchedule) {
  std::vector<std::int64_t> reported;
  // Walks the ages second by second. The end at 11000 takes in the third hourly mark, 10800, and
  // stays below the next one, 14400.
  for (std::int64_t age = 0; age <= 11000; ++age)
    if (watchdog_reports_age(age)) reported.push_back(age);
  // Reports come at 3 seconds, every 10 seconds up to a minute, every 10 minutes up to an hour,
  // and hourly after that.
  const std::vector<std::int64_t> expected = {3, 10, 20, 30, 40, 50, 60, 600, 1200, 1800, 2400, 3000, 3600, 7200, 10800};
  EXPECT_EQ(reported, expected);
}

TEST_F(LaunchTest, WatchdogReportsSilentWarpsAndRearmsAnsweredOnes) {
  page->reset();
  LogCapture log;
  const std::int64_t t0 = 1'700'000'000;
  *page->primary_stamp(1, 4) = std::uint32_t(t0);
  *page->secondary_stamp(2, 31) = std::uint32_t(t0 - 7200);
  // A non-zero stamp is the time a warp has been silent since. Here the ages are 3, which is on
  // the schedule, and 7203, which is not, so only the primary warp is reported.
  run_gpu_watchdog(*page, t0 + 3, 2);
  EXPECT_TRUE(log.has_line("error GPU Kernel 1 Block 1 Warp 4 no response over 3 seconds"));
  EXPECT_TRUE(log.has_line("error GPU Kernel 2 Block 2 Warp 31 no response over 7203 seconds") == false);
  EXPECT_EQ(*page->primary_stamp(0, 0), std::uint32_t(t0 + 3));   // answered: re-armed
  EXPECT_EQ(*page->primary_stamp(2, 0), 0u);                      // beyond the block count
  EXPECT_EQ(*page->secondary_stamp(0, 0), std::uint32_t(t0 + 3));
  log.clear();
  run_gpu_watchdog(*page, t0 + 4, 2);
  EXPECT_EQ(log.text(), "");
  // The time is t0 + 3600, so the secondary stamp of t0 - 7200 has an age of exactly 10800. This
  // works because reporting leaves the stamp of a silent warp unchanged.
  run_gpu_watchdog(*page, t0 - 7200 + 10800, 2);
  EXPECT_TRUE(log.has_line("error GPU Kernel 2 Block 2 Warp 31 no response over 10800 seconds"));
}

TEST_F(LaunchTest, PollRunsTheWatchdogAndReportsDmaErrors) {
  // The poll waits 500 ms at a time on the clock, moved here one poll at a time: the simulated
  // warps answer on host threads in real time, which a clock moving by itself can outrun on a
  // loaded machine, making a live warp look silent.
  clock->set_mode(sim::VirtualClock::Mode::manual);
  gpu_sim->hang_warp(1, 0, 3);
  activate_dg(0);
  SharedLog log;
  start_gpu_thread();
  kick();
  ASSERT_TRUE(gpu_sim->wait_resident_running(2));
  const int blocks = int(std::min<std::uint32_t>(page->primary_blocks, kIpcPrimaryBlocks));
  auto poll_once = [&] {
    // The count is read before the clock moves. Read afterwards, it could already include the
    // poll's next wait, and the test would wait for one more that never comes.
    const std::uint64_t waits = clock->waits();
    clock->advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(clock->wait_for_waits(waits + 1));  // the watchdog ran and the poll waits again
    // Every warp but the hung one has answered since.
    auto answered = [&] {
      for (int b = 0; b < blocks; ++b)
        for (int w = 0; w < kIpcPrimaryWarps; ++w)
          if ((b != 0 || w != 3) && ipc_load(*page->primary_stamp(b, w)) != 0) return false;
      for (int b = 0; b < kIpcSecondaryBlocks; ++b)
        for (int w = 0; w < kIpcSecondaryWarps; ++w)
          if (ipc_load(*page->secondary_stamp(b, w)) != 0) return false;
      return true;
    };
    ASSERT_TRUE(eventually(answered));
  };
  // Forty polls of 500 ms cover 20 virtual seconds, enough to pass the 10 second mark. The macro
  // is needed because an ASSERT inside the lambda leaves just the lambda.
  for (int i = 0; i < 40 && !log.contains("Warp 3 no response over 10 seconds"); ++i) ASSERT_NO_FATAL_FAILURE(poll_once());
  EXPECT_TRUE(log.contains("error GPU Kernel 1 Block 0 Warp 3 no response over 3 seconds"));
  EXPECT_TRUE(log.contains("error GPU Kernel 1 Block 0 Warp 3 no response over 10 seconds"));
  EXPECT_EQ(log.count("no response"), log.count("Kernel 1 Block 0 Warp 3 no response")) << log.text();  // no other warp
  ipc_store(page->dma_errors[2], 2u);
  // Two polls see the same count of 2 and must log it once; the later change to 5 is logged again.
  ASSERT_NO_FATAL_FAILURE(poll_once());
  ASSERT_NO_FATAL_FAILURE(poll_once());
  ipc_store(page->dma_errors[2], 5u);
  ASSERT_NO_FATAL_FAILURE(poll_once());
  // The test no longer moves the clock from here on, so timed waits in the stopping thread need it
  // to advance by itself.
  clock->set_mode(sim::VirtualClock::Mode::auto_advance);
  stop_gpu_thread();
  EXPECT_EQ(log.count("PDInst[2] have 2 DMA errors"), 1);
  EXPECT_EQ(log.count("PDInst[2] have 5 DMA errors"), 1);
}

TEST_F(LaunchTest, AssertionParksTheLauncherWithoutDeadlock) {
  activate_dg(0);
  start_gpu_thread();
  kick();
  ASSERT_TRUE(gpu_sim->wait_resident_running(2));
  // Gives the page a group in work, so that the return to -1 below can be seen as the launcher's
  // doing.
  page->set_job_dg(1);
  LogCapture log;
  gpu_sim->inject_assert(0x2a, {{"assert %s:%d failed", {{sim::GpuPrintArg::Kind::text, 0, 0, "raid.cu"},
                                                          {sim::GpuPrintArg::Kind::i32, 812, 0, ""}}},
                                {"pd %d lba %llx", {{sim::GpuPrintArg::Kind::i32, 3, 0, ""},
                                                    {sim::GpuPrintArg::Kind::i64, 0x12345678abcdLL, 0, ""}}}});
  ASSERT_TRUE(gpu_sim->wait_resident_idle());
  EXPECT_TRUE(eventually([&] { return page->get_job_dg() == -1; }));
  EXPECT_EQ(page->get_assert_code(), 0x2au);
  // Parked: the handshake mutex is free and later kicks return.
  { MutexLock l(mu); }
  kick();
  kick();
  // Zero shows that run_kernels has not returned: the kicks were answered from within the parked
  // call.
  EXPECT_EQ(launches_done, 0);
  EXPECT_NE(resources.print_channel().buffer, 0u);  // kept for the report
  (void)gpu->select_device();  // a failure shows in the checks below
  fetch_gpu_assert_info(resources.print_channel());
  EXPECT_TRUE(log.has_line("error assert raid.cu:812 failed"));
  EXPECT_TRUE(log.has_line("error pd 3 lba 12345678abcd"));
  // A forced shutdown ends the parked call.
  stop_gpu_thread();
  EXPECT_EQ(last_result, kGpuAsserted);
}

}  // namespace
}  // namespace gputest
