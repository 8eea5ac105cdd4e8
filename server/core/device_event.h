#pragma once

// A device notification as the host hands it to the core: the host decodes the system's record
// into one DeviceEvent (host/notifications.cc) and passes it through HostCore to
// TarvoService::handle_device_event, which carries it out through one table, one row per kind
// (core/service_events.cc). A new kind is a value here and a row there.
//
// A plain value: copied onto the core's event thread, safe to build on any thread.

#include <cstddef>
#include <cstdint>
#include <string>

enum class DeviceEventKind : std::uint8_t {
  driver_event,       // the kernel driver's event: its code in `code`, the drive's NQN in `text`
  disk_removed,       // a disk interface went away: its path in `text`
  nvme_subsys_added,  // an NVMe controller arrived: its device ID in `text`
  disk_added,         // a disk interface arrived: its path in `text`
  // A new kind goes above this line, and kDeviceEventKinds names it as the last.
};
// The number of kinds: the handler table's size must follow it.
inline constexpr std::size_t kDeviceEventKinds = static_cast<std::size_t>(DeviceEventKind::disk_added) + 1;

struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::driver_event;
  std::uint32_t code = 0;  // the driver's event code; 0 for the other kinds
  std::string text;
};
