// The physical-drive calls: create (one task per device), delete (one task per drive), describe,
// list, list of IDs, edit (marker, hot spare, locate) and replace.
//
// Creation saves the configuration after each drive it has made (the records of drives still being
// made are held back, so the file never names a drive whose creation is running or has failed);
// deletion saves once, after all its tasks. When replace runs them (create_pds and delete_pds with
// the replace flag, inside the replace call and so under the call guard's service lock), they
// save nothing at all: replace saves once the group is whole again.
//
// A deleted drive keeps its metadata area and its controller until a save has recorded the
// deletion (save_config releases it): killed before that save, the file still names a drive whose
// area is whole; killed after it, the drive is simply no longer configured.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "core/config_bounds.h"
#include "core/held_events.h"
#include "core/service.h"
#include "hw/driver/channel.h"
#include "hw/drives/physical_drive.h"
#include "hw/led/led_manager.h"
#include "os/discovery.h"
#include "os/disk_volume.h"
#include "os/nvme_binding.h"
#include "os/nvme_inventory.h"
#include "os/passthrough.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "raid/sets/drive_group.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/metadata_header.h"
#include "tvshared/model_limits.h"

namespace {

using grpc::StatusCode;

constexpr uint64_t kFakeSectors = 1ull << 31;

bool starts_with_devpath(const std::string& text) { return text.rfind("\\\\?\\", 0) == 0; }

grpc::Status status(StatusCode code, const std::string& message) { return grpc::Status(code, message); }

tvapi::PhysicalDriveType type_of(int32_t t) { return static_cast<tvapi::PhysicalDriveType>(t); }

// A device that a create or a replace request names, resolved and checked the same way for both
// (each call answers a failure in its own words).
struct PdCandidate {
  std::string guid;
  std::string path;
  tvapi::PhysicalDriveType type = tvapi::PDT_UNKNOWN;
  bool named_by_path = false;  // the text was a device path, not an identifier
  // What check_nvme found on an NVMe PCIe controller: the size of its namespace 1 and the
  // controller's own time-out (0: none reported).
  uint64_t nvme_bytes = 0;
  uint32_t nvme_timeout_ms = 0;
};

// A text beginning with \\?\ is the device's path, any other text its identifier, resolved with
// the inventory. 0, or negative when it does not resolve.
int resolve_candidate(const std::string& text, const NVMeDiskInventory* inventory, PdCandidate& c) {
  c = PdCandidate{};
  c.named_by_path = starts_with_devpath(text);
  if (c.named_by_path) {
    c.path = text;
    uint32_t t = 0;
    if (get_devid_by_devpath(text, c.guid, t) < 0) return kErrNotFound;
    c.type = type_of(static_cast<int32_t>(t));
    return 0;
  }
  c.guid = text;
  return resolve_pd_device(c.guid, c.path, c.type, inventory) < 0 ? kErrNotFound : 0;
}

enum class NvmeCheck { ok, no_info, outside_limits };

// Queries the NVMe PCIe controller of the candidate and holds it against the limits the service
// needs (`why` names the one it misses).
NvmeCheck check_nvme(PdCandidate& c, std::string& why) {
  std::string nqn, model, serial, fw, transport;
  NVMeLimits limits;
  if (tarvo_os_nvme_get_info(c.path, nqn, model, serial, fw, c.nvme_bytes, transport, &limits) != 0)
    return NvmeCheck::no_info;
  why = check_nvme_limits(limits);
  if (!why.empty()) return NvmeCheck::outside_limits;
  c.nvme_timeout_ms = limits.timeout_ms;
  return NvmeCheck::ok;
}

bool is_system_disk(const std::string& guid) {
  std::set<std::string> system_ids;
  (void)get_system_disk_ids(system_ids);  // unknown: no filter
  return system_ids.count(guid) != 0;
}

void fill_smart(const TarvoPhysicalDrive& pd, tvapi::NVMeSMARTLog* s) {
  const SmartPage p = pd.smart().page();
  s->set_critical_warning(p.critical_warning);
  s->set_temperature(static_cast<uint32_t>(pd.smart().temperature));
  s->set_available_spare(p.available_spare);
  s->set_spare_thresh(p.spare_threshold);
  s->set_percent_used(p.percent_used);
  s->set_endurance_group_critical_warning_summary(p.endurance_group_critical_warning_summary);
  s->set_data_units_read_low(p.data_units_read.low);
  s->set_data_units_read_high(p.data_units_read.high);
  s->set_data_units_written_low(p.data_units_written.low);
  s->set_data_units_written_high(p.data_units_written.high);
  s->set_host_reads_low(p.host_reads.low);
  s->set_host_reads_high(p.host_reads.high);
  s->set_host_writes_low(p.host_writes.low);
  s->set_host_writes_high(p.host_writes.high);
  s->set_controller_busy_time_low(p.controller_busy_time.low);
  s->set_controller_busy_time_high(p.controller_busy_time.high);
  s->set_power_cycles_low(p.power_cycles.low);
  s->set_power_cycles_high(p.power_cycles.high);
  s->set_power_on_hours_low(p.power_on_hours.low);
  s->set_power_on_hours_high(p.power_on_hours.high);
  s->set_unsafe_shutdown_low(p.unsafe_shutdowns.low);
  s->set_unsafe_shutdown_high(p.unsafe_shutdowns.high);
  s->set_media_errors_low(p.media_errors.low);
  s->set_media_errors_high(p.media_errors.high);
  s->set_number_of_error_log_entries_low(p.error_log_entries.low);
  s->set_number_of_error_log_entries_high(p.error_log_entries.high);
  s->set_warning_composite_temperature_time(p.warning_composite_temperature_time);
  s->set_critical_composite_temperature_time(p.critical_composite_temperature_time);
  s->set_thermal_temperature_1_transition_count(p.thermal_transition_count[0]);
  s->set_thermal_temperature_2_transition_count(p.thermal_transition_count[1]);
  s->set_thermal_temperature_1_total_time(p.thermal_total_time[0]);
  s->set_thermal_temperature_2_total_time(p.thermal_total_time[1]);
}

}  // namespace

