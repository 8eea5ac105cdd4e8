/*
 * Keeps the process-wide state that the command line, the server run and the event handlers share.
 * Plain values are atomics, read and written without a lock; the core reference and the server
 * pointer have a mutex apiece. A run publishes its server, any thread may then ask for its
 * shutdown, and clear_server must take the pointer back before the server is destroyed.
 */
#include "host/host_state.h"

#include <chrono>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "tvshared/default_port.h"

namespace {

// How long a server shutdown lets calls in progress finish before it cancels them (open
// resource-change streams never end by themselves).
constexpr auto kShutdownGrace = std::chrono::seconds(5);

std::atomic<int> g_port{tvshared::kDefaultPort};
std::atomic<bool> g_console{false};
std::atomic<plat::StatusHandle> g_status_handle{0};

// Allocated once and never deleted, so a thread still running during static destruction finds a
// live mutex.
std::mutex& core_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<HostCore>& core_holder() {
  static auto* c = new std::shared_ptr<HostCore>;
  return *c;
}

std::mutex& server_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
grpc::Server* g_server = nullptr;

}  // namespace

int listen_port() { return g_port.load(); }
void set_listen_port(int port) { g_port.store(port); }

bool console_mode() { return g_console.load(); }
void set_console_mode(bool on) { g_console.store(on); }

std::atomic<std::uint32_t>& service_state() {
  static std::atomic<std::uint32_t> state{plat::kServiceStopped};
  return state;
}

plat::StatusHandle status_handle() { return g_status_handle.load(); }
void set_status_handle(plat::StatusHandle handle) { g_status_handle.store(handle); }

std::shared_ptr<HostCore> core_ref() {
  std::lock_guard g(core_mutex());
  return core_holder();
}

void set_core_ref(std::shared_ptr<HostCore> core) {
  std::shared_ptr<HostCore> old;
  {
    std::lock_guard g(core_mutex());
    // Swapping under the lock but releasing after it matters: a core destructor that reached
    // core_ref() would otherwise deadlock on this non-recursive mutex.
    old = std::exchange(core_holder(), std::move(core));
  }
  // `old` (maybe the last reference) goes outside the lock.
}

void publish_server(grpc::Server* server) {
  std::lock_guard g(server_mutex());
  g_server = server;
}

bool shutdown_server() {
  std::lock_guard g(server_mutex());
  if (g_server == nullptr) return false;
  // Blocks with the guard held, so clear_server waits until this returns.
  g_server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  return true;
}

grpc::Server* clear_server() {
  std::lock_guard g(server_mutex());
  return std::exchange(g_server, nullptr);
}

std::atomic<plat::NotifyHandle>& disk_notify_handle() {
  static std::atomic<plat::NotifyHandle> h{0};
  return h;
}
std::atomic<plat::NotifyHandle>& driver_notify_handle() {
  static std::atomic<plat::NotifyHandle> h{0};
  return h;
}
std::atomic<plat::WindowHandle>& notify_window() {
  static std::atomic<plat::WindowHandle> h{0};
  return h;
}

// Drops pointers and handles without shutting down or unregistering anything; that must have
// happened before.
void reset_host_state() {
  set_listen_port(tvshared::kDefaultPort);
  set_console_mode(false);
  service_state().store(plat::kServiceStopped);
  set_status_handle(0);
  set_core_ref(nullptr);
  publish_server(nullptr);
  disk_notify_handle().store(0);
  driver_notify_handle().store(0);
  notify_window().store(0);
}
