/*
 * Turns changes in the simulated machine into device and power notifications, delivered to window
 * message queues or as controls through the service manager. Registering a filter records who
 * wants which kind of event and, when watching is allowed, starts one watcher thread that polls
 * the world. What it finds is encoded as a byte record, matched against the registrations and
 * queued; get_message then takes it off the queue and dispatch_message calls the window's
 * procedure. Registrations, windows, classes and the stop flag share mu_ and cv_. That mutex is
 * not recursive, so window procedures and the join of the watcher run without it.
 */
#include "sim/device_events_sim.h"

#include <chrono>
#include <cstring>

#include "sim/machine.h"
#include "sim/service_manager_sim.h"

namespace sim {

namespace {

// The window last created on this thread, 0 for none. post_quit_message takes no window argument,
// so this is how it finds the queue to post to.
thread_local plat::WindowHandle t_thread_window = 0;

// Writes little-endian, whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The buffer
// must already reach off + 4, since nothing here grows or checks it.
void put32(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The first three fields are stored little-endian and the last eight bytes in their own order, 16
// bytes in all. get_guid must mirror this layout, or the class comparison in deliver_locked would
// not match.
void put_guid(std::vector<std::uint8_t>& b, std::size_t off, const plat::Guid& g) {
  put32(b, off, g.data1);
  b[off + 4] = static_cast<std::uint8_t>(g.data2);
  b[off + 5] = static_cast<std::uint8_t>(g.data2 >> 8);
  b[off + 6] = static_cast<std::uint8_t>(g.data3);
  b[off + 7] = static_cast<std::uint8_t>(g.data3 >> 8);
  std::memcpy(&b[off + 8], g.data4.data(), 8);
}
// Each byte is widened to unsigned 32 bits before its shift; a plain byte would be promoted to
// int, where shifting a high bit by 24 reaches the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const std::uint8_t* p) { return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32; }
plat::Guid get_guid(const std::uint8_t* p) {
  plat::Guid g;
  g.data1 = get32(p);
  g.data2 = static_cast<std::uint16_t>(p[4] | p[5] << 8);
  g.data3 = static_cast<std::uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.data4.data(), p + 8, 8);
  return g;
}

// Sizes are rounded up to 8 bytes as the system's records are.
std::size_t round8(std::size_t n) { return (n + 7) / 8 * 8; }

}  // namespace

// The name takes two bytes per character plus a two-byte terminator, so a three-character path
// needs 8 bytes. The record is never shorter than the filter structure, even for an empty path.
std::vector<std::uint8_t> encode_interface_record(const plat::Guid& interface_class, const std::string& path) {
  const std::size_t size = std::max(plat::kDevIfaceFilterSize, round8(plat::kDevIfaceNameOffset + 2 * (path.size() + 1)));
  std::vector<std::uint8_t> b(size, 0);
  put32(b, 0, static_cast<std::uint32_t>(size));
  put32(b, 4, plat::kDbtDevtypDeviceInterface);
  put_guid(b, plat::kDevIfaceClassOffset, interface_class);
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Only the low byte of each two-byte character is written; the high bytes and the terminator
    // are the zeros the buffer was filled with.
    b[plat::kDevIfaceNameOffset + 2 * i] = static_cast<std::uint8_t>(path[i]);  // the paths are ASCII
  }
  return b;
}

// The custom data is the 4-byte event code followed by the text and a zero byte: "abc" adds 4 + 3
// + 1 = 8 bytes before rounding. The text's end is marked only by that zero, as the rounded size
// may include padding.
std::vector<std::uint8_t> encode_handle_record(plat::Handle handle, plat::NotifyHandle notify, const plat::Guid& event_guid,
                                               std::uint32_t event_code, const std::string& text) {
  const std::size_t size = round8(plat::kDevHandleDataOffset + 4 + text.size() + 1);
  std::vector<std::uint8_t> b(size, 0);
  put32(b, 0, static_cast<std::uint32_t>(size));
  put32(b, 4, plat::kDbtDevtypHandle);
  put64(b, plat::kDevHandleHandleOffset, handle);
  put64(b, plat::kDevHandleNotifyOffset, notify);
  put_guid(b, plat::kDevHandleGuidOffset, event_guid);
  put32(b, plat::kDevHandleNameOffsetOffset, 0xFFFFFFFFu);  // no name in the data (-1)
  put32(b, plat::kDevHandleDataOffset, event_code);
  std::memcpy(&b[plat::kDevHandleDataOffset + 4], text.data(), text.size());
  return b;
}

