#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <mutex>
#include <spdlog/sinks/base_sink.h>

#include "common/logger.h"

namespace tarvo_test {

// Replaces the service logger for its lifetime and keeps every line, at every level, as
// "<level> <message>\n" (levels as spdlog names them: trace, debug, info, warning, error).
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<KeepingSink>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, std::move(sink));
    logger->set_level(spdlog::level::trace);
    set_service_logger(std::move(logger));
  }
  ~LogCapture() { set_service_logger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_->str(); }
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
  void clear() { out_->str(""); }

 private:
  // A thread of the code under test may still hold the logger (and log) after the capture has
  // ended; its sink keeps the stream alive so such a line goes nowhere instead of into freed memory.
  class KeepingSink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit KeepingSink(std::shared_ptr<std::ostringstream> s) : stream_(std::move(s)) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      stream_->write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
    void flush_() override { stream_->flush(); }

   private:
    std::shared_ptr<std::ostringstream> stream_;
  };
  std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

}  // namespace tarvo_test
