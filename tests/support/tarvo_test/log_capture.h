#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/logger.h"

namespace tarvo_test {

// Replaces the service logger for its lifetime and keeps every line, at every level, as
// "<level> <message>\n" (levels as spdlog names them: trace, debug, info, warning, error).
// It may be read while other threads still log.
class LogCapture {
 public:
  LogCapture() {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>(kServiceLoggerName, sink_);
    logger->set_level(spdlog::level::trace);
    set_service_logger(std::move(logger));
  }
  ~LogCapture() { set_service_logger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }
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
  void clear() { sink_->clear(); }

 private:
  // A thread of the code under test may still hold the logger (and log) after the capture has
  // ended; it holds the sink too, so such a line goes nowhere instead of into freed memory.
  class KeepingSink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard g(mutex_);
      return text_;
    }
    void clear() {
      std::lock_guard g(mutex_);
      text_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<KeepingSink> sink_ = std::make_shared<KeepingSink>();
};

}  // namespace tarvo_test
