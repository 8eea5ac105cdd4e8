// Device and driver events: disks that arrive and go, NVMe controllers that arrive, and the kernel
// driver's drive events, carried out one after the other on the event thread.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>

#include "common/enum_names.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "core/service.h"
#include "hw/driver/channel.h"
#include "hw/driver/records.h"
#include "hw/drives/physical_drive.h"
#include "os/discovery.h"
#include "os/disk_volume.h"
#include "os/nvme_binding.h"
#include "plat/platform.h"
#include "plat/text.h"
#include "raid/sets/drive_group.h"
#include "raid/sets/virtual_drive.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"

// ---- the queue and its thread -------------------------------------------------------------------

void TarvoService::post_event(std::function<void()> work) {
  // One mutex covers the stop flag, the queue and both counters. Work posted after the stop is
  // dropped without being counted, so it can't leave wait_events_done short. The thread starts
  // with the first post, under this lock, so two first posters can't both start one.
  std::lock_guard<std::mutex> g(event_mu_);
  if (event_stop_) return;
  if (!event_thread_.joinable()) event_thread_ = plat::start_thread(platform_, [this] { event_thread(); });
  event_queue_.push_back(std::move(work));
  ++events_posted_;
  event_cv_.notify_all();
}

// Takes jobs in posting order and runs one at a time, so a removal posted before an addition is
// finished before the addition starts. The stop flag is checked before the queue, so a stop wins
// over waiting work.
void TarvoService::event_thread() {
  std::unique_lock<std::mutex> g(event_mu_);
  for (;;) {
    event_cv_.wait(g, [&] { return event_stop_ || !event_queue_.empty(); });
    if (event_stop_) return;
    auto work = std::move(event_queue_.front());
    event_queue_.pop_front();
    // The job runs unlocked, so posters aren't held up by a slow handler, and a job may itself
    // post more work.
    g.unlock();
    work();
    g.lock();
    // Counted only after the job has returned, so waiters see its effects and not just its removal
    // from the queue.
    ++events_done_;
    event_cv_.notify_all();
  }
}

// Lets the running job finish and drops the rest. Handlers take lock_, so a caller holding lock_
// could wait here forever for a job that needs it; nor may a job call this, as the thread would
// join itself.
void TarvoService::stop_event_thread() {
  {
    std::lock_guard<std::mutex> g(event_mu_);
    event_stop_ = true;
    // Dropped jobs count as done to keep the counters level: with 5 posted, 2 done, 1 running and
    // 2 queued, this gives 4, and the running job brings it to 5.
    events_done_ += event_queue_.size();  // dropped
    event_queue_.clear();
    event_cv_.notify_all();
  }
  // Joined outside the block above, because the thread needs event_mu_ again to leave its loop.
  if (event_thread_.joinable()) event_thread_.join();
}

// Waits for the jobs posted up to this call, not later ones: with 7 posted and 4 done it returns
// at 7, even if an eighth is queued meanwhile. A job must not call it, since its own count rises
// only after it returns.
void TarvoService::wait_events_done() {
  std::unique_lock<std::mutex> g(event_mu_);
  const uint64_t target = events_posted_;
  event_cv_.wait(g, [&] { return event_stop_ || events_done_ >= target; });
}

void TarvoService::handle_device_event(const DeviceEvent& event) {
  // What the event thread carries out for each kind: one row per kind, in the order of
  // DeviceEventKind.
  using Handler = void (TarvoService::*)(const DeviceEvent&);
  static constexpr struct {
    DeviceEventKind kind;
    Handler handler;
  } kHandlers[] = {
      {DeviceEventKind::driver_event, &TarvoService::on_driver_event},
      {DeviceEventKind::disk_removed, &TarvoService::on_disk_removed},
      {DeviceEventKind::nvme_subsys_added, &TarvoService::on_nvme_subsys_added},
      {DeviceEventKind::disk_added, &TarvoService::on_disk_added},
  };
  static_assert(std::size(kHandlers) == kDeviceEventKinds, "one row per kind of device event");
  // The kind is used directly as the row index below, so a swapped row would run the wrong
  // handler. The size check above can't notice that; this one stops the build.
  static_assert(
      [] {
        for (std::size_t i = 0; i < std::size(kHandlers); ++i)
          if (static_cast<std::size_t>(kHandlers[i].kind) != i) return false;
        return true;
      }(),
      "the rows in the order of DeviceEventKind");
  const Handler handler = kHandlers[static_cast<std::size_t>(event.kind)].handler;
  // The event is captured by value, since the caller's reference may be gone when the job runs.
  post_event([this, handler, event] { (this->*handler)(event); });
}

// ---- disks ---------------------------------------------------------------------------------------

