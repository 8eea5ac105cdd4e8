#pragma once

// Reading little-endian integers out of byte buffers (device pages, driver records, GPU output),
// whatever the host's byte order, without alignment demands.

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The unsigned integer of sizeof(T) bytes stored little-endian at `p`.
template <class T>
constexpr T load_le(const uint8_t* p) {
  static_assert(std::is_unsigned_v<T>, "load_le reads unsigned integers");
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = T((v << 8) | T(p[i]));
  return v;
}
