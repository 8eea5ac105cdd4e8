#pragma once

// Write access to a physical drive's state for tests that set a member's state by hand (a stand-in
// drive planted online, failed or rebuilding, without the state update's mirroring, LED and
// events) or give stand-ins an identity the configuration record did not. The product changes
// these only through the drive's own operations, and the identity never.

#include <cstdint>
#include <string>

#include "hw/drives/physical_drive.h"

struct PhysicalDriveTestAccess {
  static uint32_t& flags(TarvoPhysicalDrive& pd) { return pd.flags_; }
  static tvapi::PhysicalDriveState& state(TarvoPhysicalDrive& pd) { return pd.state_; }
  static std::string& guid(TarvoPhysicalDrive& pd) { return pd.guid_; }
  static tvapi::PhysicalDriveType& pd_type(TarvoPhysicalDrive& pd) { return pd.pd_type_; }
};
