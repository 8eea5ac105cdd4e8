#pragma once

// The limits of the model, held alike by the service and the client. The service numbers its
// physical drives 0 to kMaxPds - 1 and its drive groups 0 to kMaxDgs - 1; the client names the
// drives and groups of local MD arrays from those counts up. The GPU's tables hold one slot per
// drive and one record per group, so their layouts follow these counts too.

namespace tvshared {

inline constexpr int kMaxPds = 32;
inline constexpr int kMaxDgs = 4;

}  // namespace tvshared
