#pragma once

#include <cstdint>

#include "tvshared/model_limits.h"

// The IDs of the model as this client names them. The service numbers its physical drives and
// its drive groups from 0 below its limits (tvshared/model_limits.h); the client shows drives and
// groups of local MD arrays above those (see internal/mdutil): the two drive IDs above the
// service's are members of imported bootable groups, the group ID above is an imported MD group.
namespace tvutils {

inline constexpr uint32_t kMaxServicePdId = uint32_t(tvshared::kMaxPds) - 1;
inline constexpr uint32_t kMaxServiceDgId = uint32_t(tvshared::kMaxDgs) - 1;
// The highest IDs a command may name, the MD ones included: two MD drives, one MD group.
inline constexpr uint32_t kMaxPdId = kMaxServicePdId + 2;
inline constexpr uint32_t kMaxDgId = kMaxServiceDgId + 1;

// True for an ID the service does not use, i.e. one of an MD drive or group (any integer type;
// negative IDs are not MD ones).
constexpr bool IsMdPdId(int64_t id) { return id > kMaxServicePdId; }
constexpr bool IsMdDgId(int64_t id) { return id > kMaxServiceDgId; }

}  // namespace tvutils
