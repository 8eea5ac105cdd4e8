// Start-up with rollback: every resource a later step may need to give back registers its undo
// step in the service's undo list as soon as it exists; a failed step runs the list, newest first.

#include <chrono>
#include <system_error>
#include <vector>

#include "common/logger.h"
#include "core/service.h"
#include "hw/led/led_manager.h"
#include "hw/windows/sysinfo.h"
#include "plat/platform.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/gpu_launch.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/settings.h"

namespace {

// Objects a GPU thread that could not be joined may still use: kept until the process ends.
void keep_until_exit(std::shared_ptr<void> object) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mu;
  std::lock_guard l(mu);
  kept->push_back(std::move(object));
}

}  // namespace

int TarvoService::init(bool locked) {
  // The local rollback list holds one step: run the service's undo list.
  CallbackList rollback;
  rollback.add([this] { undo_->run_all(); });
  std::unique_lock<std::mutex> guard(lock_, std::defer_lock);
  if (!locked) guard.lock();
  if (ready_.load()) {
    rollback.clear();
    return -103;
  }
  int rc = 0;
  try {
    rc = init_locked();
  } catch (...) {
    // A thread that could not be started: stop what did start, undo, and let the error out.
    if (worker_thread_.joinable()) {
      worker_running_ = false;
      guard.unlock();
      worker_thread_.join();
      guard.lock();
    }
    if (gpu_thread_.joinable()) {
      kick_gpu_thread(true);
      join_gpu_thread_bounded();
    }
    self_hold_.reset();
    throw;
  }
  if (rc == 0) {
    rollback.clear();
    ready_ = true;
  }
  return rc;
}

int TarvoService::init_locked() {
  auto log = service_logger();

  // Event database.
  event_db_ = TarvoEventDB::instance();
  if (!event_db_) {
    log->error("Failed to initialize event DB");
    return -22;
  }
  undo_->add([this] { event_db_.reset(); });

  // The consistency-check manager joins here (step and undo step) once it exists.

  // Settings.
  {
    TarvoServerConfig settings;
    if (settings.get("hags")) {
      bool changed = false;
      ensure_hw_sch_mode(changed);
      if (changed) hags_reboot_pending_ = true;
    }
    if (!settings.get("adaptive_gpu_kernel")) adaptive_gpu_kernel_ = false;
  }
  if (hags_reboot_pending_.load()) return -22;

  // GPU device (NVML first: the device checks use it).
  gpu_nvml_init();
  gpu_ = GPUDevice::create(handle_, 0);
  if (!gpu_) {
    log->error("Failed to get GPU device");
    return -22;
  }
  undo_->add([this] {
    if (gpu_thread_lost_) keep_until_exit(gpu_);
    gpu_.reset();
  });

  // DMA space.
  dma_ = DMASpace::setup(handle_, gpu_);
  if (!dma_) {
    log->error("Failed to setup host DMA memory");
    return -12;
  }
  undo_->add([this] {
    if (gpu_thread_lost_) keep_until_exit(dma_);
    dma_.reset();
  });

  // GPU tables.
  if (init_gpu_resources(dma_->dma_pool(), dma_->addr_offs()) != 0) {
    log->error("Failed to init GPU device resources");
    return -12;
  }
  undo_->add([this] {
    if (!gpu_thread_lost_) free_gpu_paddr_tbls();
  });

  // Control page: all zero, no background job. Nothing may point into it once the DMA space goes.
  ipc_desc_ = dma_->ipc_page();
  ipc_ = ipc_page_at(ipc_desc_.host);
  ipc_->reset();
  undo_->add([this] {
    ipc_ = nullptr;
    ipc_desc_ = {};
  });

  apply_led_config();

  plat::system().sleep_for(std::chrono::seconds(1));

  // Drives, drive groups with their virtual drives and stripe-cache pairings join here.

  save_and_notify();

  // GPU thread, with a clean assertion state, and the worker. While they run they hold the object.
  self_hold_ = weak_from_this().lock();
  {
    std::lock_guard hl(handshake_);
    gpu_thread_running_ = true;
    gpu_thread_exited_ = false;
  }
  ipc_->set_assert_code(0);
  ipc_->set_report_done(false);
  gpu_thread_ = std::thread([this] { gpu_thread(); });
  worker_running_ = true;
  worker_thread_ = std::thread([this] { worker_thread(); });

  if (!dg_map_.empty()) kick_gpu_thread(false);
  return 0;
}

void TarvoService::apply_led_config() {
  if (!led_manager_ || !config_) return;
  tvapi::TarvoConfig& conf = config_->message();
  if (!conf.has_led_conf() || conf.led_conf().auto_import()) {
    tvapi::LedConfig fresh;
    if (led_manager_->read_led_config(fresh) == 0) {
      led_manager_->set_led_config(fresh);
      config_->set_led_config(fresh);
    }
    return;
  }
  led_manager_->set_led_config(conf.led_conf());
}
