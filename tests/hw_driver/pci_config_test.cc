#include <fstream>

#include <gtest/gtest.h>

#include "hw/driver/pci_config.h"
#include "sim/miniport_pci.h"
#include "sim/world_edit.h"
#include "support.h"

namespace {

using hwtest::SimMachine;

class PciConfig : public SimMachine {
 protected:
  // Sets keys of controller 0's slot and returns the slot's location.
  PciLocation slot(const sim::Json& keys) {
    PciLocation loc = 0;
    machine().world().update([&](sim::Json& w) {
      auto& s = w["nvme_controllers"][0]["slot"];
      for (auto& [k, v] : keys.items()) s[k] = v;
      loc = sim::miniport_pci_location(s);
      return true;
    });
    return loc;
  }
};

TEST_F(PciConfig, CapabilityWalks) {
  struct Case {
    const char* name;
    sim::Json keys;
    int pcie;   // find_capability(0x10)
    int npem;   // find_ext_capability(0x29)
    int other;  // find_capability(0x05), absent in a sound list
  };
  const std::vector<Case> cases = {
      {"plain port", {{"npem", false}, {"caps", "normal"}}, 0x60, -1, -1},
      {"port with NPEM", {{"npem", true}, {"caps", "normal"}}, 0x60, 0x150, -1},
      {"standard list loops back", {{"npem", true}, {"caps", "loop"}}, -1, -1, 0x50},
      {"extended list loops back", {{"npem", true}, {"caps", "ext_loop"}}, 0x60, -1, -1},
      {"every read all ones", {{"npem", true}, {"caps", "ones"}}, -1, -1, -1},
      {"no capability list", {{"npem", true}, {"caps", "none"}}, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PciConfigSpace cfg(slot(c.keys), handle);
    EXPECT_EQ(cfg.find_capability(kPciCapIdExpress), c.pcie);
    EXPECT_EQ(cfg.find_ext_capability(kPciExtCapIdNpem), c.npem);
    EXPECT_EQ(cfg.find_capability(0x05), c.other);
  }
  // A looping list that does not hold the id ends too.
  PciConfigSpace looping(slot({{"caps", "loop"}}), handle);
  EXPECT_EQ(looping.find_capability(0x11), -1);
  // A function the machine does not have reads all ones.
  PciConfigSpace absent(make_pci_location(0, 0xEE, 0, 0), handle);
  EXPECT_EQ(absent.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(absent.find_capability(kPciCapIdExpress), -1);
  EXPECT_EQ(absent.find_ext_capability(kPciExtCapIdNpem), -1);
}

TEST_F(PciConfig, ReadsAndWritesRegisters) {
  const PciLocation loc = slot({{"npem", true}});
  PciConfigSpace cfg(loc, handle);
  const int pcie = cfg.find_capability(kPciCapIdExpress);
  ASSERT_EQ(pcie, 0x60);
  EXPECT_EQ(cfg.read32(pcie + 0x14) & 0x18u, 0x18u);  // both indicators present
  EXPECT_EQ(cfg.read16(0), 0x8086);
  EXPECT_EQ(cfg.read8(0x34), 0x40);

  // Attention indicator bits (7:6 at +0x18), power indicator bits (1:0 at +0x19).
  EXPECT_EQ(cfg.write8(pcie + 0x18, 0x40), 0);
  EXPECT_EQ(cfg.write8(pcie + 0x19, 0x03), 0);
  EXPECT_EQ(cfg.read16(pcie + 0x18), 0x0340);
  EXPECT_EQ(mp->pci_config(loc)[pcie + 0x18], 0x40);
  EXPECT_EQ(cfg.write32(0x150 + 8, 0x9), 0);  // NPEM control
  EXPECT_EQ(cfg.read32(0x150 + 8), 0x9u);
  EXPECT_EQ(cfg.write16(0x00, 0x1234), 0);    // read-only register
  EXPECT_EQ(cfg.read16(0x00), 0x8086);

  // A write record carries the value masked to its width.
  mp->clear_envelopes();
  EXPECT_EQ(cfg.write8(pcie + 0x18, 0xC0), 0);
  const auto env = mp->envelopes(IOCTL_PCI_CONFIG_WRITE);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(hwtest::u32_at(env[0].bytes, 12 + 8), uint32_t(pcie + 0x18));
  EXPECT_EQ(hwtest::u32_at(env[0].bytes, 12 + 12), 0xC0u);
  EXPECT_EQ(hwtest::u32_at(env[0].bytes, 12 + 16), 1u);
}

TEST_F(PciConfig, FailuresAndMissingHandle) {
  const PciLocation loc = slot({});
  PciConfigSpace cfg(loc, handle);
  mp->fail_command(IOCTL_PCI_CONFIG_READ, 1117, 3);
  EXPECT_EQ(cfg.read8(0), 0xFF);
  EXPECT_EQ(cfg.read16(0), 0xFFFF);
  EXPECT_EQ(cfg.read32(0), 0xFFFFFFFFu);
  EXPECT_TRUE(log.has_line("debug Failed to read pci config of 0000:40:01.0, error = 1117")) << log.text();

  mp->fail_command(IOCTL_PCI_CONFIG_WRITE, 1117, 1);
  EXPECT_EQ(cfg.write16(0x04, 0x7), -5);
  EXPECT_TRUE(log.has_line("warning Failed to write pci config.")) << log.text();

  log.clear();
  PciConfigSpace none(loc, nullptr);
  EXPECT_EQ(none.read16(6), 0xFFFF);
  EXPECT_EQ(none.write8(6, 1), -2);
  EXPECT_EQ(none.find_capability(kPciCapIdExpress), -1);
  EXPECT_TRUE(log.has_line("warning __pci_config_read: Failed to get tarvo handle")) << log.text();
  EXPECT_TRUE(log.has_line("warning __pci_config_write: Failed to get tarvo handle")) << log.text();
}

// A drive pulled from its bay takes its endpoint away but leaves the slot's port, whose indicators
// still answer; every write is also in the machine's register journal, oldest first.
TEST_F(PciConfig, SlotOutlivesItsDriveAndWritesAreJournalled) {
  const PciLocation loc = slot({});
  PciConfigSpace cfg(loc, handle);
  const uint32_t control = sim::kPortPcieCap + 0x18;
  ASSERT_EQ(cfg.write8(control, 0x40), 0);  // attention on
  machine().world().update([](sim::Json& w) { return sim::unplug_nvme_controller(w, 0); });
  const sim::Json pci = (*machine().world().snapshot())["unplugged_nvme_controllers"][0]["pci"];
  PciConfigSpace endpoint(sim::miniport_pci_location(pci), handle);
  EXPECT_EQ(endpoint.read32(0), 0xFFFFFFFFu);
  EXPECT_EQ(cfg.read8(control), 0x40);
  EXPECT_EQ(cfg.write8(control, 0xC0), 0);  // attention off, on the empty bay
  EXPECT_EQ(cfg.read8(control), 0xC0);

  std::ifstream in(machine().world().dir() / "pci_config.log");
  std::vector<sim::Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(sim::Json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["bdf"], "0000:40:01.0");
  EXPECT_EQ(lines[0]["offset"], control);
  EXPECT_EQ(lines[0]["width"], 1);
  EXPECT_EQ(lines[0]["value"], 0x40);
  EXPECT_EQ(lines[1]["before"], 0x40);
  EXPECT_EQ(lines[1]["after"], 0xC0);
}

}  // namespace