std::string check_nvme_limits(const NVMeLimits& limits) {
  if (limits.max_queue_entries == kNvmeLimitsUnknown) return {};
  std::ostringstream why;
  if (limits.mdts >= 1 && limits.mdts <= 4) {
    why << "MDTS is too small: " << (1u << limits.mdts) << " pages";
  } else if (limits.mpsmin != 0) {
    why << "MPSMIN is not supported: " << limits.mpsmin;
  } else if (limits.max_queue_entries < 256) {
    why << "queue len is too small: " << limits.max_queue_entries;
  } else if (limits.lba_shift != 9 && limits.lba_shift != 12) {
    why << "LBA size is not supported: " << (limits.lba_shift < 64 ? (1ull << limits.lba_shift) : 0);
  }
  return why.str();
}

std::string TarvoService::hotspare_text(const std::string& guid) const {
  std::set<int32_t> dgs;
  if (hotspares_.spare_dgs(guid, dgs) != 0) return {};
  std::string text;
  for (int32_t d : dgs) {
    if (!text.empty()) text += ", ";
    text += d == -1 ? std::string("global") : std::to_string(d);
  }
  return text;
}

template <class Record>
void TarvoService::fill_pd_record(TarvoPhysicalDrive& pd, Record* r) {
  r->set_uuid(pd.uuid());
  r->set_guid(pd.guid());
  r->set_pd_id(pd.pd_id());
  r->set_dg_id(pd.dg_id());
  r->set_slot_id(pd.slot_id());
  r->set_model(pd.model());
  r->set_serial(pd.serial());
  r->set_sector_num(pd.data_sectors());
  r->set_devpath(pd.dev_path());
  r->set_numa_node(pd.get_numa_node());
  r->set_state(pd.state());
  r->set_is_locating((pd.flags() & tvapi::PDF_LOCATING) != 0);
  r->set_hotspare(hotspare_text(pd.guid()));
  r->set_rebuild_cur_pos(pd.rebuild_pos());
  r->set_rebuilding_dg_id(ipc_ ? ipc_->get_job_dg() : -1);
  auto dg = dg_map_.find(pd.dg_id());
  if (dg != dg_map_.end() && dg->second) {
    r->set_rebuild_end_pos(dg->second->member_sectors());
    r->set_dg_state(static_cast<tvapi::DriveGroupState>(dg->second->state()));
  } else {
    r->set_rebuild_end_pos(~0ull);
    r->set_dg_state(tvapi::DGS_UNKNOWN);
  }
}

// ================================================================================= create

tvapi::PhysicalDriveCreateParameter TarvoService::pd_create_parameter(const tvapi::PhysicalDriveCreateRequest& req) {
  tvapi::PhysicalDriveCreateParameter param;
  for (const auto& dev : req.nvme_devs()) {
    param.add_nvme_devs(dev);
    param.add_pd_ids(-1);
  }
  param.set_door_bell_forward(req.door_bell_forward());
  param.set_restricted_size(req.restricted_size());
  return param;
}

grpc::Status TarvoService::PhysicalDriveCreate(grpc::ServerContext* ctx, const tvapi::PhysicalDriveCreateRequest& req,
                                               tvapi::PhysicalDriveCreateReply* reply) {
  std::string why = config_bounds::batch_size_out_of_bounds(req.nvme_devs_size(), tvshared::kMaxPds, "device");
  if (why.empty()) why = config_bounds::restricted_size_out_of_bounds(req.restricted_size());
  if (!why.empty()) {
    service_logger()->warn("PDCreate: {}", why);
    return status(StatusCode::INVALID_ARGUMENT, why);
  }
  return create_pds(ctx, pd_create_parameter(req), reply);
}

