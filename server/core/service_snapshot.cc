// The resource snapshot of the asynchronous ManagedResources call: everything the service
// manages, taken under the service lock. No gate; a service that is not ready answers an empty
// snapshot (its control page and helpers may not exist).

#include <mutex>
#include <set>

#include "common/enum_names.h"
#include "core/service.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "tarvoapi_async.pb.h"

// Copies the in-memory model into the reply in four passes: drives, drive groups, virtual drives,
// then the consistency check. The fill helpers take no lock themselves and rely on the one held
// here for as long as they walk the maps. The test of ipc_ also covers them, since the drive and
// group passes dereference it unchecked, while cc_manager_ is tested where it is used. Entries
// refer to each other by uuid: drives and virtual drives carry their group's, and groups list
// their members', so a client can join the lists.
void TarvoService::ManagedResources(tvapi::ManagedResourcesInfo* reply) {
  MutexLock guard(lock_);
  if (!ready_.load() || !ipc_) return;
  fill_pd_resources(reply);
  fill_dg_resources(reply);
  fill_vd_resources(reply);
  fill_cc_info(reply);
}

void TarvoService::fill_pd_resources(tvapi::ManagedResourcesInfo* reply) {
  // Read once before the loop, so every drive in one reply names the same job group; the uuid is 0
  // when that id is not in dg_map_.
  const int job_dg = ipc_->get_job_dg();
  auto job = dg_map_.find(job_dg);
  const uint64_t job_uuid = job == dg_map_.end() ? 0 : job->second->uuid();
  for (const auto& [guid, pd] : pd_map_) {
    auto dg = dg_map_.find(pd->dg_id());
    // A negative group id counts as no group. The null pointer then yields uuid 0, DGS_UNKNOWN and
    // an open rebuild end below, while dg_id itself is still reported as stored.
    const TarvoDriveGroup* group = pd->dg_id() < 0 || dg == dg_map_.end() ? nullptr : dg->second.get();
    tvapi::PhysicalDrive* out = reply->add_pds();
    out->set_uuid(pd->uuid());
    out->set_pd_id(pd->pd_id());
    out->set_dg_uuid(group ? group->uuid() : 0);
    out->set_dg_id(pd->dg_id());
    out->set_guid(pd->guid());
    out->set_slot_id(pd->slot_id());
    out->set_state(pd->state());
    out->set_type(tvapi::PhysicalDriveType(pd->pd_type()));
    out->set_model(pd->model());
    out->set_sector_num(pd->data_sectors());
    out->set_numa_node(pd->get_numa_node());
    // Byte 0 of the SMART / Health Information page is the critical warning, byte 5 the wear-out
    // (percentage used).
    const SmartPage smart = pd->smart().page();
    // Without a valid page both health values are 0, so a 0 here can also mean that there was no
    // reading.
    out->set_wearout(pd->smart().valid ? smart.percent_used : 0);
    out->set_critical_warning(pd->smart().valid ? smart.critical_warning : 0);
    out->set_rebuild_cur_pos(pd->rebuild_pos());
    // The end position is the group's sync end only for a drive in PDS_REBUILD that has a group;
    // otherwise it is all ones (2^64 - 1), not 0.
    out->set_rebuild_end_pos(pd->state() == tvapi::PDS_REBUILD && group ? group->sync_end_pos() : ~0ull);
    out->set_rebuilding_dg_id(job_dg);
    out->set_rebuilding_dg_uuid(job_uuid);
    out->set_dg_state(group ? tvapi::DriveGroupState(group->state()) : tvapi::DGS_UNKNOWN);
    out->set_dev_path(pd->dev_path());
    out->set_is_locating((pd->flags() & tvapi::PDF_LOCATING) != 0);
    out->set_serial(pd->serial());
    // Declared inside the loop so that no drive inherits the spare groups of the one before.
    std::set<int32_t> spare_dgs;
    if (hotspares_.spare_dgs(pd->guid(), spare_dgs) == 0) {
      for (int32_t d : spare_dgs) {
        // -1 marks a global spare. The set is sorted, so -1 comes ahead of any group id from 0 up:
        // {-1, 2} sets only the flag, while {0, 2} adds the uuids of groups 0 and 2, as far as
        // they are in dg_map_.
        if (d == -1) {
          out->set_is_global_hotspare(true);
          break;
        }
        auto sd = dg_map_.find(d);
        if (sd != dg_map_.end() && sd->second) out->add_hotspares(sd->second->uuid());
      }
    }
  }
}

