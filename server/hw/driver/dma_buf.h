#pragma once

#include <cstdint>

// One buffer that the service, the GPU and the drives all reach: its host address (where the
// service reads and writes it), its device address (what the GPU kernels use) and its physical
// address (what the kernel driver and the NVMe controllers use). All zero when a mapping failed.
struct DmaBufDesc {
  std::uint64_t host = 0;
  std::uint64_t dev = 0;
  std::uint64_t phys = 0;

  bool ok() const { return host != 0 || dev != 0 || phys != 0; }
  friend bool operator==(const DmaBufDesc&, const DmaBufDesc&) = default;
};
