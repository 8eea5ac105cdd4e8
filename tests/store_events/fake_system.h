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
#include "sim/faults.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"

class StoreFixture : private tarvo_test::TestMachine {
 public:
  StoreFixture() : TestMachine("tarvo_store", ProductRoot::yes) {
    clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    std::filesystem::create_directories(l10n_file().parent_path());
    start_machine();
  }

  sim::VirtualClock& clock() { return *clock_; }
  // The clock under the name the configuration-store tests use (sys().set_wall(...)).
  sim::VirtualClock& sys() { return *clock_; }
  using TestMachine::machine;

  // Makes every further call of the machine named `call` ("system.performance_frequency") fail.
  void fail_call(const std::string& call) {
    sim::Fault f;
    f.call = call;
    f.error = 1;  // ERROR_INVALID_FUNCTION
    machine().faults().add(f);
  }

  std::filesystem::path conf_dir() const { return product_dir() / "conf"; }
  std::filesystem::path l10n_file() const { return product_dir() / "l10n" / "en-us.json"; }
  std::string log_text() const { return log_.text(); }
  void clear_log() { log_.clear(); }

 private:
  tarvo_test::LogCapture log_;  // last: it holds the service logger while the rest lives
};
