/*
 * Turns enum values into texts, texts into enum values, and tests values against fixed sets. Each
 * public function holds just its own table or set and its fallback, and hands them to one of the
 * templates name_of, one_of or parse, which search from the first row to the last. Nothing is kept
 * between calls, so they need no order and no lock. Input that matches no row gives the fallback,
 * not an error.
 */
#include "common/enum_names.h"

#include <algorithm>
#include <initializer_list>

#include "plat/text.h"

namespace {

// One table row. The texts in this file are string literals, so the pointer stays valid after the
// table is gone.
template <typename E>
struct Name {
  E value;
  const char* text;
};

// E is deduced from value, because the nested braces of the table give the compiler nothing to
// deduce from. The fallback must not be null, since a std::string is built from it. Example:
// DGS_RESYNC passes seven rows of dg_state_name's table and returns "resync" from the eighth.
template <typename E>
std::string name_of(E value, std::initializer_list<Name<E>> table, const char* fallback) {
  for (const Name<E>& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return fallback;
}

template <typename E>
bool one_of(E value, std::initializer_list<E> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

enum class Match { kExact, kIgnoreCase };

// Here the fallback fixes E, so it must have the enum's own type. The first matching row wins, and
// several rows may give the same value.
template <typename E>
E parse(std::string_view text, std::initializer_list<Name<E>> table, Match match, E fallback) {
  for (const Name<E>& entry : table) {
    // The exact comparison covers the whole text, so "on " with a trailing space does not match
    // "on".
    if (match == Match::kExact ? text == entry.text : plat::equals_nocase(text, entry.text)) return entry.value;
  }
  return fallback;
}

}  // namespace

// Of the states named in dg_state_name, offline and failed are the two left out. A state added to
// the schema counts as inactive until it is listed here.
bool dg_state_is_active(tvapi::DriveGroupState state) {
  return one_of(state, {tvapi::DGS_OPTIMAL, tvapi::DGS_DEGRADED, tvapi::DGS_PARTIALLY_DEGRADED, tvapi::DGS_RECOVERY,
                        tvapi::DGS_INIT, tvapi::DGS_RESYNC, tvapi::DGS_RESCUE});
}

bool pd_state_in_use(tvapi::PhysicalDriveState state) {
  return one_of(state, {tvapi::PDS_ONLINE, tvapi::PDS_REBUILD});
}

// The set of pd_state_in_use plus the unconfigured good drives; a state added there normally
// belongs here too.
bool pd_state_is_usable(tvapi::PhysicalDriveState state) {
  return one_of(state, {tvapi::PDS_ONLINE, tvapi::PDS_REBUILD, tvapi::PDS_UNCONFIGURED_GOOD});
}

std::string raid_mode_name(tvapi::DriveGroupMode mode) {
  return name_of(mode,
                 {{tvapi::DGM_RAID0, "RAID0"},
                  {tvapi::DGM_RAID1, "RAID1"},
                  {tvapi::DGM_RAID10, "RAID10"},
                  {tvapi::DGM_RAID5, "RAID5"},
                  {tvapi::DGM_RAID6, "RAID6"}},
                 "UNKNOWN");
}

std::string dg_state_name(tvapi::DriveGroupState state) {
  return name_of(state,
                 {{tvapi::DGS_OFFLINE, "offline"},
                  {tvapi::DGS_OPTIMAL, "optimal"},
                  {tvapi::DGS_DEGRADED, "degraded"},
                  {tvapi::DGS_PARTIALLY_DEGRADED, "partially degraded"},
                  {tvapi::DGS_RECOVERY, "recovery"},
                  {tvapi::DGS_FAILED, "failed"},
                  {tvapi::DGS_INIT, "init"},
                  {tvapi::DGS_RESYNC, "resync"},
                  {tvapi::DGS_RESCUE, "rescue"}},
                 "unknown");
}

std::string pd_state_name(tvapi::PhysicalDriveState state) {
  return name_of(state,
                 {{tvapi::PDS_ONLINE, "online"},
                  {tvapi::PDS_FAILED, "failed"},
                  {tvapi::PDS_OFFLINE, "offline"},
                  {tvapi::PDS_REBUILD, "rebuild"},
                  {tvapi::PDS_MISSING, "missing"},
                  {tvapi::PDS_UNCONFIGURED_GOOD, "unconfigured good"},
                  {tvapi::PDS_UNCONFIGURED_BAD, "unconfigured bad"}},
                 "unknown");
}

std::string pd_type_name(tvapi::PhysicalDriveType type) {
  return name_of(type,
                 {{tvapi::PDT_NVME_PCI, "NVME_PCI"},
                  {tvapi::PDT_NVME_FABRIC, "NVME_FABRIC"},
                  {tvapi::PDT_SCSI, "SCSI"},
                  {tvapi::PDT_FAKE, "FAKE"},
                  {tvapi::PDT_GENERIC_BLK, "GENERIC_BLK"},
                  {tvapi::PDT_NVME_FABRIC_NS, "NVME_FABRIC_NS"}},
                 "UNKNOWN");
}

// The fallback differs from the "unknown" of the other functions, so a caller comparing texts must
// look for "(null)".
std::string rebuild_speed_name(tvapi::RebuildSpeed speed) {
  return name_of(speed, {{tvapi::RBS_LOW, "low"}, {tvapi::RBS_NORMAL, "normal"}, {tvapi::RBS_HIGH, "high"}},
                 "(null)");
}

// These lower-case texts can be read back by parse_led_pattern, which ignores case; "unknown"
// comes back as LP_NORMAL.
std::string led_pattern_name(tvapi::LedPattern pattern) {
  return name_of(pattern,
                 {{tvapi::LP_NORMAL, "normal"},
                  {tvapi::LP_FAILURE, "failure"},
                  {tvapi::LP_REBUILD, "rebuild"},
                  {tvapi::LP_LOCATE, "locate"},
                  {tvapi::LP_HOTSPARE, "hotspare"},
                  {tvapi::LP_MISSING, "missing"}},
                 "unknown");
}

std::string led_state_name(tvapi::LedState state) {
  return name_of(state, {{tvapi::LS_OFF, "OFF"}, {tvapi::LS_ON, "ON"}, {tvapi::LS_BLINK, "BLINK"}}, "UNKNOWN");
}

std::string led_type_name(tvapi::LedType type) {
  return name_of(type, {{tvapi::LT_PWR, "PWR"}, {tvapi::LT_ATTN, "ATTN"}}, "UNKNOWN");
}

tvapi::LedPattern parse_led_pattern(std::string_view text) {
  return parse(text,
               {{tvapi::LP_NORMAL, "NORMAL"},
                {tvapi::LP_FAILURE, "FAILURE"},
                {tvapi::LP_REBUILD, "REBUILD"},
                {tvapi::LP_LOCATE, "LOCATE"},
                {tvapi::LP_HOTSPARE, "HOTSPARE"},
                {tvapi::LP_MISSING, "MISSING"}},
               Match::kIgnoreCase, tvapi::LP_NORMAL);
}

// The comparison is exact, so each accepted spelling needs its own row: "oN" gives LS_OFF, as does
// "off", which has no row.
tvapi::LedState parse_led_state(std::string_view text) {
  return parse(text,
               {{tvapi::LS_ON, "on"},
                {tvapi::LS_ON, "ON"},
                {tvapi::LS_ON, "On"},
                {tvapi::LS_BLINK, "blink"},
                {tvapi::LS_BLINK, "BLINK"},
                {tvapi::LS_BLINK, "Blink"}},
               Match::kExact, tvapi::LS_OFF);
}

tvapi::LedType parse_led_type(std::string_view text) {
  return parse(text, {{tvapi::LT_PWR, "PWR"}, {tvapi::LT_ATTN, "ATTN"}}, Match::kIgnoreCase, tvapi::LT_UNKNOWN);
}

// The text for EVS_WARN is "warning"; "warn" or "Warning" matches no row and gives EVS_INFO, the
// same value as "info".
tvapi::EventSeverity event_severity_from_name(std::string_view name) {
  return parse(name,
               {{tvapi::EVS_INFO, "info"},
                {tvapi::EVS_WARN, "warning"},
                {tvapi::EVS_ERROR, "error"},
                {tvapi::EVS_CRITICAL, "critical"},
                {tvapi::EVS_FATAL, "fatal"}},
               Match::kExact, tvapi::EVS_INFO);
}

// PDM_UNKNOWN has no row, so the caller can tell an unrecognised text from the four valid ones.
tvapi::PhysicalDriveMarker parse_pd_marker(std::string_view text) {
  return parse(text,
               {{tvapi::PDM_OFFLINE, "offline"},
                {tvapi::PDM_ONLINE, "online"},
                {tvapi::PDM_BAD, "bad"},
                {tvapi::PDM_GOOD, "good"}},
               Match::kIgnoreCase, tvapi::PDM_UNKNOWN);
}
