#include "store/object_id.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_system.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The test process computes the identifier epoch once, in this zone (UTC+1, no daylight saving).
constexpr int32_t kZone = 3600;

// The generator remembers its last millisecond for the whole process and never goes back, so each
// test works in a window of times after every window taken before it (whatever the order of the
// tests, and on repeats). The first window starts at the epoch itself.
int64_t take_window_ms(int64_t span_ms) {
  static int64_t next = 0;
  const int64_t base = next;
  next += span_ms + 1000;
  return base;
}

class ObjectIdTest : public ::testing::Test {
 protected:
  ObjectIdTest() { fx.clock().set_zone(plat::LocalZone{kZone, kZone, false, "CET"}); }
  // The machine's performance counter now, and what the C library's generator gives for its
  // position within its second (the seed the generator must use).
  static unsigned expected_random_bits() {
    int64_t value = 0, freq = 0;
    plat::WinError error = 0;
    EXPECT_TRUE(plat::system().performance_frequency(freq, error));
    EXPECT_TRUE(plat::system().performance_counter(value, error));
    const int64_t seed = ((value % freq) * 1000000000 + freq / 2) / freq;
    std::srand(static_cast<unsigned>(seed % 1000000000));
    return static_cast<unsigned>(std::rand()) & 0xFF;
  }
  static std::chrono::system_clock::time_point epoch() {
    return std::chrono::system_clock::time_point(seconds(uuid_epoch_seconds()));
  }
  StoreFixture fx;
};

TEST_F(ObjectIdTest, BitLayout) {
  ASSERT_EQ(uuid_epoch_seconds(), 1609459200 - kZone);  // 2021-01-01 00:00 local standard time

  struct Case {
    int64_t ms_after_epoch;
    unsigned kind;
    unsigned stored_kind;
    std::chrono::nanoseconds counter_step;  // moves the counter to another place in its second
  };
  const Case cases[] = {
      {1000, 2, 2, nanoseconds(123456789)},          // 1000 ms after the epoch, virtual drive
      {86400000, 0, 0, nanoseconds(999999900)},      // a day later, physical drive
      {86400001, 65, 1, nanoseconds(1000000000)},    // only the low 6 bits of the kind count
      {274877906944, 1, 1, nanoseconds(500000000)},  // 2^38 ms, ~8.7 years on: beyond 32 bits
  };
  const int64_t base = take_window_ms(cases[3].ms_after_epoch);
  for (const Case& c : cases) {
    const int64_t ms = base + c.ms_after_epoch;
    fx.clock().advance(c.counter_step);
    fx.clock().set_wall(epoch() + milliseconds(ms));
    const unsigned r = expected_random_bits();
    const uint64_t id = generate_object_id(c.kind);
    EXPECT_EQ(id, (static_cast<uint64_t>(ms) << 22) | (r << 6) | c.stored_kind) << ms;
    EXPECT_EQ((id >> 14) & 0xFF, 0u) << "bits 14-21 stay zero";
  }
}

TEST_F(ObjectIdTest, MillisecondsNeverRepeatNorGoBack) {
  const auto t0 = epoch() + milliseconds(take_window_ms(120000)) + seconds(60);
  fx.clock().set_wall(t0);
  const uint64_t a = generate_object_id(0);
  const auto slept_before = fx.clock().elapsed();
  const uint64_t b = generate_object_id(0);  // clock still on a's millisecond: waits one
  EXPECT_EQ(fx.clock().elapsed() - slept_before, milliseconds(1));
  EXPECT_EQ((b >> 22), (a >> 22) + 1);

  const auto c_before = fx.clock().elapsed();
  fx.clock().advance(milliseconds(5));
  const uint64_t c = generate_object_id(0);  // a later millisecond: no wait
  EXPECT_EQ(fx.clock().elapsed() - c_before, milliseconds(5));
  EXPECT_EQ((c >> 22), (b >> 22) + 5);

  fx.clock().set_wall(t0 - seconds(60));  // the clock is set back a minute
  const uint64_t d = generate_object_id(1);
  const uint64_t e = generate_object_id(1);
  EXPECT_GT(d >> 22, c >> 22);
  EXPECT_GT(e >> 22, d >> 22);
}

TEST_F(ObjectIdTest, WithoutCounterStillMakesIds) {
  struct Case {
    const char* failing_call;
    const char* line;
  };
  const Case cases[] = {
      {"system.performance_frequency", "error QueryPerformanceFrequency failed: 0"},
      {"system.performance_counter", "error QueryPerformanceCounter failed: 0"},
  };
  for (const Case& c : cases) {
    const int64_t ms = take_window_ms(0);
    fx.clear_log();
    fx.fail_call(c.failing_call);
    fx.clock().set_wall(epoch() + milliseconds(ms));
    const uint64_t id = generate_object_id(2);
    fx.machine().faults().clear();
    EXPECT_EQ(id & 0x3F, 2u);
    EXPECT_EQ(id >> 22, static_cast<uint64_t>(ms));
    EXPECT_NE(fx.log_text().find(c.line), std::string::npos) << c.failing_call;
  }
}

TEST(RandomUuidWord, StaysWithinTwoToThe61And62) {
  for (int i = 0; i < 2000; ++i) {
    const uint64_t w = random_uuid_word();
    ASSERT_GE(w, uint64_t{1} << 61);
    ASSERT_LE(w, uint64_t{1} << 62);
    ASSERT_TRUE(w & (uint64_t{3} << 61));
    ASSERT_EQ(w >> 63, 0u);
  }
}

}  // namespace