DeviceEventsSim::DeviceEventsSim(Machine& machine, std::shared_ptr<ServiceManagerSim> services)
    : machine_(machine), services_(std::move(services)) {}

// The join comes after the lock is released, because the watcher has to take mu_ again to see
// stopping_ and leave its loop.
DeviceEventsSim::~DeviceEventsSim() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (watcher_.joinable()) watcher_.join();
}

// The filter must have at least 8 readable bytes, since its size and type are read before the size
// can be checked. The size then decides whether the class or handle field may be read. An injected
// fault is consulted only for a well-formed filter, and a refusal leaves no registration behind.
plat::WinError DeviceEventsSim::register_notification(std::uint64_t recipient, plat::RecipientKind kind,
                                                      const std::uint8_t* filter, plat::NotifyHandle& out) {
  if (filter == nullptr) return plat::kErrorInvalidParameter;
  const std::uint32_t size = get32(filter);
  const std::uint32_t type = get32(filter + 4);
  Registration r{recipient, kind, type, {}, 0};
  if (type == plat::kDbtDevtypDeviceInterface && size >= plat::kDevIfaceNameOffset) {
    r.interface_class = get_guid(filter + plat::kDevIfaceClassOffset);
  } else if (type == plat::kDbtDevtypHandle && size >= plat::kDevHandleDataOffset) {
    r.handle = get64(filter + plat::kDevHandleHandleOffset);
    if (r.handle == plat::kInvalidHandle) return plat::kErrorInvalidHandle;
  } else {
    return plat::kErrorInvalidData;
  }
  if (auto hit = machine_.faults().check("device_events.register", type == plat::kDbtDevtypHandle ? "handle" : "interface");
      hit && hit->error != 0) {
    return static_cast<plat::WinError>(hit->error);
  }
  // The disks present now, before the watcher thread runs: a change made once this call has
  // returned is delivered even when the thread first looks at the machine after it.
  std::optional<std::set<std::string>> present;
  bool starts_watcher = false;
  {
    std::lock_guard g(mu_);
    starts_watcher = watch_allowed_ && !watcher_.joinable();
  }
  // The disks are listed without mu_, so another thread may start the watcher in the meantime;
  // that is why the condition is tested again under the lock before the thread is made.
  if (starts_watcher) {
    try {
      present = present_disk_paths();
    } catch (const std::exception&) {
      // An unreadable machine: the watcher's first look is its start.
    }
  }
  std::lock_guard g(mu_);
  if (kind == plat::RecipientKind::window_handle && windows_.count(recipient) == 0) return plat::kErrorInvalidHandle;
  // A service can register only with the status handle the service manager reports as running now;
  // zero is refused outright.
  if (kind == plat::RecipientKind::service_handle && (recipient == 0 || services_->running_status_handle() != recipient)) {
    return plat::kErrorInvalidHandle;
  }
  // Windows and registrations draw from the same counter, so a window handle does not also name a
  // registration.
  out = next_handle_++;
  registrations_[out] = r;
  if (watch_allowed_ && !watcher_.joinable()) {
    watcher_ = std::thread([this, present = std::move(present)]() mutable { watch_loop(std::move(present)); });
  }
  return 0;
}

plat::WinError DeviceEventsSim::unregister_notification(plat::NotifyHandle handle) {
  std::lock_guard g(mu_);
  return registrations_.erase(handle) == 1 ? 0 : plat::kErrorInvalidHandle;
}

