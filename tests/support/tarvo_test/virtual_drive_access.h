#pragma once

// Write access to a virtual drive's state for tests that need a state the service reaches only
// through the kernel driver or the stripe-cache tool (a drive started, a mapping made, a disk
// path found, a serial the configuration would not hold). The product changes these only through
// the drive's own operations.

#include <string>

#include "raid/sets/virtual_drive.h"

struct VirtualDriveTestAccess {
  static std::string& serial(TarvoVirtualDrive& vd) { return vd.serial_; }
  static std::string& dev_path(TarvoVirtualDrive& vd) { return vd.dev_path_; }
  static bool& started(TarvoVirtualDrive& vd) { return vd.started_; }
  static bool& cache_ready(TarvoVirtualDrive& vd) { return vd.cache_ready_; }
};
