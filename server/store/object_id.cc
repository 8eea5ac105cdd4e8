#include "store/object_id.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>

#include "common/logger.h"
#include "plat/platform.h"

namespace {

constexpr int64_t kEpochUtc2021 = 1609459200;  // 2021-01-01 00:00:00 UTC
constexpr int64_t kTicksPerSecond = 10000000;  // 100-nanosecond units
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kNsPerSecond = 1000000000;

std::mutex g_generator_mutex;
std::optional<int64_t> g_last_ms;

int64_t current_ms() {
  const auto since_1970 = plat::system().wall_now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>>(since_1970).count();
  return (ticks - uuid_epoch_seconds() * kTicksPerSecond) / kTicksPerMs;
}

// The performance counter's position within its current second, in nanoseconds, rounded. Without a
// counter the wall clock's nanoseconds stand in.
unsigned counter_seed() {
  auto& sys = plat::system();
  int64_t freq = 0;
  int64_t value = 0;
  plat::WinError error = 0;
  bool ok = sys.performance_frequency(freq, error) && freq > 0;
  if (!ok) service_logger()->error("QueryPerformanceFrequency failed: {}", 0);
  if (ok) {
    ok = sys.performance_counter(value, error);
    if (!ok) service_logger()->error("QueryPerformanceCounter failed: {}", 0);
  }
  if (!ok) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.wall_now().time_since_epoch()).count();
    return static_cast<unsigned>(ns % kNsPerSecond);
  }
  // (value mod freq) * 1e9 + freq / 2, over freq: computed in 128 bits so that no counter
  // frequency overflows the product.
  const __int128 rem = value % freq;
  int64_t seed = static_cast<int64_t>((rem * kNsPerSecond + freq / 2) / freq);
  if (seed >= kNsPerSecond) seed -= kNsPerSecond;
  return static_cast<unsigned>(seed);
}

}  // namespace

int64_t uuid_epoch_seconds() {
  static const int64_t epoch = [] {
    const plat::LocalZone zone = plat::system().local_zone(kEpochUtc2021);
    return kEpochUtc2021 - zone.standard_offset_seconds;
  }();
  return epoch;
}

uint64_t generate_object_id(unsigned kind) {
  std::lock_guard<std::mutex> lock(g_generator_mutex);
  int64_t ms = current_ms();
  while (g_last_ms && ms == *g_last_ms) {
    plat::system().sleep_ms(1);
    ms = current_ms();
  }
  // A clock set back must not hand out a millisecond already used: the field keeps increasing and
  // runs ahead of the clock until the clock catches up.
  if (g_last_ms && ms < *g_last_ms) ms = *g_last_ms + 1;
  g_last_ms = ms;
  std::srand(counter_seed());
  const uint64_t random_bits = static_cast<uint64_t>(std::rand()) & 0xFF;
  return static_cast<uint64_t>(ms) << 22 | random_bits << 6 | (kind & 0x3F);
}

uint64_t random_uuid_word() {
  std::random_device device;
  std::mt19937_64 engine(device());
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(engine);
}
