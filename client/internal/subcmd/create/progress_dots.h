#pragma once

#include <condition_variable>
#include <iosfwd>
#include <mutex>
#include <thread>

namespace create {

// While a slow call runs, prints "." (no line break) on standard output once a second, the first
// one second after it started; prints nothing when quiet. The wait runs on the platform's clock.
// stop() (or the destructor) ends the printing and returns once the thread has finished, so that
// nothing is printed after it.
class ProgressDots {
 public:
  explicit ProgressDots(bool quiet);
  ProgressDots(bool quiet, std::ostream& out);
  ~ProgressDots();
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable finished_cv_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace create
