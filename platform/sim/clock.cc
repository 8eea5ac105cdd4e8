#include "sim/clock.h"

#include <ctime>
#include <thread>

namespace sim {
using namespace std::chrono;

system_clock::time_point RealClock::wall_now() { return system_clock::now() + wall_offset_; }
steady_clock::time_point RealClock::steady_now() { return steady_clock::now(); }

plat::LocalZone RealClock::local_zone(std::int64_t unix_seconds) {
  plat::LocalZone z;
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return z;
  z.offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  z.daylight = tm.tm_isdst > 0;
  z.abbreviation = tm.tm_zone ? tm.tm_zone : "";
  // The standard offset: the zone's offset in a month without daylight saving of this year.
  z.standard_offset_seconds = z.offset_seconds;
  if (z.daylight) {
    for (int month : {0, 6}) {
      std::tm probe{};
      probe.tm_year = tm.tm_year;
      probe.tm_mon = month;
      probe.tm_mday = 15;
      probe.tm_hour = 12;
      probe.tm_isdst = -1;
      std::time_t pt = timegm(&probe);
      std::tm local{};
      if (localtime_r(&pt, &local) && local.tm_isdst == 0) {
        z.standard_offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
        break;
      }
    }
  }
  return z;
}

void RealClock::sleep_for(nanoseconds d) {
  if (d > nanoseconds::zero()) std::this_thread::sleep_for(d);
}

bool RealClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, nanoseconds d) {
  if (d <= nanoseconds::zero()) return false;
  return cv.wait_for(lock, d) == std::cv_status::no_timeout;
}

bool RealClock::wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, nanoseconds d) {
  if (d <= nanoseconds::zero()) return false;
  return cv.wait_for(lock, d) == std::cv_status::no_timeout;
}

VirtualClock::VirtualClock(Mode mode, system_clock::time_point wall_start)
    : mode_(mode), wall_offset_(duration_cast<nanoseconds>(wall_start.time_since_epoch()) - steady_) {}

void VirtualClock::move_to_locked(nanoseconds steady_target) {
  if (steady_target > steady_) {
    steady_ = steady_target;
    changed_.notify_all();
  }
}

void VirtualClock::pass_gate() const {
  std::shared_ptr<const std::function<void()>> gate;
  {
    std::lock_guard g(mu_);
    gate = gate_;
  }
  if (gate) (*gate)();
}

void VirtualClock::set_move_gate(std::function<void()> gate) {
  std::lock_guard g(mu_);
  gate_ = gate ? std::make_shared<const std::function<void()>>(std::move(gate)) : nullptr;
}

void VirtualClock::advance(nanoseconds d) {
  if (d <= nanoseconds::zero()) return;
  pass_gate();
  std::lock_guard g(mu_);
  move_to_locked(steady_ + d);
}

void VirtualClock::set_wall(system_clock::time_point t) {
  std::lock_guard g(mu_);
  wall_offset_ = duration_cast<nanoseconds>(t.time_since_epoch()) - steady_;
  changed_.notify_all();
}

void VirtualClock::set_zone(plat::LocalZone zone) {
  std::lock_guard g(mu_);
  zone_ = std::move(zone);
}

void VirtualClock::set_mode(Mode mode) {
  std::lock_guard g(mu_);
  mode_ = mode;
  changed_.notify_all();
}

std::uint64_t VirtualClock::waits() const {
  std::lock_guard g(mu_);
  return waits_;
}

bool VirtualClock::wait_for_waits(std::uint64_t n, milliseconds limit) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, limit, [&] { return waits_ >= n; });
}

int VirtualClock::sleepers() const {
  std::lock_guard g(mu_);
  return sleepers_;
}

bool VirtualClock::wait_for_sleepers(int n, milliseconds limit) const {
  std::unique_lock g(mu_);
  return changed_.wait_for(g, limit, [&] { return sleepers_ >= n; });
}

nanoseconds VirtualClock::elapsed() const {
  std::lock_guard g(mu_);
  return steady_ - start_steady_;
}

system_clock::time_point VirtualClock::wall_now() {
  std::lock_guard g(mu_);
  return system_clock::time_point(duration_cast<system_clock::duration>(steady_ + wall_offset_));
}

steady_clock::time_point VirtualClock::steady_now() {
  std::lock_guard g(mu_);
  return steady_clock::time_point(duration_cast<steady_clock::duration>(steady_));
}

plat::LocalZone VirtualClock::local_zone(std::int64_t) {
  std::lock_guard g(mu_);
  return zone_;
}

void VirtualClock::sleep_for(nanoseconds d) {
  std::unique_lock g(mu_);
  const nanoseconds end = steady_ + std::max(d, nanoseconds::zero());
  if (mode_ == Mode::auto_advance) {
    if (end > steady_) {
      g.unlock();
      pass_gate();
      g.lock();
    }
    move_to_locked(end);
    return;
  }
  ++sleepers_;
  ++waits_;
  changed_.notify_all();
  changed_.wait(g, [&] { return steady_ >= end || mode_ == Mode::auto_advance; });
  move_to_locked(end);  // a switch to auto-advance completes the sleep
  --sleepers_;
}

namespace {

// A manual-mode wait may end early as a possible wake-up (see VirtualClock::wait_on); the same
// thread coming straight back for the same end is that wait going on, not a new one.
thread_local struct {
  const VirtualClock* clock = nullptr;
  nanoseconds end{};
} resumed;

}  // namespace

template <class Cv, class Lock>
bool VirtualClock::wait_on(Cv& cv, Lock& lock, nanoseconds d) {
  nanoseconds end;
  {
    std::lock_guard g(mu_);
    end = steady_ + std::max(d, nanoseconds::zero());
    ++sleepers_;
    if (resumed.clock != this || resumed.end != end) ++waits_;
    resumed.clock = nullptr;
    changed_.notify_all();
  }
  auto leave = [&] {
    std::lock_guard g(mu_);
    --sleepers_;
  };
  for (;;) {
    Mode mode;
    {
      std::lock_guard g(mu_);
      if (steady_ >= end) {
        --sleepers_;
        return false;
      }
      mode = mode_;
    }
    // The caller's condition is waited on in short real-time slices, so that an advance of the
    // clock (which cannot notify the caller's condition) is seen promptly.
    const auto slice = mode == Mode::auto_advance ? milliseconds(1) : milliseconds(2);
    if (cv.wait_for(lock, slice) == std::cv_status::no_timeout) {
      leave();
      return true;
    }
    if (mode == Mode::auto_advance) {
      pass_gate();
      std::lock_guard g(mu_);
      move_to_locked(end);
      --sleepers_;
      return false;
    }
    // Manual mode: a notification that came while this slice was timing out (the caller's lock
    // being taken back) is not seen by the next slice, so the caller re-checks its condition now:
    // a wake-up that may be spurious, as a condition variable's may.
    std::lock_guard g(mu_);
    --sleepers_;
    if (steady_ >= end) return false;
    resumed.clock = this;
    resumed.end = end;
    return true;
  }
}

bool VirtualClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, nanoseconds d) {
  return wait_on(cv, lock, d);
}

bool VirtualClock::wait_for_any(std::condition_variable_any& cv, plat::LockRef lock, nanoseconds d) {
  return wait_on(cv, lock, d);
}

}  // namespace sim
