/*
 * Turns the system's raw device-change records into events for the core. In service mode the
 * notifications are registered against the status handle; in console mode a window thread creates
 * a window, registers against that and pumps its messages into the window procedure. Both kinds of
 * record end in HandleDeviceEvent, which checks and decodes the bytes before it calls the core.
 * The registration handles and the window live in the shared host state, so registering and
 * unregistering need not happen in the same function.
 */
#include "host/notifications.h"

#include <cstring>
#include <vector>

#include "common/little_endian.h"
#include "common/logger.h"
#include "core/device_event.h"
#include "host/host_state.h"
#include "host/server_parts.h"
#include "os/discovery.h"
#include "plat/device_events.h"
#include "plat/platform.h"

namespace {

// Upper bound of a record this code accepts (the system's records are a few hundred bytes).
constexpr std::uint32_t kMaxRecordSize = 64 * 1024;

plat::DeviceEvents& events() { return *plat::platform().device_events; }

std::uint32_t get32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }

// The first three fields are little-endian numbers and the last eight bytes are copied as they
// stand: bytes 78 56 34 12 at the start give data1 = 0x12345678.
plat::Guid get_guid(const std::uint8_t* p) {
  plat::Guid g;
  g.data1 = get32(p);
  g.data2 = load_le<std::uint16_t>(p + 4);
  g.data3 = load_le<std::uint16_t>(p + 6);
  std::memcpy(g.data4.data(), p + 8, 8);
  return g;
}

void put_guid(std::uint8_t* p, const plat::Guid& g) {
  std::memcpy(p, &g.data1, 4);
  p[4] = static_cast<std::uint8_t>(g.data2);
  p[5] = static_cast<std::uint8_t>(g.data2 >> 8);
  p[6] = static_cast<std::uint8_t>(g.data3);
  p[7] = static_cast<std::uint8_t>(g.data3 >> 8);
  std::memcpy(p + 8, g.data4.data(), 8);
}

// The record's size when it is at least `min` bytes (and not absurdly large).
std::optional<std::uint32_t> record_size(const void* record, std::size_t min) {
  // A non-null record must have four readable bytes, since its size field is read before any bound
  // is known. The decoders then limit their reads to the size returned here.
  if (record == nullptr) return std::nullopt;
  const std::uint32_t size = get32(static_cast<const std::uint8_t*>(record));
  if (size < min || size > kMaxRecordSize) return std::nullopt;
  return size;
}

}  // namespace

std::optional<std::uint32_t> record_kind(const void* record) {
  // Twelve bytes cover the size at 0 and the kind at 4, so the kind can be read before the caller
  // picks a decoder.
  if (!record_size(record, 12)) return std::nullopt;
  return get32(static_cast<const std::uint8_t*>(record) + 4);
}

std::optional<DeviceInterfaceRecord> decode_interface_record(const void* record) {
  const auto size = record_size(record, plat::kDevIfaceNameOffset);
  if (!size) return std::nullopt;
  const auto* b = static_cast<const std::uint8_t*>(record);
  if (get32(b + 4) != plat::kDbtDevtypDeviceInterface) return std::nullopt;
  DeviceInterfaceRecord out;
  out.interface_class = get_guid(b + plat::kDevIfaceClassOffset);
  // Walks 16-bit units and keeps the low byte, so 0x0041 becomes 'A'. The bound off + 2 leaves an
  // odd last byte unread, and a terminator in the first unit yields an empty path, which is
  // accepted.
  for (std::size_t off = plat::kDevIfaceNameOffset; off + 2 <= *size; off += 2) {
    const std::uint16_t unit = load_le<std::uint16_t>(b + off);
    if (unit == 0) return out;
    // A unit whose low byte is zero would put a NUL into the path, which cuts it short wherever
    // it is used as a system text and names another device.
    if ((unit & 0xFF) == 0) return std::nullopt;
    out.path.push_back(static_cast<char>(unit & 0xFF));
  }
  return std::nullopt;  // no terminator within the record
}

