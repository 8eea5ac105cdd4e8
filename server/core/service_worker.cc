// The worker thread: about once a second a pass under the service lock, then, outside it, the
// diagnostic report of a GPU assertion.

#include <chrono>
#include <mutex>

#include "common/logger.h"
#include "core/service.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_device.h"
#include "store/event_db.h"

namespace {
constexpr auto kWorkerPeriod = std::chrono::seconds(1);
constexpr auto kWorkerLockPatience = std::chrono::milliseconds(3000);
constexpr int kEventKeep = 1000;
}  // namespace

void TarvoService::worker_thread() {
  service_logger()->info("worker thread: started");
  if (gpu_) gpu_->select_device();
  plat::System& sys = plat::system();
  auto last_pass = sys.steady_now();
  while (worker_running_.load()) {
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock() && sys.steady_now() - last_pass > kWorkerLockPatience) guard.lock();
    // A worker that waited for the lock checks again that it should still run: shutdown may have
    // taken the disks offline meanwhile.
    if (guard.owns_lock() && worker_running_.load()) {
      last_pass = sys.steady_now();
      const int changed = run_pass();
      gpu_decision(changed);
      if (pass_counter_.load() % 8 == 0) trim_events();
      guard.unlock();
      generate_diag_report();
    } else if (guard.owns_lock()) {
      guard.unlock();
    }
    if (!worker_running_.load()) break;
    sys.sleep_for(kWorkerPeriod);
    ++pass_counter_;
  }
  service_logger()->info("worker thread: exited");
}

int TarvoService::run_pass() {
  int changed = 0;
  changed += check_gpu_pd_states();
  changed += poll_sync_progress();
  changed += replace_with_hotspare();
  changed += cc_tick();
  changed += poll_pd_smart();
  changed += check_internal_io_failures();
  return changed;
}

void TarvoService::gpu_decision(int changed) {
  if (changed) {
    kick_gpu_thread(false);
    return;
  }
  const bool idle = all_dgs_idle();
  if (!adaptive_gpu_kernel_ || !ipc_) return;
  keep_alive_ = false;
  const uint64_t pending = ipc_->get_pending_work();
  if (kernels_stopped_.load()) {
    if (pending != 0) kick_gpu_thread(false);  // wake up
  } else if (pending == 0 && idle) {
    kick_gpu_thread(false);  // let the kernels idle
  }
}

void TarvoService::trim_events() {
  if (!event_db_) return;
  if (event_db_->count_events() > kEventKeep) event_db_->purge_events(0, -1);
}

// The steps over drives, groups, hot spares and the consistency check join with their objects;
// until then they have nothing to look at.
int TarvoService::check_gpu_pd_states() { return 0; }
int TarvoService::poll_sync_progress() { return 0; }
int TarvoService::replace_with_hotspare() { return 0; }
int TarvoService::cc_tick() { return 0; }
int TarvoService::poll_pd_smart() {
  if (pass_counter_.load() % 16 != 0) return 0;
  return 0;
}
int TarvoService::check_internal_io_failures() { return 0; }