namespace {

// The pending disk marks a creation left for this drive: its layout cleared (once), then its
// write cache switched on.
void carry_out_disk_marks(TarvoService& s, TarvoVirtualDrive& vd) TARVO_REQUIRES(s.service_lock()) {
  const uint32_t key = TarvoService::cache_key(vd.dg_id(), vd.vd_id());
  // The mark is erased before the work, so a second event for the same disk doesn't clear the
  // layout again.
  if (s.vd_clean_pending().erase(key) != 0) vd.clean_disk_layout();
  if (s.vd_write_cache_pending().erase(key) != 0) vd.enable_disk_write_cache();
}

}  // namespace

void TarvoService::on_disk_added(const DeviceEvent& event) {
  const std::string& path = event.text;
  auto log = service_logger();
  log->debug("{}: {}", "TarvoService::handle_disk_added", path);
  MutexLock g(lock_);
  // init sets ready_ while holding lock_, so an event that arrives during start-up waits above and
  // then sees the final outcome.
  if (!ready_.load()) return;
  // With the adaptive GPU kernel on, this starts stopped kernels again and holds them running
  // until the next idle check clears keep_alive_.
  keep_gpu_alive();

  const std::string disk_path = disk_path_of(path);
  if (!disk_path.empty() && path.size() >= 38 && plat::contains_nocase(path, kOwnVdDiskMarker)) {
    for (auto& [dg_id, dg] : dg_map_) {
      const bool read_only = dg->disks_read_only();
      for (auto& [vd_id, vd] : dg->vds()) {
        // Refreshed before the comparison with disk_path below, which would otherwise use the path
        // from before this disk appeared.
        vd.refresh_devpath();
        if (notifier_) notifier_->notify({tvapi::TARVO_VD});
        // A read-only group has the flag set on each of its virtual drives, not just the one that
        // arrived. The continue skips the pending marks, which therefore stay pending.
        if (read_only) {
          if (set_disk_readonly(vd.devpath(), true) < 0)
            log->warn("Failed to set readonly {} of DG{}/VD{}", true, dg_id, vd_id);
          continue;
        }
        if (vd.devpath() != disk_path) continue;
        carry_out_disk_marks(*this, vd);
      }
    }
  }

  std::string id;
  uint32_t type = 0;
  if (get_devid_by_devpath(path, id, type) >= 0) {
    log->debug("event thread: guid '{}' ({}) added", id, path);
    if (type == tvapi::PDT_NVME_PCI) {
      log->debug("event thread: got local nvme disk added");
      // Local NVMe disks are looked up by prefixed path: /dev/nvme0n1 becomes
      // "tarvo.blk:/dev/nvme0n1". One that the configuration doesn't hold under that key is
      // ignored before handle_pd_added could try to unbind it.
      const std::string key = "tarvo.blk:" + path;
      if (pd_map_.count(key) == 0) {
        log->debug("ignore nvme disk");
        return;
      }
      log->debug("event thread: convert guid {} to {}", id, key);
      id = key;
    }
    // Passing false means that a drive still marked present is first removed and then plugged
    // again, whereas the driver's hot-plug event leaves such a drive alone.
    if (handle_pd_added(id, false)) kick_gpu_thread(false);
  }
  log->debug("{} exit", "TarvoService::handle_disk_added");
}

void TarvoService::on_disk_removed(const DeviceEvent& event) {
  const std::string& path = event.text;
  auto log = service_logger();
  log->debug("{}: {}", "TarvoService::handle_disk_removed", path);
  MutexLock g(lock_);
  if (!ready_.load()) return;
  for (auto& [guid, pd] : pd_map_) {
    if (pd->dev_path() != path) continue;
    // The drive's state stays as it is here; the driver's hot-remove event, which names the guid,
    // can still take it out.
    if (pd->pd_type() == tvapi::PDT_NVME_FABRIC) {
      log->debug("Ignore disk removed event from NVMe-of disk");
    } else {
      const std::string id = guid;  // the map entry stays, but keep the text apart from it
      if (handle_pd_removed(id)) kick_gpu_thread(false);
      log->debug("event thread: guid '{}' ({}) got removed", id, path);
    }
    return;
  }
  log->debug("{} exit", "TarvoService::handle_disk_removed");
}

void TarvoService::on_nvme_subsys_added(const DeviceEvent& event) {
  std::string id = event.text;
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r' || id.back() == '\n'))
    id.pop_back();
  MutexLock g(lock_);
  service_logger()->debug("{}: {}", "TarvoService::handle_nvme_subsys_added", id);
  if (!ready_.load()) return;
  auto it = pd_map_.find(id);
  // Only a local NVMe drive already in the model is bound to the driver; another controller is
  // left as it is.
  if (it == pd_map_.end() || it->second->pd_type() != tvapi::PDT_NVME_PCI) return;
  // A drive that went away has no instance to unlock until its hot-plug, which unlocks it.
  if (it->second->instance() >= 0 && it->second->sed_unlock() < 0) return;
  if (it->second->force_kmem()) (void)ioctl_forcekmem_set(handle_, id);  // logged by the wrapper; binding goes on
  (void)bind_nqn(id);  // the binding logs its failure; an event has no one to answer
}

