#include "host/run_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "common/callback_list.h"
#include "common/logger.h"
#include "host/host_state.h"
#include "host/notifications.h"
#include "host/server_parts.h"
#include "host/service_control.h"
#include "hw/driver/channel.h"
#include "hw/driver/tarvo_handle.h"
#include "os/nvme_binding.h"
#include "plat/device_events.h"
#include "plat/platform.h"
#include "raid/sets/cc_manager.h"
#include "raid/gpu/ipc_page.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/program_version.h"
#include "store/resource_notifier.h"
#include "tarvoapi_private.pb.h"

namespace {

constexpr std::uint32_t kExitDevNotExist = 55;
constexpr std::uint32_t kExitInvalidHandle = 6;
constexpr std::uint32_t kExitServerFailed = 1;
constexpr std::uint32_t kMaxCpus = 128;

// True when another program already listens on 127.0.0.1:port. The probe binds as the gRPC
// server does (address reuse on, port reuse off), so a port left in TIME_WAIT by an earlier run
// counts as free.
bool listen_port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;  // no probe: the server build below still reports a taken port
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// The CPU count the core is given: the driver's, at most kMaxCpus. A failed query (negative) also
// gives the cap, compared unsigned.
std::uint32_t core_cpu_count(const std::shared_ptr<TarvoHandle>& handle) {
  const int cpus = ioctl_get_cpu_nr(handle);
  service_logger()->info("System have {} cpus", cpus);
  return static_cast<std::uint32_t>(cpus) > kMaxCpus ? kMaxCpus : static_cast<std::uint32_t>(cpus);
}

// Console mode: the window that receives the device notifications, started and ready.
std::thread start_notification_window(const std::shared_ptr<TarvoHandle>& handle) {
  std::promise<void> ready;
  auto started = ready.get_future();
  const plat::Handle native = handle->get();
  std::thread window =
      plat::start_thread([native, ready = std::move(ready)]() mutable { device_event_window_thread(native, &ready); });
  started.wait();
  return window;
}

// Console mode: the notification window ends, before the rest of the run is taken down.
void end_notification_window(std::thread& window) {
  if (const auto native = notify_window().load(); native != 0) {
    plat::platform().device_events->post_message(native, plat::kWmQuit, 0, 0);
  }
  if (window.joinable()) window.join();
}

// NVMe controllers on the product's driver that are no configured drive go back to the system.
void release_unconfigured_controllers(const TarvoConfig& config) {
  std::vector<std::string> guids;
  for (const auto& [id, pd] : config.message().pd_map_v3()) guids.push_back(pd.guid());
  (void)release_unconfigured_nvme(guids);  // logged where it fails; the run goes on without them
}

// The gRPC server on `address` with the services: health service and reflection on, no transport
// security. Empty when the address cannot be served.
std::unique_ptr<grpc::Server> start_grpc_server(const std::string& address, HostServices& services) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // Without this a second server could bind the same port and the failure below would never be seen.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  for (grpc::Service* s : services.services()) builder.RegisterService(s);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) return nullptr;
  return server;
}

// Serves until the server is shut down, but only while still start pending: a stop accepted
// during start-up skips the wait.
void serve(grpc::Server& server) {
  std::uint32_t expected = plat::kServiceStartPending;
  if (service_state().compare_exchange_strong(expected, plat::kServiceRunning)) {
    if (!console_mode()) report_service_status(plat::kServiceRunning, 0, 0);
    server.Wait();
  }
}

}  // namespace

