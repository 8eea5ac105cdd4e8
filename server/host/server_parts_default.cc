// The parts of this build: the service core TarvoService behind HostCore, and the three RPC
// service objects behind HostServices.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/service.h"
#include "host/async_service.h"
#include "host/private_service.h"
#include "host/public_service.h"
#include "host/server_parts.h"

namespace {

// TarvoService as the run sees it.
class CoreAdapter : public HostCore {
 public:
  explicit CoreAdapter(std::shared_ptr<TarvoService> core) : core_(std::move(core)) {}
  int init() override { return core_->init(false); }
  StopAnswer prepare_shutdown(bool wait_for_lock) override {
    switch (core_->stop_check(wait_for_lock)) {
      case TarvoService::StopCheck::agree:
        return StopAnswer::agree;
      case TarvoService::StopCheck::lock_busy:
        return StopAnswer::lock_busy;
      default:
        return StopAnswer::refuse;
    }
  }
  bool shutdown() override { return core_->shutdown(); }
  void handle_device_event(const DeviceEvent& event) override { core_->handle_device_event(event); }
  const std::shared_ptr<TarvoService>& core() const { return core_; }

 private:
  std::shared_ptr<TarvoService> core_;
};

// The public and private services hold weak references to the core, the asynchronous one shared
// references to the notifier and the core.
class RpcServices : public HostServices {
 public:
  RpcServices(const std::shared_ptr<TarvoService>& core, std::shared_ptr<ResourceUpdateNotifier> notifier)
      : public_(core), private_(core), async_(std::make_unique<TarvoAsyncAPIService>(std::move(notifier), core)) {}
  void initialize() override { async_->Initialize(); }
  std::vector<grpc::Service*> services() override { return {&public_, &private_, async_.get()}; }
  void shutdown_async() override {
    async_->Shutdown();
    async_.reset();
  }

 private:
  TarvoPublicService public_;
  TarvoPrivateAPIService private_;
  std::unique_ptr<TarvoAsyncAPIService> async_;
};

}  // namespace

ServerParts default_server_parts() {
  ServerParts parts;
  parts.make_core = [](std::shared_ptr<TarvoHandle> handle, std::shared_ptr<TarvoConfig> config,
                       std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<TarvoEventDB> event_db,
                       std::shared_ptr<CCManager> cc_manager, std::uint32_t cpus) -> std::shared_ptr<HostCore> {
    return std::make_shared<CoreAdapter>(std::make_shared<TarvoService>(
        std::move(handle), std::move(config), std::move(notifier), std::move(event_db), std::move(cc_manager), cpus));
  };
  // The default services serve the default core: parts with a core of their own bring their own
  // services as well (tests/host/host_fixture.h).
  parts.make_services = [](const std::shared_ptr<HostCore>& core,
                           std::shared_ptr<ResourceUpdateNotifier> notifier) -> std::unique_ptr<HostServices> {
    return std::make_unique<RpcServices>(std::static_pointer_cast<CoreAdapter>(core)->core(), std::move(notifier));
  };
  return parts;
}

ServerParts& server_parts() {
  static auto* parts = new ServerParts(default_server_parts());
  return *parts;
}
