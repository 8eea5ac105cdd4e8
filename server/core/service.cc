// The service core object: construction, destruction, the call gate and save_and_notify.

#include "core/service.h"

#include "common/errors.h"
#include "common/logger.h"
#include "plat/errors.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "raid/sets/virtual_drive.h"
#include "hw/led/led_manager.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"
#include "tarvoapi_private.pb.h"

namespace {

// The reason of a failed configuration save, for the caller (the file write's negated Windows
// error code).
std::string save_error_text(int rc) {
  const auto code = static_cast<plat::WinError>(-static_cast<int64_t>(rc));
  switch (code) {
    case plat::kErrorDiskFull: return "there is not enough space on the disk";
    case plat::kErrorAccessDenied: return "access is denied";
    case plat::kErrorWriteProtect: return "the media is write protected";
    case plat::kErrorWriteFault: return "the device cannot write";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

TarvoService::TarvoService(std::shared_ptr<TarvoHandle> handle, std::shared_ptr<TarvoConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<TarvoEventDB> event_db,
                           std::shared_ptr<CCManager> cc_manager, uint32_t cpu_count)
    : undo_(std::make_unique<CallbackList>()),
      led_manager_(TarvoLedManager::instance(handle)),
      handle_(std::move(handle)),
      config_(std::move(config)),
      notifier_(std::move(notifier)),
      cpu_count_(cpu_count),
      given_event_db_(std::move(event_db)),
      given_cc_manager_(std::move(cc_manager)) {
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

int TarvoService::save_config() {
  if (!config_) return 0;
  int file_rc = 0;
  std::vector<int> failed_copies;
  const int rc = config_->save(&pd_map_, &file_rc, &failed_copies);
  std::string failure;
  if (file_rc != 0) {
    failure = save_error_text(file_rc);
  } else if (rc == kErrTooLarge) {
    failure = "it is larger than the metadata area of the drives";
  } else if (rc != 0 || !failed_copies.empty()) {
    std::string ids;
    for (int id : failed_copies) ids += (ids.empty() ? "PD" : ", PD") + std::to_string(id);
    failure = "its copy could not be written to " + (ids.empty() ? std::string("the drives") : ids);
  }
  if (!failure.empty()) {
    if (save_failure_ != failure)
      service_logger()->error("The configuration is not saved ({}); saves go on trying", failure);
    save_failure_ = failure;
    config_behind_ = true;
    // A deleted drive keeps its area and controller until the file no longer names it.
    if (file_rc != 0) return file_rc;
    release_deleted_pds();
    return rc != 0 ? rc : kErrIo;
  }
  if (config_behind_) service_logger()->info("The configuration file holds the service's model again");
  config_behind_ = false;
  save_failure_.clear();
  release_deleted_pds();
  return 0;
}

grpc::Status TarvoService::save_and_notify(std::string_view done) {
  const int rc = save_config();
  if (notifier_) (void)notifier_->notify({tvapi::TARVO_PD, tvapi::TARVO_DG, tvapi::TARVO_VD, tvapi::TARVO_CC});
  if (rc == 0) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INTERNAL, not_saved_text(done));
}

std::string TarvoService::not_saved_text(std::string_view done) const {
  return std::string(done) + ", but the configuration could not be saved: " + save_failure_ +
         "; the service saves it again every second";
}

void TarvoService::record_change() {
  // The failure is logged by save_config; the worker's pass tries again.
  (void)save_and_notify("The change was made");
}

void TarvoService::record_pd(const TarvoPhysicalDrive& pd) { (void)config_->update_pd(pd); }
void TarvoService::record_dg(const TarvoDriveGroup& dg) { (void)config_->update_dg(dg); }
void TarvoService::record_vd(const TarvoVirtualDrive& vd) { (void)config_->update_vd(vd); }
