// The worker thread: about once a second a pass under the service lock, then, outside it, the
// diagnostic report of a GPU assertion and, every eighth pass, a trim of the heap.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>
#include <mutex>

#include "common/enum_names.h"
#include "common/logger.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "store/config_store.h"
#include "store/resource_notifier.h"
#include "core/service.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_device.h"
#include "store/event_db.h"

namespace {
// The loop runs a series of checks on drives, groups and background jobs, and each returns how
// many changes it made. Their sum decides whether the GPU thread is kicked or the adaptive rule is
// applied. The checks share pd_map_, dg_map_ and the change records, all used under the service
// lock, and they queue drives in removed_pds_ and pds_to_restart_ instead of dealing with them on
// the spot.
constexpr auto kWorkerPeriod = std::chrono::seconds(1);
constexpr auto kWorkerLockPatience = std::chrono::milliseconds(3000);
constexpr int kEventKeep = 1000;
}  // namespace

void TarvoService::worker_thread() {
  service_logger()->info("worker thread: started");
  if (gpu_) (void)gpu_->select_device();  // logged where it fails; the thread runs on as before
  plat::System& sys = *platform_->system;
  auto last_pass = sys.steady_now();
  while (worker_running_.load()) {
    std::unique_lock<AnnotatedMutex> guard(lock_, std::try_to_lock);
    // Normally a busy lock just means this turn is skipped. Once more than 3000 ms have gone by
    // since the last pass began, the worker blocks for the lock, so steady load cannot hold off
    // the checks for good.
    if (!guard.owns_lock() && sys.steady_now() - last_pass > kWorkerLockPatience) guard.lock();
    // A worker that waited for the lock checks again that it should still run: shutdown may have
    // taken the disks offline meanwhile.
    if (guard.owns_lock() && worker_running_.load()) {
      lock_.assert_held();
      last_pass = sys.steady_now();
      const int changed = run_pass();
      // A file left behind by a failed save is brought in line again (save_config logs both ways).
      if (config_behind_) (void)save_config();
      gpu_decision(changed);
      // The counter rises on every turn, including those skipped for want of the lock. If turn 8
      // is skipped, the next trim comes at turn 16 at the earliest.
      if (pass_counter_.load() % 8 == 0) trim_events();
      guard.unlock();
      generate_diag_report();
      // Outside the lock: memory freed after a load goes back to the system.
      if (pass_counter_.load() % 8 == 0) (void)malloc_trim(0);
    } else if (guard.owns_lock()) {
      // The guard lives until the end of the loop body, so without this the lock would be held
      // through the sleep below.
      guard.unlock();
    }
    // Tested before the sleep so that a stop does not cost another full period.
    if (!worker_running_.load()) break;
    sys.sleep_for(kWorkerPeriod);
    ++pass_counter_;
  }
  service_logger()->info("worker thread: exited");
}

// The order lets one pass build on itself: a drive marked bad from the GPU's report can already be
// replaced by a hot spare a few steps later.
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
  apply_adaptive_gpu_rule();
}

void TarvoService::trim_events() {
  if (!event_db_) return;
  // Purging starts above the limit: 1000 events are left alone, 1001 trigger it.
  if (event_db_->count_events() > kEventKeep && event_db_->purge_events(0, -1) != 0)
    service_logger()->warn("Failed to trim the event log; the next pass tries again");
}

int TarvoService::check_gpu_pd_states() {
  if (!ipc_) return 0;
  int changed = 0;
  for (auto& [guid, pd] : pd_map_) {
    if (pd->dg_id() < 0 || !pd_state_in_use(pd->state())) continue;
    // The instance is the drive's index in the shared GPU table, so a value outside 0 to
    // kIpcMaxPds - 1 must not be used to read it.
    if (pd->instance() < 0 || pd->instance() >= kIpcMaxPds) continue;
    const int32_t gpu_state = ipc_->get_pd_state(pd->instance());
    if (gpu_state == tvapi::PDS_FAILED) {
      service_logger()->warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id(), pd->pd_id(), pd->instance());
      // A result of zero or less means no new mark was set. Skipping here keeps a failure the GPU
      // goes on reporting from being recorded and counted on every pass.
      if (pd->set_marker(tvapi::PDM_BAD) <= 0) continue;
      auto dg = dg_map_.find(pd->dg_id());
      if (dg != dg_map_.end()) dg->second->sync_gpu_record();
      record_pd(*pd);
      record_change();
      ++changed;
    } else if (gpu_state == tvapi::PDS_MISSING) {
      service_logger()->warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id(), pd->pd_id(), pd->instance());
      const int rc = pd->hotremove();
      // Nothing is queued or recorded on failure, so the removal is tried again on a later pass
      // while the GPU still reports the drive missing and its state is in use.
      if (rc < 0) {
        service_logger()->warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id(), pd->instance(), rc);
        continue;
      }
      service_logger()->info("PD{}(Inst:{}): hot-removed", pd->pd_id(), pd->instance());
      removed_pds_.push_back(pd);
      record_pd(*pd);
      record_change();
      ++changed;
    }
  }
  return changed;
}

