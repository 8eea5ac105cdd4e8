#pragma once

// The NVMe SMART / health information log page (log identifier 02h, 512 bytes), decoded: the one
// place that knows where each field sits. Counters of 128 bits come as their low and high words.

#include <array>
#include <cstdint>

struct SmartCounter {
  uint64_t low = 0;
  uint64_t high = 0;
};

struct SmartPage {
  uint8_t critical_warning = 0;                          // byte 0
  uint16_t temperature_kelvin = 0;                       // bytes 1-2, composite temperature
  uint8_t available_spare = 0;                           // byte 3, percent
  uint8_t spare_threshold = 0;                           // byte 4, percent
  uint8_t percent_used = 0;                              // byte 5, the wear estimate
  uint8_t endurance_group_critical_warning_summary = 0;  // byte 6
  SmartCounter data_units_read;                          // bytes 32-47
  SmartCounter data_units_written;                       // bytes 48-63
  SmartCounter host_reads;                               // bytes 64-79
  SmartCounter host_writes;                              // bytes 80-95
  SmartCounter controller_busy_time;                     // bytes 96-111
  SmartCounter power_cycles;                             // bytes 112-127
  SmartCounter power_on_hours;                           // bytes 128-143
  SmartCounter unsafe_shutdowns;                         // bytes 144-159
  SmartCounter media_errors;                             // bytes 160-175
  SmartCounter error_log_entries;                        // bytes 176-191
  uint32_t warning_composite_temperature_time = 0;       // bytes 192-195, minutes
  uint32_t critical_composite_temperature_time = 0;      // bytes 196-199, minutes
  std::array<uint32_t, 2> thermal_transition_count{};    // bytes 216-223, thermal management 1 and 2
  std::array<uint32_t, 2> thermal_total_time{};          // bytes 224-231, seconds
};

SmartPage decode_smart_page(const std::array<uint8_t, 512>& page);
