#include "store/object_id.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_system.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The test process computes the identifier epoch once, in this zone (UTC+1, no daylight saving).
constexpr int32_t kZone = 3600;

// The generator remembers its last millisecond for the whole process: each test uses times later
// than those of the tests before it.
class ObjectIdTest : public ::testing::Test {
 protected:
  ObjectIdTest() { fx.sys().standard_offset = kZone; }
  StoreFixture fx;
};

// What the C library's generator gives for the counter's position in its second.
unsigned expected_random_bits(int64_t value, int64_t freq) {
  const int64_t seed = ((value % freq) * 1000000000 + freq / 2) / freq;
  std::srand(static_cast<unsigned>(seed % 1000000000));
  return static_cast<unsigned>(std::rand()) & 0xFF;
}

TEST_F(ObjectIdTest, BitLayout) {
  ASSERT_EQ(uuid_epoch_seconds(), 1609459200 - kZone);  // 2021-01-01 00:00 local standard time
  const auto epoch = std::chrono::system_clock::time_point(seconds(uuid_epoch_seconds()));

  struct Case {
    int64_t ms_after_epoch;
    unsigned kind;
    unsigned stored_kind;
    int64_t counter;
  };
  const Case cases[] = {
      {1000, 2, 2, 123456789},         // 1000 ms after the epoch, virtual drive
      {86400000, 0, 0, 9999999},       // a day later, physical drive
      {86400001, 65, 1, 10000000},     // only the low 6 bits of the kind count
      {2199023255552, 1, 1, 5000000},  // 2^41 ms, ~70 years on: the 42-bit field holds it
  };
  for (const Case& c : cases) {
    fx.sys().set_wall(epoch + milliseconds(c.ms_after_epoch));
    fx.sys().counter_value = c.counter;
    const unsigned r = expected_random_bits(c.counter, fx.sys().counter_frequency);
    const uint64_t id = generate_object_id(c.kind);
    EXPECT_EQ(id, (static_cast<uint64_t>(c.ms_after_epoch) << 22) | (r << 6) | c.stored_kind) << c.ms_after_epoch;
    EXPECT_EQ((id >> 14) & 0xFF, 0u) << "bits 14-21 stay zero";
  }
}

TEST_F(ObjectIdTest, MillisecondsNeverRepeatNorGoBack) {
  const auto t0 = std::chrono::system_clock::time_point(seconds(uuid_epoch_seconds())) + seconds(3000000000);  // after every time BitLayout used
  fx.sys().set_wall(t0);
  const uint64_t a = generate_object_id(0);
  const int sleeps_before = fx.sys().sleeps;
  const uint64_t b = generate_object_id(0);  // clock still on a's millisecond: waits one
  EXPECT_EQ(fx.sys().sleeps - sleeps_before, 1);
  EXPECT_EQ((b >> 22), (a >> 22) + 1);

  fx.sys().set_wall(t0 - seconds(60));  // the clock is set back a minute
  const uint64_t c = generate_object_id(1);
  const uint64_t d = generate_object_id(1);
  EXPECT_GT(c >> 22, b >> 22);
  EXPECT_GT(d >> 22, c >> 22);
}

TEST_F(ObjectIdTest, WithoutCounterStillMakesIds) {
  fx.sys().counter_ok = false;
  fx.sys().set_wall(std::chrono::system_clock::time_point(seconds(uuid_epoch_seconds())) + seconds(3500000000));
  const uint64_t id = generate_object_id(2);
  EXPECT_EQ(id & 0x3F, 2u);
  EXPECT_NE(fx.log_text().find("QueryPerformanceFrequency failed: 0"), std::string::npos);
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
