#pragma once

// A platform System for the store tests: a virtual wall and steady clock (sleeping advances both),
// a fixed time zone, a settable performance counter, and the product's folders under a temporary
// program-files folder.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/logger.h"
#include "plat/platform.h"

class FakeSystem : public plat::System {
 public:
  explicit FakeSystem(std::filesystem::path program_files) : program_files_(std::move(program_files)) {}

  // ---- what the tests set and read ----
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1700000000)};
  int32_t standard_offset = 0;       // seconds east of UTC
  int64_t counter_value = 0;
  int64_t counter_frequency = 10000000;
  bool counter_ok = true;
  int sleeps = 0;

  plat::WinError program_files_dir(std::string& out) override {
    out = program_files_.string();
    return 0;
  }
  plat::WinError windows_dir(std::string& out) override {
    out = "C:\\Windows";
    return 0;
  }
  std::string host_path(std::string_view windows_path) override {
    constexpr std::string_view kPrefix = "C:/Program Files/";
    if (windows_path.substr(0, kPrefix.size()) == kPrefix) {
      return (program_files_ / std::string(windows_path.substr(kPrefix.size()))).string();
    }
    return std::string(windows_path);
  }
  plat::WinError volume_names(std::vector<std::string>&) override { return plat::kErrorNotSupported; }
  plat::WinError volume_path_name(std::string_view, std::string&) override { return plat::kErrorNotSupported; }
  plat::WinError volume_name_for_mount_point(std::string_view, std::string&) override {
    return plat::kErrorNotSupported;
  }
  plat::WinError reg_get_dword(plat::RegHive, std::string_view, std::string_view, std::uint32_t&) override {
    return plat::kErrorFileNotFound;
  }
  plat::WinError reg_create_key(plat::RegHive, std::string_view) override { return plat::kErrorAccessDenied; }
  plat::WinError reg_set_dword(plat::RegHive, std::string_view, std::string_view, std::uint32_t) override {
    return plat::kErrorAccessDenied;
  }
  plat::HResult wmi_connect(std::string_view) override { return plat::kEFail; }
  plat::HResult wmi_select_all(std::string_view, std::string_view, std::vector<plat::WmiObject>&) override {
    return plat::kEFail;
  }
  std::string cpu_brand() override { return "Test CPU"; }

  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall;
  }
  plat::LocalZone local_zone(std::int64_t) override {
    plat::LocalZone zone;
    zone.offset_seconds = standard_offset;
    zone.standard_offset_seconds = standard_offset;
    return zone;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mutex_);
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
    ++sleeps;
  }
  bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds d) override {
    sleep_for(d);
    return false;
  }
  bool performance_counter(std::int64_t& value, plat::WinError& error) override {
    value = counter_value;
    error = counter_ok ? 0 : plat::kErrorInvalidFunction;
    return counter_ok;
  }
  bool performance_frequency(std::int64_t& value, plat::WinError& error) override {
    value = counter_frequency;
    error = counter_ok ? 0 : plat::kErrorInvalidFunction;
    return counter_ok;
  }

  void set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    wall = t;
  }

 private:
  std::filesystem::path program_files_;
  std::chrono::steady_clock::time_point steady_{};
  std::mutex mutex_;
};

// A fresh program-files folder with the product's conf and l10n folders, a FakeSystem installed as
// the platform, and the service log captured.
class StoreFixture {
 public:
  StoreFixture() {
    char pattern[] = "/tmp/tarvo_store_XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "Corvalspire" / "conf");
    std::filesystem::create_directories(root_ / "Corvalspire" / "l10n");
    system_ = std::make_shared<FakeSystem>(root_);
    auto p = std::make_shared<plat::Platform>();
    p->system = system_;
    previous_ = plat::set_platform(p);
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, sink);
    logger->set_level(spdlog::level::trace);
    set_service_logger(logger);
  }
  ~StoreFixture() {
    set_service_logger(nullptr);
    plat::set_platform(previous_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  StoreFixture(const StoreFixture&) = delete;
  StoreFixture& operator=(const StoreFixture&) = delete;

  FakeSystem& sys() { return *system_; }
  std::filesystem::path conf_dir() const { return root_ / "Corvalspire" / "conf"; }
  std::filesystem::path l10n_file() const { return root_ / "Corvalspire" / "l10n" / "en-us.json"; }
  std::string log_text() {
    service_logger()->flush();
    return log_.str();
  }
  void clear_log() { log_.str(std::string()); }

 private:
  std::filesystem::path root_;
  std::shared_ptr<FakeSystem> system_;
  std::shared_ptr<plat::Platform> previous_;
  std::ostringstream log_;
};
