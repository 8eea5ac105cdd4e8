#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plat/device_events.h"
#include "sim/faults.h"
#include "sim/world.h"

// Device notifications of the simulated machine.
//
// Registrations name a recipient: the running service's status handle (records arrive as service
// controls 11, through ServiceManagerSim's dispatcher) or a window of this object (records arrive
// as WM_DEVICECHANGE messages in its queue). Power events go to every window as
// WM_POWERBROADCAST and to the running service as control 13.
//
// Once the first notification is registered, a watcher thread follows world.json (every 250 ms),
// measured against the machine as it was when that registration was made:
//  - a disk interface path that appears among the present disks is an arrival, one that goes a
//    removal (to the disk-interface registrations);
//  - world "driver_events": [{"code": N, "nqn": "..."}] are raised as the driver's custom event
//    on every handle registration, and taken out of the world;
//  - world "power_events": [4, 7, ...] (suspend, resume) are delivered and taken out.
// Tests may call the deliver_* functions instead.
//
// Faults: "device_events.register" (target "interface" or "handle"), "device_events.create_window".
namespace sim {

class Machine;
class ServiceManagerSim;

// The driver's custom event GUID {9d2104ef-8e64-4b61-b1be-8a0a7ed85239}.
inline constexpr plat::Guid kTarvoDriverEventGuid{0x9d2104efu, 0x8e64, 0x4b61, {0xb1, 0xbe, 0x8a, 0x0a, 0x7e, 0xd8, 0x52, 0x39}};

// Records as the system delivers them, byte for byte (see plat/device_events.h).
std::vector<std::uint8_t> encode_interface_record(const plat::Guid& interface_class, const std::string& path);
std::vector<std::uint8_t> encode_handle_record(plat::Handle handle, plat::NotifyHandle notify, const plat::Guid& event_guid,
                                               std::uint32_t event_code, const std::string& text);

class DeviceEventsSim : public plat::DeviceEvents {
 public:
  DeviceEventsSim(Machine& machine, std::shared_ptr<ServiceManagerSim> services);
  ~DeviceEventsSim() override;

  plat::WinError register_notification(std::uint64_t recipient, plat::RecipientKind kind, const std::uint8_t* filter,
                                       plat::NotifyHandle& out) override;
  plat::WinError unregister_notification(plat::NotifyHandle handle) override;
  plat::WinError register_window_class(std::string_view class_name, plat::WindowProc proc) override;
  plat::WinError create_window(std::string_view class_name, plat::WindowHandle& out) override;
  plat::WinError destroy_window(plat::WindowHandle window) override;
  int get_message(plat::WindowHandle window, plat::WindowMessage& out) override;
  std::int64_t dispatch_message(plat::WindowMessage& message) override;
  plat::WinError post_message(plat::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                              std::uint64_t lparam) override;
  void post_quit_message(int exit_code) override;
  std::int64_t default_window_proc(plat::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                   std::uint64_t lparam) override;

  // ---- the simulated machine's side ------------------------------------------------------------
  // Each returns how many recipients the record was delivered to.
  int deliver_disk_event(std::uint32_t event_type, const std::string& interface_path);
  int deliver_driver_event(std::uint32_t event_code, const std::string& text, const plat::Guid& guid = kTarvoDriverEventGuid);
  int deliver_power_event(std::uint32_t event_type);
  // Delivers prepared bytes to every registration of the record's kind.
  int deliver_record(std::uint32_t event_type, std::vector<std::uint8_t> record);
  // Registrations now in place.
  int registration_count() const;
  // Stops (false) or allows (true, default) the world watcher.
  void set_watch_world(bool on);

 private:
  struct Registration {
    std::uint64_t recipient;
    plat::RecipientKind kind;
    std::uint32_t filter_kind;
    plat::Guid interface_class;  // kind 5
    plat::Handle handle = 0;     // kind 6
  };
  struct Window {
    std::string class_name;
    std::deque<plat::WindowMessage> queue;
    bool destroyed = false;
  };
  int deliver_locked(std::unique_lock<std::mutex>& lock, std::uint32_t filter_kind, std::uint32_t event_type,
                     const std::vector<std::uint8_t>& record, std::uint32_t control);
  // `disks`: the disks present when the first registration was made; whatever differs from them
  // when the watcher first looks is delivered (none given: what it first sees is the start).
  void watch_loop(std::optional<std::set<std::string>> disks);
  std::set<std::string> present_disk_paths();

  Machine& machine_;
  std::shared_ptr<ServiceManagerSim> services_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<plat::NotifyHandle, Registration> registrations_;
  std::map<std::string, plat::WindowProc> classes_;
  std::map<plat::WindowHandle, Window> windows_;
  std::uint64_t next_handle_ = 0x5000;
  bool watch_allowed_ = true;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace sim