grpc::Status TarvoService::create_pds(grpc::ServerContext* /*ctx*/, const tvapi::PhysicalDriveCreateParameter& req,
                                      tvapi::PhysicalDriveCreateReply* reply) {
  auto log = service_logger();
  // One snapshot of the controllers serves the inventory and every drive's look-ups.
  const NvmeControllerIndex controllers;
  NVMeDiskInventory inventory;
  // A failed scan leaves the inventory short; each device is then refused by its own look-up.
  (void)list_nvme_disks(inventory, &controllers);
  std::set<std::string> system_ids;
  (void)get_system_disk_ids(system_ids);  // unknown: no filter; one look-up for every device
  VolumeDiskCache volumes;
  std::set<std::string> seen;
  std::mutex call_mutex;
  std::vector<tvapi::PhysicalDriveCreateResult*> started;
  TaskGroup tasks;

  for (int i = 0; i < req.nvme_devs_size(); ++i) {
    const std::string text = rtrimmed(req.nvme_devs(i));
    auto* result = reply->add_pds();
    result->set_pd_id(-1);
    result->set_reqname(text);
    auto refuse = [&](StatusCode code, const std::string& message) {
      log->warn("PDCreate: {}", log_text(message));
      result->set_code(static_cast<int32_t>(code));
      result->set_error_message(message);
    };

    PdCandidate device;
    if (resolve_candidate(text, &inventory, device) < 0) {
      refuse(StatusCode::NOT_FOUND, (device.named_by_path ? "Invalid device path " : "Invalid GUID ") + log_text(text));
      continue;
    }
    const std::string& guid = device.guid;
    const tvapi::PhysicalDriveType type = device.type;
    result->set_guid(guid);
    if (!seen.insert(guid).second) {
      refuse(StatusCode::FAILED_PRECONDITION, "Device " + guid + " is being created (duplicated operation).");
      continue;
    }
    if (system_ids.count(guid) != 0) {
      refuse(StatusCode::FAILED_PRECONDITION, "Device " + guid + " is used by rootfs.");
      continue;
    }
    if (!req.replace() && disk_has_volume(device.path, type, volumes)) {
      refuse(StatusCode::FAILED_PRECONDITION, "Device " + guid + " is busy");
      continue;
    }
    uint32_t timeout_ms = TarvoConfig::kDefaultTimeoutMs;
    if (type == tvapi::PDT_NVME_PCI) {
      std::string why;
      const NvmeCheck checked = check_nvme(device, why);
      if (checked == NvmeCheck::no_info) {
        refuse(StatusCode::FAILED_PRECONDITION, "Can not get device info for " + device.path);
        continue;
      }
      if (checked == NvmeCheck::outside_limits) {
        refuse(StatusCode::FAILED_PRECONDITION, "nvme " + device.path + " " + why);
        continue;
      }
      if (device.nvme_timeout_ms != 0) timeout_ms = device.nvme_timeout_ms;
    }
    int pd_id = -1;
    {
      std::lock_guard l(call_mutex);
      if (pd_map_.count(guid) != 0) {
        refuse(StatusCode::ALREADY_EXISTS, "Device " + guid + " has already been created");
        continue;
      }
      uint32_t flags = 0;
      if (req.door_bell_forward()) flags |= tvapi::PDF_DBLFWD;
      if (req.no_metadata()) flags |= tvapi::PDF_NO_METADATA;
      const int wanted = i < req.pd_ids_size() ? req.pd_ids(i) : -1;
      pd_id = config_->add_pd(guid, type, flags, wanted, timeout_ms, req.restricted_size() / 512, req.uuid());
      // Until its task has made the drive, the saves of the other drives leave its record out.
      if (pd_id >= 0 && !req.replace()) config_->hold_back_pd(pd_id);
    }
    if (pd_id < 0) {
      refuse(StatusCode::RESOURCE_EXHAUSTED, "Exceed max PD number: " + std::to_string(tvshared::kMaxPds));
      continue;
    }
    started.push_back(result);
    const bool save = !req.replace();
    // The task runs while this call, holding the service lock, waits for it.
    tasks.add([this, pd_id, guid, &call_mutex, result, &controllers, save]() TARVO_NO_THREAD_SAFETY_ANALYSIS {
      return create_pd_task(pd_id, guid, call_mutex, result, &controllers, save);
    });
  }
  (void)tasks.wait_all();  // each task answers in its own result record

  // A replacement records its new drive once the drive has taken its slot.
  if (event_db_ && !req.replace()) {
    for (auto* r : started) {
      // A drive created while the configuration could not be saved is created all the same.
      if (r->pd_id() >= 0) event_db_->log_event(kEventPdCreated, {{"pd_id", std::to_string(r->pd_id())}});
    }
  }
  return grpc::Status::OK;
}

int TarvoService::create_pd_task(int pd_id, const std::string& guid, std::mutex& call_mutex,
                                 tvapi::PhysicalDriveCreateResult* result, const NvmeControllerIndex* controllers,
                                 bool save) {
  tvapi::PhysicalDriveConfig record;
  bool key_unusable = false;
  {
    std::lock_guard l(call_mutex);
    auto it = config_->message().pd_map_v3().find(pd_id);
    if (it != config_->message().pd_map_v3().end()) record = it->second;
    key_unusable = record.sed_key().empty() && config_->has_sed_key(guid, 0);
  }
  std::shared_ptr<TarvoPhysicalDrive> pd;
  // The drive's events wait until it stands: one that comes up missing was never made. A
  // replacement decides itself (`save` clear), once the new drive has taken its slot.
  auto held = std::make_shared<HeldEventSink>(model_events_);
  if (record.guid() == guid)
    pd = create_physical_drive(handle_, dma_, gpu_, led_manager_, ipc_, held, record, controllers, key_unusable);

  std::lock_guard l(call_mutex);
  if (pd && !pd->is_missing()) {
    if (save) {
      held->keep();
      pd->record_events_into(model_events_);
    }
    record_pd(*pd);
    // The entry was read above under the same lock and nothing erases it meanwhile.
    if (pd->pd_type() == tvapi::PDT_NVME_PCI) (void)config_->set_pd_backup_slot(*pd);
    pd_map_[guid] = pd;
    result->set_code(0);
    result->set_pd_id(pd_id);
    result->set_pd_uuid(record.uuid());
    if (save) {
      // Saved at once, with the drives made before it: a stop in the middle of the call keeps
      // every drive whose task has ended. Created while the configuration cannot be saved, the
      // drive stands and its item says the save is missing.
      config_->free_held_pd(pd_id);
      if (!save_and_notify("").ok()) {
        result->set_code(static_cast<int32_t>(StatusCode::INTERNAL));
        result->set_error_message(not_saved_text("PD" + std::to_string(pd_id) + " created"));
      }
    }
    return 0;
  }
  const std::string message = "Failed to create PD with \"" + guid + "\"";
  service_logger()->warn("PDCreate: {}", log_text(message));
  result->set_code(static_cast<int32_t>(StatusCode::FAILED_PRECONDITION));
  result->set_error_message(message);
  (void)config_->delete_pd(pd_id);  // -2 only when the entry was never made: nothing to undo
  held->drop();
  pd.reset();  // the device is given back before the call answers
  return 0;
}

