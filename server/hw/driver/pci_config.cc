/*
 * Reads and writes PCI configuration registers by sending one driver command per access, and walks
 * the two capability lists on top of those reads. A failed read is reported only as all ones, so
 * the walks treat that pattern as the end of the search. Nothing is cached: each step of a walk is
 * a fresh command through the shared handle.
 */
#include "hw/driver/pci_config.h"

#include <bitset>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logger.h"
#include "hw/driver/channel.h"

namespace {

// Any width other than 1 or 2 gets the full 32-bit mask.
constexpr uint32_t width_mask(uint32_t width) {
  return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

constexpr uint32_t kStatusRegister = 0x06;
constexpr uint16_t kStatusCapList = 1u << 4;
constexpr uint32_t kCapPointer = 0x34;
constexpr uint32_t kExtCapStart = 0x100;

}  // namespace

std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:01x}", domain, bus, device, function);
}

std::string format_bdf(PciLocation l) {
  return format_bdf(pci_location_domain(l), pci_location_bus(l), pci_location_device(l),
                    pci_location_function(l));
}

uint32_t PciConfigSpace::config_read(uint32_t offset, uint32_t width) const {
  const uint32_t ones = width_mask(width);
  if (!handle_ || handle_->get() == plat::kInvalidHandle) {
    service_logger()->warn("{}: Failed to get tarvo handle", "__pci_config_read");
    return ones;
  }
  PciConfigRecord rec{location_, offset, 0, width};
  uint32_t value = 0;
  uint32_t err = 0;
  // The driver must answer with four bytes even for a narrow read; a shorter answer counts as
  // failure.
  if (send_service_record(*handle_, IOCTL_PCI_CONFIG_READ, &rec, sizeof(rec), &value, sizeof(value), &err) != 0) {
    service_logger()->debug("Failed to read pci config of {}, error = {}", format_bdf(location_), err);
    return ones;
  }
  // Drops bytes beyond the width: 0x12345678 read with width 2 gives 0x5678.
  return value & ones;
}

int PciConfigSpace::config_write(uint32_t offset, uint32_t value, uint32_t width) const {
  if (!handle_ || handle_->get() == plat::kInvalidHandle) {
    service_logger()->warn("{}: Failed to get tarvo handle", "__pci_config_write");
    return kErrNotFound;
  }
  PciConfigRecord rec{location_, offset, value & width_mask(width), width};
  uint32_t err = 0;
  if (send_service_command(*handle_, IOCTL_PCI_CONFIG_WRITE, &rec, sizeof(rec), nullptr, 0, &err) != 0) {
    service_logger()->warn("Failed to write pci config.");
    return kErrIo;
  }
  return 0;
}

int PciConfigSpace::find_capability(uint8_t id) const {
  // A failed status read has this bit set too; the walk then starts at 0xFC and stops on id 0xFF.
  if (!(read16(kStatusRegister) & kStatusCapList)) return -1;
  uint32_t pos = read8(kCapPointer);
  if (pos <= 3) return -1;
  // Entries are dword-aligned, so the low two bits are cleared: 0x43 becomes 0x40.
  pos &= 0xFC;
  std::bitset<256> visited;
  for (;;) {
    // A repeated offset means the list loops; without this check the walk would not end.
    if (visited.test(pos)) return -1;
    visited.set(pos);
    const uint8_t cap_id = read8(pos);
    const uint8_t next = read8(pos + 1);
    if (cap_id == 0xFF) return -1;
    if (cap_id == id) return static_cast<int>(pos);
    if (next <= 3) return -1;
    pos = next & 0xFC;
  }
}

int PciConfigSpace::find_ext_capability(uint16_t id) const {
  if (find_capability(kPciCapIdExpress) < 0) return -1;
  uint32_t pos = kExtCapStart;
  std::bitset<4096> visited;
  for (;;) {
    const uint32_t header = read32(pos);
    if (header == 0 || header == 0xFFFFFFFFu) return -1;
    if (visited.test(pos)) return -1;
    visited.set(pos);
    if ((header & 0xFFFF) == id) return static_cast<int>(pos);
    // The top 12 bits hold the next offset: header 0x14820001 has id 0x0001 and leads to 0x148.
    const uint32_t next = (header >> 20) & 0xFFC;
    if (next < 4) return -1;
    pos = next;
  }
}
