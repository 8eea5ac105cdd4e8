#pragma once

// Device and power notifications: registration, the handlers that decode the records and call
// the core, and console mode's notification window.

#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "plat/types.h"

// The driver's custom event GUID {9d2104ef-8e64-4b61-b1be-8a0a7ed85239}.
inline constexpr plat::Guid kTarvoEventGuid{0x9d2104efu, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};
inline constexpr const char* kNotifyWindowClass = "ConsoleRegisterDeviceEvents";

// A notification record decoded from its bytes. Every read stays within the record's size field;
// a text without its terminator inside the record is refused, and so is a path with a unit that
// would narrow to NUL.
struct DeviceInterfaceRecord {
  plat::Guid interface_class;
  std::string path;  // narrowed: the low byte of each UTF-16 unit
};
struct DriverEventRecord {
  plat::Guid event_guid;
  std::uint32_t event_code = 0;
  std::string text;
};
// The record's kind (byte offset 4), or nullopt when the record is shorter than its header or its
// size field.
[[nodiscard]] std::optional<std::uint32_t> record_kind(const void* record);
[[nodiscard]] std::optional<DeviceInterfaceRecord> decode_interface_record(const void* record);
[[nodiscard]] std::optional<DriverEventRecord> decode_handle_record(const void* record);

// Registers the disk-interface and the driver-handle notifications for the status handle (service
// mode) or the notification window. True when both are registered.
[[nodiscard]] bool register_device_notifications(plat::Handle driver_handle);
// Unregisters both where registered.
void unregister_device_notifications();

void HandleDeviceEvent(std::uint32_t event_type, const void* event_data);
void HandlePowerEvent(std::uint32_t event_type, const void* event_data);

// Console mode's thread: the hidden window, its registrations and message loop. Returns 0.
// `ready` (optional) is set once the window exists or could not be made, so that the quit message
// posted at shutdown cannot come before the window.
int device_event_window_thread(plat::Handle driver_handle, std::promise<void>* ready = nullptr);
std::int64_t device_event_wnd_proc(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam);