// ================================================================================= delete

tvapi::PhysicalDriveDeleteParameter TarvoService::pd_delete_parameter(const tvapi::PhysicalDriveDeleteRequest& req) {
  tvapi::PhysicalDriveDeleteParameter param;
  *param.mutable_pd_ids() = req.pd_ids();
  return param;
}

grpc::Status TarvoService::PhysicalDriveDelete(grpc::ServerContext* ctx, const tvapi::PhysicalDriveDeleteRequest& req,
                                               tvapi::PhysicalDriveDeleteReply* reply) {
  return delete_pds(ctx, pd_delete_parameter(req), reply);
}

grpc::Status TarvoService::delete_pds(grpc::ServerContext* /*ctx*/, const tvapi::PhysicalDriveDeleteParameter& req,
                                      tvapi::PhysicalDriveDeleteReply* reply) {
  auto log = service_logger();
  std::vector<uint32_t> ids;
  if (std::string why = config_bounds::batch_ids(req.pd_ids(), tvshared::kMaxPds, "PD", ids); !why.empty()) {
    log->warn("DeletePD: {}", why);
    return status(StatusCode::INVALID_ARGUMENT, why);
  }
  std::vector<uint32_t> deleted;
  for (uint32_t id : ids) {
    auto refuse = [&](StatusCode code, const std::string& message) {
      log->warn("DeletePD: {}", message);
      auto* f = reply->add_failed_pds();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(code));
      f->set_error_message(message);
    };
    const std::string name = "PD" + std::to_string(id);
    std::string guid;
    if (id >= static_cast<uint32_t>(tvshared::kMaxPds) || config_->get_pd_guid(static_cast<int>(id), guid) != 0) {
      refuse(StatusCode::NOT_FOUND, name + " not in tarvo config");
      continue;
    }
    auto it = pd_map_.find(guid);
    if (it == pd_map_.end() || !it->second) {
      refuse(StatusCode::NOT_FOUND, name + " not in physical_drives");
      continue;
    }
    if ((it->second->flags() & tvapi::PDF_USED) != 0) {
      refuse(StatusCode::FAILED_PRECONDITION, name + " is still used by DG" + std::to_string(it->second->dg_id()));
      continue;
    }
    hotspares_.remove_spare(guid);
    (void)config_->delete_pd(static_cast<int>(id));  // get_pd_guid found the entry just above
    deleted.push_back(id);
    PdRef pd = std::move(it->second);
    pd_map_.erase(it);
    // The core's own lists let go too, so the release task holds the last reference.
    std::erase(pds_to_restart_, pd);
    std::erase(removed_pds_, pd);
    released_pds_.push_back(std::move(pd));
    hotspares_.save(*config_);
  }
  // Deleted while the configuration cannot be saved: each drive's own item says so.
  if (!req.replace() && !save_and_notify("").ok()) {
    for (uint32_t id : deleted) {
      auto* f = reply->add_failed_pds();
      f->set_id(id);
      f->set_code(static_cast<uint32_t>(StatusCode::INTERNAL));
      f->set_error_message(not_saved_text("PD" + std::to_string(id) + " deleted"));
    }
  }
  if (event_db_) {
    for (uint32_t id : deleted) event_db_->log_event(kEventPdDeleted, {{"pd_id", std::to_string(id)}});
  }
  return grpc::Status::OK;
}

void TarvoService::release_deleted_pds() {
  if (released_pds_.empty()) return;
  std::vector<PdRef> drives = std::move(released_pds_);
  released_pds_.clear();
  TaskGroup tasks;
  for (PdRef& pd : drives) tasks.add([this, pd = std::move(pd)]() mutable { return delete_pd_task(std::move(pd)); });
  // delete_pd_task always gives 0; its failures are logged by the drive operations.
  (void)tasks.wait_all();
}

int TarvoService::delete_pd_task(PdRef pd) {
  const std::string guid = pd->guid();
  const int32_t pd_id = pd->pd_id();
  (void)pd->wipe_metadata();  // the drive leaves the configuration whether or not its area is wiped
  std::weak_ptr<TarvoPhysicalDrive> watch = pd;
  pd.reset();
  if (!watch.expired()) {
    // Someone still holds the object, and with it the controller: it must not change drivers
    // under it.
    service_logger()->warn("DeletePD: PD{} is still held; its controller stays on the product's driver", pd_id);
    return 0;
  }
  (void)unbind_nqn(guid);  // the binding logs its failure; the drive is deleted either way
  return 0;
}

// ================================================================================= describe and list

