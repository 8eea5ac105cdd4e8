#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "plat/errors.h"
#include "plat/types.h"

// DeviceEvents: device notifications (disk-interface arrival and removal, the product driver's
// custom event on its handle), power events, and the hidden message-only window that receives
// them in console mode. Shaped like RegisterDeviceNotification and the window calls; every call
// returns the Windows error number the real call would leave.
//
// A notification record is delivered as its bytes: the 12-byte header (size, device type,
// reserved) followed by the kind's fields, laid out as below. Receivers decode the bytes
// themselves and check every length against the record's size field.
namespace plat {

using NotifyHandle = std::uint64_t;  // 0 is none
using WindowHandle = std::uint64_t;  // 0 is none

// Record kinds (device type field, byte offset 4).
inline constexpr std::uint32_t kDbtDevtypHandle = 6;
inline constexpr std::uint32_t kDbtDevtypDeviceInterface = 5;

// Device-change event types.
inline constexpr std::uint32_t kDbtDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDbtDeviceQueryRemove = 0x8001;
inline constexpr std::uint32_t kDbtDeviceRemoveComplete = 0x8004;
inline constexpr std::uint32_t kDbtCustomEvent = 0x8006;

// Power event types.
inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;

// Window messages.
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmPowerBroadcast = 0x0218;
inline constexpr std::uint32_t kWmDeviceChange = 0x0219;

// Device-interface record (kind 5): size 0, kind 4, reserved 8, interface class GUID 12, the
// interface path as NUL-terminated UTF-16 from 28. The filter is this record with an empty name.
inline constexpr std::size_t kDevIfaceClassOffset = 12;
inline constexpr std::size_t kDevIfaceNameOffset = 28;
inline constexpr std::size_t kDevIfaceFilterSize = 32;
// Handle record (kind 6): size 0, kind 4, reserved 8, native handle 16 (8 bytes), notification
// handle 24 (8 bytes), event GUID 32, name offset 48 (32-bit), data from 52. The filter is this
// record without data (size 56).
inline constexpr std::size_t kDevHandleHandleOffset = 16;
inline constexpr std::size_t kDevHandleNotifyOffset = 24;
inline constexpr std::size_t kDevHandleGuidOffset = 32;
inline constexpr std::size_t kDevHandleNameOffsetOffset = 48;
inline constexpr std::size_t kDevHandleDataOffset = 52;
inline constexpr std::size_t kDevHandleFilterSize = 56;

// Recipient of notifications: the service status handle (notifications arrive as service
// controls) or a window (they arrive as WM_DEVICECHANGE messages).
enum class RecipientKind : std::uint32_t { window_handle = 0, service_handle = 1 };

// One message of a window's queue. For WM_DEVICECHANGE, `data` holds the record and `lparam`
// points at it while the message is dispatched.
struct WindowMessage {
  WindowHandle window = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::uint64_t lparam = 0;
  std::vector<std::uint8_t> data;
};

using WindowProc = std::function<std::int64_t(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                              std::uint64_t lparam)>;

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;

  // RegisterDeviceNotification with a filter record (its size field names its length).
  virtual WinError register_notification(std::uint64_t recipient, RecipientKind kind, const std::uint8_t* filter,
                                         NotifyHandle& out) = 0;
  virtual WinError unregister_notification(NotifyHandle handle) = 0;

  // RegisterClass, CreateWindow (hidden, no parent), DestroyWindow.
  virtual WinError register_window_class(std::string_view class_name, WindowProc proc) = 0;
  virtual WinError create_window(std::string_view class_name, WindowHandle& out) = 0;
  virtual WinError destroy_window(WindowHandle window) = 0;
  // GetMessage for the window: 1 with a message, 0 on WM_QUIT, -1 on failure (unknown window).
  virtual int get_message(WindowHandle window, WindowMessage& out) = 0;
  // TranslateMessage + DispatchMessage: calls the window procedure of the message's window.
  virtual std::int64_t dispatch_message(WindowMessage& message) = 0;
  // PostMessage to the window's queue.
  virtual WinError post_message(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                std::uint64_t lparam) = 0;
  // PostQuitMessage: WM_QUIT into the queue of the calling thread's window.
  virtual void post_quit_message(int exit_code) = 0;
  // DefWindowProc.
  virtual std::int64_t default_window_proc(WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                           std::uint64_t lparam) = 0;
};

}  // namespace plat
