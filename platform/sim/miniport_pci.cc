/*
 * Turns the world's JSON into the 4096-byte configuration images of the simulated PCI functions. A
 * lookup of all functions comes first: it keys each controller entry by its packed location word,
 * and one of those sources is then handed to the image builder. The builder fills two parallel
 * arrays, the register bytes and the bits a write may change, through a small helper that handles
 * byte order. The "caps" string of the pci or slot object picks deliberate variants of the
 * capability lists, such as loops or a missing list.
 */
#include "sim/miniport_pci.h"

#include "sim/names.h"

namespace sim {
namespace {

// Values go in little-endian: put32(0x10, 0x11223344) stores 44 33 22 11 from 0x10 upwards.
// Offsets index the arrays unchecked, so a register must end within the 4096 bytes.
struct Builder {
  PciConfigSpaceSim& s;
  void put8(std::uint32_t off, std::uint8_t v) { s.bytes[off] = v; }
  void put16(std::uint32_t off, std::uint16_t v) {
    put8(off, v & 0xFF);
    put8(off + 1, v >> 8);
  }
  void put32(std::uint32_t off, std::uint32_t v) {
    put16(off, v & 0xFFFF);
    put16(off + 2, v >> 16);
  }
  // Changes the write mask alone; the value comes from put16 or put32. A register without a mask
  // keeps the zero mask it was initialised with.
  void mask16(std::uint32_t off, std::uint16_t m) {
    s.writable[off] = m & 0xFF;
    s.writable[off + 1] = m >> 8;
  }
  void mask32(std::uint32_t off, std::uint32_t m) {
    mask16(off, m & 0xFFFF);
    mask16(off + 2, m >> 16);
  }
  // Standard capability header.
  void cap(std::uint32_t off, std::uint8_t id, std::uint8_t next) {
    put8(off, id);
    put8(off + 1, next);
  }
  // Extended capability header: id, version 1, next offset.
  void ext_cap(std::uint32_t off, std::uint16_t id, std::uint32_t next) {
    // The next offset sits in bits 20-31: id 1 with next 0x150 gives 0x15010001, and next 0 ends
    // the list.
    put32(off, std::uint32_t(id) | (1u << 16) | (next << 20));
  }
};

// A missing key or a value of another type falls back to the default instead of failing, as in
// flag and text below.
std::uint32_t num(const Json& j, const char* key, std::uint32_t def) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::uint32_t>() : def;
}

bool flag(const Json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

std::string text(const Json& j, const char* key, const char* def) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}

}  // namespace

std::uint64_t miniport_pci_location(const Json& address) {
  const PciAddress a = pci_address(address);
  // Bus 0x3B, device 2, function 1 in segment 0 gives 0x3B0201. The masks keep an oversized part
  // from spilling into its neighbour.
  return (std::uint64_t(a.segment & 0x1FFFF) << 24) | (std::uint64_t(a.bus & 0xFF) << 16) |
         (std::uint64_t(a.device & 0xFF) << 8) | std::uint64_t(a.function & 0xFF);
}

std::map<std::uint64_t, PciFunctionSource> miniport_pci_functions(const Json& world) {
  std::map<std::uint64_t, PciFunctionSource> out;
  auto slot_of = [&](const Json& c) {
    if (auto s = c.find("slot"); s != c.end() && s->is_object()) {
      // emplace keeps an entry that already has this location, so a port found among the plugged
      // controllers wins over one from the unplugged list, which is walked last.
      out.emplace(miniport_pci_location(*s), PciFunctionSource{PciFunctionSource::Kind::slot_port, &c});
    }
  };
  if (auto it = world.find("nvme_controllers"); it != world.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (auto p = c.find("pci"); p != c.end() && p->is_object()) {
        // Assignment, unlike the emplace for ports, replaces whatever was recorded at this
        // location.
        out[miniport_pci_location(*p)] = PciFunctionSource{PciFunctionSource::Kind::nvme_endpoint, &c};
      }
      slot_of(c);
    }
  }
  // A drive pulled from its bay leaves the slot's port behind (its indicators still answer).
  if (auto it = world.find("unplugged_nvme_controllers"); it != world.end() && it->is_array()) {
    for (const auto& c : *it) slot_of(c);
  }
  return out;
}

