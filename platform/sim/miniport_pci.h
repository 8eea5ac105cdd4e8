#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/world.h"

// PCI configuration spaces that the simulated miniport shows for the machine's functions: each
// NVMe controller (an endpoint) and the port of its slot (a downstream port with Slot
// Capabilities / Slot Control, and NPEM when the slot has it). The port of an unplugged
// controller's slot stays.
namespace sim {

struct PciConfigSpaceSim {
  std::array<std::uint8_t, 4096> bytes{};
  std::array<std::uint8_t, 4096> writable{};  // per-bit write mask
  bool all_ones = false;                      // every read answers all ones
  std::string signature;                      // the world objects it was built from
};

// PciLocation word: bits 0-7 function, 8-15 device, 16-23 bus, 24-40 domain.
std::uint64_t miniport_pci_location(const Json& address);

// The functions of the world and the world objects that describe them (for rebuilding on change).
struct PciFunctionSource {
  enum class Kind { nvme_endpoint, slot_port } kind = Kind::nvme_endpoint;
  const Json* controller = nullptr;  // the NVMe controller entry, in the world given
};
// The entries point into `world`, which must outlive the map.
std::map<std::uint64_t, PciFunctionSource> miniport_pci_functions(const Json& world);

// Builds the configuration space of one function.
PciConfigSpaceSim build_pci_config(const PciFunctionSource& src);

// Offsets used by the builders (tests read the registers through them).
inline constexpr std::uint32_t kPortPcieCap = 0x60;
inline constexpr std::uint32_t kPortAerCap = 0x100;
inline constexpr std::uint32_t kPortNpemCap = 0x150;
inline constexpr std::uint32_t kEndpointPcieCap = 0x70;

}  // namespace sim