std::optional<DriverEventRecord> decode_handle_record(const void* record) {
  // The minimum includes the four bytes of the event code. A record of exactly that size leaves
  // room = 0 for the text, so the search below finds no terminator and the record is refused.
  const auto size = record_size(record, plat::kDevHandleDataOffset + 4);
  if (!size) return std::nullopt;
  const auto* b = static_cast<const std::uint8_t*>(record);
  if (get32(b + 4) != plat::kDbtDevtypHandle) return std::nullopt;
  DriverEventRecord out;
  out.event_guid = get_guid(b + plat::kDevHandleGuidOffset);
  out.event_code = get32(b + plat::kDevHandleDataOffset);
  const auto* text = b + plat::kDevHandleDataOffset + 4;
  const std::size_t room = *size - (plat::kDevHandleDataOffset + 4);
  const void* nul = std::memchr(text, 0, room);
  if (nul == nullptr) return std::nullopt;
  out.text.assign(reinterpret_cast<const char*>(text), static_cast<const std::uint8_t*>(nul) - text);
  return out;
}

bool register_device_notifications(plat::Handle driver_handle) {
  auto log = service_logger();
  const plat::StatusHandle status = status_handle();
  // A registered status handle wins over the window. Without one, notify_window() must already
  // hold the window, which is why the window thread stores it before calling here.
  const std::uint64_t recipient = status != 0 ? status : notify_window().load();
  const auto kind = status != 0 ? plat::RecipientKind::service_handle : plat::RecipientKind::window_handle;

  // Zero-filled so that fields not set below go out as zero; memcpy is used because a byte array
  // need not be aligned for wider fields.
  std::uint8_t iface[plat::kDevIfaceFilterSize] = {};
  const std::uint32_t iface_size = plat::kDevIfaceFilterSize, iface_kind = plat::kDbtDevtypDeviceInterface;
  std::memcpy(iface, &iface_size, 4);
  std::memcpy(iface + 4, &iface_kind, 4);
  put_guid(iface + plat::kDevIfaceClassOffset, plat::kGuidDevinterfaceDisk);
  plat::NotifyHandle disk = 0;
  if (events().register_notification(recipient, kind, iface, disk) != 0) {
    log->error("Failed register disk device interface notify");
    return false;
  }
  disk_notify_handle().store(disk);

  std::uint8_t handle[plat::kDevHandleFilterSize] = {};
  const std::uint32_t handle_size = plat::kDevHandleFilterSize, handle_kind = plat::kDbtDevtypHandle;
  const std::uint64_t native = driver_handle;
  const std::int32_t name_offset = 0;
  std::memcpy(handle, &handle_size, 4);
  std::memcpy(handle + 4, &handle_kind, 4);
  std::memcpy(handle + plat::kDevHandleHandleOffset, &native, 8);
  put_guid(handle + plat::kDevHandleGuidOffset, kTarvoEventGuid);
  std::memcpy(handle + plat::kDevHandleNameOffsetOffset, &name_offset, 4);
  plat::NotifyHandle driver = 0;
  // When this second registration fails, the disk one stays registered with its handle stored, and
  // unregister_device_notifications releases it later.
  if (events().register_notification(recipient, kind, handle, driver) != 0) {
    log->error("Failed register device interface notify");
    return false;
  }
  driver_notify_handle().store(driver);
  return true;
}

void unregister_device_notifications() {
  // The exchange hands a handle to one caller only, so a repeated or concurrent call finds 0 and
  // does nothing. This also copes with a registration that got only halfway.
  if (const auto h = driver_notify_handle().exchange(0); h != 0) events().unregister_notification(h);
  if (const auto h = disk_notify_handle().exchange(0); h != 0) events().unregister_notification(h);
}

