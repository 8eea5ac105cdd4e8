// System information over WMI, NUMA nodes and the GPU scheduling setting.
#include <gtest/gtest.h>

#include "os/sysinfo.h"
#include "sim_fixture.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// The same string keys the registry in the prepared world and in the snapshot read back after the
// call.
constexpr const char* kKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

TEST(SysInfo, SystemInformationByKey) {
  hwtest::LogCapture log;
  Json w = hwtest::small_world();
  // Two objects with different values show which one wins: the expected answers come from the
  // second, not from "First" and "M1".
  w["wmi"]["ROOT\\CIMV2"]["Win32_ComputerSystem"] = Json::array(
      {{{"Manufacturer", "First"}, {"Model", "M1"}}, {{"Manufacturer", "Dell Inc."}, {"Model", "R750"}, {"Domain", "lab"}}});
  w["wmi"]["ROOT\\CIMV2"]["Win32_BIOS"] = Json::array();
  SimWorld s(w);
  struct Case {
    const char* key;
    std::string value;
  } cases[] = {
      {"sys_vendor", "Dell Inc."},   // the last object's value
      {"product_name", "R750"},
      {"product_version", "1.0"},
      {"Domain", "lab"},             // any other key: that property of Win32_ComputerSystem
      {"bios_version", "unchanged"},  // no object: success, value unchanged
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(get_system_info(c.key, out), 0) << c.key;
    EXPECT_EQ(out, c.value) << c.key;
  }
  s.machine().faults().add({"system.wmi_connect", "", {}, static_cast<std::int64_t>(0x8004100Eu), 1});
  std::string out;
  EXPECT_EQ(get_system_info("sys_vendor", out), -1);
  // The error code is printed as a signed 32-bit number in hex: 0x8004100E minus 2^32 is
  // -0x7ffbeff2, so the minus sign lands after the "0x".
  EXPECT_TRUE(log.contains("Could not connect. Error code = 0x-7ffbeff2"));
  EXPECT_TRUE(log.contains("Failed to get sysinfo sys_vendor error: "));
}

TEST(SysInfo, GpuSchedulingSetting) {
  struct Case {
    const char* what;
    std::function<void(Json&)> world;
    bool fail_write;
    bool changed;
    int value_after;  // -1: missing
  } cases[] = {
      {"already on", [](Json& w) { w["registry"][kKey]["HwSchMode"] = 2; }, false, false, 2},
      {"off", [](Json& w) { w["registry"][kKey]["HwSchMode"] = 1; }, false, true, 2},
      {"missing value and key", [](Json& w) { w["registry"] = Json::object(); }, false, true, 2},
      {"write refused", [](Json& w) { w["registry"][kKey]["HwSchMode"] = 1; }, true, false, 1},
  };
  // Each case gets its own log and machine, so a registry value or a fault from one case cannot
  // reach the next.
  for (const Case& c : cases) {
    hwtest::LogCapture log;
    Json w = hwtest::small_world();
    c.world(w);
    SimWorld s(w);
    if (c.fail_write) s.machine().faults().add({"system.reg_set_dword", "", {}, 5, -1});
    // Starting from the opposite of the expected answer proves that the call sets the flag in
    // every case, including those where nothing changed.
    bool changed = !c.changed;
    ensure_hw_sch_mode(changed);
    EXPECT_EQ(changed, c.changed) << c.what;
    const Json reg = s.world()["registry"];
    // The snapshot is const, so indexing a missing key would not insert it and is not allowed;
    // both contains checks must come first. A missing key or value reads as -1.
    const int value = reg.contains(kKey) && reg[kKey].contains("HwSchMode") ? reg[kKey]["HwSchMode"].get<int>() : -1;
    EXPECT_EQ(value, c.value_after) << c.what;
    if (c.fail_write) {
      EXPECT_TRUE(log.contains("error Failed to set reg HwSchMode. rc=5")) << c.what;
    }
  }
}

TEST(SysInfo, NumaNodeOfAPath) {
  hwtest::LogCapture log;
  Json w = hwtest::small_world();
  sim::NvmeControllerSpec spec;
  spec.numa_node = 1;
  hwtest::add_nvme(w, spec);
  SimWorld s(w);
  // 9 is neither the node set above nor the -1 of a failed lookup, so a call that left it alone
  // would show.
  std::int32_t node = 9;
  EXPECT_EQ(get_numa_node_by_path(s.ctrl_path(0), node), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_path(s.disk_path(0), node), 0);
  EXPECT_EQ(node, 1);
  // A path that matches no device also overwrites the node found before: it goes from 1 to -1.
  EXPECT_EQ(get_numa_node_by_path("\\\\?\\pci#ven_none#x", node), -2);
  EXPECT_EQ(node, -1);
}

}  // namespace
