// The GPU thread and the kick handshake.
//
// A kick adds 1 to the control page's request counter, wakes the GPU thread and waits for its
// answer. The GPU thread sets the acknowledge counter to the request counter under the handshake
// lock before it launches, and releases that lock only once the launcher has launched the
// kernels or decided not to (or when it waits for the next request, or exits). So a kicker that
// holds the lock and sees the acknowledge counter at its request number has its answer. The kick
// waits for exactly that (a spurious or exit-time wake-up does not end the wait), returns at once
// after a GPU assertion, and gives up after kKickAnswerLimit, marking the GPU unresponsive.

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/task_group.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "core/service.h"
#include "hw/driver/channel.h"
#include "plat/platform.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/gpu_launch.h"
#include "store/config_store.h"
#include "store/resource_notifier.h"
#include "tvshared/model_limits.h"

void TarvoService::queue_dg_destroy(int dg_id, uint64_t uuid) { dgs_to_destroy_.emplace_back(dg_id, uuid); }

void TarvoService::drop_dg_destroy(int dg_id) {
  auto& list = dgs_to_destroy_;
  for (auto it = list.begin(); it != list.end();) {
    if (it->first == dg_id) {
      service_logger()->warn("DG{} (uuid {:#x}) was never destroyed in the kernel module; its ID is used again",
                             it->first, it->second);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::pair<int, uint64_t>> TarvoService::take_dgs_to_destroy() {
  std::vector<std::pair<int, uint64_t>> out = std::move(dgs_to_destroy_);
  dgs_to_destroy_.clear();
  return out;
}

bool TarvoService::kick_answered(uint64_t request) const {
  if (gpu_thread_exited_) return true;
  if (!ipc_) return true;
  return ipc_->get_ack_version() >= request;
}

void TarvoService::kick_gpu_thread(bool shutdown) {
  auto log = service_logger();
  MutexLock hl(handshake_);
  if (!gpu_thread_running_ || !ipc_) return;
  log->debug("kick gpu thread Start: {}", shutdown ? "shutdown" : "restart");
  if (shutdown) gpu_thread_running_ = false;

  const uint64_t request = ipc_->get_request_version() + 1;
  ipc_->set_request_version(request);
  request_cv_.notify_all();

  // Wait for the answer; an assertion or an unresponsive GPU ends the wait.
  bool answered = kick_answered(request);
  bool gave_up = false;
  if (!answered && !gpu_asserted()) {
    if (gpu_unresponsive_.load()) {
      gave_up = true;  // no wait on a GPU known to be stuck
    } else {
      // The answer is looked at again below, whichever way the wait ended.
      (void)wait_bounded(answer_cv_, hl, kKickAnswerLimit,
                         [&]() TARVO_REQUIRES(handshake_) { return kick_answered(request) || gpu_asserted(); });
      answered = kick_answered(request);
      gave_up = !answered && !gpu_asserted();
    }
  }
  if (gave_up) {
    if (!gpu_unresponsive_.exchange(true))
      log->error("GPU thread did not answer request {} within {} s; the GPU is unresponsive", request,
                 kKickAnswerLimit.count());
    log->debug("kick gpu thread End");
    return;
  }

  // Groups deleted meanwhile leave the driver once the kernels no longer serve them. The group is
  // gone from the model either way; one the driver refused (logged by the wrapper) is tried again
  // at the next kick, and start-up takes down whatever is still left.
  for (const auto& [dg_id, uuid] : take_dgs_to_destroy()) {
    if (ioctl_dg_destroy_if_present(handle_, uint32_t(dg_id)) == kErrIo) queue_dg_destroy(dg_id, uuid);
  }

  // Restart: the virtual drives follow their groups (resumed or started, stopped when inactive),
  // and stripe caches are set up again. Not after an assertion: the kernels serve nothing.
  if (!shutdown && answered) {
    for (auto& [dg_id, dg] : dg_map_) {
      const bool active = dg_state_is_active(tvapi::DriveGroupState(dg->state()));
      for (auto& [vd_id, vd] : dg->vds()) {
        // Failures are logged where they happen; each drive is tried on its own.
        if (active) {
          (void)dg->resume();
          if (vd.started())
            (void)vd.resume();
          else
            (void)vd.start();
        } else if (vd.started()) {
          (void)vd.stop();
        }
      }
    }
    for (auto& [key, user] : cache_user_map_) {
      auto c = cache_map_.find(cache_key(user->dg_id(), user->vd_id()));
      if (c == cache_map_.end()) continue;
      if (user->started() && c->second->started()) (void)user->setup_stripe_cache(false);  // logged where it fails
    }
  }
  log->debug("kick gpu thread End");
}

bool TarvoService::all_dgs_idle() {
  if (!adaptive_gpu_kernel_) return false;
  if (dg_map_.empty()) return true;
  for (auto& [dg_id, dg] : dg_map_) {
    if (ipc_ && ipc_->working_dg_cc_running(dg_id)) return false;
    switch (dg->state()) {
      case tvapi::DGS_RECOVERY:
      case tvapi::DGS_INIT:
      case tvapi::DGS_RESYNC:
      case tvapi::DGS_RESCUE:
        return false;
      default:
        break;
    }
  }
  return true;
}

void TarvoService::keep_gpu_alive() {
  if (!adaptive_gpu_kernel_) return;
  keep_alive_ = true;
  if (kernels_stopped_.load()) kick_gpu_thread(false);
}

void TarvoService::apply_adaptive_gpu_rule() {
  if (!adaptive_gpu_kernel_) return;
  const bool idle = all_dgs_idle();
  keep_alive_ = false;
  if (!ipc_) return;
  const uint64_t pending = ipc_->get_pending_work();
  if (kernels_stopped_.load()) {
    if (pending != 0) kick_gpu_thread(false);  // wake up
  } else if (pending == 0 && idle) {
    kick_gpu_thread(false);  // let the kernels idle
  }
}

void TarvoService::prepare_gpu_run(NVMeQpChangeSet& changed) {
  for (auto& [dg_id, dg] : dg_map_) {
    dg->sync_gpu_record();
    record_dg(*dg);
    if (!dg_state_is_active(tvapi::DriveGroupState(dg->state()))) continue;
    for (const auto& m : dg->members()) {
      if (!m || !pd_state_in_use(m->state())) continue;
      if (kernel_queue_count_ == 0 || m->nrq() < kernel_queue_count_) kernel_queue_count_ = m->nrq();
    }
  }
  record_change();

  std::vector<int> reset_dgs;
  for (int g = 0; g < tvshared::kMaxDgs; ++g)
    if (ipc_->staged_dg_active(g) && !ipc_->working_dg_active(g) && dg_map_.count(g)) reset_dgs.push_back(g);
  ipc_->copy_staged_records();
  ipc_->set_ack_version(ipc_->get_request_version());
  for (int g : reset_dgs) {
    (void)dg_map_[g]->reset();  // logged by the driver wrapper; the queues are set up regardless
    dg_map_[g]->setup_qps(*dma_, changed);
  }
  // A drive the restart takes away (a failed disable, doorbell mapping or reset) changes its
  // group, whose record was written above; the states before, to see which did.
  std::vector<tvapi::PhysicalDriveState> states_before;
  for (const auto& pd : pds_to_restart_) states_before.push_back(pd->state());
  {
    std::mutex mu;
    TaskGroup tasks;
    for (const auto& pd : pds_to_restart_) {
      tasks.add([pd, &mu, &changed] {
        // A failure is logged and takes the drive away; its queues are set up either way.
        (void)pd->disable();
        pd->map_doorbell();
        (void)pd->reset();
        std::lock_guard l(mu);
        pd->reset_qps(changed);
        return 0;
      });
    }
    (void)tasks.wait_all();  // the tasks answer 0
  }
  // The groups of those drives follow them before the kernels start: their state and records are
  // brought up to date at once (a RAID1 that lost a member here is degraded, and the worker's next
  // pass offers it a spare), not at some later kick.
  std::set<int32_t> changed_dgs;
  for (size_t i = 0; i < pds_to_restart_.size(); ++i) {
    const PdRef& pd = pds_to_restart_[i];
    if (pd->state() == states_before[i]) continue;
    record_pd(*pd);
    if (pd->dg_id() >= 0) changed_dgs.insert(pd->dg_id());
  }
  pds_to_restart_.clear();
  if (changed_dgs.empty()) return;
  for (int32_t g : changed_dgs) {
    auto it = dg_map_.find(g);
    if (it == dg_map_.end()) continue;
    it->second->sync_gpu_record();
    record_dg(*it->second);
  }
  ipc_->copy_staged_records();
  record_change();
}

void TarvoService::tidy_after_gpu_run() {
  // The flush after a run is best effort: nothing that follows depends on it.
  for (auto& [dg_id, dg] : dg_map_) (void)dg->flush_vwc();
  for (const auto& pd : removed_pds_) pd->unmap_doorbell();
  removed_pds_.clear();
  gpu_->flush_unmap_queue();
}

void TarvoService::gpu_thread() {
  service_logger()->info("gpu thread: started");
  if (gpu_) (void)gpu_->select_device();  // logged where it fails; the thread runs on as before
  MutexLock hl(handshake_);
  for (;;) {
    if (!gpu_thread_running_) {
      gpu_thread_exited_ = true;
      answer_cv_.notify_all();
      service_logger()->info("gpu thread: exited");
      return;
    }
    if (ipc_->get_ack_version() == ipc_->get_request_version()) {
      service_logger()->debug("gpu thread: ipc version {}={}, waiting...", ipc_->get_ack_version(), ipc_->get_request_version());
      gpu_->flush_unmap_queue();
      request_cv_.wait(hl);
      continue;
    }
    run_gpu_once(hl);
  }
}

void TarvoService::run_gpu_once(MutexLock& hl) {
  service_logger()->debug("gpu thread: version {}->{}, prepare to launch gpu kernel", ipc_->get_ack_version(),
             ipc_->get_request_version());
  NVMeQpChangeSet changed;
  prepare_gpu_run(changed);
  // An answer after a time-out: the GPU side works again.
  gpu_unresponsive_ = false;

  kernels_stopped_ = false;
  const bool idle = all_dgs_idle();
  service_logger()->info("gpu thread: launch gpu kernel");
  GpuLaunchInputs in;
  in.gpu = gpu_.get();
  in.dma = dma_.get();
  in.lock = &hl;
  in.wake_cv = &request_cv_;
  in.answer_cv = &answer_cv_;
  in.ipc_host = ipc_desc_.host;
  in.ipc_dev = ipc_desc_.dev;
  in.cpu_count = int(cpu_count_);
  in.queue_count = int(kernel_queue_count_);
  in.changed = &changed;
  in.may_idle = idle;
  in.force = keep_alive_.load();
  in.keep_running = &gpu_thread_running_;
  const int rc = gpu_resources_->run_kernels(in);
  service_logger()->info("gpu thread: gpu kernel exited");
  kernels_stopped_ = true;
  if (rc == kGpuAsserted) {
    // Parked after an assertion and released by a shutdown kick.
    return;
  }
  tidy_after_gpu_run();
}
