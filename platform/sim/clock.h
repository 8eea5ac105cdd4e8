#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "plat/system.h"

// The clocks behind plat::System's time calls: the host's real clocks, or a virtual clock that
// tests move by hand (manual) or that jumps forward whenever someone sleeps (auto-advance).
namespace sim {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual plat::LocalZone local_zone(std::int64_t unix_seconds) = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) = 0;
  virtual bool wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, std::chrono::nanoseconds d) = 0;
};

// The host's clocks and time zone; the wall clock may be set off the host's by a fixed amount
// (world "clock": {"wall_offset_seconds": N}, read when the machine is opened).
class RealClock : public Clock {
 public:
  explicit RealClock(std::chrono::seconds wall_offset = std::chrono::seconds(0)) : wall_offset_(wall_offset) {}
  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  plat::LocalZone local_zone(std::int64_t unix_seconds) override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) override;
  bool wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, std::chrono::nanoseconds d) override;

 private:
  std::chrono::seconds wall_offset_;
};

// A clock that moves only when told. The wall clock and the steady clock move together.
//  - manual: sleep_for blocks until another thread advances the clock past its end; wait_for
//    returns false once the clock has been advanced past its end, and true when the condition
//    may have been notified (it waits in short real-time slices and, since a notification that
//    races the end of a slice cannot be told apart, ends each slice as a possible wake-up: callers
//    re-check their condition, as with any condition variable; the plat::System helper with a
//    predicate does). A thread that comes straight back for the same end counts as one wait.
//  - auto_advance: sleep_for moves the clock to its end at once and returns; wait_for gives the
//    condition a moment of real time to be notified and otherwise moves the clock to its end and
//    reports the time-out. The clock moves to the sleep's end (it never moves back), so threads
//    that sleep one after the other add up their sleeps.
// The time zone is fixed (UTC unless set).
class VirtualClock : public Clock {
 public:
  enum class Mode { manual, auto_advance };

  // Starts at 2024-01-01 00:00:00 UTC unless told otherwise.
  explicit VirtualClock(Mode mode = Mode::auto_advance,
                        std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point(
                            std::chrono::seconds(1704067200)));

  // Moves both clocks forward and wakes the sleepers whose time has come.
  void advance(std::chrono::nanoseconds d);
  // Called, outside the clock's lock, before the clock moves forward (an advance, or an
  // auto-advance jump of a sleeper): a test lets work that takes real time end first. Empty: none.
  void set_move_gate(std::function<void()> gate);
  // Sets the wall clock (the steady clock does not move).
  void set_wall(std::chrono::system_clock::time_point t);
  void set_zone(plat::LocalZone zone);
  void set_mode(Mode mode);

  // Threads now blocked in sleep_for or wait_for.
  int sleepers() const;
  // Manual mode: the sleeps and waits begun so far, and a bounded (real time) wait until there
  // have been n; lets a test move the clock one step of a sleeping thread at a time.
  std::uint64_t waits() const;
  bool wait_for_waits(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Blocks (real time, at most `limit`) until at least n threads are blocked on the clock.
  bool wait_for_sleepers(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // The time elapsed on the steady clock since the clock was made.
  std::chrono::nanoseconds elapsed() const;

  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  plat::LocalZone local_zone(std::int64_t unix_seconds) override;
  void sleep_for(std::chrono::nanoseconds d) override;
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d) override;
  bool wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, std::chrono::nanoseconds d) override;

 private:
  // The wait of both kinds of condition.
  template <class Cv, class Lock>
  bool wait_on(Cv& cv, Lock& lock, std::chrono::nanoseconds d);
  void move_to_locked(std::chrono::nanoseconds steady_target);
  void pass_gate() const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Mode mode_;
  std::chrono::nanoseconds steady_{std::chrono::hours(1)};  // steady origin is arbitrary
  std::chrono::nanoseconds start_steady_{std::chrono::hours(1)};
  std::chrono::nanoseconds wall_offset_;                    // wall = steady + offset
  plat::LocalZone zone_{0, 0, false, "UTC"};
  int sleepers_ = 0;
  std::uint64_t waits_ = 0;
  std::shared_ptr<const std::function<void()>> gate_;
};

}  // namespace sim