grpc::Status TarvoService::PhysicalDriveDescribe(grpc::ServerContext* /*ctx*/,
                                                 const tvapi::PhysicalDriveDescribeRequest& req,
                                                 tvapi::PhysicalDriveDescribeReply* reply) {
  const std::string not_found = "PD" + std::to_string(req.pd_id()) + " not found";
  std::string guid;
  if (config_->get_pd_guid(req.pd_id(), guid) != 0) return status(StatusCode::NOT_FOUND, not_found);
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end() || !it->second) return status(StatusCode::NOT_FOUND, not_found);
  auto* detail = reply->mutable_physical_drive_detail();
  fill_pd_record(*it->second, detail);
  fill_smart(*it->second, detail->mutable_smart_log());
  return grpc::Status::OK;
}

grpc::Status TarvoService::PhysicalDriveList(grpc::ServerContext* /*ctx*/, const tvapi::PhysicalDriveListRequest& req,
                                             tvapi::PhysicalDriveListReply* reply) {
  if (!req.all() && !req.free() && dg_map_.count(req.dg_id()) == 0) {
    return status(StatusCode::NOT_FOUND, "DG" + std::to_string(req.dg_id()) + " not found");
  }
  for (const auto& [guid, pd] : pd_map_) {
    if (!pd) continue;
    const bool take = req.all() || (req.free() && pd->dg_id() < 0) || pd->dg_id() == req.dg_id();
    if (take) fill_pd_record(*pd, reply->add_physical_drives());
  }
  return grpc::Status::OK;
}

grpc::Status TarvoService::PhysicalDriveListID(grpc::ServerContext* /*ctx*/,
                                               const tvapi::PhysicalDriveListIDRequest& /*req*/,
                                               tvapi::PhysicalDriveListIDReply* reply) {
  for (const auto& [guid, pd] : pd_map_) {
    if (pd) reply->add_pd_ids(static_cast<uint32_t>(pd->pd_id()));
  }
  return grpc::Status::OK;
}

// ================================================================================= edit

grpc::Status TarvoService::PhysicalDriveEdit(grpc::ServerContext* /*ctx*/, const tvapi::PhysicalDriveEditRequest& req,
                                             tvapi::PhysicalDriveEditReply* /*reply*/) {
  auto log = service_logger();
  log->debug("PhysicalDriveEdit: pd_id {} attr {} val {}", req.pd_id(), log_text(req.attr()), log_text(req.val()));
  const std::string name = "PD" + std::to_string(req.pd_id());
  std::string guid;
  if (config_->get_pd_guid(req.pd_id(), guid) != 0) return status(StatusCode::NOT_FOUND, name + " not found");
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end() || !it->second) return status(StatusCode::NOT_FOUND, name + " not found");
  PdRef pd = it->second;
  auto bad_state = [&] { return status(StatusCode::FAILED_PRECONDITION, name + " not in valid state: " + pd_state_name(pd->state())); };

  if (req.attr() == "marker") {
    const auto marker = parse_pd_marker(req.val());
    if (marker == tvapi::PDM_UNKNOWN) return status(StatusCode::INVALID_ARGUMENT, "Unknown marker");
    const int changed = pd->set_marker(marker);
    if (changed < 0) return bad_state();
    // A free drive taken offline after a failed internal I/O: the worker would take it offline
    // again at its next pass while the failure is remembered, which only a controller reset
    // forgets. (A member coming back is reset below.) A failed reset is logged and takes the
    // drive away.
    if (marker == tvapi::PDM_ONLINE && pd->dg_id() < 0 && pd->internal_io_failed()) (void)pd->reset();
    if (changed != 0 && pd->dg_id() >= 0) {
      auto dg = dg_map_.find(pd->dg_id());
      if (changed == 2 && dg != dg_map_.end() && dg->second) {
        dg->second->restart_resync_for_returning_member();
        if (pd->reset() == 0) pds_to_restart_.push_back(pd);
        record_dg(*dg->second);
      } else if (changed == 3) {
        removed_pds_.push_back(pd);
      }
      record_pd(*pd);
      const grpc::Status saved = save_and_notify(name + " marker set");
      kick_gpu_thread(false);
      return saved;
    }
  } else if (req.attr() == "hotspare") {
    const bool spare = (pd->flags() & tvapi::PDF_HOTSPARE) != 0;
    const auto st = pd->state();
    const bool allowed = spare ? (st != tvapi::PDS_UNCONFIGURED_BAD || req.val() == "none")
                               : st == tvapi::PDS_UNCONFIGURED_GOOD;
    if (!allowed) return bad_state();
    // A list of groups names only groups that exist: a spare of no group would keep the drive out
    // of every new group while no list shows it.
    std::set<int32_t> dgs;
    if (req.val() != "global" && req.val() != "none") {
      std::vector<std::string> pieces;
      split_string(req.val(), ", ", pieces);
      for (const auto& piece : pieces) {
        const long id = std::strtol(piece.c_str(), nullptr, 0);
        if (id < 0 || id >= tvshared::kMaxDgs || dg_map_.count(static_cast<int>(id)) == 0) {
          const std::string message = "Invalid DG ID for hotspare: " + std::to_string(id);
          log->warn("{}", message);
          return status(StatusCode::INVALID_ARGUMENT, message);
        }
        dgs.insert(static_cast<int32_t>(id));
      }
    }
    hotspares_.remove_spare(guid);
    // A flag that no spare list holds (left in a record by an older program) goes as well.
    if ((pd->flags() & tvapi::PDF_HOTSPARE) != 0) {
      pd->set_hotspare(false);
      (void)pd->update_state(PdMissing::keep);
    }
    if (req.val() == "global") {
      hotspares_.add_spare(pd, {-1});
    } else if (req.val() != "none") {
      hotspares_.add_spare(pd, dgs);
    }
    // The record follows the flag (one written while the drive was a spare would keep it).
    if (config_->update_pd(*pd) != 0) log->warn("PD{}: no configuration record", pd->pd_id());
    hotspares_.save(*config_);
    return save_and_notify(name + " hot-spare role set");
  } else if (req.attr() == "locating") {
    if (req.val() == "start") {
      log->info("PD{}: Start locating", pd->pd_id());
      if (led_manager_) led_manager_->locate_pd_led(pd->led_info());
      pd->set_locating(true);
    } else if (req.val() == "stop") {
      log->info("PD{}: Stop locating", pd->pd_id());
      pd->set_locating(false);
      if (led_manager_) led_manager_->update_pd_led(pd->led_info());
    } else {
      return status(StatusCode::INVALID_ARGUMENT, "Unknown value: " + log_text(req.val()));
    }
  } else {
    return status(StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + log_text(req.attr()));
  }
  record_pd(*pd);
  return save_and_notify(name + " edited");
}