void TarvoService::fill_dg_resources(tvapi::ManagedResourcesInfo* reply) {
  for (const auto& [dg_id, dg] : dg_map_) {
    tvapi::DriveGroup* out = reply->add_dgs();
    out->set_uuid(dg->uuid());
    out->set_dg_id(dg_id);
    out->set_mode(tvapi::DriveGroupMode(dg->mode()));
    out->set_state(tvapi::DriveGroupState(dg->state()));
    out->set_block_num(dg->block_num());
    out->set_free_block_num(dg->free_block_num());
    out->set_used_block_num(dg->used_block_num());
    // An empty member slot is sent as 0 rather than skipped, so the index in the list stays the
    // member's position: A, empty, C gives three entries.
    for (const auto& m : dg->members()) out->add_pd_uuids(m ? m->uuid() : 0);
    out->set_vd_num(int32_t(dg->vds().size()));
    auto& attrs = *out->mutable_attrs();
    // Of the attributes, only the rebuild speed is read from the group; the others are the same
    // fixed text for each group.
    attrs["rebuild_speed"] = rebuild_speed_name(tvapi::RebuildSpeed(dg->rebuild_speed()));
    for (const char* k : {"init_speed", "cc_speed", "resync_speed", "copyback_speed", "transform_speed"})
      attrs[k] = "normal";
    attrs["auto_failover"] = "DISABLE";
    attrs["spdk_bdev"] = "DISABLE";
    out->set_sync_cur_pos(dg->sync_pos());
    out->set_sync_end_pos(dg->sync_end_pos());
    out->set_cc_running(ipc_->working_dg_cc_running(dg_id));
    // Reports false when there is no manager to ask.
    out->set_cc_error(cc_manager_ && cc_manager_->dg_cc_error(uint32_t(dg_id)));
    out->set_cur_vwc(true);
    out->set_saved_vwc(true);
    out->set_strip_shift(0);
    out->set_running_cx(0);
  }
}

void TarvoService::fill_vd_resources(tvapi::ManagedResourcesInfo* reply) {
  for (const auto& [dg_id, dg] : dg_map_) {
    for (const auto& [vd_id, vd] : dg->vds()) {
      tvapi::VirtualDrive* out = reply->add_vds();
      out->set_uuid(vd.uuid());
      // Numbers come from each group's own map, so two groups can both have a virtual drive 0;
      // dg_id or the uuid tells them apart.
      out->set_vd_id(vd_id);
      out->set_dg_uuid(dg->uuid());
      out->set_dg_id(dg_id);
      out->set_block_num(vd.block_num());
      out->set_dev_path(vd.display_path(true));
      out->set_vd_state(vd.effective_state());
    }
  }
}

void TarvoService::fill_cc_info(tvapi::ManagedResourcesInfo* reply) {
  // Returning before mutable_cc_info() leaves the field unset, which a client can tell from a
  // check with default settings.
  if (!cc_manager_) return;
  tvapi::ConsistencyCheck* cc = reply->mutable_cc_info();
  tvapi::ConsistencyCheckSetting* setting = cc->mutable_setting();
  setting->set_schedule_mode(tvapi::CCScheduleMode(cc_manager_->schedule_mode()));
  setting->set_schedule_base_epoch(cc_manager_->base_epoch());
  setting->set_cc_policy(tvapi::CCPolicy(cc_manager_->policy()));
  setting->set_next_schedule_epoch(cc_manager_->next_schedule_time());
  for (uint32_t id : cc_manager_->excluded_dgs()) {
    // The id is added even if its group is gone, the uuid only if it is found. With 1 and 4
    // excluded and only 4 present, the reply has two ids and one uuid, so the lists cannot be
    // paired by index.
    setting->add_excluded_dg_ids(id);
    auto g = dg_map_.find(int(id));
    if (g != dg_map_.end()) setting->add_excluded_dg_uuids(g->second->uuid());
  }
  // A local copy; the task fields and the sub-tasks below are all read from it.
  const tvapi::CCTask task = cc_manager_->task();
  // Indexing the map creates entry 0, so the reply holds one even when nothing is running; the
  // running flag tells the difference.
  tvapi::ConsistencyCheckTaskInfo& info = (*cc->mutable_cur_tasks())[0];
  info.set_running(task.running());
  info.set_manual(task.manual());
  info.set_started_epoch(task.started_epoch());
  info.set_end_epoch(task.end_epoch());
  info.set_policy(task.policy());
  info.set_cur_idx(task.cur_idx());
  for (const auto& s : task.sub_tasks()) {
    auto g = dg_map_.find(int(s.dg_id()));
    // A sub-task whose group is no longer in dg_map_ has no uuid to report and is left out, so the
    // reply can list fewer sub-tasks than the task holds.
    if (g == dg_map_.end()) continue;
    tvapi::ConsistencyCheckSubTask* out = info.add_sub_tasks();
    out->set_dg_id(s.dg_id());
    out->set_dg_uuid(g->second->uuid());
    out->set_cur_pos(s.cur_pos());
    out->set_end_pos(s.end_pos());
    out->set_started_epoch(s.started_epoch());
    out->set_end_epoch(s.end_epoch());
    out->set_aborted(s.aborted());
    out->set_nr_cc_errors(s.nr_cc_errors());
    out->set_nr_ic_errors(s.nr_ic_errors());
    out->set_estimate_time(s.estimate_time());
  }
}
