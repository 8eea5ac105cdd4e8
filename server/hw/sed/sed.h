#pragma once

// Self-encrypting drives: the two operations that a drive's attach path uses. Both talk to the
// drive through the kernel driver's Opal send and receive commands (TCG Storage security
// protocol 1), identifying the drive by its instance number in the driver.
//
// Each call runs its own Level 0 Discovery on a device object of its own, so several drives may
// be handled at once; only the kernel-driver handle is shared. The key never reaches a log line.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <memory>
#include <string>

#include "hw/driver/tarvo_handle.h"

// Whether the drive's global locking range is locked: `locked` is true when the drive reports an
// Opal or Enterprise SSC with locking enabled and locked. 0, or -13 when the Level 0 Discovery
// fails (logged "Try SED Discovery0 failed({})").
[[nodiscard]] int sed_is_locked(const std::shared_ptr<TarvoHandle>& handle, uint32_t target, bool& locked);

// Unlocks the global locking range with the drive's SED key (a session with the Locking SP as
// Admin1, a Set of ReadLocked and WriteLocked to 0, end of session). A drive that is not locked is
// left alone (0, no session). 0, or -13 on any failure (logged "Try SED Discovery0 failed({})" or
// "UnlockGlobalRange failed({}) ({})" with the device result and the TCG method status).
[[nodiscard]] int sed_unlock_global_range(const std::shared_ptr<TarvoHandle>& handle, uint32_t target, const std::string& key);
