#pragma once

// RepeatLog: thins out a failure that repeats on every pass (a configuration file that cannot be
// written while the disk stays full). The first failure of a run is logged; later ones are counted
// and a reminder with the count is let through at most once per period; a success ends the run.
//
// Times come from the caller (the platform's steady clock), so tests run it in virtual time. Not
// thread-safe: the owner serialises its calls (the configuration store runs under its caller's
// lock).

#include <chrono>
#include <cstdint>

class RepeatLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kDefaultPeriod{60};

  explicit RepeatLog(std::chrono::seconds period = kDefaultPeriod) : period_(period) {}

  // One more failure at `now`: true when it is to be logged. `held_back` receives the failures
  // not logged since the last line (0 for the first failure of a run).
  bool failed(TimePoint now, uint64_t& held_back);
  // The failure is over: the number of failures of the run that ended (0 when none was running).
  uint64_t succeeded();
  bool failing() const { return failures_ != 0; }

 private:
  std::chrono::seconds period_;
  uint64_t failures_ = 0;   // of the current run
  uint64_t held_back_ = 0;  // since the last logged line
  TimePoint last_logged_{};
};