void HandleDeviceEvent(std::uint32_t event_type, const void* event_data) {
  auto log = service_logger();
  const auto kind = record_kind(event_data);
  if (!kind) {
    if (event_data != nullptr) log->warn("HandleDeviceEvent: record refused (size out of bounds)");
    return;
  }
  // This reference keeps the core alive until the function returns, even if set_core_ref(nullptr)
  // runs meanwhile. With no core set, records are still decoded and logged, then dropped.
  auto core = core_ref();
  if (*kind == plat::kDbtDevtypHandle) {
    if (event_type != plat::kDbtCustomEvent) return;
    const auto rec = decode_handle_record(event_data);
    if (!rec) {
      log->warn("HandleDeviceEvent: driver event record refused (text without terminator)");
      return;
    }
    // Custom events under another GUID are ignored without a log line.
    if (rec->event_guid != kTarvoEventGuid) return;
    if (core) core->handle_device_event({DeviceEventKind::driver_event, rec->event_code, rec->text});
    return;
  }
  if (*kind != plat::kDbtDevtypDeviceInterface) return;
  const auto rec = decode_interface_record(event_data);
  if (!rec) {
    log->warn("HandleDeviceEvent: device interface record refused (path without terminator, or a unit narrowing to NUL)");
    return;
  }
  log->debug("HandleDeviceEvent: evType {} devpath {}", event_type, rec->path);
  if (!core) return;
  if (event_type == plat::kDbtDeviceRemoveComplete) {
    core->handle_device_event({DeviceEventKind::disk_removed, 0, rec->path});
  } else if (event_type == plat::kDbtDeviceArrival) {
    std::string devid;
    std::uint32_t type = 0;
    // An arrival can send two events: when the path resolves to a device id, nvme_subsys_added
    // goes first with that id, then disk_added with the path. If the lookup returns a negative
    // value, only disk_added is sent.
    if (get_devid_by_devpath(rec->path, devid, type) >= 0)
      core->handle_device_event({DeviceEventKind::nvme_subsys_added, 0, devid});
    core->handle_device_event({DeviceEventKind::disk_added, 0, rec->path});
  }
}

// Suspend and resume are only logged; the core is not told.
void HandlePowerEvent(std::uint32_t event_type, const void*) {
  if (event_type == plat::kPbtApmSuspend) {
    service_logger()->debug("HandlePowerEvent PBT_APMSUSPEND");
  } else if (event_type == plat::kPbtApmResumeSuspend) {
    service_logger()->debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
  }
}

// For device and power messages wparam carries the event type and lparam the address of the
// record, which is read during this call. Device changes other than arrival, completed removal and
// custom events go to the default procedure.
std::int64_t device_event_wnd_proc(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam) {
  switch (message) {
    case plat::kWmDestroy:
      // The quit message ends the loop in device_event_window_thread, which then does the
      // unregistering.
      events().post_quit_message(0);
      return 0;
    case plat::kWmPowerBroadcast:
      HandlePowerEvent(static_cast<std::uint32_t>(wparam), reinterpret_cast<const void*>(lparam));
      return 0;
    case plat::kWmDeviceChange:
      if (wparam == plat::kDbtDeviceArrival || wparam == plat::kDbtDeviceRemoveComplete || wparam == plat::kDbtCustomEvent) {
        HandleDeviceEvent(static_cast<std::uint32_t>(wparam), reinterpret_cast<const void*>(lparam));
        return 0;
      }
      return events().default_window_proc(window, message, wparam, lparam);
    default:
      return events().default_window_proc(window, message, wparam, lparam);
  }
}

int device_event_window_thread(plat::Handle driver_handle, std::promise<void>* ready) {
  auto log = service_logger();
  // The class stays registered for the process (a second run in the same process reuses it).
  events().register_window_class(kNotifyWindowClass, device_event_wnd_proc);
  plat::WindowHandle window = 0;
  if (const auto e = events().create_window(kNotifyWindowClass, window); e != 0) {
    log->error("Failed to create the device notification window: {}", e);
    // The promise is fulfilled on failure too, or a thread waiting on it would hang. The waiter
    // must look at notify_window() to tell the cases apart, and success says nothing about the
    // registrations, which come after the signal.
    if (ready != nullptr) ready->set_value();
    return 0;
  }
  notify_window().store(window);
  if (ready != nullptr) ready->set_value();
  // Logged where it fails; the window runs on, so that the quit message still ends it.
  (void)register_device_notifications(driver_handle);
  // The loop stops at 0 (quit) and at a negative result (error) alike, so the clean-up below runs
  // in both cases.
  plat::WindowMessage msg;
  while (events().get_message(window, msg) > 0) events().dispatch_message(msg);
  unregister_device_notifications();
  notify_window().store(0);
  return 0;
}
