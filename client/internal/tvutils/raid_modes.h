#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvoapi_public.enums.h"

// The RAID modes a drive group can be created in, by the words a command takes for them.
namespace tvutils {

struct RaidModeName {
  std::string_view name;  // upper case; the all lower case form is taken too
  tvapi::DriveGroupMode mode;
};

inline constexpr std::array<RaidModeName, 5> kRaidModes = {{
    {"RAID0", tvapi::DGM_RAID0},
    {"RAID1", tvapi::DGM_RAID1},
    {"RAID10", tvapi::DGM_RAID10},
    {"RAID5", tvapi::DGM_RAID5},
    {"RAID6", tvapi::DGM_RAID6},
}};

// The names, in table order.
inline std::vector<std::string> RaidModeNames() {
  std::vector<std::string> names;
  for (const auto& m : kRaidModes) names.emplace_back(m.name);
  return names;
}

// The mode of a word: a name as written in the table or in all lower case; nothing for any other.
inline std::optional<tvapi::DriveGroupMode> RaidModeOf(std::string_view word) {
  for (const auto& m : kRaidModes) {
    if (word == m.name) return m.mode;
    std::string lower(m.name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == lower) return m.mode;
  }
  return std::nullopt;
}

}  // namespace tvutils