plat::WinError DeviceEventsSim::register_window_class(std::string_view class_name, plat::WindowProc proc) {
  std::lock_guard g(mu_);
  if (class_name.empty() || !proc) return plat::kErrorInvalidParameter;
  if (classes_.count(std::string(class_name)) != 0) return plat::kErrorAlreadyExists;  // ERROR_CLASS_ALREADY_EXISTS
  classes_[std::string(class_name)] = std::move(proc);
  return 0;
}

plat::WinError DeviceEventsSim::create_window(std::string_view class_name, plat::WindowHandle& out) {
  if (auto hit = machine_.faults().check("device_events.create_window", class_name); hit && hit->error != 0) {
    return static_cast<plat::WinError>(hit->error);
  }
  std::lock_guard g(mu_);
  if (classes_.count(std::string(class_name)) == 0) return plat::kErrorInvalidParameter;  // ERROR_CANNOT_FIND_WND_CLASS
  out = next_handle_++;
  windows_[out].class_name = std::string(class_name);
  t_thread_window = out;
  return 0;
}

// The procedure gets the destroy message directly, not through the queue, and before the window is
// marked. The entry stays in the map afterwards, so messages already queued, and a quit posted by
// the procedure, can still be read; get_message erases it on the quit message.
plat::WinError DeviceEventsSim::destroy_window(plat::WindowHandle window) {
  {
    std::lock_guard g(mu_);
    auto it = windows_.find(window);
    if (it == windows_.end() || it->second.destroyed) return plat::kErrorInvalidHandle;
  }
  plat::WindowMessage m{window, plat::kWmDestroy, 0, 0, {}};
  dispatch_message(m);
  std::lock_guard g(mu_);
  windows_[window].destroyed = true;
  return 0;
}

// Returns 1 for a message, 0 for the quit message and -1 for an unknown window, which is also the
// answer after the quit was read. The quit waits its turn behind messages queued earlier.
int DeviceEventsSim::get_message(plat::WindowHandle window, plat::WindowMessage& out) {
  std::unique_lock lock(mu_);
  while (true) {
    auto it = windows_.find(window);
    if (it == windows_.end()) return -1;
    if (!it->second.queue.empty()) {
      out = std::move(it->second.queue.front());
      it->second.queue.pop_front();
      if (out.message == plat::kWmQuit) {
        windows_.erase(it);  // the loop ends; the window goes with its thread
        return 0;
      }
      return 1;
    }
    // The lock is given up while waiting, so the window is looked up afresh after each wake-up.
    // cv_ is shared by all the queues and the watcher, so a wake-up may concern another window.
    cv_.wait(lock);
  }
}

std::int64_t DeviceEventsSim::dispatch_message(plat::WindowMessage& message) {
  plat::WindowProc proc;
  {
    std::lock_guard g(mu_);
    auto it = windows_.find(message.window);
    if (it == windows_.end()) return 0;
    // The procedure is copied under the lock and called after it is released, so that it can
    // itself post messages or destroy its window.
    proc = classes_[it->second.class_name];
  }
  // lparam is made to point into the message's own bytes, so the procedure may use it only while
  // this message lives and its data is unchanged.
  if (!message.data.empty()) message.lparam = reinterpret_cast<std::uint64_t>(message.data.data());
  return proc ? proc(message.window, message.message, message.wparam, message.lparam) : 0;
}

