#include "internal/subcmd/create/progress_dots.h"

#include <chrono>
#include <iostream>

#include "plat/platform.h"

namespace create {

ProgressDots::ProgressDots(bool quiet) : ProgressDots(quiet, std::cout) {}

ProgressDots::ProgressDots(bool quiet, std::ostream& out) {
  if (quiet) return;
  thread_ = std::thread([this, &out] {
    auto& system = plat::system();
    std::unique_lock lock(mu_);
    while (!system.wait_for(cv_, lock, std::chrono::seconds(1), [this] { return stopping_; })) out << '.' << std::flush;
    finished_ = true;
    finished_cv_.notify_all();
  });
}

ProgressDots::~ProgressDots() { stop(); }

void ProgressDots::stop() {
  if (!thread_.joinable()) return;
  {
    // Told until it has heard: a timed wait of the platform's clock may miss a notification that
    // comes while it is between two of its slices, and then go on waiting for its time to pass.
    std::unique_lock lock(mu_);
    stopping_ = true;
    while (!finished_) {
      cv_.notify_all();
      finished_cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  thread_.join();
}

}  // namespace create
