#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hw/driver/pci_config.h"
#include "hw/driver/tarvo_handle.h"
#include "hw/led/led_manager.h"
#include "os/ipmi.h"
#include "sim/bmc.h"
#include "sim/miniport.h"
#include "sim/miniport_pci.h"
#include "tarvo_test/eventually.h"
#include "tarvo_test/log_capture.h"
#include "tarvo_test/test_machine.h"
#include "tarvoapi_public.pb.h"

namespace ledtest {

using sim::Json;

// The slot port of bay i of the default machine (0000:40:<i+1>.0) and its drive (0000:<41+i>:00.0).
inline PciLocation slot_of(int i) { return make_pci_location(0, 0x40, 1 + i, 0); }
inline PciLocation drive_of(int i) { return make_pci_location(0, 0x41 + i, 0, 0); }

inline constexpr uint32_t kSlotControl = sim::kPortPcieCap + 0x18;
inline constexpr uint32_t kNpemControl = sim::kPortNpemCap + 8;

// The default simulated machine (eight NVMe bays) on a virtual clock, a product folder of its
// own and the miniport opened; the IPMI connection state is fresh.
class LedTest : public ::testing::Test, protected tarvo_test::TestMachine {
 protected:
  LedTest() : TestMachine("tarvo-led", ProductRoot::yes) {}
  void SetUp() override {
    ipmi_reset_dell_server_type_for_tests();
    clock_->set_mode(clock_mode());
    start_machine();
    mp = sim::Miniport::of(machine());
    bmc = sim::Bmc::of(machine());
    ASSERT_TRUE(mp);
    ASSERT_TRUE(bmc);
    handle = open_tarvo_handle();
    ASSERT_TRUE(handle);
  }
  void TearDown() override {
    handle.reset();
    stop_machine();
  }
  virtual sim::VirtualClock::Mode clock_mode() const { return sim::VirtualClock::Mode::auto_advance; }

  // Sets a key of controller i's "slot".
  void set_slot_key(int i, const char* key, const Json& value) {
    edit_world([&](Json& w) { w["nvme_controllers"][i]["slot"][key] = value; });
  }
  void set_vendor(const std::string& vendor, const std::string& product) {
    edit_world([&](Json& w) {
      w["wmi"]["ROOT\\CIMV2"]["Win32_ComputerSystem"][0]["Manufacturer"] = vendor;
      w["wmi"]["ROOT\\CIMV2"]["Win32_ComputerSystem"][0]["Model"] = product;
    });
  }

  // The 16-bit Slot Control register of a slot port.
  uint16_t slot_control(PciLocation slot) {
    const auto bytes = mp->pci_config(slot);
    return static_cast<uint16_t>(bytes.at(kSlotControl) | bytes.at(kSlotControl + 1) << 8);
  }
  uint32_t power_field(PciLocation slot) { return (slot_control(slot) >> 8) & 3; }
  uint32_t attention_field(PciLocation slot) { return (slot_control(slot) >> 6) & 3; }
  uint8_t npem_control(PciLocation slot) { return mp->pci_config(slot).at(kNpemControl); }

  // The writes recorded for one function.
  std::vector<sim::PciConfigWrite> writes_of(PciLocation location) {
    std::vector<sim::PciConfigWrite> out;
    for (const auto& w : mp->pci_config_writes()) {
      if (w.location == location) out.push_back(w);
    }
    return out;
  }

  // A file of the product's folder, with its folders made.
  void write_product_file(const std::string& rel, const std::string& text) {
    const auto p = product_dir() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  tarvo_test::LogCapture log;
  std::shared_ptr<sim::Miniport> mp;
  std::shared_ptr<sim::Bmc> bmc;
  std::shared_ptr<TarvoHandle> handle;
};

using tarvo_test::eventually;

// A steps message from (type, state, ms) triples.
inline tvapi::LedPatternSteps steps(std::initializer_list<std::tuple<tvapi::LedType, tvapi::LedState, uint32_t>> list) {
  tvapi::LedPatternSteps s;
  for (const auto& [t, st, ms] : list) {
    auto* step = s.add_pattern_steps();
    step->set_type(t);
    step->set_stat(st);
    step->set_ms(ms);
  }
  return s;
}

}  // namespace ledtest
