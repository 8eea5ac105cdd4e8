#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/clock.h"
#include "sim/machine.h"
#include "sim/world.h"
#include "tarvo_test/env_var.h"
#include "tarvo_test/temp_dir.h"

namespace tarvo_test {

// The simulated machine of one test, the base of every fixture that runs one: a temporary folder
// (removed afterwards) whose "sim" folder holds the machine's world, a virtual clock, and once
// started the machine on that clock, installed as the process's platform until it stops. With
// ProductRoot::yes the folder is also the product's program-files folder: TARVO_PROGRAM_FILES names
// it for the object's life (the old value comes back after), with "Corvalspire/conf" made.
//
// The machine stops (if running) before the clock, the variable and the folder go; a fixture's own
// objects on the machine (a driver handle, a device's view) are its members and go before that.
// Needs tarvo_sim.
class TestMachine {
 public:
  enum class ProductRoot { no, yes };

  explicit TestMachine(const std::string& prefix = "tarvo-test", ProductRoot product_root = ProductRoot::no,
                       sim::VirtualClock::Mode clock_mode = sim::VirtualClock::Mode::auto_advance)
      : root_(prefix), clock_(std::make_shared<sim::VirtualClock>(clock_mode)) {
    std::filesystem::create_directories(sim_dir());
    if (product_root == ProductRoot::yes) {
      program_files_.emplace("TARVO_PROGRAM_FILES", root_.path().string());
      std::filesystem::create_directories(product_dir() / "conf");
    }
  }
  ~TestMachine() { stop_machine(); }
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path sim_dir() const { return root() / "sim"; }
  // The product's folder under the program-files folder (with ProductRoot::yes).
  std::filesystem::path product_dir() const { return root() / "Corvalspire"; }

  // Writes the world the machine starts on (the built-in default machine when none is written).
  void write_world(const sim::Json& world) const { std::ofstream(sim_dir() / "world.json") << world.dump(2); }
  // Starts the machine on sim_dir() and the clock (a running one is stopped first). Throws
  // sim::WorldError as the machine does.
  void start_machine() {
    machine_.reset();
    sim::MachineOptions opts;
    opts.clock = clock_;
    machine_ = std::make_unique<sim::ScopedMachine>(sim_dir(), opts);
  }
  void stop_machine() { machine_.reset(); }
  sim::Machine& machine() { return machine_->machine(); }

  // One change of the running machine's world, always written.
  void edit_world(const std::function<void(sim::Json&)>& change) {
    machine().world().update([&](sim::Json& w) {
      change(w);
      return true;
    });
  }

 protected:
  TempDir root_;
  std::optional<EnvVar> program_files_;
  std::shared_ptr<sim::VirtualClock> clock_;
  std::unique_ptr<sim::ScopedMachine> machine_;
};

}  // namespace tarvo_test