// ================================================================================= replace

// What a replacement works with: the new device, the old member with the attributes the new drive
// takes over (and the old one gets back if the exchange fails), and their group.
struct TarvoService::PdReplacement {
  std::string text;  // the request's device text, trimmed
  PdCandidate device;
  uint64_t device_sectors = 0;
  int old_id = -1;
  std::string old_name;  // "PD<id>"
  std::string old_guid;
  PdRef old;
  DgRef dg;
  int32_t dg_id = -1;
  int pos = -1;  // the old member's slot, once it has left the group
  // The old member was deleted and no new drive took its slot: it is to be put back.
  bool put_back = false;
  // The GPU thread was restarted with the new drive in the slot.
  bool kicked = false;
  // The old member's events, held until it is known whether it goes.
  std::shared_ptr<HeldEventSink> old_events;
  // Kept from the old member before its object goes.
  uint32_t old_flags = 0;
  tvapi::PhysicalDriveType old_type = tvapi::PDT_UNKNOWN;
  uint32_t old_timeout = 0;
  uint64_t old_restricted = 0;
  uint64_t old_uuid = 0;
};

grpc::Status TarvoService::PhysicalDriveReplace(grpc::ServerContext* ctx, const tvapi::PhysicalDriveReplaceRequest& req,
                                                tvapi::PhysicalDriveReplaceReply* /*reply*/) {
  PdReplacement r;
  r.text = rtrimmed(req.new_dev());
  r.old_id = req.old_pd_id();
  if (grpc::Status checked = resolve_replacement(r); !checked.ok()) return checked;
  const grpc::Status outcome = exchange_member(ctx, r);
  if (r.put_back) {
    recover_member(r);
    // The GPU was restarted with the new drive in the slot: it serves the group as it is now.
    if (r.kicked) kick_gpu_thread(false);
  }
  return outcome;
}

