#pragma once

// The rule both programs hold a SED key to: a drive locked with an empty key could not be unlocked
// again, so an empty key is never stored (the client refuses it before the call, the service when
// it arrives).

#include <string_view>

namespace tvshared {

inline bool sed_key_usable(std::string_view key) { return !key.empty(); }

}  // namespace tvshared
