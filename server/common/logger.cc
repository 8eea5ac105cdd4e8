/*
 * Holds the process's one service logger behind a mutex and builds it from a console sink and a
 * rotating file sink. service_logger() hands out shared pointers, so a logger that is replaced
 * lives on until its last user lets go. When the holder is empty, the next call fills it with a
 * plain console logger. The stdout check has a mutex of its own, apart from the holder's.
 */
#include "common/logger.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

// The console sink asks for the stdout log's check once in this many lines.
constexpr unsigned kStdoutCheckLines = 64;
// Lines below info do not trigger a flush, so debug lines may wait this long before they reach the
// file.
constexpr auto kFlushPeriod = std::chrono::seconds(3);

// Never destroyed: threads may still log while static objects go away.
std::mutex& holder_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<spdlog::logger>& holder() {
  static auto* logger = new std::shared_ptr<spdlog::logger>;
  return *logger;
}

std::mutex& check_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::function<void()>& stdout_check() {
  static auto* check = new std::function<void()>;
  return *check;
}

// The console sink; standard output may be the stdout log, which its owner bounds (see
// set_stdout_log_check).
class ConsoleSink final : public spdlog::sinks::stdout_color_sink_mt {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    spdlog::sinks::stdout_color_sink_mt::log(msg);
    if (++lines_ % kStdoutCheckLines != 0) return;
    std::lock_guard<std::mutex> lock(check_mutex());
    // Runs with check_mutex held, so the check must not call set_stdout_log_check.
    if (stdout_check()) stdout_check()();
  }

 private:
  std::atomic<unsigned> lines_{0};
};

std::unique_ptr<spdlog::formatter> crlf_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\r\n");
}

std::shared_ptr<spdlog::logger> make_console_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, std::move(sink));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  return logger;
}

}  // namespace

int setup_service_logger(const std::filesystem::path& log_dir) {
  auto console = std::make_shared<ConsoleSink>();
  console->set_level(spdlog::level::info);
  console->set_formatter(crlf_formatter());

  std::vector<spdlog::sink_ptr> sinks{console};
  int rc = 0;
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (log_dir / kServiceLogFileName).string(), kLogFileSize, kLogFileCount, false);
    file->set_level(spdlog::level::debug);
    file->set_formatter(crlf_formatter());
    sinks.push_back(std::move(file));
  } catch (const spdlog::spdlog_ex&) {
    rc = -EIO;
  }

  auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::info);

  // register_logger throws when the name is already taken, so the old entry goes first and set-up
  // can be repeated.
  spdlog::drop(kServiceLoggerName);
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(kFlushPeriod);
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  {
    std::lock_guard<std::mutex> lock(holder_mutex());
    holder() = logger;
  }
  // Reported only now because the console sink is part of the finished logger.
  if (rc != 0) {
    logger->error("Logger: cannot open log file {}", (log_dir / kServiceLogFileName).string());
  }
  return rc;
}

std::shared_ptr<spdlog::logger> service_logger() {
  std::lock_guard<std::mutex> lock(holder_mutex());
  // Created under the lock, so threads arriving together share one logger.
  if (!holder()) holder() = make_console_logger();
  return holder();
}

void set_service_logger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard<std::mutex> lock(holder_mutex());
  holder() = std::move(logger);
}

void set_stdout_log_check(std::function<void()> check) {
  std::lock_guard<std::mutex> lock(check_mutex());
  stdout_check() = std::move(check);
}

void shutdown_service_logger() {
  spdlog::shutdown();
  std::lock_guard<std::mutex> lock(holder_mutex());
  // spdlog's shutdown drops only its own references; this one must go too.
  holder().reset();
}