plat::WinError DeviceEventsSim::post_message(plat::WindowHandle window, std::uint32_t message, std::uint64_t wparam,
                                             std::uint64_t lparam) {
  std::lock_guard g(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return plat::kErrorInvalidHandle;  // ERROR_INVALID_WINDOW_HANDLE
  it->second.queue.push_back({window, message, wparam, lparam, {}});
  cv_.notify_all();
  return 0;
}

void DeviceEventsSim::post_quit_message(int exit_code) {
  if (t_thread_window != 0) post_message(t_thread_window, plat::kWmQuit, static_cast<std::uint64_t>(exit_code), 0);
}

std::int64_t DeviceEventsSim::default_window_proc(plat::WindowHandle window, std::uint32_t message, std::uint64_t,
                                                  std::uint64_t) {
  // Closing destroys the window at once, which calls the window's procedure again with the destroy
  // message before this returns.
  if (message == plat::kWmClose) destroy_window(window);
  return 0;
}

// Expects mu_ to be held and returns how many deliveries were accepted. Each matching registration
// gets its own copy, so a window registered twice for the same class receives two messages.
// post_control is called with mu_ still held, so it must not come back into this object on the
// same thread.
int DeviceEventsSim::deliver_locked(std::unique_lock<std::mutex>& lock, std::uint32_t filter_kind, std::uint32_t event_type,
                                    const std::vector<std::uint8_t>& record, std::uint32_t control) {
  (void)lock;
  int n = 0;
  for (const auto& [notify, r] : registrations_) {
    if (r.filter_kind != filter_kind) continue;
    std::vector<std::uint8_t> bytes = record;
    if (filter_kind == plat::kDbtDevtypHandle && bytes.size() >= plat::kDevHandleDataOffset) {
      // The record names the registration's handles.
      for (int i = 0; i < 8; ++i) {
        // Handle records arrive with placeholders here and are stamped per recipient: handle
        // 0x1234 is written as 34 12 followed by six zeros. No handle or event GUID is compared,
        // so every handle registration gets the event.
        bytes[plat::kDevHandleHandleOffset + i] = static_cast<std::uint8_t>(r.handle >> (8 * i));
        bytes[plat::kDevHandleNotifyOffset + i] = static_cast<std::uint8_t>(notify >> (8 * i));
      }
    } else if (filter_kind == plat::kDbtDevtypDeviceInterface && bytes.size() >= plat::kDevIfaceNameOffset &&
               get_guid(bytes.data() + plat::kDevIfaceClassOffset) != r.interface_class) {
      continue;
    }
    if (r.kind == plat::RecipientKind::service_handle) {
      if (services_->post_control(control, event_type, std::move(bytes), r.recipient)) ++n;
    } else {
      auto it = windows_.find(r.recipient);
      if (it == windows_.end() || it->second.destroyed) continue;
      it->second.queue.push_back({r.recipient, plat::kWmDeviceChange, event_type, 0, std::move(bytes)});
      ++n;
    }
  }
  cv_.notify_all();
  return n;
}

int DeviceEventsSim::deliver_record(std::uint32_t event_type, std::vector<std::uint8_t> record) {
  // The type at offset 4 selects the registrations, so a record without a complete 8-byte header
  // is delivered to nobody.
  if (record.size() < 8) return 0;
  std::unique_lock lock(mu_);
  return deliver_locked(lock, get32(record.data() + 4), event_type, record, plat::kServiceControlDeviceEvent);
}

int DeviceEventsSim::deliver_disk_event(std::uint32_t event_type, const std::string& interface_path) {
  return deliver_record(event_type, encode_interface_record(plat::kGuidDevinterfaceDisk, interface_path));
}

int DeviceEventsSim::deliver_driver_event(std::uint32_t event_code, const std::string& text, const plat::Guid& guid) {
  return deliver_record(plat::kDbtCustomEvent, encode_handle_record(0, 0, guid, event_code, text));
}

// Power events need no registration: each window not yet destroyed gets one, and the service
// manager is offered one too. The lock is released before that second step.
int DeviceEventsSim::deliver_power_event(std::uint32_t event_type) {
  int n = 0;
  {
    std::lock_guard g(mu_);
    for (auto& [h, w] : windows_) {
      if (w.destroyed) continue;
      w.queue.push_back({h, plat::kWmPowerBroadcast, event_type, 0, {}});
      ++n;
    }
    cv_.notify_all();
  }
  if (services_->post_control(plat::kServiceControlPowerEvent, event_type)) ++n;
  return n;
}

int DeviceEventsSim::registration_count() const {
  std::lock_guard g(mu_);
  return static_cast<int>(registrations_.size());
}

// Turning watching on starts nothing by itself; the next successful registration does. Turning it
// off moves the thread out under the lock and joins it outside, and stopping_ is cleared only
// after the join, so that the old thread sees it and a later one can run.
void DeviceEventsSim::set_watch_world(bool on) {
  std::thread stop;
  {
    std::lock_guard g(mu_);
    watch_allowed_ = on;
    if (!on && watcher_.joinable()) {
      stopping_ = true;
      cv_.notify_all();
      stop = std::move(watcher_);
    }
  }
  if (stop.joinable()) stop.join();
  std::lock_guard g(mu_);
  stopping_ = false;
}

std::set<std::string> DeviceEventsSim::present_disk_paths() {
  std::set<std::string> out;
  auto& tree = machine_.device_tree();
  std::vector<std::string> ids;
  if (tree.present_devices(plat::kGuidDevinterfaceDisk, ids) != 0) return out;
  for (const auto& id : ids) {
    std::vector<plat::DeviceInterface> ifs;
    if (tree.interfaces(id, plat::kGuidDevinterfaceDisk, ifs) != 0) continue;
    for (const auto& i : ifs) out.insert(i.path);
  }
  return out;
}

// With a start set, the first look is compared with it and differences are delivered; without one,
// the first look only becomes the baseline.
void DeviceEventsSim::watch_loop(std::optional<std::set<std::string>> start) {
  std::uint64_t revision = ~std::uint64_t{0};
  const bool first_look_is_start = !start;
  bool first = true;
  std::set<std::string> disks = start.value_or(std::set<std::string>{});
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The world is read and events are delivered unlocked, since the deliver functions take mu_
    // themselves.
    lock.unlock();
    try {
      auto world = machine_.world().snapshot();
      const std::uint64_t rev = world->value("revision", std::uint64_t{0});
      // The initial all-ones revision makes the first round count as a change. Later rounds list
      // the disks only when the revision differs.
      if (rev != revision) {
        revision = rev;
        std::set<std::string> now = present_disk_paths();
        if (!(first && first_look_is_start)) {
          // Removals go out before arrivals: from {A, B} to {B, C}, A is reported removed, then C
          // arrived, and B is not mentioned.
          for (const auto& p : disks) {
            if (now.count(p) == 0) deliver_disk_event(plat::kDbtDeviceRemoveComplete, p);
          }
          for (const auto& p : now) {
            if (disks.count(p) == 0) deliver_disk_event(plat::kDbtDeviceArrival, p);
          }
        }
        disks = std::move(now);
        first = false;
        const bool has_events = (world->contains("driver_events") && !(*world)["driver_events"].empty()) ||
                                (world->contains("power_events") && !(*world)["power_events"].empty());
        if (has_events) {
          Json driver_events = Json::array(), power_events = Json::array();
          // The events are read again from the world being updated, not from the snapshot, and
          // erased in the same step, so one added since the snapshot is delivered rather than
          // lost. Delivery follows after the update has ended.
          machine_.world().update([&](Json& w) {
            if (w.contains("driver_events")) driver_events = w["driver_events"];
            if (w.contains("power_events")) power_events = w["power_events"];
            w.erase("driver_events");
            w.erase("power_events");
            return true;
          });
          for (const auto& e : driver_events) {
            if (!e.is_object()) continue;
            deliver_driver_event(e.value("code", 0u), e.value("nqn", std::string()));
          }
          for (const auto& e : power_events) {
            if (e.is_number_unsigned()) deliver_power_event(e.get<std::uint32_t>());
          }
        }
      }
    } catch (const std::exception&) {
      // An unreadable world is looked at again on the next round.
    }
    lock.lock();
    // Other users of cv_ may wake this wait, but the predicate sends it back to sleep; only
    // stopping_ ends the 250 ms pause early.
    cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
  }
}

// The service manager and the device notifications come together: notifications for a service
// arrive through its dispatcher.
const ComponentRegistration kServiceControlRegistration("service_control", [](Machine& m) {
  auto services = std::make_shared<ServiceManagerSim>(m.world(), m.faults());
  if (!m.interfaces().service_manager) m.interfaces().service_manager = services;
  if (!m.interfaces().device_events) m.interfaces().device_events = std::make_shared<DeviceEventsSim>(m, services);
});

}  // namespace sim
