#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// An open device or file of DeviceIo. 0 is no handle.
using Handle = std::uint64_t;
inline constexpr Handle kInvalidHandle = 0;

// A 128-bit identifier (device interface classes, volumes, GPUs) in the usual field layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend auto operator<=>(const Guid&, const Guid&) = default;

  // "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}" (lower-case, with braces).
  std::string to_string() const;
  // Parses the text form, braces optional, letter case ignored; nullopt when malformed.
  static std::optional<Guid> parse(std::string_view text);
};

// Device interface classes the system walks.
// GUID_DEVINTERFACE_DISK {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr Guid kGuidDevinterfaceDisk{0x53F56307u, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// GUID_DEVINTERFACE_STORAGEPORT {2ACCFE60-C130-11D2-B082-00A0C91EFB8B}
inline constexpr Guid kGuidDevinterfaceStoragePort{0x2ACCFE60u, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// GUID_DEVINTERFACE_VOLUME {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr Guid kGuidDevinterfaceVolume{0x53F5630Du, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

}  // namespace plat
