#pragma once

// update mount_dependency: every file system in /etc/fstab that lives on a virtual drive of the
// product (directly, or through a device-mapper stripe cache over one) gets a systemd drop-in that
// binds its mount unit to the storage service and orders it after it; drop-ins of mount points
// that no longer qualify are removed; then systemd reloads its units.

#include <optional>
#include <string>
#include <string_view>

namespace update {

// The drop-in's whole content.
inline constexpr std::string_view kDropInContent = "[Unit]\nBindsTo=tarvo.service\nAfter=tarvo.service\n";
inline constexpr std::string_view kSystemdDir = "/etc/systemd/system/";
inline constexpr std::string_view kFstabPath = "/etc/fstab";

// Every path of the command (fstab, the drop-ins, /dev and /sys lookups) is taken below the
// client's root prefix (mdutil::SetRootPrefix; "" is the real root), which tests point at a fake tree.

// The mount unit's name (without ".mount") for an absolute mount point, escaped as systemd
// escapes paths: "/" gives "-", "/srv/data-1" gives "srv-data\x2d1". Empty for a path that is not
// absolute or holds a "." or ".." element, which systemd refuses.
std::string MountUnitName(std::string_view mount_point);
// The mount point of a unit name; nothing for a name that is no escaped path.
std::optional<std::string> MountPointOfUnit(std::string_view unit);

}  // namespace update
