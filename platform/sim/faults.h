#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/text.h"
#include "sim/world.h"

// Injected faults: make a call of the simulated machine fail with a given error, answer late, or
// both. A fault is set in code (Faults::add) or in world.json:
//
//   "faults": [ { "call": "device_io.ioctl", "target": "\\\\?\\root#scsiadapter", "code": 271416,
//                 "error": 1117, "count": 1, "delay_ms": 0 } ]
//
//   call     the call, "<interface>.<call>": device_io.open|ioctl|read|write|seek|flush|numa_node,
//            device_tree.present_devices|open_device_info|get_property|interfaces|
//            device_of_interface|compatible_drivers|install_driver,
//            system.program_files_dir|windows_dir|volume_names|volume_path_name|
//            volume_name_for_mount_point|reg_get_dword|reg_create_key|reg_set_dword|wmi_connect|
//            wmi_select_all|performance_counter|performance_frequency,
//            process.run_command_line|run_captured; components add their own names.
//   target   optional; the call's object (path, instance id, registry key, program, WMI class)
//            must contain it, letter case ignored.
//   code     optional; the control code (device_io.ioctl) must equal it.
//   error    the error to answer: a Windows error number, an HRESULT for the WMI calls (a number
//            or a "0x..." text); 0 only delays.
//   count    optional; how many calls it hits before it is gone (default: every call).
//   delay_ms optional; the call is answered this much later (on the machine's clock).
namespace sim {

class Clock;

struct Fault {
  std::string call;
  std::string target;
  std::optional<std::uint32_t> code;
  std::int64_t error = 0;
  int count = -1;  // -1: without end
  std::chrono::milliseconds delay{0};
};

struct FaultHit {
  std::int64_t error = 0;
  std::chrono::milliseconds delay{0};
};

class Faults {
 public:
  Faults(WorldStore& world, Clock& clock) : world_(world), clock_(clock) {}
  WorldStore& world() const { return world_; }

  void add(Fault f);
  void clear();

  // The fault that hits this call, if any (code faults first, then world faults); uses up one of
  // its count. The delay has already been waited when this returns.
  std::optional<FaultHit> check(std::string_view call, std::string_view target,
                                std::optional<std::uint32_t> code = std::nullopt);

 private:
  WorldStore& world_;
  Clock& clock_;
  std::mutex mu_;
  std::vector<Fault> faults_;
};

// Parses one fault of world.json; nullopt when it is malformed.
std::optional<Fault> fault_from_json(const Json& j);

// The machine compares names, paths and targets as the platform does, letter case ignored.
using plat::contains_nocase;
using plat::equals_nocase;
using plat::starts_with_nocase;

}  // namespace sim
