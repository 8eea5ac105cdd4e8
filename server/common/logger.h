#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include <spdlog/logger.h>

// The process-wide service logger "tarvo_server" ("{}" placeholders; messages name their object
// first, e.g. "PD{}: ").
inline constexpr const char* kServiceLoggerName = "tarvo_server";
inline constexpr const char* kServiceLogFileName = "tarvo_server.log";
// The bounds of every log file of the service: bytes per file and rotated files kept.
inline constexpr std::size_t kLogFileSize = 104857600;  // 100 MiB
inline constexpr std::size_t kLogFileCount = 7;

// Sets up the service logger and makes it spdlog's default logger: a colour console sink on
// standard output at info and above, and a rotating file "<log_dir>/tarvo_server.log" at debug and
// above (100 MiB per file, 7 rotated files, no rotation on open). The logger passes debug and up,
// flushes on info and up, and all loggers are flushed every 3 seconds. Lines end with CR LF.
// Returns 0, or -EIO when the log file cannot be opened; the logger then writes to the console only.
[[nodiscard]] int setup_service_logger(const std::filesystem::path& log_dir);

// The service logger; never null. Before set-up (library code, tests) and after shutdown it is a
// console logger of the same name at info level.
std::shared_ptr<spdlog::logger> service_logger();

// Replaces the service logger (tests use it to capture log lines). Null restores the console default.
void set_service_logger(std::shared_ptr<spdlog::logger> logger);

// What the console sink calls every few lines it writes, so that the owner of standard output can
// hold it to the bounds above when it is a file (the stdout log); none by default.
void set_stdout_log_check(std::function<void()> check);

// Stops the flusher, flushes and drops every logger; service_logger() falls back to the console.
void shutdown_service_logger();
