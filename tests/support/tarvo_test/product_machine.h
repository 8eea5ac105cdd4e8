#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hw/driver/tarvo_handle.h"
#include "sim/clock.h"
#include "sim/machine.h"
#include "sim/miniport.h"
#include "store/event_db.h"
#include "tarvo_test/env_var.h"
#include "tarvo_test/temp_dir.h"

namespace tarvo_test {

// The product on a simulated machine of one test: a temporary product root, named by
// TARVO_PROGRAM_FILES for the object's life (with "Corvalspire/conf", so that state changes land
// in a real event database), its world folder "<root>/sim", a virtual clock, and once started the
// machine with the product's miniport and a driver handle opened as the service opens it. Needs
// tarvo_sim, tarvo_hw_driver and tarvo_store.
class ProductMachine {
 public:
  explicit ProductMachine(const std::string& prefix,
                          sim::VirtualClock::Mode mode = sim::VirtualClock::Mode::auto_advance)
      : root_(prefix), env_("TARVO_PROGRAM_FILES", root_.path().string()),
        clock_(std::make_shared<sim::VirtualClock>(mode)) {
    std::filesystem::create_directories(root_.path() / "Corvalspire" / "conf");
    std::filesystem::create_directories(sim_dir());
  }
  ~ProductMachine() { stop_machine(); }
  ProductMachine(const ProductMachine&) = delete;
  ProductMachine& operator=(const ProductMachine&) = delete;

  std::filesystem::path sim_dir() const { return root_.path() / "sim"; }
  sim::Machine& machine() { return machine_->machine(); }

  // Starts the machine on the world in sim_dir() (the default world when none was written) and
  // opens the miniport; true when both are there.
  bool start_machine() {
    sim::MachineOptions opts;
    opts.clock = clock_;
    machine_ = std::make_unique<sim::ScopedMachine>(sim_dir(), opts);
    mp = sim::Miniport::of(machine());
    handle = open_tarvo_handle();
    return mp && handle;
  }
  // Closes the handle, ends the machine and lets the product root's event database go.
  void stop_machine() {
    handle.reset();
    mp.reset();
    machine_.reset();
    TarvoEventDB::reset_instance();
  }

  // The events recorded so far, oldest first.
  std::vector<EventRecord> events() {
    std::vector<EventRecord> rows;
    if (auto db = TarvoEventDB::instance()) {
      EXPECT_EQ(db->list_events(0, ~0ull >> 1, 0, rows), 0);
    }
    return rows;
  }

 protected:
  TempDir root_;
  EnvVar env_;
  std::shared_ptr<sim::VirtualClock> clock_;
  std::unique_ptr<sim::ScopedMachine> machine_;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<TarvoHandle> handle;
  // Stands in for the control page that the GPU engine would map.
  alignas(64) std::array<unsigned char, 4096> ipc_bytes{};
};

}  // namespace tarvo_test
