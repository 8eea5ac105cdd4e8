// The drive-group calls: create, delete, describe, list (with the IDs only) and edit.

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "common/raid_level.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "core/config_bounds.h"
#include "core/held_events.h"
#include "core/service.h"
#include "hw/drives/physical_drive.h"
#include "hw/led/led_manager.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/model_limits.h"

namespace {

using grpc::Status;
using grpc::StatusCode;

// Keeps three records of a drive group in step: the model in dg_map_, the entry in config_ and the
// group in the driver. Creation first checks the request, then adds the configuration entry, binds
// the drives and starts the group; it enters dg_map_ only after the driver has accepted it, and a
// refusal unwinds the earlier steps. Deletion queues the driver's part for later and clears the
// model and configuration at once. Changes are made in memory before save_and_notify, so a failed
// save is reported but not rolled back.
std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF. Where char is signed, the bytes
  // of non-ASCII text from a client are negative, hence the unsigned parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------- create

grpc::Status TarvoService::DriveGroupCreate(grpc::ServerContext*, const tvapi::DriveGroupCreateRequest& req,
                                            tvapi::DriveGroupCreateReply* reply) {
  auto log = service_logger();
  static_assert(tvshared::kMaxDgs == 4, "the refusal below names the group limit in words");
  if (dg_map_.size() >= size_t(tvshared::kMaxDgs))
    return Status(StatusCode::RESOURCE_EXHAUSTED, "Only support four DGs currently");

  // Logs and builds the refusal but undoes nothing. Once add_dg has succeeded, the caller has to
  // unwind the configuration entry, the drives and the held events before using it.
  auto fail = [&](StatusCode code, const std::string& msg) {
    log->error("CreateDG: {}", log_text(msg));
    return Status(code, msg);
  };

  // Members, in request order.
  std::vector<PdRef> members;
  std::set<uint32_t> seen;
  int pos = 0;
  for (uint32_t id : req.pd_ids()) {
    const auto& pds = config_->message().pd_map_v3();
    auto rec = pds.find(int32_t(id));
    // The range test matters because the lookup above casts the ID: 4294967295 would search for
    // key -1, and must be refused even if such a record were found.
    if (id > uint32_t(INT32_MAX) || rec == pds.end())
      return fail(StatusCode::NOT_FOUND, "Failed to get PD" + std::to_string(id) + " guid");
    // The lookup takes two steps: the configuration turns the ID into a GUID, and the GUID finds
    // the live drive. A drive that is recorded but not present passes the first and fails here.
    auto pd = pd_map_.find(rec->second.guid());
    if (pd == pd_map_.end()) return fail(StatusCode::NOT_FOUND, "PD" + std::to_string(id) + " not in physical_drives");
    // A drive named twice would be two members over one device.
    if (!seen.insert(id).second)
      return fail(StatusCode::INVALID_ARGUMENT, "PD" + std::to_string(id) + " is listed more than once");
    log->debug("Create DG disk[{}] with guid: {}", pos++, rec->second.guid());
    members.push_back(pd->second);
  }

  const auto mode = tvapi::DriveGroupMode(req.mode());
  // Each ID has either added one member or ended the call, so members.size() equals the requested
  // count quoted in the message.
  if (!raid_member_count_ok(mode, members.size()))
    return fail(StatusCode::FAILED_PRECONDITION,
                "Invalid number of PDs for " + raid_mode_name(mode) + ": " + std::to_string(req.pd_ids_size()));
  // All members are checked before the first partition table is cleared. One unsuitable drive
  // therefore refuses the request while the data on the others is still untouched.
  for (const PdRef& pd : members) {
    const std::string who = "PD" + std::to_string(pd->pd_id()) + " guid " + pd->guid();
    if (pd->state() != tvapi::PDS_UNCONFIGURED_GOOD)
      return fail(StatusCode::FAILED_PRECONDITION,
                  who + " not in valid state: " + pd_state_name(pd->state()));
    if (pd->flags() & tvapi::PDF_HOTSPARE) return fail(StatusCode::FAILED_PRECONDITION, who + " is hotspare");
  }

  // Partition tables, one task per member.
  {
    TaskGroup tasks;
    // Each task captures its own reference to the drive by value and does not depend on the loop
    // variable.
    for (const PdRef& pd : members) tasks.add([pd] { return pd->clear_partition_tables(); });
    // Neither the configuration nor the membership of a drive has changed yet, so this failure
    // needs no unwinding. Tables that other tasks have already cleared stay cleared.
    if (tasks.wait_all() != 0) return fail(StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT");
  }

  std::vector<const ConfigDrive*> views;
  for (const PdRef& pd : members) views.push_back(pd.get());
  bool media = false;
  // One member with the media flag is enough to set it for the whole group.
  for (const PdRef& pd : members) media = media || pd->get_media_flag();
  const auto start = TarvoDriveGroup::new_group_flags(mode, req.init_type(), media);
  const tvapi::DriveGroupConfig* added = config_->add_dg(mode, req.init_type(), start.flags, start.sync_pos, views);
  if (added == nullptr) return fail(StatusCode::INTERNAL, "Failed to add DG to the configuration");
  // A copy, because the pointer refers to an entry owned by the configuration, which delete_dg
  // removes on failure. The values are still needed for the start, the leftover check and the
  // reply.
  const tvapi::DriveGroupConfig copy = *added;
  const int dg_id = copy.dg_id();
  // A group of this ID deleted earlier and still waiting for its destruction in the driver is
  // not this one: its entry must not destroy the new group.
  drop_dg_destroy(dg_id);

  // The events of the group and of its members joining it wait until the driver has the group:
  // a group it refuses was never made, and its members come back as they were.
  std::vector<std::pair<PdRef, std::shared_ptr<ModelEventSink>>> member_sinks;
  std::vector<std::shared_ptr<HeldEventSink>> held;
  // The drive's own sink has to be saved and wrapped before record_events_into replaces it;
  // afterwards pd->events() would no longer give the original to put back.
  for (const PdRef& pd : members) {
    member_sinks.emplace_back(pd, pd->events());
    held.push_back(std::make_shared<HeldEventSink>(pd->events()));
    pd->record_events_into(held.back());
  }
  auto dg_events = std::make_shared<HeldEventSink>(model_events_);
  held.push_back(dg_events);
  // Must run once on each way out from here on. It releases or discards what was held for the
  // group and its members, then gives each drive its own sink back, in both cases.
  auto settle_events = [&](bool keep) {
    for (const auto& h : held) keep ? h->keep() : h->drop();
    for (const auto& [pd, sink] : member_sinks) pd->record_events_into(sink);
  };

  for (const PdRef& pd : members) {
    pd->join_dg(dg_id, false);
    log->info("Binding PD{} -> DG{}", pd->pd_id(), dg_id);
  }
  DgRef dg = TarvoDriveGroup::create(dg_id, mode, copy.block_num(), members, ipc_, handle_, dg_events, copy.flags(), copy.uuid(),
                                     copy.sync_pos(), req.init_type(), tvapi::RebuildSpeed(copy.rebuild_speed()),
                                     DgOrigin::created);
  // The -1 makes a group that could not be built take the same failure path as one the driver
  // refused. A start is tried at most twice, the second time only if take_down_leftover_group
  // reports success.
  int started = dg ? dg->start() : -1;
  // The model holds no group of this ID; one the driver still holds is left over and goes first.
  if (dg && started != 0 && take_down_leftover_group(handle_, copy)) started = dg->start();
  if (!dg || started != 0) {
    // The member list is read before remove() is called on the group, so the drives can still be
    // recorded afterwards.
    const std::vector<PdRef> joined = dg ? dg->members() : members;
    if (dg) {
      dg->remove();
    } else {
      // Without a group object there is no remove() to call, so the drives that joined above are
      // made to leave one by one.
      for (const PdRef& pd : members) pd->leave_dg();
    }
    // The records are rewritten after the drives have left, so the configuration does not keep
    // them as members of a group that was never made.
    for (const PdRef& pd : joined) {
      if (!pd) continue;
      log->info("Restore PD{} state", pd->pd_id());
      record_pd(*pd);
    }
    (void)config_->delete_dg(dg_id);  // the entry add_dg made just above
    // Dropped only after the drives have left, so that events raised by the unwinding disappear
    // together with those of the joining.
    settle_events(false);
    return fail(StatusCode::UNAVAILABLE, "Failed to create DG" + std::to_string(dg_id) + " in kernel module");
  }

  settle_events(true);
  record_dg(*dg);
  // The group already runs in the driver, so a failed save does not undo it. The status is
  // returned only after the event, the restart list, the map and the reply have been dealt with.
  const Status saved = save_and_notify("DG" + std::to_string(dg_id) + " created");
  if (event_db_) event_db_->log_event(kEventDgCreated, {{"dg_id", std::to_string(dg_id)}});
  for (const PdRef& pd : dg->members())
    if (pd) pds_to_restart_.push_back(pd);
  dg_map_[dg_id] = dg;
  kick_gpu_thread(false);
  reply->set_dg_id(dg_id);
  reply->set_dg_uuid(copy.uuid());
  return saved;
}

// ---------------------------------------------------------------------------------- delete

grpc::Status TarvoService::DriveGroupDelete(grpc::ServerContext*, const tvapi::DriveGroupDeleteRequest& req,
                                            tvapi::DriveGroupDeleteReply* reply) {
  auto log = service_logger();
  // Troubles of single groups go into the reply while the call itself answers OK, so the client
  // has to read failed_dgs. Asked to delete DG1 and DG2 where DG2 still has a VD, the call deletes
  // DG1 and lists DG2.
  auto failed = [&](uint32_t id, StatusCode code, const std::string& msg) {
    log->warn("DeleteDG: {}", log_text(msg));
    auto* f = reply->add_failed_dgs();
    f->set_id(id);
    f->set_code(uint32_t(code));
    f->set_error_message(msg);
  };

  // An ID named twice is handled once.
  std::vector<uint32_t> ids;
  if (std::string why = config_bounds::batch_ids(req.dg_ids(), tvshared::kMaxDgs, "DG", ids); !why.empty()) {
    log->warn("DeleteDG: {}", why);
    return Status(StatusCode::INVALID_ARGUMENT, why);
  }
  // Groups are sorted out first and deleted afterwards. These references also keep the objects
  // alive once they have left dg_map_, which the report of a failed save below relies on.
  std::vector<DgRef> doomed;
  for (uint32_t id : ids) {
    // Larger IDs are treated as not found before the cast, which would otherwise turn them into
    // negative keys.
    auto it = id <= uint32_t(INT32_MAX) ? dg_map_.find(int(id)) : dg_map_.end();
    if (it == dg_map_.end()) {
      failed(id, StatusCode::NOT_FOUND, "DG" + std::to_string(id) + " not found");
    } else if (!it->second->vds().empty()) {
      failed(id, StatusCode::FAILED_PRECONDITION,
             "DG" + std::to_string(id) + " still has " + std::to_string(it->second->vds().size()) + "VD(s)");
    } else {
      doomed.push_back(it->second);
    }
  }

  for (const DgRef& dg : doomed) {
    // Members and ID are taken before remove() and the erase, because the steps after those still
    // need them.
    const std::vector<PdRef> members = dg->members();
    const int dg_id = dg->id();
    dg_deleted_spares(dg_id);
    // The UUID goes along with the ID because the ID can be given to a new group while this entry
    // is still waiting.
    queue_dg_destroy(dg_id, dg->uuid());
    dg->remove();
    dg_map_.erase(dg_id);
    for (const PdRef& pd : members) {
      if (!pd) continue;
      removed_pds_.push_back(pd);
      // Recorded after remove(), so that the stored state is that of a drive outside the group.
      record_pd(*pd);
    }
    (void)config_->delete_dg(dg_id);  // -2 only for a group the file never held
    if (event_db_) event_db_->log_event(kEventDgDeleted, {{"dg_id", std::to_string(dg_id)}});
  }

  // If no requested group could be deleted, nothing is saved and the GPU thread is not kicked.
  if (!doomed.empty()) {
    // The spare lists go into the configuration ahead of save_and_notify, so that one save covers
    // them and all the deleted groups.
    save_spares();
    // Deleted while the configuration cannot be saved: each group answers so in its own item.
    if (!save_and_notify("").ok()) {
      for (const DgRef& dg : doomed) {
        auto* f = reply->add_failed_dgs();
        f->set_id(uint32_t(dg->id()));
        f->set_code(uint32_t(StatusCode::INTERNAL));
        f->set_error_message(not_saved_text("DG" + std::to_string(dg->id()) + " deleted"));
      }
    }
    kick_gpu_thread(false);
  }
  return Status::OK;
}

// ---------------------------------------------------------------------------------- describe and list

template <class Msg>
void TarvoService::fill_dg_common(const TarvoDriveGroup& dg, Msg* out) const {
  // A template because describe and list fill different message types; Msg only has to offer the
  // same setters.
  out->set_dg_id(dg.id());
  out->set_mode(tvapi::DriveGroupMode(dg.mode()));
  out->set_block_num(dg.block_num());
  out->set_free_block_num(dg.free_block_num());
  out->set_used_block_num(dg.used_block_num());
  out->set_state(tvapi::DriveGroupState(dg.state()));
  // An empty member slot is sent as -1 and not skipped, so positions in pd_ids match the slots of
  // the group.
  for (const PdRef& pd : dg.members()) out->add_pd_ids(pd ? pd->pd_id() : -1);
  out->set_vd_num(int32_t(dg.vds().size()));
  out->set_sync_cur_pos(dg.sync_pos());
  out->set_sync_end_pos(dg.sync_end_pos());
  // This is the group of the driver's current job, not necessarily the one described here, and -1
  // without an IPC channel.
  out->set_rebuilding_dg_id(ipc_ ? ipc_->get_job_dg() : -1);
  // The driver is asked only about IDs from 0 to kMaxDgs - 1, which is 0 to 3 with the limit of
  // four; other IDs read as not running.
  out->set_cc_running(ipc_ && dg.id() >= 0 && dg.id() < tvshared::kMaxDgs && ipc_->working_dg_cc_running(dg.id()));
  // The sign is tested before the cast, since -1 would become 4294967295.
  out->set_cc_error(cc_manager_ && dg.id() >= 0 && cc_manager_->dg_cc_error(uint32_t(dg.id())));
  out->set_uuid(dg.uuid());
}

grpc::Status TarvoService::DriveGroupDescribe(grpc::ServerContext*, const tvapi::DriveGroupDescribeRequest& req,
                                              tvapi::DriveGroupDescribeReply* reply) {
  auto it = dg_map_.find(req.dg_id());
  if (it == dg_map_.end()) {
    const std::string msg = "DG" + std::to_string(req.dg_id()) + " not found";
    service_logger()->warn("DriveGroupDescribe: " + msg);
    return Status(StatusCode::NOT_FOUND, msg);
  }
  const TarvoDriveGroup& dg = *it->second;
  tvapi::DriveGroupInfo* info = reply->mutable_drive_group();
  fill_dg_common(dg, info);
  info->set_dg_id(req.dg_id());
  info->set_is_rescue_mode_enabled(dg.has(tvapi::DGF_RESCUE));
  info->set_is_readonly_mode_enabled(dg.has(tvapi::DGF_READONLY));
  (*info->mutable_attrs())["rebuild_speed"] = rebuild_speed_name(tvapi::RebuildSpeed(dg.rebuild_speed()));
  return Status::OK;
}

grpc::Status TarvoService::DriveGroupList(grpc::ServerContext*, const tvapi::DriveGroupListRequest& req, tvapi::DriveGroupListReply* reply) {
  std::set<int> wanted(req.dg_ids().begin(), req.dg_ids().end());
  // One unknown ID refuses the whole list before anything is added to the reply, unlike deletion,
  // which reports per group. With all set, the listed IDs are not looked at.
  if (!req.all()) {
    for (int id : req.dg_ids()) {
      if (dg_map_.count(id)) continue;
      const std::string msg = "DG" + std::to_string(id) + " not found";
      service_logger()->warn("ListDG: " + msg);
      return Status(StatusCode::NOT_FOUND, msg);
    }
  }
  // Walking the map and not the request means that a group named twice appears once, and that the
  // reply follows the map's order.
  for (const auto& [id, dg] : dg_map_)
    if (req.all() || wanted.count(id)) fill_dg_common(*dg, reply->add_drive_groups());
  return Status::OK;
}

grpc::Status TarvoService::DriveGroupListID(grpc::ServerContext*, const tvapi::DriveGroupListIDRequest&, tvapi::DriveGroupListIDReply* reply) {
  for (const auto& [id, dg] : dg_map_) reply->add_dg_ids(uint32_t(id));
  return Status::OK;
}

// ---------------------------------------------------------------------------------- edit

grpc::Status TarvoService::DriveGroupEdit(grpc::ServerContext*, const tvapi::DriveGroupEditRequest& req, tvapi::DriveGroupEditReply*) {
  auto log = service_logger();
  auto it = dg_map_.find(req.dg_id());
  const std::string dg_name = "DG" + std::to_string(req.dg_id());
  if (it == dg_map_.end()) {
    const std::string msg = dg_name + " not found";
    log->warn("DriveGroupEdit: {}", log_text(msg));
    return Status(StatusCode::NOT_FOUND, msg);
  }
  TarvoDriveGroup& dg = *it->second;
  const std::string& attr = req.attr();
  const std::string& val = req.val();

  if (attr == "rebuild_speed") {
    // Only this attribute ignores case: "HIGH" is accepted here, while "ON" for rescue_mode is
    // refused.
    const std::string v = lower(val);
    tvapi::RebuildSpeed speed;
    if (v == "low") {
      speed = tvapi::RBS_LOW;
    } else if (v == "normal") {
      speed = tvapi::RBS_NORMAL;
    } else if (v == "high") {
      speed = tvapi::RBS_HIGH;
    } else {
      const std::string msg = "DriveGroupEdit: invalid speed value: " + log_text(v);
      log->warn("{}", log_text(msg));
      return Status(StatusCode::INVALID_ARGUMENT, msg);
    }
    // Setting the speed already in force is an error to the client, and nothing is recorded or
    // saved.
    if (dg.rebuild_speed() == speed) {
      const std::string msg = "DriveGroupEdit: rebuild_speed is already " + v;
      log->warn("{}", log_text(msg));
      return Status(StatusCode::FAILED_PRECONDITION, msg);
    }
    // The thread is kicked only when set_rebuild_speed returns true, and before the save, so a
    // failed save does not hold it back.
    if (dg.set_rebuild_speed(speed)) kick_gpu_thread(false);
    record_dg(dg);
    if (Status saved = save_and_notify(dg_name + " rebuild speed set to " + v); !saved.ok()) return saved;
    log->info("DG{}: rebuild speed changed to {}", dg.id(), v);
    return Status::OK;
  }

  if (attr == "locating") {
    const bool start = val == "start";
    // The value is checked before the loop, so a wrong word changes no LED and no drive.
    if (!start && val != "stop") return Status(StatusCode::INVALID_ARGUMENT, "Unknown value: " + log_text(val));
    if (start)
      log->info("DG{}: Start locating", dg.id());
    else
      log->info("DG{}: Stop locating", dg.id());
    for (const PdRef& pd : dg.members()) {
      if (!pd) continue;
      // Without an LED manager the locating flag is still set and recorded; only the light is left
      // alone.
      if (led_manager_) {
        if (start)
          led_manager_->locate_pd_led(pd->led_info());
        else
          led_manager_->update_pd_led(pd->led_info());
      }
      pd->set_locating(start);
      record_pd(*pd);
    }
    return save_and_notify(dg_name + (start ? " locating started" : " locating stopped"));
  }

  if (attr == "rescue_mode") {
    // Rescue mode can only be turned on through this attribute; "off" is refused like any other
    // value.
    if (val != "on") return Status(StatusCode::INVALID_ARGUMENT, "Invalid value: " + log_text(val));
    // kErrAlready gets its own text, and every other non-zero result is reported as the group not
    // being in failed state.
    if (const int rc = dg.enter_rescue(); rc != 0)
      return Status(StatusCode::FAILED_PRECONDITION,
                    dg_name + (rc == kErrAlready ? " is already in rescue mode" : " is not in failed state"));
    record_dg(dg);
    const Status saved = save_and_notify(dg_name + " rescue mode turned on");
    kick_gpu_thread(false);
    return saved;
  }

  if (attr == "marker") {
    // Only the forced return to service is a marker of a group.
    if (val != "forced_online") return Status(StatusCode::INVALID_ARGUMENT, "Unknown value: " + log_text(val));
    // The refusal comes before recording and saving, so a group that cannot be forced online keeps
    // its stored entry.
    if (dg.force_online() != 0) return Status(StatusCode::FAILED_PRECONDITION, dg_name + " is not in failed state");
    record_dg(dg);
    const Status saved = save_and_notify(dg_name + " forced online");
    kick_gpu_thread(false);
    return saved;
  }

  // Each known attribute returns inside its own branch, so only an unknown name gets here. Names
  // are compared exactly, including case.
  return Status(StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + log_text(attr));
}

// ---------------------------------------------------------------------------------- spares

// The hot-spare manager's part of a group deletion: the group leaves every spare list, and a spare
// left with no group stops being one, in its configuration record too (the record may have been
// written while it was a spare, and would bring the flag back at the next start).
void TarvoService::dg_deleted_spares(int dg_id) {
  // remove_dg returns the drives whose records need rewriting. A drive without a record is only
  // logged, and the deletion of the group goes on.
  for (const PdRef& pd : hotspares_.remove_dg(dg_id)) {
    if (config_->update_pd(*pd) != 0) service_logger()->warn("DeleteDG: PD{} has no configuration record", pd->pd_id());
  }
}
void TarvoService::save_spares() { hotspares_.save(*config_); }
