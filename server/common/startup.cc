#include "common/startup.h"

#include <fmt/format.h>

#include <string>

#include "common/logger.h"

std::recursive_mutex& startup_lock() {
  // Never destroyed: a store may still be created or reset while static objects go away.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

ShutdownCleaner& shutdown_cleaner() {
  static auto* cleaner = new ShutdownCleaner;  // never destroyed, as the start-up lock
  return *cleaner;
}

void ShutdownCleaner::run_all() {
  std::lock_guard<std::recursive_mutex> startup(startup_lock());
  list_.run_all();
}

void log_bugcheck_failure(std::string_view format, std::string_view name, const int* value) {
  std::string line;
  try {
    line = value != nullptr ? fmt::format(fmt::runtime(format), name, *value)
                            : fmt::format(fmt::runtime(format), name, "(null)");
  } catch (const fmt::format_error&) {
    // A format that does not fit its arguments still leaves a readable line.
    line = fmt::format("{} {} {}", format, name, value != nullptr ? std::to_string(*value) : "(null)");
  }
  service_logger()->error("{}", line);
}
