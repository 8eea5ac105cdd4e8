#pragma once

// A simulated machine (default world, virtual clock) with its GPU and miniport, and helpers to
// bring the GPU engine up on it and to run a GPU thread with the service core's handshake.

#include <condition_variable>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/annotated_mutex.h"
#include "hw/driver/channel.h"
#include "plat/platform.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/gpu_launch.h"
#include "raid/gpu/ipc_page.h"
#include "sim/gpu_sim.h"
#include "sim/miniport.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"

namespace gputest {

// The service log of one test, readable while other threads still log.
using SharedLog = tarvo_test::LogCapture;

class GpuFixture : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  explicit GpuFixture(ProductRoot product_root = ProductRoot::no) : TestMachine("tarvo-test", product_root) {}
  void SetUp() override {
    start_machine();
    mp = sim::Miniport::of(machine());
    gpu_sim = sim::GpuSim::of(machine());
    ASSERT_TRUE(mp && gpu_sim);
    ASSERT_EQ(gpu_nvml_init(), 0);
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
  }
  void TearDown() override {
    stop_gpu_thread();
    dma.reset();
    resources.free_tables();
    gpu.reset();
    handle.reset();
    gpu_sim.reset();
    mp.reset();
    stop_machine();
  }

  // Changes the first GPU's profile keys.
  void set_gpu(const sim::Json& patch) {
    edit_world([&](sim::Json& w) {
      for (auto it = patch.begin(); it != patch.end(); ++it) w["gpus"][0][it.key()] = it.value();
    });
  }

  // GPU device, DMA space, GPU tables and a clean control page.
  void bring_up() {
    gpu = GPUDevice::create(handle, 0);
    ASSERT_TRUE(gpu);
    dma = DMASpace::setup(handle, gpu);
    ASSERT_TRUE(dma);
    fill_nvme_qp_table_ones();
    ASSERT_EQ(resources.init(dma->dma_pool(), dma->addr_offs()), 0);
    page = ipc_page_at(dma->ipc_page().host);
    page->reset();
  }

  // Marks drive group g active in its staged record (the GPU thread copies it before launching).
  void activate_dg(int g, std::uint8_t members = 1) { page->dg_staged[g].member_count = members; }

  // ---- a GPU thread with the service core's handshake -------------------------------------------
  void start_gpu_thread() {
    running = true;
    gpu_thread = std::thread([this] {
      (void)gpu->select_device();  // a failure shows in the launches that follow
      MutexLock l(mu);
      while (running) {
        if (page->get_ack_version() == page->get_request_version()) {
          gpu->flush_unmap_queue();
          wake.wait(l);
          continue;
        }
        page->copy_staged_records();
        page->set_ack_version(page->get_request_version());
        GpuLaunchInputs in;
        in.gpu = gpu.get();
        in.dma = dma.get();
        in.lock = &l;
        in.wake_cv = &wake;
        in.answer_cv = &answer;
        in.ipc_host = dma->ipc_page().host;
        in.ipc_dev = dma->ipc_page().dev;
        in.cpu_count = cpu_count;
        in.queue_count = queue_count;
        in.changed = &changed;
        in.may_idle = may_idle;
        in.force = force;
        in.keep_running = &running;
        last_result = resources.run_kernels(in);
        ++launches_done;
        changed.clear();
        gpu->flush_unmap_queue();
      }
      answer.notify_all();
    });
  }
  // Adds 1 to the request version and waits for the answer (as the core's kick does).
  void kick(bool shutdown = false) {
    MutexLock l(mu);
    if (shutdown) running = false;
    page->set_request_version(page->get_request_version() + 1);
    wake.notify_all();
    answer.wait(l);
  }
  void stop_gpu_thread() {
    if (!gpu_thread.joinable()) return;
    kick(true);
    gpu_thread.join();
    // The stopping kick is not acknowledged by the ending thread: settled here, so that a thread
    // started later waits for its own kick instead of launching before it and relaunching on it.
    page->set_ack_version(page->get_request_version());
  }

  // The machine's clock under the name the GPU tests use.
  std::shared_ptr<sim::VirtualClock>& clock = clock_;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<sim::GpuSim> gpu_sim;
  std::shared_ptr<TarvoHandle> handle;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  GpuResources resources;  // its tables are freed in TearDown, while the machine is up
  IPCPage* page = nullptr;

  AnnotatedMutex mu;  // the handshake lock
  std::condition_variable_any wake, answer;
  std::thread gpu_thread;
  bool running = false;
  int cpu_count = 16, queue_count = 8;
  bool may_idle = false, force = false;
  NVMeQpChangeSet changed;
  int last_result = -1;
  int launches_done = 0;
};

}  // namespace gputest
