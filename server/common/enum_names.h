#pragma once

#include <string>
#include <string_view>

#include "tarvoapi_public.enums.h"

// State predicates, display texts and parsers of the schema's enums. The texts appear unchanged in
// log lines, event key values and replies. Numbers the schema does not declare give the fallback
// text or value of each function.

// A drive group that serves I/O: optimal, degraded, partially degraded, recovery, init, resync, rescue.
bool dg_state_is_active(tvapi::DriveGroupState state);
// Online or rebuild.
bool pd_state_in_use(tvapi::PhysicalDriveState state);
// Online, rebuild or unconfigured good.
bool pd_state_is_usable(tvapi::PhysicalDriveState state);

std::string raid_mode_name(tvapi::DriveGroupMode mode);             // "RAID0" .. "RAID6", else "UNKNOWN"
std::string dg_state_name(tvapi::DriveGroupState state);            // "offline" .. "rescue", else "unknown"
std::string pd_state_name(tvapi::PhysicalDriveState state);         // "online" .. "unconfigured bad", else "unknown"
std::string pd_type_name(tvapi::PhysicalDriveType type);            // "NVME_PCI" .. "NVME_FABRIC_NS", else "UNKNOWN"
std::string rebuild_speed_name(tvapi::RebuildSpeed speed);          // "low", "normal", "high", else "(null)"
std::string led_pattern_name(tvapi::LedPattern pattern);            // "normal" .. "missing", else "unknown"
std::string led_state_name(tvapi::LedState state);                  // "OFF", "ON", "BLINK", else "UNKNOWN"
std::string led_type_name(tvapi::LedType type);                     // "PWR", "ATTN", else "UNKNOWN"

// Any letter case: "NORMAL", "FAILURE", "REBUILD", "LOCATE", "HOTSPARE", "MISSING"; else LP_NORMAL.
tvapi::LedPattern parse_led_pattern(std::string_view text);
// Exactly "on"/"ON"/"On" give LS_ON, "blink"/"BLINK"/"Blink" LS_BLINK; else LS_OFF.
tvapi::LedState parse_led_state(std::string_view text);
// Any letter case: "PWR", "ATTN"; else LT_UNKNOWN.
tvapi::LedType parse_led_type(std::string_view text);
// Case-sensitive: "info", "warning", "error", "critical", "fatal"; else EVS_INFO.
tvapi::EventSeverity event_severity_from_name(std::string_view name);
// Any letter case: "offline", "online", "bad", "good"; else PDM_UNKNOWN.
tvapi::PhysicalDriveMarker parse_pd_marker(std::string_view text);
