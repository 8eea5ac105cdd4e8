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

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/logger.h"
#include "plat/platform.h"
#include "sim/machine.h"

class StoreFixture {
 public:
  StoreFixture() : env_(program_files_env(root_.path)), machine_(root_.path / "sim", options(clock_)) {
    std::filesystem::create_directories(conf_dir());
    std::filesystem::create_directories(l10n_file().parent_path());
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, sink);
    logger->set_level(spdlog::level::trace);
    set_service_logger(logger);
  }
  ~StoreFixture() { set_service_logger(nullptr); }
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
  std::string log_text() {
    service_logger()->flush();
    return log_.str();
  }
  void clear_log() { log_.str(std::string()); }

 private:
  // Sets $TARVO_PROGRAM_FILES for the fixture's life and puts the old value back afterwards.
  class EnvVar {
   public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
      if (const char* old = std::getenv(name)) old_ = old;
      ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
      if (old_) {
        ::setenv(name_, old_->c_str(), 1);
      } else {
        ::unsetenv(name_);
      }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

   private:
    const char* name_;
    std::optional<std::string> old_;
  };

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
  std::ostringstream log_;
};
