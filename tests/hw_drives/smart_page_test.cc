// The SMART / health log page: every field read from its own offset and width, little-endian.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "hw/drives/smart_page.h"

namespace {

// Decodes a page whose bytes encode their own position, then compares each field with a value
// assembled here from the raw bytes. Fields that are swapped, shifted or read at the wrong width
// therefore show up by name.
TEST(SmartPage, EachFieldFromItsOffset) {
  std::array<uint8_t, 512> raw{};
  // The cast keeps the low eight bits, so byte 37 holds 262 - 256 = 6. As 7 is odd, values repeat
  // only after 256 bytes, and all the offsets checked below lie before that.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7 + 3);  // no two neighbours alike
  auto expect = [&](size_t at, size_t width) {
    uint64_t v = 0;
    // Widening before the shift matters, as the eighth byte moves up by 56 bits. For the
    // temperature, bytes 10 and 17 at offsets 1 and 2 give 10 + 17 * 256 = 4362, whatever the
    // host's byte order.
    for (size_t k = 0; k < width; ++k) v |= uint64_t(raw[at + k]) << (8 * k);
    return v;
  };
  const SmartPage p = decode_smart_page(raw);
  struct Field {
    const char* name;
    size_t at;
    size_t width;
    uint64_t got;
  };
  // The 16-byte counters are split into two rows, low half first and high half eight bytes later.
  // Bytes 7 to 31 and 200 to 215 belong to no row.
  const Field fields[] = {
      {"critical warning", 0, 1, p.critical_warning},
      {"temperature", 1, 2, p.temperature_kelvin},
      {"available spare", 3, 1, p.available_spare},
      {"spare threshold", 4, 1, p.spare_threshold},
      {"percent used", 5, 1, p.percent_used},
      {"endurance group summary", 6, 1, p.endurance_group_critical_warning_summary},
      {"data units read", 32, 8, p.data_units_read.low},
      {"data units read, high", 40, 8, p.data_units_read.high},
      {"data units written", 48, 8, p.data_units_written.low},
      {"data units written, high", 56, 8, p.data_units_written.high},
      {"host reads", 64, 8, p.host_reads.low},
      {"host reads, high", 72, 8, p.host_reads.high},
      {"host writes", 80, 8, p.host_writes.low},
      {"host writes, high", 88, 8, p.host_writes.high},
      {"busy time", 96, 8, p.controller_busy_time.low},
      {"busy time, high", 104, 8, p.controller_busy_time.high},
      {"power cycles", 112, 8, p.power_cycles.low},
      {"power cycles, high", 120, 8, p.power_cycles.high},
      {"power-on hours", 128, 8, p.power_on_hours.low},
      {"power-on hours, high", 136, 8, p.power_on_hours.high},
      {"unsafe shutdowns", 144, 8, p.unsafe_shutdowns.low},
      {"unsafe shutdowns, high", 152, 8, p.unsafe_shutdowns.high},
      {"media errors", 160, 8, p.media_errors.low},
      {"media errors, high", 168, 8, p.media_errors.high},
      {"error log entries", 176, 8, p.error_log_entries.low},
      {"error log entries, high", 184, 8, p.error_log_entries.high},
      {"warning temperature time", 192, 4, p.warning_composite_temperature_time},
      {"critical temperature time", 196, 4, p.critical_composite_temperature_time},
      {"thermal 1 transitions", 216, 4, p.thermal_transition_count[0]},
      {"thermal 2 transitions", 220, 4, p.thermal_transition_count[1]},
      {"thermal 1 time", 224, 4, p.thermal_total_time[0]},
      {"thermal 2 time", 228, 4, p.thermal_total_time[1]},
  };
  for (const Field& f : fields) EXPECT_EQ(f.got, expect(f.at, f.width)) << f.name;
}

}  // namespace
