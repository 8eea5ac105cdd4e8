/*
 * Moves NVMe controllers between the Windows driver and the one named by kTarvoNvmeDriverDesc.
 * Callers give an NQN or a device path; an NQN is first resolved to a path, the path to a device
 * instance, and switch_on_device then installs the matching compatible driver. The bind and unbind
 * calls run this under a process-wide lock with helper commands around it.
 * release_unconfigured_nvme instead works through the controllers on that driver and hands back
 * those not listed.
 */
#include "os/nvme_binding.h"

#include <mutex>
#include <set>

#include "common/errors.h"
#include "common/logger.h"
#include "os/discovery.h"
#include "os/storage_util.h"
#include "plat/platform.h"

namespace {

constexpr std::size_t kDriverDescBytes = 8192;
constexpr const char* kOsNvmeInfFile = "C:\\Windows\\INF\\stornvme.inf";

// Serialises every change of an NVMe controller's driver together with the commands around it.
std::mutex& driver_switch_lock() {
  // Not recursive: code running under this lock must not enter switch_with_commands again.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Commands 1 to 3, the switch, command 5: one indivisible step.
int switch_with_commands(const std::string& path, bool bind) {
  std::lock_guard lock(driver_switch_lock());
  plat::Process& proc = plat::process();
  // Turns the disk performance counters off for the switch; the -Y call below turns them on again.
  proc.run_command_line("diskperf.exe -N >nul 2>&1");
  proc.run_command_line("taskkill /F /IM taskmgr* >nul 2>&1");
  proc.run_command_line("taskkill /F /IM wmiapsrv* >nul 2>&1");
  // The result is held back so that the counters are restored after a failed switch too.
  const int rc = switch_nvme_driver(path, bind);
  proc.run_command_line("diskperf.exe -Y >nul 2>&1");
  return rc;
}

// Compares the current driver with the wanted one, then installs the first compatible driver that
// fits. A failed install ends the attempt; later candidates are not tried.
int switch_on_device(plat::DeviceTree& tree, const std::string& instance, bool bind) {
  auto log = service_logger();
  std::string desc;
  plat::WinError err = 0;
  if (!winstor::read_string_property(tree, instance, plat::DevProp::driver_desc, kDriverDescBytes, desc, err)) {
    log->error("SetupDiGetDeviceProperty failed: {}", err);
    return kErrInvalid;
  }
  const bool bound = plat::equals_nocase(desc, kTarvoNvmeDriverDesc);
  const char* direction = bind ? "bind to tarvo" : "unbind from tarvo";
  log->debug("Current driver '{}'; tarvo_binded={}, {}", desc, bound, direction);
  // A controller already in the wanted state counts as success, so repeating a call does no harm
  // and installs nothing.
  if (bind == bound) {
    log->debug("Driver already binded");
    return 0;
  }

  std::vector<plat::DriverInfo> drivers;
  err = tree.compatible_drivers(instance, drivers);
  if (err != plat::kErrorSuccess) {
    log->error("SetupDiBuildDriverInfoList failed: {}", err);
    return kErrInvalid;
  }
  for (const plat::DriverInfo& drv : drivers) {
    log->debug("Compat Driver: {}", drv.description);
    // Past the check above, `bound` alone gives the direction. Leaving our driver means looking
    // for the Windows one by its INF path; otherwise ours is found by its description.
    const bool wanted = bound ? plat::equals_nocase(drv.inf_path, kOsNvmeInfFile)
                              : plat::equals_nocase(drv.description, kTarvoNvmeDriverDesc);
    if (!wanted) continue;
    log->debug("Set driver to {}", drv.description);
    bool reboot = false;
    err = tree.install_driver(instance, drv, reboot);
    if (err != plat::kErrorSuccess) {
      log->error("DiInstallDevice failed: {}", err);
      return kErrInvalid;
    }
    // A pending reboot still counts as success and is only logged.
    if (reboot) log->info("Please reboot to finish!!!\n");
    return 0;
  }
  // Nothing installed: the controller stays where it was, which is not what the caller asked for.
  log->error("No compatible driver to {} offered", direction);
  return kErrNotFound;
}

}  // namespace

int switch_nvme_driver(const std::string& path, bool bind) {
  auto log = service_logger();
  auto platform = plat::platform_ptr();
  // The local platform pointer keeps the tree alive until this function returns.
  plat::DeviceTree& tree = *platform->device_tree;

  std::string instance;
  const plat::WinError err = tree.device_of_interface(path, instance);
  if (err != plat::kErrorSuccess) {
    log->error("SetupDiOpenDeviceInterface failed: {}", err);
    log->debug("Setting driver failed");
    return kErrNotFound;
  }
  const int rc = switch_on_device(tree, instance, bind);
  log->debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
  return rc;
}

int bind_nqn(const std::string& nqn, const NvmeControllerIndex* index) {
  auto log = service_logger();
  log->debug("bind {}", nqn);
  std::string path;
  // The flag asks first for a controller not yet on our driver. If that fails, a second lookup
  // with true tells an already bound controller, which is success, from an unknown one, which
  // returns the first lookup's error.
  const int rc = get_devpath_by_nqn(nqn, path, false, index);
  if (rc < 0) {
    std::string own_path;
    if (get_devpath_by_nqn(nqn, own_path, true, index) == 0) {
      log->debug("nqn {} binded to tarvo", nqn);
      return 0;
    }
    log->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  const int r = switch_with_commands(path, true);
  if (r < 0) {
    log->error("bind {} failed", nqn);
  } else {
    log->debug("bind {} done", nqn);
  }
  return r;
}

namespace {

// The NQN serves only the log here; the path decides which controller is switched.
int unbind_path(const std::string& nqn, const std::string& path) {
  auto log = service_logger();
  const int r = switch_with_commands(path, false);
  if (r < 0) {
    log->error("unbind {} failed", nqn);
  } else {
    log->debug("unbind {} done", nqn);
  }
  return r;
}

}  // namespace

int unbind_nqn(const std::string& nqn) {
  auto log = service_logger();
  log->debug("unbind {}", nqn);
  std::string path;
  // Searches only among controllers on our driver, so one that is not bound there is reported as
  // an error.
  const int rc = get_devpath_by_nqn(nqn, path, true);
  if (rc < 0) {
    log->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return unbind_path(nqn, path);
}

// Skips the lookup for callers that already hold the path.
int unbind_devpath(const std::string& nqn, const std::string& path) {
  service_logger()->debug("unbind {}", nqn);
  return unbind_path(nqn, path);
}

int release_unconfigured_nvme(const std::vector<std::string>& guids) {
  const NvmeControllerIndex index;
  std::set<std::string> kept;
  for (const std::string& guid : guids) {
    std::string path;
    // An entry that is not found adds nothing to the kept set. An empty list therefore releases
    // every controller on our driver.
    if (index.find(guid, path, true) == 0) kept.insert(path);
  }
  std::set<std::string> own;
  const int rc = index.paths(own, true);
  // Without the list of controllers nothing is switched.
  if (rc < 0) return rc;
  for (const std::string& path : own) {
    // Both sets take their paths from the same index, so plain string comparison is enough.
    if (!kept.count(path)) (void)switch_nvme_driver(path, false);  // logged where it fails; the others go on
  }
  return 0;
}
