/*
 * Lets the server's host layer run against fakes and records what it asks of them. The fake core
 * and the fake services write their entries to one shared, locked list, so a test can check the
 * order of calls across both. The fixture puts factories for the two into server_parts(), and a
 * run makes its core and services through them. Each core takes its settings from the fixture at
 * the moment it is made, so a test sets on_init and may_stop before it starts the run. Tear-down
 * puts the default factories back, then clears the shared host state and stops the machine.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/startup.h"
#include "host/host_state.h"
#include "host/server_parts.h"
#include "sim/device_events_sim.h"
#include "sim/service_manager_sim.h"
#include "sim/world_edit.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/free_port.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"

namespace hosttest {

using tarvo_test::eventually;

// What the fake core and services were asked, in order.
class Calls {
 public:
  void add(std::string s) {
    std::lock_guard g(mu_);
    calls_.push_back(std::move(s));
  }
  // Returns a copy, so a test can search it while other threads go on adding.
  std::vector<std::string> list() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard g(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeCore : public HostCore {
 public:
  explicit FakeCore(Calls& calls) : calls_(calls) {}
  // Writes to the list by reference, so the list must outlive the last owner of the core.
  ~FakeCore() override { calls_.add("core.destroyed"); }
  int init() override {
    calls_.add("core.init");
    // The hook runs on the thread that called init, after the entry is in the list and before the
    // result is returned.
    if (on_init) on_init();
    return init_result;
  }
  StopAnswer prepare_shutdown(bool) override {
    calls_.add("core.prepare_shutdown");
    return may_stop.load() ? StopAnswer::agree : StopAnswer::refuse;
  }
  bool shutdown() override {
    calls_.add("core.shutdown");
    return true;
  }
  // Recorded as "<kind> <text>", a driver event with its code: "driver_event <code> <text>".
  void handle_device_event(const DeviceEvent& e) override {
    switch (e.kind) {
      case DeviceEventKind::driver_event:
        calls_.add("driver_event " + std::to_string(e.code) + " " + e.text);
        return;
      case DeviceEventKind::disk_removed:
        calls_.add("disk_removed " + e.text);
        return;
      case DeviceEventKind::nvme_subsys_added:
        calls_.add("nvme_subsys_added " + e.text);
        return;
      case DeviceEventKind::disk_added:
        calls_.add("disk_added " + e.text);
        return;
    }
  }

  std::function<void()> on_init;
  int init_result = 0;
  // Atomic because a test may change its answer while the run reads it on another thread.
  std::atomic<bool> may_stop{true};

 private:
  Calls& calls_;
};

class FakeServices : public HostServices {
 public:
  FakeServices(Calls& calls, std::shared_ptr<HostCore> core) : calls_(calls), core_(std::move(core)) {}
  void initialize() override { calls_.add("async.initialize"); }
  std::vector<grpc::Service*> services() override { return {}; }
  void shutdown_async() override {
    calls_.add("async.shutdown");
    // The share is dropped after the entry is written: if it was the last one, the list reads
    // async.shutdown, then core.destroyed.
    core_.reset();
  }

 private:
  Calls& calls_;
  std::shared_ptr<HostCore> core_;
};

// A product root and a simulated machine (default world unless given) in a fresh directory, on a
// virtual clock, the fake core and services installed as the run's parts, the log captured.
class HostTest : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  HostTest() : TestMachine("tarvo-host", ProductRoot::yes) {}
  void SetUp() override { start(sim::default_world()); }

  void start(const sim::Json& world) {
    // SetUp has already started a default machine, so a test that calls start again with its own
    // world replaces that one.
    stop_machine();
    write_world(world);
    clock_ = std::make_shared<sim::VirtualClock>();  // each run from the clock's start
    start_machine();
    reset_host_state();
    set_listen_port(tarvo_test::free_port());
    server_parts().make_core = [this](auto, auto, auto, auto, auto, std::uint32_t cpus) {
      calls_.add("core.made " + std::to_string(cpus));
      auto core = std::make_shared<FakeCore>(calls_);
      core->on_init = on_init;
      core->may_stop.store(may_stop);
      core_ = core;
      return core;
    };
    server_parts().make_services = [this](const std::shared_ptr<HostCore>& core, auto) {
      return std::make_unique<FakeServices>(calls_, core);
    };
  }

  void TearDown() override {
    // The factories capture this fixture, so they must not stay installed after it is gone.
    server_parts() = default_server_parts();
    shutdown_cleaner().run_all();  // the stores made by the run
    reset_host_state();
    stop_machine();
  }

  sim::ServiceManagerSim& services() {
    return static_cast<sim::ServiceManagerSim&>(*machine_->machine().interfaces().service_manager);
  }
  sim::DeviceEventsSim& events() {
    return static_cast<sim::DeviceEventsSim&>(*machine_->machine().interfaces().device_events);
  }
  std::vector<sim::Json> status_reports() { return sim::read_status_reports(sim_dir(), kServiceName); }

  tarvo_test::LogCapture log_;
  Calls calls_;
  std::function<void()> on_init;
  bool may_stop = true;
  // Weak, so that the fixture does not keep the core alive and core.destroyed is recorded when the
  // host lets go of it.
  std::weak_ptr<FakeCore> core_;
};

}  // namespace hosttest
