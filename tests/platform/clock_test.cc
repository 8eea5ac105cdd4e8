#include <thread>

#include <gtest/gtest.h>

#include "sim/clock.h"
#include "sim/machine.h"
#include "tarvo_test/temp_dir.h"

namespace {

using tarvo_test::TempDir;

using namespace std::chrono_literals;
using sim::VirtualClock;

TEST(VirtualClock, AutoAdvanceSleepsReturnAtOnceAndMoveTheClock) {
  VirtualClock c(VirtualClock::Mode::auto_advance);
  const auto wall0 = c.wall_now();
  const auto real0 = std::chrono::steady_clock::now();
  c.sleep_for(20s);  // the NVMe readiness loop's wait, at once
  for (int i = 0; i < 6; ++i) c.sleep_for(1s);
  EXPECT_EQ(c.elapsed(), 26s);
  EXPECT_EQ(c.wall_now() - wall0, 26s);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, 1s);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(wall0), 1704067200);  // 2024-01-01 00:00 UTC

  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(c.wait_for(cv, lock, 16s));  // nobody notifies: times out, the clock moves
  EXPECT_EQ(c.elapsed(), 42s);
}

TEST(VirtualClock, ManualSleepersWakeOnlyWhenTheClockIsAdvancedPastTheirEnd) {
  VirtualClock c(VirtualClock::Mode::manual);
  std::atomic<bool> woke{false};
  std::thread t([&] {
    c.sleep_for(5s);
    woke = true;
  });
  ASSERT_TRUE(c.wait_for_sleepers(1));
  c.advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  c.advance(1s);
  t.join();
  EXPECT_TRUE(woke);

  // A timed wait ends by notification, or by the clock passing its end. The helper threads wait for
  // the count of waits begun, not for a sleeper: a timed waiter stops being one for a moment between
  // its real-time slices, and a helper that missed it would leave the loops below spinning for good.
  // The loops are bounded in real time for the same reason.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  const std::uint64_t before_notify = c.waits();
  std::thread notifier([&] {
    EXPECT_TRUE(c.wait_for_waits(before_notify + 1));
    std::lock_guard g(mu);
    flag = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    while (!flag && std::chrono::steady_clock::now() < give_up)
      EXPECT_TRUE(c.wait_for(cv, lock, 1h));  // never a time-out: the clock stands still
    EXPECT_TRUE(flag);
  }
  notifier.join();
  const std::uint64_t waits = c.waits();
  std::thread advancer([&] {
    EXPECT_TRUE(c.wait_for_waits(waits + 1));
    c.advance(2s);
  });
  {
    std::unique_lock lock(mu);
    bool woken = true;
    while (woken && std::chrono::steady_clock::now() < give_up)
      woken = c.wait_for(cv, lock, 1s);  // possible wake-ups until the clock passes the end
    EXPECT_FALSE(woken);
    EXPECT_EQ(c.waits(), waits + 1);  // coming back for the same end is one wait
  }
  advancer.join();
}

TEST(VirtualClock, ManualWaitNeverLosesANotification) {
  // A notification that lands while a slice of the wait is timing out must still end the wait of
  // a caller that re-checks its condition; the clock is never advanced here.
  VirtualClock c(VirtualClock::Mode::manual);
  for (int round = 0; round < 300; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    bool flag = false;
    std::thread notifier([&, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 37 % 2500));
      std::lock_guard g(mu);
      flag = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      while (!flag) c.wait_for(cv, lock, 1h);
    }
    notifier.join();
  }
}

TEST(VirtualClock, SystemTimeCallsOfAMachineRunOnItsClock) {
  TempDir dir;
  auto clock = std::make_shared<VirtualClock>();
  clock->set_zone({8 * 3600, 8 * 3600, false, "CST"});
  auto m = sim::Machine::open(dir.path(), {.clock = clock});
  plat::System& sys = m->system();
  EXPECT_EQ(sys.unix_seconds(), 1704067200);
  EXPECT_EQ(sys.local_zone(0).offset_seconds, 8 * 3600);
  std::int64_t f = 0, c0 = 0, c1 = 0;
  plat::WinError e = 0;
  ASSERT_TRUE(sys.performance_frequency(f, e));
  ASSERT_TRUE(sys.performance_counter(c0, e));
  sys.sleep_ms(1500);
  ASSERT_TRUE(sys.performance_counter(c1, e));
  EXPECT_EQ(c1 - c0, f * 3 / 2);

  std::mutex mu;
  std::condition_variable cv;
  int polls = 0;
  std::unique_lock lock(mu);
  EXPECT_FALSE(sys.wait_for(cv, lock, 3s, [&] { return ++polls > 1000; }));  // the predicate form times out
  EXPECT_EQ(sys.unix_seconds(), 1704067200 + 1 + 3);  // 1.5 s + 3 s
}

TEST(RealClock, LocalZoneFollowsTheHost) {
  sim::RealClock c;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(c.local_zone(1704067200).offset_seconds, 0);
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const auto winter = c.local_zone(1704067200);  // January
  const auto summer = c.local_zone(1719792000);  // July
  if (winter.abbreviation == "EST") {            // zone data installed
    EXPECT_EQ(winter.offset_seconds, -5 * 3600);
    EXPECT_EQ(summer.offset_seconds, -4 * 3600);
    EXPECT_TRUE(summer.daylight);
    EXPECT_EQ(summer.standard_offset_seconds, -5 * 3600);
  }
  ::unsetenv("TZ");
  ::tzset();
}

// A machine whose world sets its wall clock off the host's: every process that opens it reads the
// host's time moved by that amount; the steady clock is the host's.
TEST(RealClock, TheWorldSetsTheMachinesWallClockOff) {
  TempDir dir;
  {
    auto m = sim::Machine::open(dir.path());
    m->world().update([](sim::Json& w) {
      w["clock"] = {{"wall_offset_seconds", -86400 * 365}};
      return true;
    });
  }
  auto m = sim::Machine::open(dir.path());
  const std::int64_t host = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(m->system().unix_seconds(), host - 86400 * 365, 2);
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_LT(std::chrono::abs(m->system().steady_now() - steady), std::chrono::seconds(2));
}

}  // namespace
