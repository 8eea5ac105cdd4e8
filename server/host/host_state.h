#pragma once

// Process-wide values of the service host, shared by the command line, the server run, the
// service control handlers and the device notifications.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "plat/device_events.h"
#include "plat/service_manager.h"

namespace grpc {
class Server;
}
class HostCore;

inline constexpr const char* kServiceName = "TarvoServer";

// Listening port (default tvshared::kDefaultPort, set by -p); read by run_server.
int listen_port();
void set_listen_port(int port);

// Console mode (set by `debug`).
bool console_mode();
void set_console_mode(bool on);

// The service state (1 stopped, 2 start pending, 3 stop pending, 4 running).
std::atomic<std::uint32_t>& service_state();

// The status handle of service mode (0: console mode or not registered).
plat::StatusHandle status_handle();
void set_status_handle(plat::StatusHandle handle);

// Core reference: set as soon as the core exists, cleared by undo callback 2. Handlers take their
// own reference for the length of their call.
std::shared_ptr<HostCore> core_ref();
void set_core_ref(std::shared_ptr<HostCore> core);

// Server pointer. shutdown_server() shuts the published server down (when there is one) while
// holding the guard; clear_server() takes the pointer away under the same guard, so a server is
// destroyed only after every handler inside its shutdown has returned.
void publish_server(grpc::Server* server);
bool shutdown_server();
grpc::Server* clear_server();

// The device notifications and the console-mode window (Part of the notification code).
std::atomic<plat::NotifyHandle>& disk_notify_handle();
std::atomic<plat::NotifyHandle>& driver_notify_handle();
std::atomic<plat::WindowHandle>& notify_window();

// Resets every value above to its start (tests).
void reset_host_state();