// The checks, in their order; they change nothing.
grpc::Status TarvoService::resolve_replacement(PdReplacement& r) {
  auto log = service_logger();
  const std::string& text = r.text;
  auto fail = [&](StatusCode code, const std::string& message) {
    log->error("PDReplace: {}", log_text(message));
    return status(code, message);
  };

  // The new device.
  NVMeDiskInventory inventory;
  if (!starts_with_devpath(text) && list_nvme_disks(inventory) < 0)
    return fail(StatusCode::UNAVAILABLE, "Failed to scan nvme root");
  PdCandidate& device = r.device;
  if (resolve_candidate(text, &inventory, device) < 0) {
    return fail(StatusCode::NOT_FOUND,
                (device.named_by_path ? "Not found device path " : "Not found device guid ") + log_text(text));
  }
  {
    VolumeDiskCache volumes;
    if (disk_has_volume(device.path, device.type, volumes)) {
      const std::string message = "Device " + device.guid + " is busy";
      log->warn("PDReplace: {}", log_text(message));
      return status(StatusCode::FAILED_PRECONDITION, message);
    }
  }

  // The old member and its group.
  r.old_name = "PD" + std::to_string(r.old_id);
  if (config_->get_pd_guid(r.old_id, r.old_guid) != 0) return status(StatusCode::NOT_FOUND, r.old_name + " not found");
  auto oit = pd_map_.find(r.old_guid);
  if (oit == pd_map_.end() || !oit->second) return status(StatusCode::NOT_FOUND, r.old_name + " not found");
  r.old = oit->second;
  log->info("PD{}: Replace with {}", r.old_id, log_text(text));
  if (device.type != r.old->pd_type()) {
    return fail(StatusCode::UNAVAILABLE, "New device " + device.path + " type " + pd_type_name(device.type) +
                                             " not match " + r.old_name + " type " +
                                             pd_type_name(r.old->pd_type()));
  }
  if (r.old->dg_id() < 0) {
    return status(StatusCode::FAILED_PRECONDITION,
                  "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" "
                  "desired PD");
  }
  r.dg_id = r.old->dg_id();
  auto dgit = dg_map_.find(r.dg_id);
  if (dgit == dg_map_.end() || !dgit->second ||
      !dg_state_is_active(static_cast<tvapi::DriveGroupState>(dgit->second->state()))) {
    return status(StatusCode::FAILED_PRECONDITION,
                  "DG" + std::to_string(r.dg_id) + " not active; Replacing PD of it does not make sense.");
  }
  r.dg = dgit->second;

  // The new device's size, in sectors.
  switch (device.type) {
    case tvapi::PDT_NVME_PCI: {
      std::string why;
      const NvmeCheck checked = check_nvme(device, why);
      if (checked == NvmeCheck::no_info) return fail(StatusCode::NOT_FOUND, "Failed to get info of " + device.path);
      if (checked == NvmeCheck::outside_limits)
        return fail(StatusCode::FAILED_PRECONDITION, "New device " + log_text(text) + " " + why);
      uint64_t size = device.nvme_bytes;
      if ((r.old->flags() & tvapi::PDF_NO_METADATA) == 0)
        size = size > tvshared::kMetadataTailReserve ? size - tvshared::kMetadataTailReserve : 0;
      r.device_sectors = size / 512;
      break;
    }
    case tvapi::PDT_NVME_FABRIC: {
      NVMeDiskInventory fabric;
      if (list_nvme_disks(fabric) < 0) return fail(StatusCode::UNAVAILABLE, "Failed to scan nvme root");
      auto disk = fabric.disks.find(device.guid);
      if (disk == fabric.disks.end() || disk->second.namespaces.empty()) {
        return fail(StatusCode::NOT_FOUND, "Failed to find " + device.path);
      }
      r.device_sectors = disk->second.namespaces.begin()->second.size / 512;
      break;
    }
    case tvapi::PDT_SCSI:
    case tvapi::PDT_GENERIC_BLK: {
      uint64_t size = 0;
      if (get_dev_size(device.path, size) < 0) return fail(StatusCode::NOT_FOUND, "Failed to get size of " + device.path);
      r.device_sectors = size / 512;
      break;
    }
    case tvapi::PDT_FAKE:
      r.device_sectors = kFakeSectors;
      break;
    default:
      return fail(StatusCode::FAILED_PRECONDITION, "Unknown new device type " + pd_type_name(device.type));
  }
  const uint64_t required = r.dg->member_sectors();
  if (r.device_sectors < required) {
    return fail(StatusCode::FAILED_PRECONDITION, text + " is too small (" + std::to_string(r.device_sectors) + " < " +
                                                     std::to_string(required) + ")");
  }
  if (pd_map_.count(device.guid) != 0) return fail(StatusCode::ALREADY_EXISTS, "New device " + text + " has already created");
  const auto old_state = r.old->state();
  if (old_state != tvapi::PDS_FAILED && old_state != tvapi::PDS_OFFLINE && old_state != tvapi::PDS_MISSING) {
    return status(StatusCode::FAILED_PRECONDITION, r.old_name + " not in FAILED|OFFLINE|MISSING state");
  }
  if (is_system_disk(device.guid)) return fail(StatusCode::FAILED_PRECONDITION, "New device " + text + " is used by rootfs.");
  return grpc::Status::OK;
}