int run_server() {
  auto log = service_logger();
  auto undo = std::make_unique<CallbackList>();  // every acquired resource adds its undo here

  fill_nvme_qp_table_ones();

  // A second server on a port that is already served must end before it opens the driver: its
  // core would bring up, and its ordered stop take down, the drives and groups that the running
  // service owns.
  const std::string address = "127.0.0.1:" + std::to_string(listen_port());
  if (listen_port_taken(listen_port())) {
    log->error("Failed to start server on {}: the address cannot be used", address);
    log->info("Shutting down...");
    undo.reset();
    report_service_status(plat::kServiceStopped, kExitServerFailed, 0);
    return kRunServerFailed;
  }

  std::shared_ptr<TarvoHandle> handle = open_tarvo_handle();
  if (!handle) {
    log->error("Failed to open tarvo kernel interface");
    undo.reset();
    report_service_status(plat::kServiceStopped, kExitDevNotExist, 0);
    return kRunNoDriver;
  }
  undo->add([&handle] { handle.reset(); });

  log->info("Tarvo Server starting v{}... (PID: {})", program_version_text(), static_cast<long>(::getpid()));
  if (std::string version; ioctl_get_driver_version(handle, version) == 0) {  // a failed query is not logged
    log->info("tarvo kernel driver version: {}", version);
  }

  std::shared_ptr<TarvoConfig> config = TarvoConfig::instance();  // loads and upgrades the file
  if (!config) {
    log->error("Failed to initialize tarvo config");
    undo->run_all();
    undo.reset();
    report_service_status(plat::kServiceStopped, kExitInvalidHandle, 0);
    return kRunNoConfig;
  }

  const std::uint32_t cpu_count = core_cpu_count(handle);
  std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::instance();
  // Null when they cannot be opened: the core's start-up reports it and fails.
  std::shared_ptr<TarvoEventDB> event_db = TarvoEventDB::instance();
  std::shared_ptr<CCManager> cc_manager = CCManager::instance();

  ServerParts parts = server_parts();
  std::shared_ptr<HostCore> core = parts.make_core(handle, config, notifier, std::move(event_db), std::move(cc_manager), cpu_count);
  set_core_ref(core);
  undo->add([] { set_core_ref(nullptr); });

  std::unique_ptr<HostServices> services = parts.make_services(core, notifier);
  services->initialize();  // starts the notifier thread
  undo->add([&services] { services->shutdown_async(); });

  std::thread window_thread;
  if (console_mode()) window_thread = start_notification_window(handle);

  (void)core->init();  // a failed or refused start-up leaves the core not ready; the gate answers 14
  bool saved_at_stop = true;
  undo->add([&core, &saved_at_stop] {
    saved_at_stop = core->shutdown();
    core.reset();
  });

  if (!console_mode() && status_handle() != 0) {  // service mode: device notifications
    if (!register_device_notifications(handle->get())) {
      log->error("Failed to register device interface notify");
      unregister_device_notifications();  // the disk-interface registration may stand alone
      undo->run_all();
      undo.reset();
      join_deferred_stop();
      report_service_status(plat::kServiceStopped, kExitInvalidHandle, 0);
      return kRunNotifyFailed;
    }
  }
  undo->add([] { unregister_device_notifications(); });

  release_unconfigured_controllers(*config);

  int result = kRunOk;
  std::uint32_t exit_code = 0;
  std::unique_ptr<grpc::Server> server = start_grpc_server(address, *services);
  if (!server) {
    log->error("Failed to start server on {}: the address cannot be used", address);
    result = kRunServerFailed;
    exit_code = kExitServerFailed;
  } else {
    publish_server(server.get());
    undo->add([&server] {
      clear_server();  // waits for a stop handler still inside the server's shutdown
      server.reset();
    });
    log->info("Server listening on {}", address);
    serve(*server);
  }

  if (console_mode()) end_notification_window(window_thread);
  log->info("Shutting down...");
  undo->run_all();  // newest first
  undo.reset();
  services.reset();
  join_deferred_stop();
  if (!saved_at_stop && result == kRunOk) {
    // The next start would load a configuration older than the one the service ran with.
    log->error("The configuration could not be saved at the stop; the file holds an older state");
    result = kRunConfigNotSaved;
    exit_code = plat::kErrorWriteFault;
  }
  report_service_status(plat::kServiceStopped, exit_code, 0);
  return result;
}
