#pragma once

// What the server run needs of the service core and of the three RPC service objects, behind
// one small seam: the run (run_server.cc) and the handlers reach the core only through HostCore,
// and the service objects through HostServices. server_parts_default.cc makes them from
// TarvoService and the service objects; tests install parts of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/device_event.h"

namespace grpc {
class Service;
}
class CCManager;
class ResourceUpdateNotifier;
class TarvoConfig;
class TarvoEventDB;
class TarvoHandle;

class HostCore {
 public:
  virtual ~HostCore() = default;
  // TarvoService::init, the caller not holding the service lock.
  [[nodiscard]] virtual int init() = 0;
  // The core's stop check: agree, refuse, or lock_busy when a call held the service lock too long
  // (asked again with `wait_for_lock`, the check waits for the lock without limit).
  enum class StopAnswer { agree, refuse, lock_busy };
  [[nodiscard]] virtual StopAnswer prepare_shutdown(bool wait_for_lock) = 0;
  // TarvoService::shutdown: false when its last configuration save failed.
  [[nodiscard]] virtual bool shutdown() = 0;
  // TarvoService::handle_device_event: a decoded device notification, handed over from the
  // notification thread.
  virtual void handle_device_event(const DeviceEvent& event) = 0;
};

class HostServices {
 public:
  virtual ~HostServices() = default;
  // TarvoAsyncAPIService::Initialize (starts the notifier thread).
  virtual void initialize() = 0;
  // The services to register, in order: public, private, asynchronous.
  virtual std::vector<grpc::Service*> services() = 0;
  // TarvoAsyncAPIService::Shutdown, then the asynchronous service object is destroyed (with its
  // core and notifier references).
  virtual void shutdown_async() = 0;
};

struct ServerParts {
  std::function<std::shared_ptr<HostCore>(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<TarvoConfig> config,
                                          std::shared_ptr<ResourceUpdateNotifier> notifier,
                                          std::shared_ptr<TarvoEventDB> event_db,
                                          std::shared_ptr<CCManager> cc_manager, std::uint32_t cpu_count)>
      make_core;
  std::function<std::unique_ptr<HostServices>(const std::shared_ptr<HostCore>& core,
                                              std::shared_ptr<ResourceUpdateNotifier> notifier)>
      make_services;
};

// The parts of this build (server_parts_default.cc).
ServerParts default_server_parts();
// The parts run_server uses: the default ones unless a test installed others.
ServerParts& server_parts();
