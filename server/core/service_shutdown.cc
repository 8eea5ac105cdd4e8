// The stop check and the ordered shutdown.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/logger.h"
#include "hw/drives/physical_drive.h"
#include "os/disk_volume.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "common/task_group.h"
#include "core/service.h"
#include "plat/platform.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "store/config_store.h"
#include "store/resource_notifier.h"

bool TarvoService::gpu_asserted() const {
  return ipc_ && (ipc_->get_assert_code() != 0 || ipc_->get_report_done());
}

TarvoService::StopCheck TarvoService::stop_check(bool wait_for_lock) {
  // Start-up holds the service lock for its whole length: a stop meanwhile is agreed at once, and
  // the server run goes on to shut down when start-up has ended.
  if (!ready_.load()) return StopCheck::agree;
  std::unique_lock<AnnotatedMutex> guard(lock_, std::defer_lock);
  if (wait_for_lock) {
    guard.lock();
  } else {
    // The stop arrives on the thread that delivers service controls: never block it behind a long
    // call (a drive binding can take minutes).
    plat::System& sys = *platform_->system;
    const auto deadline = sys.steady_now() + kStopCheckLockLimit;
    guard.try_lock();
    while (!guard.owns_lock()) {
      if (sys.steady_now() >= deadline) {
        service_logger()->warn("Service busy; stopping once the running call has ended");
        return StopCheck::lock_busy;
      }
      sys.sleep_for(std::chrono::milliseconds(100));
      guard.try_lock();
    }
  }
  lock_.assert_held();  // taken one way or the other above
  if (!ready_.load()) return StopCheck::agree;
  if (gpu_asserted()) {
    service_logger()->warn("GPU Asserted: Force shutdown required.");
    return StopCheck::refuse;
  }
  for (auto& [dg_id, dg] : dg_map_)
    for (auto& [vd_id, vd] : dg->vds())
      if (dg->check_vd(vd_id) < 0) {
        service_logger()->warn("DG{}/VD{} busy; Abort shutdown!", dg_id, vd_id);
        return StopCheck::refuse;
      }
  return StopCheck::agree;
}

std::map<int, bool> TarvoService::release_model() {
  std::map<int, bool> stopped;
  for (auto& [dg_id, dg] : dg_map_) {
    bool ok = true;
    for (auto& [vd_id, vd] : dg->vds())
      if (dg->stop_vd(vd_id) < 0) ok = false;
    if (dg->stop() < 0) ok = false;
    stopped[dg_id] = ok;
  }
  release_model_refs();
  dg_map_.clear();
  release_drives();
  return stopped;
}

void TarvoService::release_drives() {
  // Each drive's last reference goes on a thread of its own (its destructor gives the device back).
  TaskGroup release;
  while (!pd_map_.empty()) {
    auto node = pd_map_.extract(pd_map_.begin());
    auto drive = std::make_shared<PdRef>(std::move(node.mapped()));
    release.add([drive] {
      drive->reset();
      return 0;
    });
  }
  (void)release.wait_all();  // the tasks answer 0
}

void TarvoService::release_model_refs() {
  // Their deletion never reached the file: they keep their metadata areas and controllers, as the
  // file still names them.
  released_pds_.clear();
  pds_to_restart_.clear();
  removed_pds_.clear();
  cache_user_map_.clear();
  cache_map_.clear();
  hotspares_ = HotspareManager();
}

bool TarvoService::join_gpu_thread_bounded() {
  if (!gpu_thread_.joinable()) return true;
  bool ended = false;
  {
    MutexLock hl(handshake_);
    ended = wait_bounded(answer_cv_, hl, kGpuJoinLimit, [&]() TARVO_REQUIRES(handshake_) { return gpu_thread_exited_; });
  }
  if (ended) {
    gpu_thread_.join();
    return true;
  }
  // The thread may still use the GPU objects and the object itself: keep them until the process
  // ends (self_hold_ stays set, and the GPU undo steps keep what they would free).
  service_logger()->error("gpu thread did not end within {} s; its resources are kept", kGpuJoinLimit.count());
  gpu_thread_lost_ = true;
  gpu_thread_.detach();
  return false;
}

bool TarvoService::shutdown() {
  auto log = service_logger();
  std::shared_ptr<TarvoService> keep;  // let go only after the lock
  MutexLock guard(lock_);
  if (!ready_.load()) return true;
  if (gpu_asserted()) {
    log->warn("GPU Asserted: Force shutdown required.");
    return true;
  }
  keep_gpu_alive();

  // Virtual drives' disks read-only and offline. A group whose disks or driver objects could not be
  // taken down keeps DGF_DIRTY, so the next start resyncs it.
  std::map<int, bool> clean;
  for (auto& [dg_id, dg] : dg_map_) {
    clean[dg_id] = true;
    for (auto& [vd_id, vd] : dg->vds()) {
      const std::string path = vd.devpath();
      if (path.empty() || path == "N/A") continue;  // no disk to take offline
      if (set_disk_offline(path, true) < 0) clean[dg_id] = false;
    }
  }

  worker_running_ = false;
  guard.unlock();
  if (worker_thread_.joinable()) worker_thread_.join();
  guard.lock();

  for (auto& [key, user] : cache_user_map_)
    if (user->remove_stripe_cache(false) < 0)
      log->warn("Failed to remove cache of DG{}/VD{}", user->dg_id(), user->vd_id());

  kick_gpu_thread(true);
  const bool gpu_joined = join_gpu_thread_bounded();

  for (auto& [dg_id, dg] : dg_map_) {
    for (auto& [vd_id, vd] : dg->vds())
      if (dg->stop_vd(vd_id) < 0) clean[dg_id] = false;
    if (dg->stop() < 0) clean[dg_id] = false;
  }
  for (auto& [dg_id, dg] : dg_map_) {
    if (clean[dg_id]) dg->mark_clean_stop();
    record_dg(*dg);
  }
  if (cc_manager_) cc_manager_->save_task();
  const grpc::Status saved = save_and_notify("The service stopped");
  if (!saved.ok()) log->error("Stopping with the configuration file behind the service: {}", saved.error_message());

  release_model_refs();
  dg_map_.clear();
  release_drives();
  ready_ = false;
  undo_->run_all();
  if (gpu_joined) keep = std::move(self_hold_);
  return saved.ok();
}

bool TarvoService::stop_threads_forced() {
  std::shared_ptr<TarvoService> keep;  // let go only after the lock
  MutexLock guard(lock_);
  worker_running_ = false;
  guard.unlock();
  if (worker_thread_.joinable()) worker_thread_.join();
  guard.lock();
  bool ended = true;
  if (gpu_thread_.joinable()) {
    {
      MutexLock hl(handshake_);
      gpu_thread_running_ = false;
      request_cv_.notify_all();
    }
    ended = join_gpu_thread_bounded();
  }
  // With both threads gone, what remains is released by shutdown or the destructor.
  if (ended) keep = std::move(self_hold_);
  return ended;
}