void TarvoService::on_driver_event(const DeviceEvent& event) {
  const uint32_t code = event.code;
  std::string nqn = event.text;
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  auto log = service_logger();
  MutexLock g(lock_);
  if (code != kDriverEventIdleCheck) log->info("tarvo event {} nqn {}", code, nqn);
  if (!ready_.load()) return;
  // The kicks below are made with lock_ held. The GPU thread's prepare_gpu_run reads the groups
  // and pds_to_restart_ without taking lock_ itself, so the lock must not be released before the
  // kick.
  switch (code) {
    case kDriverEventHotPlug:
      if (handle_pd_added(nqn, true)) kick_gpu_thread(false);
      break;
    case kDriverEventHotRemove:
      if (handle_pd_removed(nqn)) kick_gpu_thread(false);
      break;
    case kDriverEventReset:
      // Resets and errors are only logged; the drive's state and records don't change.
      log->debug("{}", "TarvoService::handle_pd_reset");
      break;
    case kDriverEventError:
      log->debug("{}", "TarvoService::handle_pd_error");
      break;
    case kDriverEventIdleCheck:
      apply_adaptive_gpu_rule();
      break;
    default:
      break;
  }
}

// ---- one drive -----------------------------------------------------------------------------------

bool TarvoService::handle_pd_added(const std::string& guid, bool hotplug) {
  // Returns whether the caller must kick the GPU thread, which is the case once a drive of a group
  // was taken out or put back. The caller holds lock_.
  auto log = service_logger();
  log->debug("{}", "TarvoService::handle_pd_added");
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end()) {
    log->debug("Got PD added event of unknown NVMe: {}", guid);
    (void)unbind_nqn(guid);  // the binding logs its failure; an event has no one to answer
    return false;
  }
  PdRef pd = it->second;
  bool result = false;
  if (pd->state() != tvapi::PDS_MISSING) {
    if (hotplug) {
      log->debug("PD{}: ignore hotplug event in state {}", pd->pd_id(),
                 pd_state_name(pd->state()));
      return false;
    }
    log->warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id());
    if (const int rc = pd->hotremove(); rc < 0) {
      log->warn("PD {}: hot-remove failed: {}", pd->pd_id(), rc);
      return false;
    }
    log->info("PD{} hot-removed", pd->pd_id());
    record_pd(*pd);
    record_change();
    if (pd->dg_id() >= 0) {
      removed_pds_.push_back(pd);
      // Stays true even if the hot-plug below fails: the drive has already been taken out of its
      // group, and the kernels must learn that.
      result = true;
    }
  }
  if (const int rc = pd->hotplug(); rc < 0) {
    log->warn("PD{}: hotplug failed: {}", pd->pd_id(), rc);
    return result;
  }
  if (event_db_) event_db_->log_event(kEventPdHotPlugged, {{"pd_id", std::to_string(pd->pd_id())}});
  // A drive in no group needs only its own record saved, as the kernels don't serve it.
  auto dg = pd->dg_id() >= 0 ? dg_map_.find(pd->dg_id()) : dg_map_.end();
  if (dg == dg_map_.end()) {
    record_pd(*pd);
    record_change();
    return result;
  }
  dg->second->restart_resync_for_returning_member();
  // The next prepare_gpu_run disables and resets the drive, maps its doorbell and sets up its
  // queues before the kernels launch.
  pds_to_restart_.push_back(pd);
  record_dg(*dg->second);
  record_change();
  return true;
}

bool TarvoService::handle_pd_removed(const std::string& guid) {
  auto log = service_logger();
  log->debug("{}: guid '{}'", "TarvoService::handle_pd_removed", guid);
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end()) return false;
  PdRef pd = it->second;
  // One removal can be reported both by the disk event and by the driver. The second report ends
  // here, without another log entry or kick.
  if (pd->state() == tvapi::PDS_MISSING) {
    log->warn("PD{}: already missing", pd->pd_id());
    return false;
  }
  if (const int rc = pd->hotremove(); rc < 0) {
    log->warn("PD{}: hot-remove failed: {}", pd->pd_id(), rc);
    return false;
  }
  if (event_db_) event_db_->log_event(kEventPdHotRemoved, {{"pd_id", std::to_string(pd->pd_id())}});
  record_pd(*pd);
  record_change();
  if (pd->dg_id() < 0) return false;
  // The doorbell stays mapped until tidy_after_gpu_run, after the kernels have exited, since they
  // may still use it now. The group's own record follows in prepare_gpu_run.
  removed_pds_.push_back(pd);
  return true;
}
