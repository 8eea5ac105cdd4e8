#pragma once

// Write access to a drive group's state for tests that need a state the service reaches only
// through a long sequence of events (a group that failed, a job half done, an unknown mode).
// The product changes these only through the group's own operations.

#include <cstdint>
#include <vector>

#include "raid/sets/drive_group.h"

struct DriveGroupTestAccess {
  static uint32_t& flags(TarvoDriveGroup& g) { return g.flags_; }
  static int32_t& state(TarvoDriveGroup& g) { return g.state_; }
  static int32_t& mode(TarvoDriveGroup& g) { return g.mode_; }
  static uint64_t& sync_pos(TarvoDriveGroup& g) { return g.sync_pos_; }
  static bool& sync_restart(TarvoDriveGroup& g) { return g.sync_restart_; }
  static bool sync_restart(const TarvoDriveGroup& g) { return g.sync_restart_; }
  static bool& force_kmem_member(TarvoDriveGroup& g) { return g.force_kmem_member_; }
  static std::vector<TarvoDriveGroup::PdRef>& members(TarvoDriveGroup& g) { return g.members_; }
};
