#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/logger.h"

namespace tarvo_test {

// Replaces the service logger for its lifetime and keeps every line, at every level, as
// "<level> <message>\n" (levels as spdlog names them: trace, debug, info, warning, error).
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, std::move(sink));
    logger->set_level(spdlog::level::trace);
    set_service_logger(std::move(logger));
  }
  ~LogCapture() { set_service_logger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // Some line contains `s`.
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Some line is exactly `line` ("<level> <message>").
  bool has_line(const std::string& line) const { return ("\n" + text()).find("\n" + line + "\n") != std::string::npos; }
  // How often `s` occurs in the log.
  int count(const std::string& s) const {
    const std::string t = text();
    int n = 0;
    for (auto p = t.find(s); !s.empty() && p != std::string::npos; p = t.find(s, p + s.size())) ++n;
    return n;
  }
  void clear() { out_.str(""); }

 private:
  std::ostringstream out_;
};

}  // namespace tarvo_test
