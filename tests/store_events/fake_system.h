#pragma once

// The store tests' machine: this build's simulated machine on a virtual clock (auto-advance: a
// sleep moves the clock at once), installed as the platform, with the product's folders under a
// temporary program-files folder and the service log captured.
//
// What the tests steer goes through the simulated machine itself:
//  - time: clock().set_wall / advance / set_zone; clock().elapsed() adds up every sleep;
//  - the performance counter: the machine's counter runs at 10 MHz on the steady clock (read it
//    with plat::system().performance_counter); fail_call("system.performance_counter") makes it fail;
//  - the program-files folder: the machine's $TARVO_PROGRAM_FILES, set for the fixture's life.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/logger.h"
#include "plat/platform.h"
#include "sim/machine.h"
#include "tarvo_test/env_var.h"
#include "tarvo_test/log_capture.h"

class StoreFixture {
 public:
  StoreFixture() : env_(program_files_env(root_.path)), machine_(root_.path / "sim", options(clock_)) {
    std::filesystem::create_directories(conf_dir());
    std::filesystem::create_directories(l10n_file().parent_path());
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  sim::VirtualClock& clock() { return *clock_; }
  // The clock under the name the configuration-store tests use (sys().set_wall(...)).
  sim::VirtualClock& sys() { return *clock_; }
  sim::Machine& machine() { return machine_.machine(); }

  // Makes every further call of the machine named `call` ("system.performance_frequency") fail.
  void fail_call(const std::string& call) {
    sim::Fault f;
    f.call = call;
    f.error = 1;  // ERROR_INVALID_FUNCTION
    machine().faults().add(f);
  }

  std::filesystem::path conf_dir() const { return root_.path / "Corvalspire" / "conf"; }
  std::filesystem::path l10n_file() const { return root_.path / "Corvalspire" / "l10n" / "en-us.json"; }
  std::string log_text() const { return log_.text(); }
  void clear_log() { log_.clear(); }

 private:
  // Sets $TARVO_PROGRAM_FILES for the fixture's life and puts the old value back afterwards.
  using EnvVar = tarvo_test::EnvVar;

  // A fresh folder, removed with everything in it after the machine on it is gone.
  struct Root {
    Root() {
      std::string pattern = (std::filesystem::temp_directory_path() / "tarvo_store_XXXXXX").string();
      path = ::mkdtemp(pattern.data());
    }
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static std::unique_ptr<EnvVar> program_files_env(const std::filesystem::path& root) {
    return std::make_unique<EnvVar>("TARVO_PROGRAM_FILES", root.string());
  }
  static sim::MachineOptions options(const std::shared_ptr<sim::VirtualClock>& clock) {
    sim::MachineOptions o;
    o.clock = clock;
    return o;
  }

  Root root_;
  std::unique_ptr<EnvVar> env_;
  std::shared_ptr<sim::VirtualClock> clock_ = std::make_shared<sim::VirtualClock>(
      sim::VirtualClock::Mode::auto_advance, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  sim::ScopedMachine machine_;
  tarvo_test::LogCapture log_;  // last: it holds the service logger while the rest lives
};
