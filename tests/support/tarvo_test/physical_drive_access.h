#pragma once

// Write access to a physical drive's state for tests that set a member's state by hand (a stand-in
// drive planted online, failed or rebuilding, without the state update's mirroring, LED and
// events). The product changes these only through the drive's own operations.

#include <cstdint>

#include "hw/drives/physical_drive.h"

struct PhysicalDriveTestAccess {
  static uint32_t& flags(TarvoPhysicalDrive& pd) { return pd.flags_; }
  static tvapi::PhysicalDriveState& state(TarvoPhysicalDrive& pd) { return pd.state_; }
};
