/*
 * Decodes a raw 512-byte health page into host-order fields by reading each little-endian value at
 * its fixed byte offset; values are not converted or checked.
 */
#include "hw/drives/smart_page.h"

#include "common/little_endian.h"

namespace {

// Reads 16 bytes from `at`, low word first: for 32, low is bytes 32-39 and high 40-47. `at` must
// not exceed 496.
SmartCounter counter(const std::array<uint8_t, 512>& p, size_t at) {
  return {load_le<uint64_t>(p.data() + at), load_le<uint64_t>(p.data() + at + 8)};
}

}  // namespace

SmartPage decode_smart_page(const std::array<uint8_t, 512>& p) {
  SmartPage s;
  s.critical_warning = p[0];
  s.temperature_kelvin = load_le<uint16_t>(p.data() + 1);
  s.available_spare = p[3];
  s.spare_threshold = p[4];
  s.percent_used = p[5];
  s.endurance_group_critical_warning_summary = p[6];
  s.data_units_read = counter(p, 32);
  s.data_units_written = counter(p, 48);
  s.host_reads = counter(p, 64);
  s.host_writes = counter(p, 80);
  s.controller_busy_time = counter(p, 96);
  s.power_cycles = counter(p, 112);
  s.power_on_hours = counter(p, 128);
  s.unsafe_shutdowns = counter(p, 144);
  s.media_errors = counter(p, 160);
  s.error_log_entries = counter(p, 176);
  s.warning_composite_temperature_time = load_le<uint32_t>(p.data() + 192);
  s.critical_composite_temperature_time = load_le<uint32_t>(p.data() + 196);
  // The two counts precede the two times, so index 1 reads offsets 220 and 228.
  for (size_t i = 0; i < 2; ++i) {
    s.thermal_transition_count[i] = load_le<uint32_t>(p.data() + 216 + 4 * i);
    s.thermal_total_time[i] = load_le<uint32_t>(p.data() + 224 + 4 * i);
  }
  return s;
}
