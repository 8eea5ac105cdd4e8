#pragma once

// The liveness handshake of the management API: the service answers Ping with the request's seed
// combined by exclusive or with this constant, and the client accepts only that answer.

#include <cstdint>

namespace tvshared {

inline constexpr uint32_t kPingHandshake = 0x7A5C31E9u;

}  // namespace tvshared