PciConfigSpaceSim build_pci_config(const PciFunctionSource& src) {
  PciConfigSpaceSim s;
  Builder b{s};
  const Json& c = *src.controller;
  // A named object, because pci and slot below are references and may be bound to it for the whole
  // function.
  const Json empty = Json::object();
  const Json& pci = c.contains("pci") && c["pci"].is_object() ? c["pci"] : empty;
  const Json& slot = c.contains("slot") && c["slot"].is_object() ? c["slot"] : empty;

  if (src.kind == PciFunctionSource::Kind::nvme_endpoint) {
    s.signature = pci.dump();
    const std::string caps = text(pci, "caps", "normal");
    s.all_ones = caps == "ones";
    b.put16(0x00, static_cast<std::uint16_t>(num(c, "vendor_id", 0x1F5A)));
    b.put16(0x02, static_cast<std::uint16_t>(num(c, "device_id", 0x0A01)));
    b.put16(0x04, 0x0006);
    b.mask16(0x04, 0x0547);
    // With "none" the status word loses its capability-list bit, while the pointer at 0x34 and the
    // headers behind it are still written.
    b.put16(0x06, caps == "none" ? 0x0000 : 0x0010);
    b.put8(0x08, static_cast<std::uint8_t>(num(c, "revision", 1)));
    b.put8(0x09, 0x02);  // NVM Express
    b.put8(0x0A, 0x08);  // non-volatile memory
    b.put8(0x0B, 0x01);  // mass storage
    b.put8(0x0E, 0x00);
    b.put16(0x2C, static_cast<std::uint16_t>(num(c, "subsystem_vendor_id", 0x1F5A)));
    b.put16(0x2E, static_cast<std::uint16_t>(num(c, "subsystem_id", 1)));
    b.put8(0x34, 0x40);
    b.cap(0x40, 0x01, 0x50);                                  // power management
    // The normal walk is 0x40, 0x50, 0x70, end. With "loop" it goes from 0x50 back to 0x40, so the
    // PCI Express capability is written but not reached.
    b.cap(0x50, 0x11, caps == "loop" ? 0x40 : kEndpointPcieCap);  // MSI-X
    b.cap(kEndpointPcieCap, 0x10, 0x00);                      // PCI Express, endpoint
    b.put16(kEndpointPcieCap + 2, 0x0002);
    // With "ext_loop" the header names its own offset as the next one.
    b.ext_cap(0x100, 0x0001, caps == "ext_loop" ? 0x100 : 0);  // AER
    return s;
  }

  // Both objects belong in the signature, since the port takes its own bus from the slot address
  // and the bus behind it from the drive's address.
  s.signature = slot.dump() + pci.dump();
  const std::string caps = text(slot, "caps", "normal");
  const bool npem = flag(slot, "npem", false);
  s.all_ones = caps == "ones";
  const PciAddress sec = pci_address(pci);
  const PciAddress self = pci_address(slot);
  b.put16(0x00, 0x8086);
  b.put16(0x02, 0x347A);
  b.put16(0x04, 0x0007);
  b.mask16(0x04, 0x0547);
  b.put16(0x06, caps == "none" ? 0x0000 : 0x0010);
  b.put8(0x08, 0x04);
  b.put8(0x0A, 0x04);  // PCI-to-PCI bridge
  b.put8(0x0B, 0x06);
  b.put8(0x0E, 0x01);
  b.put8(0x18, static_cast<std::uint8_t>(self.bus));
  b.put8(0x19, static_cast<std::uint8_t>(sec.bus));
  // Secondary and subordinate bus are the same number, so the bridge covers exactly one bus.
  b.put8(0x1A, static_cast<std::uint8_t>(sec.bus));
  b.put8(0x34, 0x40);
  if (caps == "loop") {
    // power management -> MSI -> back to power management; the PCI Express capability is unlinked
    b.cap(0x40, 0x01, 0x50);
    b.cap(0x50, 0x05, 0x40);
  } else {
    b.cap(0x40, 0x01, kPortPcieCap);
  }
  const std::uint32_t pcie = kPortPcieCap;
  b.cap(pcie, 0x10, 0x00);
  b.put16(pcie + 2, 0x0162);  // version 2, downstream port, slot implemented
  std::uint32_t slot_caps = 0;
  if (flag(slot, "attention_indicator", true)) slot_caps |= 1u << 3;
  if (flag(slot, "power_indicator", true)) slot_caps |= 1u << 4;
  slot_caps |= 1u << 5 | 1u << 6;  // hot-plug surprise, hot-plug capable
  // The slot number has 13 bits, 19-31. Slot 5 with both indicators gives 0x00280078.
  slot_caps |= (num(slot, "slot_number", 0) & 0x1FFF) << 19;
  b.put32(pcie + 0x14, slot_caps);
  b.put16(pcie + 0x18, 0x01C0);  // power indicator on, attention indicator off
  b.mask16(pcie + 0x18, 0x1FFF);
  b.put16(pcie + 0x1A, 0x0040);  // presence detected

  if (caps == "ext_loop") {
    // AER -> vendor-specific -> back to AER; NPEM (if any) is unlinked
    b.ext_cap(kPortAerCap, 0x0001, 0x140);
    b.ext_cap(0x140, 0x000B, kPortAerCap);
  } else {
    b.ext_cap(kPortAerCap, 0x0001, npem ? kPortNpemCap : 0);
  }
  if (npem) {
    b.ext_cap(kPortNpemCap, 0x0029, 0);
    b.put32(kPortNpemCap + 4, 0x00000FFD);  // NPEM capable, every state supported
    b.put32(kPortNpemCap + 8, 0x00000001);  // NPEM enabled
    // The control register accepts writes in its low 12 bits; the capability register before it
    // has no mask and stays read-only.
    b.mask32(kPortNpemCap + 8, 0x00000FFF);
  }
  return s;
}

}  // namespace sim
