#pragma once

// Shared bits of the fuzz targets. Every target also writes its own seed corpus: run it with
// TARVO_FUZZ_SEEDS=<dir> and it writes inputs made by the system's own writers into <dir>, then
// fuzzes as usual (the scripts run it once with -runs=0 for that).

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Targets that link the service's own logger silence it too (it is not one of spdlog's registered
// loggers), so that fuzzing is not slowed down by its console output.
#if __has_include("common/logger.h")
#include <spdlog/sinks/null_sink.h>

#include "common/logger.h"
#define TARVO_FUZZ_SERVICE_LOGGER 1
#endif

namespace tarvo_fuzz {

inline void quiet_logs() {
  spdlog::set_level(spdlog::level::off);
#ifdef TARVO_FUZZ_SERVICE_LOGGER
  auto quiet = std::make_shared<spdlog::logger>(kServiceLoggerName, std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::off);
  set_service_logger(std::move(quiet));
#endif
}

inline void write_seed(const std::string& name, const std::string& bytes) {
  const char* dir = std::getenv("TARVO_FUZZ_SEEDS");
  if (dir == nullptr || *dir == 0) return;
  std::filesystem::create_directories(dir);
  std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool making_seeds() {
  const char* dir = std::getenv("TARVO_FUZZ_SEEDS");
  return dir != nullptr && *dir != 0;
}

// A private scratch folder for targets whose parser reads a file; removed when the process ends.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto p = std::filesystem::temp_directory_path() / ("tarvo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("tarvo-fuzz-" + std::to_string(::getpid())),
                                  ec);
    });
    return p;
  }();
  return dir;
}

inline std::string write_scratch(const std::string& name, const uint8_t* data, size_t size) {
  const auto path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path.string();
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarvo_fuzz
