#pragma once

// The whole service core on a simulated machine made in code: the default machine (eight NVMe
// bays, the product's miniport, one GPU) on a virtual clock, a product folder of its own with a
// configuration and settings the test writes, and a TarvoService built as the server run builds
// it. Management calls are made on `service` in-process.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/startup.h"
#include "core/service.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/windows/paths.h"
#include "raid/gpu/gpu_launch.h"
#include "raid/gpu/ipc_page.h"
#include "sim/clock.h"
#include "sim/gpu_sim.h"
#include "sim/machine.h"
#include "sim/miniport.h"
#include "store/config_store.h"
#include "store/resource_notifier.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/temp_dir.h"

namespace coretest {

using sim::Json;

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARVO_PROGRAM_FILES", program_files_.path().c_str(), 1);
    std::filesystem::create_directories(product_dir() / "conf");
    std::filesystem::create_directories(product_dir() / "logs");
    clock = std::make_shared<sim::VirtualClock>(clock_mode());
    sim::MachineOptions opts;
    opts.clock = clock;
    machine_ = std::make_unique<sim::ScopedMachine>(world_dir_.path(), opts);
    gpu_sim = sim::GpuSim::of(machine());
    mp = sim::Miniport::of(machine());
    ASSERT_TRUE(gpu_sim && mp);
  }

  void TearDown() override {
    stop_service();
    shutdown_cleaner().run_all();  // the process-wide stores go
    free_gpu_paddr_tbls();
    handle.reset();
    mp.reset();
    gpu_sim.reset();
    machine_.reset();
    ::unsetenv("TARVO_PROGRAM_FILES");
  }

  // The clock after start-up: manual by default, so the worker makes a pass only when the test moves
  // the clock (start-up and shutdown run with the clock moving by itself).
  virtual sim::VirtualClock::Mode clock_mode() const { return sim::VirtualClock::Mode::manual; }

 public:
  sim::Machine& machine() { return machine_->machine(); }
  std::filesystem::path product_dir() const { return program_files_.path() / "Corvalspire"; }
  std::filesystem::path log_dir() const { return product_dir() / "logs"; }

  void edit_world(const std::function<void(Json&)>& f) {
    machine().world().update([&](Json& w) {
      f(w);
      return true;
    });
  }

  // ---- what the test writes before the service starts ---------------------------------------------
  void write_config(const tvapi::TarvoConfig& conf) {
    std::string bytes;
    ASSERT_TRUE(conf.SerializeToString(&bytes));
    std::ofstream(product_dir() / "conf" / "tarvo.conf", std::ios::binary) << bytes;
  }
  void write_settings(const std::string& global_lines) {
    std::ofstream(product_dir() / "conf" / "tarvoserver.conf") << "[global]\n" << global_lines << "\n";
  }
  // Makes turning hardware-accelerated GPU scheduling on a change of the system (a reboot is due).
  void hags_off_in_registry() {
    edit_world([](Json& w) { w["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = 1; });
  }

  // ---- the service as the server run builds it -------------------------------------------------------
  void make_service(uint32_t cpu_count = 16) {
    fill_nvme_qp_table_ones();
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
    config = TarvoConfig::instance();
    ASSERT_TRUE(config);
    notifier = ResourceUpdateNotifier::instance();
    service = std::make_shared<TarvoService>(handle, config, notifier, cpu_count);
  }
  // make_service and init; the result of init.
  int start_service() {
    make_service();
    return init_service();
  }
  int init_service() {
    clock->set_mode(sim::VirtualClock::Mode::auto_advance);
    const int rc = service ? service->init() : -1;
    clock->set_mode(clock_mode());
    return rc;
  }
  void stop_service() {
    if (!service) return;
    clock->set_mode(sim::VirtualClock::Mode::auto_advance);
    service->shutdown();
    service->stop_threads_forced();
    service.reset();
  }
  // Runs f on a thread of its own while the clock moves in steps of `step`; f's result.
  template <class F>
  auto with_clock(F f, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock->advance(step);
    return fut.get();
  }
  // Moves the clock one second at a time, n times, each time once the worker sleeps again.
  void tick(int n) {
    for (int i = 0; i < n; ++i) {
      clock->wait_for_sleepers(1, std::chrono::milliseconds(1000));
      clock->advance(std::chrono::seconds(1));
    }
  }

  IPCPage* page() { return service ? service->ipc_page() : nullptr; }

  // Waits (real time, bounded) until `pred` holds.
  static bool eventually(const std::function<bool()>& pred, int limit_ms = 5000) {
    for (int i = 0; i < limit_ms / 2; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  tarvo_test::TempDir world_dir_;
  tarvo_test::TempDir program_files_;
  std::shared_ptr<sim::VirtualClock> clock;
  std::unique_ptr<sim::ScopedMachine> machine_;
  std::shared_ptr<sim::GpuSim> gpu_sim;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<TarvoHandle> handle;
  std::shared_ptr<TarvoConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<TarvoService> service;
};

}  // namespace coretest