// The old member leaves its group and is deleted, the new drive is created under its ID and takes
// its slot. Nothing is saved until the group is whole again (with the new drive, or with the old one
// recovered), so the file always describes a configuration the next start can load. Only a failed
// creation leaves the old member to be put back (r.put_back).
grpc::Status TarvoService::exchange_member(grpc::ServerContext* ctx, PdReplacement& r) {
  auto log = service_logger();
  // What the old member records on its way out is kept once it is known to go: a replacement
  // undone puts it back as it was.
  r.old_events = std::make_shared<HeldEventSink>(r.old->events());
  r.old->record_events_into(r.old_events);
  r.pos = r.dg->remove_pd(r.old);
  if (r.pos < 0) {
    r.old_events->keep();
    const std::string message = "Failed to remove " + r.old_name + " from DG" + std::to_string(r.dg_id);
    log->error("DGReplace: {}", message);
    return status(StatusCode::NOT_FOUND, message);
  }
  r.old_flags = r.old->flags();
  r.old_type = r.old->pd_type();
  r.old_timeout = r.old->timeout_ms();
  r.old_restricted = r.old->restricted_nr_sects();
  r.old_uuid = r.old->uuid();
  r.old.reset();

  {
    tvapi::PhysicalDriveDeleteParameter del;
    del.add_pd_ids(static_cast<uint32_t>(r.old_id));
    del.set_replace(true);
    tvapi::PhysicalDriveDeleteReply del_reply;
    grpc::Status st = delete_pds(ctx, del, &del_reply);
    if (st.ok() && del_reply.failed_pds_size() > 0) {
      const auto& f = del_reply.failed_pds(0);
      st = status(static_cast<StatusCode>(f.code()), f.error_message());
    }
    if (!st.ok()) {
      log->error("PDReplace: Failed to delete PD{}", r.old_id);
      r.old_events->keep();
      // The old member is still a drive of the service: it goes back into its slot.
      auto again = pd_map_.find(r.old_guid);
      if (again != pd_map_.end() && again->second) r.dg->set_pd(again->second, r.pos);
      return st;
    }
  }

  const std::string& text = r.text;
  grpc::Status outcome = grpc::Status::OK;
  {
    tvapi::PhysicalDriveCreateParameter create;
    create.add_nvme_devs(r.device.guid);
    create.add_pd_ids(r.old_id);
    create.set_uuid(r.old_uuid);
    create.set_door_bell_forward((r.old_flags & tvapi::PDF_DBLFWD) != 0);
    create.set_no_metadata((r.old_flags & tvapi::PDF_NO_METADATA) != 0);
    create.set_replace(true);
    tvapi::PhysicalDriveCreateReply create_reply;
    outcome = create_pds(ctx, create, &create_reply);
    if (!outcome.ok() || create_reply.pds_size() == 0) {
      log->error("PDReplace: Unexpected error to create PD with new device {}", log_text(text));
      if (outcome.ok()) outcome = status(StatusCode::UNKNOWN, "Unexpected error to create PD with new device " + log_text(text));
    } else if (create_reply.pds(0).code() != 0) {
      log->error("PDReplace: Failed to create PD with new device {}", log_text(text));
      outcome = status(static_cast<StatusCode>(create_reply.pds(0).code()), create_reply.pds(0).error_message());
    } else if (pd_map_.count(r.device.guid) == 0) {
      const std::string message = "Cannot find new created PD" + std::to_string(r.old_id);
      log->error("PDReplace: {}", log_text(message));
      outcome = status(StatusCode::UNKNOWN, message);
    }
  }
  if (!outcome.ok()) {
    r.put_back = true;
    return outcome;
  }

  PdRef fresh = pd_map_[r.device.guid];
  std::shared_ptr<HeldEventSink> fresh_events = HeldEventSink::of(fresh->events());
  r.dg->set_pd(fresh, r.pos);
  // The new drive is in service once the GPU thread has restarted it; its reset here, or the
  // restart's disable, mapping or reset, may take it away instead.
  if (!fresh->is_missing()) {
    pds_to_restart_.push_back(fresh);
    kick_gpu_thread(false);
    r.kicked = true;
  }
  if (fresh->is_missing()) {
    // Answered as a create answers a drive that comes up missing: the new drive is withdrawn
    // (its controller goes back once a save has recorded that) and the old member is put back.
    const std::string message = "Failed to create PD with \"" + r.device.guid + "\"";
    log->error("PDReplace: Failed to create PD with new device {}", log_text(text));
    if (fresh_events) fresh_events->drop();
    (void)r.dg->remove_pd(fresh);  // set_pd put it into the group just above
    pd_map_.erase(r.device.guid);
    std::erase(pds_to_restart_, fresh);
    released_pds_.push_back(std::move(fresh));
    r.put_back = true;
    return status(StatusCode::FAILED_PRECONDITION, message);
  }
  r.old_events->keep();
  if (fresh_events) fresh_events->keep();
  fresh->record_events_into(model_events_);
  if (event_db_) event_db_->log_event(kEventPdCreated, {{"pd_id", std::to_string(r.old_id)}});
  record_dg(*r.dg);
  const grpc::Status saved = save_and_notify("PD" + std::to_string(r.old_id) + " replaced");
  if (!saved.ok()) {
    log->error("PDReplace: {}", saved.error_message());
    return saved;
  }
  log->info("PD{}: Replace with {} successfully", r.old_id, log_text(text));
  return grpc::Status::OK;
}

// The exchange failed after the old member was deleted: it comes back into its slot under its old
// ID, and the configuration is saved with it.
void TarvoService::recover_member(const PdReplacement& r) {
  auto log = service_logger();
  if (r.old_events) r.old_events->drop();
  log->error("PDReplace: Replace failed, trying to recover previous PD {}", r.old_guid);
  // The old drive was never handed back (no save recorded its deletion): its object goes before a
  // new one is made for the same device.
  std::erase_if(released_pds_, [&](const PdRef& p) { return p && p->guid() == r.old_guid; });
  // The ID was freed by the delete, so the entry is made under it again.
  (void)config_->add_pd(r.old_guid, r.old_type, r.old_flags, r.old_id, r.old_timeout, r.old_restricted,
                        r.old_uuid);
  tvapi::PhysicalDriveConfig record;
  if (auto rit = config_->message().pd_map_v3().find(r.old_id); rit != config_->message().pd_map_v3().end()) {
    record = rit->second;
  }
  // The member comes back as it was: the states it passes through on the way are not its own.
  auto held = std::make_shared<HeldEventSink>(model_events_);
  std::shared_ptr<TarvoPhysicalDrive> back = create_physical_drive(handle_, dma_, gpu_, led_manager_, ipc_, held, record);
  if (back) {
    pd_map_[r.old_guid] = back;
    r.dg->set_pd(back, r.pos);
    held->drop();
    back->record_events_into(model_events_);
    if (r.old_type == tvapi::PDT_NVME_PCI && ioctl_set_pd_dg_id(handle_, r.old_guid, r.dg_id) != 0) {
      log->warn(
          "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD "
          "any more");
    }
    record_pd(*back);
  } else {
    // No object at all: the record stays as a member of its group (whose stored member list still
    // names it in its slot), so the next start brings the drive back as missing.
    log->error("PDReplace: Failed to recover PD{}; it comes back at the next start", r.old_id);
    // The entry exists: add_pd above made it again under the old ID (the failure is logged).
    (void)config_->set_pd_rebuild_member(r.old_id, r.dg_id, r.old_flags | tvapi::PDF_USED | tvapi::PDF_DEGRADED);
  }
  if (const grpc::Status saved = save_and_notify("PD" + std::to_string(r.old_id) + " put back"); !saved.ok())
    log->error("PDReplace: {}", saved.error_message());
}
