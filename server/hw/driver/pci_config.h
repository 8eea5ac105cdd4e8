#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <memory>
#include <string>

#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"

// "%.4x:%.2x:%.2x.%.1x": domain, bus, device, function in lower-case hexadecimal, zero-padded.
std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
// The same for a PciLocation word.
std::string format_bdf(PciLocation location);

// Configuration space of one PCI function, reached through the kernel driver.
class PciConfigSpace {
 public:
  PciConfigSpace(PciLocation location, std::shared_ptr<TarvoHandle> handle)
      : location_(location), handle_(std::move(handle)) {}

  PciLocation location() const { return location_; }

  // Register reads; all ones of the width on failure.
  uint8_t read8(uint32_t offset) const { return static_cast<uint8_t>(config_read(offset, 1)); }
  uint16_t read16(uint32_t offset) const { return static_cast<uint16_t>(config_read(offset, 2)); }
  uint32_t read32(uint32_t offset) const { return config_read(offset, 4); }

  // Register writes; 0, -5 (command failed) or -2 (no handle).
  int write8(uint32_t offset, uint8_t value) const { return config_write(offset, value, 1); }
  int write16(uint32_t offset, uint16_t value) const { return config_write(offset, value, 2); }
  int write32(uint32_t offset, uint32_t value) const { return config_write(offset, value, 4); }

  // Offset of the standard capability with this id, or -1 (also for a list that loops or reads
  // all ones).
  int find_capability(uint8_t id) const;
  // Offset of the PCI Express extended capability with this id, or -1.
  int find_ext_capability(uint16_t id) const;

 private:
  uint32_t config_read(uint32_t offset, uint32_t width) const;
  int config_write(uint32_t offset, uint32_t value, uint32_t width) const;

  PciLocation location_;
  std::shared_ptr<TarvoHandle> handle_;
};

inline constexpr uint8_t kPciCapIdExpress = 0x10;
inline constexpr uint16_t kPciExtCapIdNpem = 0x0029;
