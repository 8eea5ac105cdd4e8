#pragma once

#include <cstdint>

// The IDs of the model as this client names them. The service numbers its physical drives 0-31
// and its drive groups 0-3; the client shows drives and groups of local MD arrays above those
// (see internal/mdutil): drives 32 and 33 are members of imported bootable groups, group 4 is an
// imported MD drive group.
namespace tvutils {

inline constexpr uint32_t kMaxServicePdId = 31;
inline constexpr uint32_t kMaxServiceDgId = 3;
// The highest IDs a command may name, the MD ones included.
inline constexpr uint32_t kMaxPdId = 33;
inline constexpr uint32_t kMaxDgId = 4;

// True for an ID the service does not use, i.e. one of an MD drive or group (any integer type;
// negative IDs are not MD ones).
constexpr bool IsMdPdId(int64_t id) { return id > kMaxServicePdId; }
constexpr bool IsMdDgId(int64_t id) { return id > kMaxServiceDgId; }

}  // namespace tvutils
