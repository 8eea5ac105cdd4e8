#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/error.h"
#include "tarvoapi_private.pb.h"

// Drive groups made of Linux md arrays. They are not managed by the service: a local MD
// configuration file records them, and this client shows them beside the service's components
// under IDs the service never uses (internal/tvutils/model_ids.h). The helpers
// here read and rewrite that file, ask mdadm and sysfs about the md arrays, and delete an MD drive
// group.
//
// Every Linux path is looked up under a root prefix (empty: the real root), so tests can point the
// helpers at a fake tree. mdadm is run by argument vector through the platform's process runner,
// never through a shell.
namespace mdutil {

inline constexpr std::string_view kMDConfigPath = "/etc/tarvo/tarvo_md.conf";
inline constexpr std::string_view kMDLockPath = "/var/lock/tarvo_md.lock";

// The root prefix under which every path of these helpers is resolved.
void SetRootPrefix(std::string prefix);
const std::string& RootPrefix();
// `path` (absolute) under the root prefix.
std::string HostPath(std::string_view path);

// What mdadm and sysfs tell of one md array.
struct MD {
  std::string Name;
  std::string Metadata;
  std::string UUID;
  std::string Level;
  std::string State;
  int NrDevices = 0;
  std::map<int, std::string> Devices;             // slot -> "/dev/<member>", empty when unreadable
  std::map<std::string, std::string> DeviceState;  // member path without partition suffix -> state word
  std::uint64_t Capacity = 0;                      // bytes
  double SyncStatus = 0;                           // percent of the resync done
  std::uint64_t SyncPos = 0;                       // sectors done
};

// Value or failure.
template <typename T>
struct MDResult {
  std::optional<T> value;
  common::Error error;
  bool ok() const { return value.has_value(); }
};

// The MD configuration; a missing file is an empty configuration.
MDResult<tvapi::MDConfig> LoadMDConfig();
// Writes the configuration atomically (temporary file, flush, rename) under the MD lock.
common::Error SaveMDConfig(const tvapi::MDConfig& config);
// Deletes an MD drive group and its member drives from the configuration. The MD lock is held
// across load, change and save. Code 9 "Failed to load MD config", code 5 "DG%d not found", code 9
// "Failed to lock MD config" (nothing changed), or the save's error.
common::Error DeleteDG(std::uint32_t dg_id);

// "/dev/<name>" of the NVMe namespace whose controller's subsystem NQN is `nqn`.
MDResult<std::string> GetNvmeDevicePath(const std::string& nqn);
// True when `md_uuid` may be used in paths and commands: hex digits and colons only.
bool IsValidMDUUID(std::string_view md_uuid);
// "/dev/" and the md device named by the link /dev/disk/by-id/md-uuid-<md_uuid>; nullopt when the
// UUID is not of the valid form or the link cannot be read.
std::optional<std::string> GetMDDevicePath(const std::string& md_uuid);
MDResult<MD> GetMDInfoByUUID(const std::string& md_uuid);
MDResult<MD> GetMDInfo(const std::string& md_device_path);

// State of a member drive ("ONLINE", "MISSING", "OFFLINE", "HOTSPARE", "FAILED", "REBUILD",
// "UNKNOWN") and of a whole group ("OPTIMAL", "DEGRADED", "REBUILD", "OFFLINE").
std::string GetPDState(const tvapi::MDDriveGroup& dg, const std::string& nqn);
std::string GetDGState(const tvapi::MDDriveGroup& dg);

namespace testing {
// Called by DeleteDG after the configuration was loaded (the lock is held). Tests use it to hold a
// delete in the middle of its work.
void SetAfterLoadHook(void (*hook)());
}  // namespace testing

}  // namespace mdutil