int TarvoService::poll_sync_progress() {
  if (!ipc_) return 0;
  const int g = ipc_->get_job_dg();
  auto it = dg_map_.find(g);
  if (g < 0 || it == dg_map_.end()) return 0;
  TarvoDriveGroup& dg = *it->second;
  const uint64_t pos = ipc_->get_job_pos();
  const uint64_t end = ipc_->get_job_end();
  switch (dg.state()) {
    case tvapi::DGS_RECOVERY: {
      std::vector<PdRef> rebuilding;
      // The count comes from shared memory and is capped so that the loop stays within the table.
      const uint32_t count = std::min<uint32_t>(ipc_->get_rebuild_count(), kIpcMaxPds);
      for (uint32_t k = 0; k < count; ++k) {
        const int inst = ipc_->get_rebuild_inst(int(k));
        PdRef pd = dg.find_pd_by_instance(inst);
        if (!pd) {
          service_logger()->error("PDInst{}: failed to get rebuild pd", inst);
          continue;
        }
        service_logger()->debug("PD{}: rebuild {}/{}", pd->pd_id(), pos, end);
        if (pos == end)
          pd->finish_rebuild();
        else
          pd->update_rebuild_progress(pos);
        rebuilding.push_back(pd);
      }
      if (notifier_) notifier_->notify({tvapi::TARVO_PD, tvapi::TARVO_DG});
      // Progress alone is not counted as a change, or every pass of a long rebuild would kick the
      // GPU thread. Position 400 of 1000 returns 0; 1000 of 1000 records the drives and returns 1.
      if (pos != end) return 0;
      dg.sync_gpu_record();
      for (const auto& pd : rebuilding) record_pd(*pd);
      record_change();
      return 1;
    }
    // Initialisation and resync follow the same path; they differ only in the logged word.
    case tvapi::DGS_INIT:
    case tvapi::DGS_RESYNC: {
      service_logger()->debug("DG{}: {} {}/{}", g, dg.state() == tvapi::DGS_INIT ? "init" : "resync", pos, end);
      dg.note_sync_progress(pos);
      if (notifier_) notifier_->notify({tvapi::TARVO_DG});
      if (pos != end) return 0;
      dg.finish_sync();
      dg.sync_gpu_record();
      record_dg(dg);
      record_change();
      return 1;
    }
    default:
      return 0;
  }
}

int TarvoService::replace_with_hotspare() {
  auto log = service_logger();
  bool replaced = false;
  for (auto& [dg_id, dg] : dg_map_) {
    if (!dg) continue;
    const auto st = dg->state();
    // Recovery is included because another member may fail while one is being rebuilt.
    if (st != tvapi::DGS_DEGRADED && st != tvapi::DGS_PARTIALLY_DEGRADED && st != tvapi::DGS_RECOVERY) continue;
    std::set<std::string> candidates;
    if (hotspares_.pick(dg_id, dg->member_sectors(), candidates) != 0) continue;
    // Copy: replace_pd changes the member list.
    const std::vector<PdRef> members = dg->members();
    for (const auto& member : members) {
      if (candidates.empty()) break;
      if (!member || member->state() == tvapi::PDS_ONLINE || member->state() == tvapi::PDS_REBUILD) continue;
      PdRef spare;
      // Candidates without a drive object are discarded until a usable one turns up or the set is
      // empty.
      while (!candidates.empty() && !spare) {
        auto it = pd_map_.find(*candidates.begin());
        if (it != pd_map_.end() && it->second) {
          spare = it->second;
        } else {
          candidates.erase(candidates.begin());  // no drive object: never used
        }
      }
      if (!spare) break;
      const std::string g = spare->guid();
      log->info("DG{}: replace failed PD{} with PD{}", dg_id, member->pd_id(), spare->pd_id());
      // After a failure the spare stays among the candidates, so it is offered to the next failed
      // member.
      if (dg->replace_pd(member, spare) < 0) {
        log->error("Failed to replace PD {} with PD{}", member->pd_id(), spare->pd_id());
        continue;
      }
      pds_to_restart_.push_back(spare);
      removed_pds_.push_back(member);
      // The spare leaves both the saved hot-spare list and the local candidates, so that it cannot
      // be given to a second member or another group.
      hotspares_.remove_spare(g);
      hotspares_.save(*config_);
      record_pd(*member);
      record_dg(*dg);
      record_change();
      candidates.erase(g);
      replaced = true;
    }
  }
  return replaced ? 1 : 0;
}

int TarvoService::cc_tick() {
  if (!cc_manager_ || !ipc_) return 0;
  CCGroups groups(dg_map_);
  if (!cc_manager_->tick(groups, *ipc_, gpu_)) return 0;
  record_change();
  return 1;
}

int TarvoService::poll_pd_smart() {
  // With one turn a second this reads the drives' health about every 16 seconds, or later if that
  // turn did not get the lock.
  if (pass_counter_.load() % 16 != 0) return 0;
  int changed = 0;
  for (auto& [guid, pd] : pd_map_)
    if (pd->check_smart()) ++changed;
  return changed;
}

int TarvoService::check_internal_io_failures() {
  int changed = 0;
  for (auto& [guid, pd] : pd_map_) {
    // A drive that is no longer usable is passed over even if its failure flag is still set, so it
    // is not queued again on each pass.
    if (!pd->internal_io_failed() || !pd_state_is_usable(pd->state())) continue;
    service_logger()->error("Failed to internal IO to PD{}; mark offline", pd->pd_id());
    (void)pd->set_marker(tvapi::PDM_OFFLINE);  // a drive already offline stays so
    removed_pds_.push_back(pd);
    record_pd(*pd);
    record_change();
    ++changed;
  }
  return changed;
}
