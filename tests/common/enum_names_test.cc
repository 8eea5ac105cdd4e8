/*
 * Checks the functions that turn enum values into text, the parsers that turn text back into enum
 * values, and the predicates over drive and group states. The name and parser tests are tables:
 * each row carries a callable over plain numbers or text, its input and the expected answer, and
 * one loop runs the rows. Plain integers stand in for the enums, which pins the numeric value
 * behind a name and lets a row pass a number that has no name. The predicates are instead swept
 * over a range, and the accepted numbers are compared as one string.
 */
#include "common/enum_names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// E is deduced from the function pointer, so functions over unrelated enums end up with one common
// type and fit in a single table column. An overloaded name function would not deduce here.
template <typename E>
std::function<std::string(int)> by_number(std::string (*fn)(E)) {
  // The cast checks nothing, so -1 or 6 reaches raid_mode_name as it is and exercises its
  // fallback.
  return [fn](int n) { return fn(static_cast<E>(n)); };
}

TEST(EnumNames, Table) {
  struct Case {
    const char* function;
    std::function<std::string(int)> name;
    int value;
    const char* expected;
  };
  const auto mode = by_number(raid_mode_name);
  const auto dg = by_number(dg_state_name);
  const auto pd = by_number(pd_state_name);
  const auto type = by_number(pd_type_name);
  const auto speed = by_number(rebuild_speed_name);
  const auto pattern = by_number(led_pattern_name);
  const auto state = by_number(led_state_name);
  const auto led = by_number(led_type_name);
  // The fallback text belongs to each function: "UNKNOWN" in capitals for some, "unknown" for
  // others, and "(null)" for rebuild_speed_name, even for RBS_EXTREME. Gaps inside a range are
  // covered too, such as drive state 2 between "online" (1) and "failed" (3).
  const Case cases[] = {
      {"raid_mode_name", mode, 1, "RAID0"}, {"raid_mode_name", mode, 2, "RAID1"},
      {"raid_mode_name", mode, 3, "RAID10"}, {"raid_mode_name", mode, 4, "RAID5"},
      {"raid_mode_name", mode, 5, "RAID6"}, {"raid_mode_name", mode, 0, "UNKNOWN"},
      {"raid_mode_name", mode, 6, "UNKNOWN"}, {"raid_mode_name", mode, -1, "UNKNOWN"},

      {"dg_state_name", dg, 0, "unknown"}, {"dg_state_name", dg, 1, "offline"},
      {"dg_state_name", dg, 2, "optimal"}, {"dg_state_name", dg, 3, "degraded"},
      {"dg_state_name", dg, 4, "partially degraded"}, {"dg_state_name", dg, 5, "recovery"},
      {"dg_state_name", dg, 6, "failed"}, {"dg_state_name", dg, 7, "init"},
      {"dg_state_name", dg, 8, "resync"}, {"dg_state_name", dg, 9, "rescue"},
      {"dg_state_name", dg, 10, "unknown"},

      {"pd_state_name", pd, 0, "unknown"}, {"pd_state_name", pd, 1, "online"},
      {"pd_state_name", pd, 2, "unknown"}, {"pd_state_name", pd, 3, "failed"},
      {"pd_state_name", pd, 4, "offline"}, {"pd_state_name", pd, 5, "rebuild"},
      {"pd_state_name", pd, 6, "missing"}, {"pd_state_name", pd, 7, "unconfigured good"},
      {"pd_state_name", pd, 8, "unconfigured bad"}, {"pd_state_name", pd, tvapi::PDS_FOREIGN, "unknown"},

      {"pd_type_name", type, 0, "UNKNOWN"}, {"pd_type_name", type, 1, "NVME_PCI"},
      {"pd_type_name", type, 2, "NVME_FABRIC"}, {"pd_type_name", type, 3, "SCSI"},
      {"pd_type_name", type, 4, "FAKE"}, {"pd_type_name", type, 5, "GENERIC_BLK"},
      {"pd_type_name", type, 6, "NVME_FABRIC_NS"}, {"pd_type_name", type, tvapi::PDT_MD_NVME_PCI, "UNKNOWN"},

      {"rebuild_speed_name", speed, 1, "low"}, {"rebuild_speed_name", speed, 4, "normal"},
      {"rebuild_speed_name", speed, 16, "high"}, {"rebuild_speed_name", speed, tvapi::RBS_EXTREME, "(null)"},
      {"rebuild_speed_name", speed, 0, "(null)"}, {"rebuild_speed_name", speed, 2, "(null)"},

      {"led_pattern_name", pattern, 0, "normal"}, {"led_pattern_name", pattern, 1, "failure"},
      {"led_pattern_name", pattern, 2, "rebuild"}, {"led_pattern_name", pattern, 3, "locate"},
      {"led_pattern_name", pattern, 4, "hotspare"}, {"led_pattern_name", pattern, tvapi::LP_NONE, "unknown"},
      {"led_pattern_name", pattern, 6, "missing"}, {"led_pattern_name", pattern, 7, "unknown"},

      {"led_state_name", state, 0, "OFF"}, {"led_state_name", state, 1, "ON"},
      {"led_state_name", state, 2, "BLINK"}, {"led_state_name", state, 3, "UNKNOWN"},

      {"led_type_name", led, 0, "PWR"}, {"led_type_name", led, 1, "ATTN"},
      {"led_type_name", led, tvapi::LT_UNKNOWN, "UNKNOWN"}, {"led_type_name", led, 9, "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.name(c.value), c.expected) << c.function << "(" << c.value << ")";
}

// Collecting the accepted numbers in a string shows a wrongly accepted state and a wrongly refused
// one in the same failure message.
TEST(EnumNames, StatePredicates) {
  std::string active, in_use, usable;
  // The range starts below the first state and runs past the last named one, so numbers without a
  // name must be refused as well.
  for (int n = -1; n <= 10; ++n) {
    if (dg_state_is_active(static_cast<tvapi::DriveGroupState>(n))) active += std::to_string(n) + " ";
    if (pd_state_in_use(static_cast<tvapi::PhysicalDriveState>(n))) in_use += std::to_string(n) + " ";
    if (pd_state_is_usable(static_cast<tvapi::PhysicalDriveState>(n))) usable += std::to_string(n) + " ";
  }
  // Left out are 0 (unknown), 1 (offline) and 6 (failed); a degraded or recovering group still
  // counts as active.
  EXPECT_EQ(active, "2 3 4 5 7 8 9 ");
  EXPECT_EQ(in_use, "1 5 ");
  // Usable adds 7, unconfigured good, to the two states in use, online (1) and rebuild (5).
  EXPECT_EQ(usable, "1 5 7 ");
}

TEST(EnumParsers, Table) {
  struct Case {
    const char* function;
    std::function<int(std::string_view)> parse;
    const char* text;
    int expected;
  };
  // The parsers return different enum types; the cast to int lets one std::function type hold
  // them.
  const auto pattern = [](std::string_view t) { return static_cast<int>(parse_led_pattern(t)); };
  const auto state = [](std::string_view t) { return static_cast<int>(parse_led_state(t)); };
  const auto type = [](std::string_view t) { return static_cast<int>(parse_led_type(t)); };
  const auto severity = [](std::string_view t) { return static_cast<int>(event_severity_from_name(t)); };
  const auto marker = [](std::string_view t) { return static_cast<int>(parse_pd_marker(t)); };
  // Unmatched text gives a default rather than an error: 0 for patterns, states and markers, 2 for
  // LED types, 10 for severities. Case rules differ: "lOcAtE" matches a pattern, LED states take
  // "on", "ON" and "On" but not "oN", and severities match in lower case, so "Error" falls back to
  // 10. The whole text must match, as "locate " and "goods" show.
  const Case cases[] = {
      {"parse_led_pattern", pattern, "NORMAL", 0}, {"parse_led_pattern", pattern, "failure", 1},
      {"parse_led_pattern", pattern, "Rebuild", 2}, {"parse_led_pattern", pattern, "lOcAtE", 3},
      {"parse_led_pattern", pattern, "HOTSPARE", 4}, {"parse_led_pattern", pattern, "missing", 6},
      {"parse_led_pattern", pattern, "NONE", 0}, {"parse_led_pattern", pattern, "", 0},
      {"parse_led_pattern", pattern, "locate ", 0},

      {"parse_led_state", state, "on", 1}, {"parse_led_state", state, "ON", 1},
      {"parse_led_state", state, "On", 1}, {"parse_led_state", state, "oN", 0},
      {"parse_led_state", state, "blink", 2}, {"parse_led_state", state, "BLINK", 2},
      {"parse_led_state", state, "Blink", 2}, {"parse_led_state", state, "bLink", 0},
      {"parse_led_state", state, "BLINk", 0}, {"parse_led_state", state, "off", 0},
      {"parse_led_state", state, "", 0},

      {"parse_led_type", type, "PWR", 0}, {"parse_led_type", type, "pwr", 0},
      {"parse_led_type", type, "Attn", 1}, {"parse_led_type", type, "power", 2},
      {"parse_led_type", type, "", 2},

      {"event_severity_from_name", severity, "info", 10}, {"event_severity_from_name", severity, "warning", 20},
      {"event_severity_from_name", severity, "error", 30}, {"event_severity_from_name", severity, "critical", 40},
      {"event_severity_from_name", severity, "fatal", 50}, {"event_severity_from_name", severity, "Error", 10},
      {"event_severity_from_name", severity, "warn", 10}, {"event_severity_from_name", severity, "", 10},

      {"parse_pd_marker", marker, "offline", 1}, {"parse_pd_marker", marker, "OnLine", 2},
      {"parse_pd_marker", marker, "BAD", 3}, {"parse_pd_marker", marker, "Good", 4},
      {"parse_pd_marker", marker, "unknown", 0}, {"parse_pd_marker", marker, "", 0},
      {"parse_pd_marker", marker, "goods", 0},
  };
  // The quotes in the message make an empty text or a trailing space visible.
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.text), c.expected) << c.function << "(\"" << c.text << "\")";
}

}  // namespace
