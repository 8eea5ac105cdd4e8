#include "internal/subcmd/create/progress_dots.h"

#include <chrono>
#include <iostream>

#include "plat/platform.h"

namespace create {

ProgressDots::ProgressDots(bool quiet) {
  if (quiet) return;
  thread_ = std::thread([this] {
    auto& system = plat::system();
    std::unique_lock lock(mu_);
    for (;;) {
      if (system.wait_for(cv_, lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
      std::cout << '.' << std::flush;
    }
  });
}

ProgressDots::~ProgressDots() { stop(); }

void ProgressDots::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace create
