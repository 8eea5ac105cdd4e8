// The service core object: construction, destruction, the call gate and save_and_notify.

#include "core/service.h"

#include "common/logger.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "hw/led/led_manager.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"

TarvoService::TarvoService(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<TarvoConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, uint32_t cpu_count)
    : undo_(std::make_unique<CallbackList>()),
      led_manager_(TarvoLedManager::instance(handle)),
      handle_(std::move(handle)),
      config_(std::move(config)),
      notifier_(std::move(notifier)),
      cpu_count_(cpu_count) {
  if (config_) {
    uuid_low_ = config_->message().uuid_low();
    uuid_high_ = config_->message().uuid_high();
  }
}

TarvoService::~TarvoService() {
  stop_event_thread();  // no notification is carried out on a going object
  // Both threads hold the object (self_hold_) while they run, so they have ended here; joining
  // is only what std::thread asks for.
  if (worker_thread_.joinable()) worker_thread_.join();
  if (gpu_thread_.joinable()) gpu_thread_.join();
  // The undo steps still registered run now, newest first.
  undo_.reset();
}

grpc::Status TarvoService::check_gate() const {
  if (hags_reboot_pending_.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kHagsRebootText);
  if (!ready_.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  return grpc::Status::OK;
}

void TarvoService::save_and_notify() {
  if (config_) config_->save(&pd_map_);
  if (notifier_) notifier_->notify({tvapi::TARVO_PD, tvapi::TARVO_DG, tvapi::TARVO_VD, tvapi::TARVO_CC});
}
