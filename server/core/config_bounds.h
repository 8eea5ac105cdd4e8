#pragma once

// Bounds on what ConfigEdit may store in the LED definition and the SED key map. Both are saved
// with the rest of the configuration into the metadata area of every member drive, whose
// configuration region is 2 MiB; the bounds keep a full configuration (32 drives, 4 groups, 32
// virtual drives, the largest LED definition and SED key map they allow) well inside it, so that
// no call can make the drive copies stop.
//
// Each check gives an empty text when the part is within its bounds, else the refusal, naming the
// field and its limit (a SED key is never quoted).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "tarvoapi_public.enums.h"

namespace config_bounds {

// Every text field of the LED definition (vendor, product, enabled_cmd, reset_pattern_before_set).
inline constexpr std::size_t kMaxLedText = 4096;
// led_bdf and led_domain, each.
inline constexpr int kMaxLedSlots = 256;
// Every map of the LED definition (pwr_state, attn_state, pattern, special_pattern,
// amd_sgpio_blink_rate, amd_sgpio_blink_pattern); their keys are enum values.
inline constexpr int kMaxLedMapEntries = 16;
// pattern_steps of one special pattern.
inline constexpr int kMaxLedPatternSteps = 256;

// Drive GUIDs with keys, after the edit. A GUID itself is a drive identifier of at most
// tvshared::kMaxDriveIdLength bytes (ConfigEdit checks that first).
inline constexpr int kMaxSedGuids = 64;
// Locking ranges with a key, per GUID, after the edit.
inline constexpr int kMaxSedRanges = 16;
inline constexpr std::size_t kMaxSedKeyLength = 256;

std::string led_config_out_of_bounds(const tvapi::LedConfig& conf);
// `stored`: the key map before the edit; the counts apply to the map the edit leaves.
std::string sed_config_out_of_bounds(const tvapi::SedConfig& edit, const tvapi::SedConfig& stored);
// `restricted_size` of a drive create, in bytes: 0 or at least tvshared::kMinRestrictedSize (a
// drive of 0 sectors would leave its metadata area no room, which stops every save).
std::string restricted_size_out_of_bounds(uint64_t restricted_size);
// The groups excluded from consistency checks: IDs the model can hold (below `max_dgs`); repeated
// IDs count once, so the stored set never holds more than `max_dgs`.
std::string excluded_dgs_out_of_bounds(const google::protobuf::RepeatedField<uint32_t>& dg_ids, int max_dgs);

// The IDs a batch call names, each once, in the order first named, into `out`. Empty text when at
// most `limit` distinct IDs are named (the model never holds more), else the refusal naming
// `what` ("PD", "DG", "VD"); the walk stops at the first ID beyond the limit.
std::string batch_ids(const google::protobuf::RepeatedField<uint32_t>& ids, int limit, const char* what,
                      std::vector<uint32_t>& out);
// A batch of `count` items where at most `limit` can be made: empty text, or the refusal.
std::string batch_size_out_of_bounds(int count, int limit, const char* what);

}  // namespace config_bounds
