#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "plat/platform.h"
#include "sim/clock.h"
#include "sim/device_io_sim.h"
#include "sim/device_tree_sim.h"
#include "sim/faults.h"
#include "sim/process_sim.h"
#include "sim/system_sim.h"
#include "sim/world.h"

// The simulated machine: the world store, the clock, the faults and the platform interfaces
// answering from them. Made from a world directory (by default $TARVO_SIM_DIR); the default
// platform of this build is one made on first use of plat::platform().
//
// Components plug in with a ComponentRegistration in their own .cc file under platform/sim; each
// registration runs on every machine made, in name order, after the built-in parts are set up.
// A registration may add DeviceIo components, device-tree providers, or fill further interfaces
// of machine.interfaces() (ipmi, cuda, ...).
namespace sim {

struct MachineOptions {
  std::shared_ptr<Clock> clock;  // null: the host's real clock
};

class Machine : public std::enable_shared_from_this<Machine> {
 public:
  // Throws WorldError when the world directory or world.json is unusable.
  static std::shared_ptr<Machine> open(const std::filesystem::path& dir, MachineOptions options = {});

  WorldStore& world() { return *world_; }
  Clock& clock() { return *clock_; }
  std::shared_ptr<Clock> clock_ptr() { return clock_; }
  Faults& faults() { return *faults_; }
  // The built-in interfaces (open() checks that the registrations left them in place).
  DeviceIoSim& device_io() { return static_cast<DeviceIoSim&>(*interfaces_.device_io); }
  DeviceTreeSim& device_tree() { return static_cast<DeviceTreeSim&>(*interfaces_.device_tree); }
  SystemSim& system() { return static_cast<SystemSim&>(*interfaces_.system); }
  ProcessSim& process() { return static_cast<ProcessSim&>(*interfaces_.process); }

  // The interfaces of this machine; registrations may fill the ones still empty.
  plat::Platform& interfaces() { return interfaces_; }

  // A plat::Platform whose interfaces keep this machine alive.
  std::shared_ptr<plat::Platform> platform();

 private:
  Machine() = default;

  std::shared_ptr<Clock> clock_;
  std::unique_ptr<WorldStore> world_;
  std::unique_ptr<Faults> faults_;
  plat::Platform interfaces_;
};

// State that outlives the processes using the machine, as a kernel driver's and physical memory
// do (the miniport keeps its drive instances, records and memory here): <world dir>/driver. Each
// component keeps its files there under flock on a "<name>.lock" file of its own.
std::filesystem::path driver_state_dir(const std::filesystem::path& world_dir);

// A power cycle of the machine at `world_dir` (`tarvo-sim reboot`): every component's lock is
// taken, then the state under driver_state_dir goes (memory files keep their size and read
// zeros). World facts and media files stay, except the disks of virtual drives the driver
// presented, which leave world "disks".
void reboot_machine(const std::filesystem::path& world_dir);

// Installs the simulated machine of $TARVO_SIM_DIR as the default platform factory. Loading this
// library does so already; programs may call it to say so in code.
void install_default_platform();

// Registers a component of the simulated machine (a static object in the component's file).
class ComponentRegistration {
 public:
  ComponentRegistration(std::string name, std::function<void(Machine&)> install);
};

// Makes a machine on `dir` and installs it as the process-wide platform for the life of the
// object (tests).
class ScopedMachine {
 public:
  explicit ScopedMachine(const std::filesystem::path& dir, MachineOptions options = {});
  Machine& machine() { return *machine_; }
  Machine* operator->() { return machine_.get(); }

 private:
  std::shared_ptr<Machine> machine_;
  plat::ScopedPlatform scope_;
};

}  // namespace sim
