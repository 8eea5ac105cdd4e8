// The virtual-drive calls: create (public and private), delete, describe, list (with the IDs
// only) and edit with the stripe cache.

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "common/strings.h"
#include "core/config_bounds.h"
#include "core/service.h"
#include "os/disk_volume.h"
#include "os/passthrough.h"
#include "raid/sets/drive_group.h"
#include "raid/sets/virtual_drive.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "tarvoapi_private.pb.h"
#include "tarvoapi_public.pb.h"

namespace {

using grpc::Status;
using grpc::StatusCode;

// Each handler finds its group in dg_map_ and answers from the drive objects; create, delete and
// edit change those objects and the configuration together and pass the result to save_and_notify.
// A stripe cache is a second virtual drive tied to its user in the drive objects and in two maps,
// one keyed by the user and one by the cache, which link_stripe_cache and unlink_stripe_cache keep
// in step. Edit sets up and removes that link, and delete takes it down before the user goes. The
// handlers here do not take lock_ themselves, though the maps and the save path rely on it being
// held.
constexpr uint64_t kMinCacheBytes = 1073741824ull;

std::string vd_name(int dg_id, int vd_id) { return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id); }

// Six significant digits, not six decimals, and no trailing zeros: 37.5 gives "37.5" and
// 12.3456789 gives "12.3457".
std::string percent_text(double v) {
  std::ostringstream s;
  s.precision(6);
  s << v;
  return s.str();
}

}  // namespace

// The maps are keyed crosswise. With user DG0/VD1 and cache DG1/VD0, cache_user_map_ holds the
// user under the key of DG1/VD0 and cache_map_ holds the cache under the key of DG0/VD1. Both
// store raw pointers, so the link must be undone before either drive is destroyed.
void TarvoService::link_stripe_cache(TarvoVirtualDrive& user, TarvoVirtualDrive& cache) {
  user.link_cache(cache);
  cache_user_map_[cache_key(cache.dg_id(), cache.vd_id())] = &user;
  cache_map_[cache_key(user.dg_id(), user.vd_id())] = &cache;
}

// The cache's own key is known only from the pointer that unlink_cache returns, so the second
// erase depends on it. For a drive without a cache both steps do nothing.
void TarvoService::unlink_stripe_cache(TarvoVirtualDrive& user) {
  cache_map_.erase(cache_key(user.dg_id(), user.vd_id()));
  if (TarvoVirtualDrive* cache = user.unlink_cache()) cache_user_map_.erase(cache_key(cache->dg_id(), cache->vd_id()));
}

// ---------------------------------------------------------------------------------- create

grpc::Status TarvoService::VirtualDriveCreate(grpc::ServerContext*, const tvapi::VirtualDriveCreateRequest& req,
                                              tvapi::VirtualDriveCreateReply* reply, bool force_clean) {
  auto log = service_logger();
  const std::string dg_name = "DG" + std::to_string(req.dg_id());
  auto fail = [&](StatusCode code, const std::string& msg) {
    log->error("CreateVD: {}", log_text(msg));
    return Status(code, msg);
  };
  auto it = dg_map_.find(req.dg_id());
  if (it == dg_map_.end()) return fail(StatusCode::NOT_FOUND, dg_name + " not found");
  TarvoDriveGroup& dg = *it->second;
  if (dg.vds().size() >= size_t(kMaxVdsPerDg))
    return fail(StatusCode::RESOURCE_EXHAUSTED, dg_name + ": Exceed max VD number " + std::to_string(kMaxVdsPerDg));

  uint64_t blocks = 0;
  // all_size wins over size when both are given. If neither is set the request falls to the last
  // branch and is refused.
  if (req.all_size()) {
    blocks = dg.free_block_num();
    if (blocks == 0) return fail(StatusCode::RESOURCE_EXHAUSTED, dg_name + ": No enough size, free = 0");
  } else if (req.size() != 0) {
    // The comparison is made in blocks after alignment, while the message turns the free blocks
    // back into bytes so that it can be read against the requested size.
    blocks = dg.align_size(req.size());
    if (blocks == 0 || blocks > dg.free_block_num())
      return fail(StatusCode::RESOURCE_EXHAUSTED, dg_name + ": No enough size, free = " +
                                                      std::to_string(dg.free_block_num() * TarvoDriveGroup::kBlockBytes) +
                                                      ", need = " + std::to_string(req.size()));
  } else {
    return fail(StatusCode::RESOURCE_EXHAUSTED, dg_name + ": No enough size, free = 0");
  }

  // The configuration entry comes first because the drive object is built from it, and the ID and
  // UUID in the reply are taken from it too.
  const tvapi::VirtualDriveConfig* added = config_->add_vd(dg, dg.used_block_num(), blocks);
  if (added == nullptr) return Status(StatusCode::INTERNAL, "");
  // A copy keeps the ID and UUID usable whatever later happens to the entry inside the
  // configuration, including its removal in the rollback below.
  const tvapi::VirtualDriveConfig copy = *added;
  TarvoVirtualDrive* vd = dg.create_vd(copy);
  // The entry is taken out again so that the configuration does not list a drive the group has no
  // object for.
  if (vd == nullptr) {
    (void)config_->delete_vd(dg.id(), copy.vd_id());  // the entry add_vd made just above
    return Status(StatusCode::INTERNAL, "");
  }
  const uint32_t key = cache_key(dg.id(), copy.vd_id());
  // The pending marks go in before start(), so they are already in place when the kernel module
  // gets the drive.
  vd_write_cache_pending_.insert(key);
  if (force_clean) vd_clean_pending_.insert(key);
  // A failed start does not fail the call: only the clean mark is withdrawn, the write-cache mark
  // stays, and the client still gets the new drive's ID with the status of the save.
  if (vd->start() < 0) {
    // The drive stays in the group and the configuration; the restart handshake starts it again.
    log->error("CreateVD: {} could not be started in the kernel module", vd_name(dg.id(), copy.vd_id()));
    vd_clean_pending_.erase(key);
  }
  // The status is held back until the end so that the event is logged even when the save fails;
  // the drive exists in either case.
  const Status saved = save_and_notify("VD" + std::to_string(copy.vd_id()) + " created in DG" + std::to_string(dg.id()));
  reply->set_vd_id(copy.vd_id());
  reply->set_vd_uuid(copy.uuid());
  if (event_db_)
    event_db_->log_event(kEventVdCreated, {{"dg_id", std::to_string(dg.id())}, {"vd_id", std::to_string(copy.vd_id())}});
  return saved;
}

// ---------------------------------------------------------------------------------- delete

grpc::Status TarvoService::VirtualDriveDelete(grpc::ServerContext*, const tvapi::VirtualDriveDeleteRequest& req,
                                              tvapi::VirtualDriveDeleteReply* reply) {
  auto log = service_logger();
  const int dg_id = int32_t(req.dg_id());
  auto it = dg_map_.find(dg_id);
  if (it == dg_map_.end()) {
    const std::string msg = "DG" + std::to_string(dg_id) + " not found";
    log->warn("DeleteVD: {}", log_text(msg));
    return Status(StatusCode::NOT_FOUND, msg);
  }
  TarvoDriveGroup& dg = *it->second;
  // A refused drive becomes an item in the reply and the loop goes on, so the call can return OK
  // with some drives not deleted. Only an unknown group or a bad ID list fails the call as a
  // whole.
  auto failed = [&](uint32_t v, StatusCode code, const std::string& msg) {
    log->warn("DeleteVD: {}", log_text(msg));
    auto* f = reply->add_failed_vds();
    f->set_id(v);
    f->set_code(uint32_t(code));
    f->set_error_message(msg);
  };

  // A drive deleted while the configuration cannot be saved is answered with its own item: the
  // deletion stands, the save is what is missing.
  auto not_saved = [&](uint32_t v, const std::string& done) TARVO_REQUIRES(lock_) {
    auto* f = reply->add_failed_vds();
    f->set_id(v);
    f->set_code(uint32_t(StatusCode::INTERNAL));
    f->set_error_message(not_saved_text(done));
  };
  // The whole list is checked before the loop, so a refused list deletes nothing.
  std::vector<uint32_t> ids;
  if (std::string why = config_bounds::batch_ids(req.vd_ids(), kMaxVdsPerDg, "VD", ids); !why.empty()) {
    log->warn("DeleteVD: {}", why);
    return Status(StatusCode::INVALID_ARGUMENT, why);
  }
  for (uint32_t v : ids) {
    const int vd_id = int32_t(v);
    // The range is tested on the unsigned value because the cast can turn it negative: 4294967295
    // becomes -1, and is answered as not found without a lookup.
    TarvoVirtualDrive* vd = v <= 0xFFFF ? dg.find_vd(vd_id) : nullptr;
    if (vd == nullptr) {
      failed(v, StatusCode::NOT_FOUND, "VD" + std::to_string(v) + " not found in " + "DG" + std::to_string(dg_id));
      continue;
    }
    // Force does not override this. Deleting a cache in use would leave its user and
    // cache_user_map_ pointing at a destroyed drive.
    if (auto user = cache_user_map_.find(cache_key(dg_id, vd_id)); user != cache_user_map_.end()) {
      failed(v, StatusCode::FAILED_PRECONDITION,
             vd_name(dg_id, vd_id) + " is a cache VD for " + vd_name(user->second->dg_id(), user->second->vd_id()));
      continue;
    }
    // The highest ID is asked for again on each turn, so the order of the IDs matters. In a group
    // with VD0 to VD2, taking 2 and then 1 deletes both, while taking 1 first refuses it and then
    // deletes 2.
    if (vd_id != dg.max_vd_id()) {
      failed(v, StatusCode::FAILED_PRECONDITION, "Need to delete from last VD" + std::to_string(dg.max_vd_id()));
      continue;
    }
    // Force skips this busy check and nothing else.
    if (!req.force() && dg.check_vd(vd_id) < 0) {
      failed(v, StatusCode::FAILED_PRECONDITION, "VD" + std::to_string(v) + " is busy");
      continue;
    }

    // Remembers that the link is already gone in case the drive itself cannot be stopped and has
    // to stay, now without its cache.
    bool cache_changed = false;
    if (TarvoVirtualDrive* cache = vd->cache_vd()) {
      // Both log a failure; the link goes either way, as the drive is being deleted.
      if (!dg_state_is_active(cache->effective_state())) (void)cache->stop();
      (void)vd->remove_stripe_cache(false);
      unlink_stripe_cache(*vd);
      cache_changed = true;
    }
    keep_gpu_alive();
    // The path is taken before the stop because the same disk must be brought back online if the
    // stop fails.
    const std::string path = vd->devpath();
    (void)set_disk_offline(path, true);  // the disk may already be gone; the deletion goes on
    if (dg.stop_vd(vd_id) != 0) {
      // The drive may still be exposed: it keeps its blocks and its ID, so that no new drive can
      // be laid over the same range.
      (void)set_disk_offline(path, false);  // as above
      // The drive survives but has lost its cache, so its record has to be brought up to date;
      // without a cache nothing has changed and no save is needed.
      if (cache_changed) {
        record_vd(*vd);
        // The failure to destroy is this item's answer; a failed save is retried by the worker.
        (void)save_and_notify("");
      }
      failed(v, StatusCode::UNAVAILABLE, "Failed to destroy VD" + std::to_string(v) + " in kernel module");
      continue;
    }
    (void)config_->delete_vd(dg_id, vd_id);  // -2 only for a drive the file never held
    // This needs the drive object, which delete_vd destroys a few lines below. After that vd must
    // not be used, so the messages are built from the IDs.
    vd->destroy_running();
    // Marks left behind would be applied to a later drive that gets the same ID.
    vd_clean_pending_.erase(cache_key(dg_id, vd_id));
    vd_write_cache_pending_.erase(cache_key(dg_id, vd_id));
    (void)dg.delete_vd(vd_id);  // the drive was found above
    const std::string done = vd_name(dg_id, vd_id) + " deleted";
    // Saving after each drive, not once at the end, lets a failed save be reported against the
    // drive it concerns. The event is logged either way.
    if (!save_and_notify(done).ok()) not_saved(v, done);
    if (event_db_) event_db_->log_event(kEventVdDeleted, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
  }
  return Status::OK;
}

// ---------------------------------------------------------------------------------- describe and list

grpc::Status TarvoService::VirtualDriveDescribe(grpc::ServerContext*, const tvapi::VirtualDriveDescribeRequest& req,
                                                tvapi::VirtualDriveDescribeReply* reply) {
  auto refuse = [&](const std::string& msg) {
    service_logger()->warn("VirtualDriveDescribe: " + msg);
    return Status(StatusCode::NOT_FOUND, msg);
  };
  auto it = dg_map_.find(req.dg_id());
  if (it == dg_map_.end()) return refuse("DG" + std::to_string(req.dg_id()) + " not found");
  tvapi::VirtualDriveInfo* info = reply->mutable_virtual_drive();
  info->set_dg_id(req.dg_id());
  info->set_vd_id(req.vd_id());
  TarvoVirtualDrive* vd = it->second->find_vd(req.vd_id());
  if (vd == nullptr) return refuse(vd_name(req.dg_id(), req.vd_id()) + " not found");
  info->set_uuid(vd->uuid());
  info->set_block_num(vd->block_num());
  info->set_state(vd->effective_state());
  info->set_model(vd->model());
  info->set_nqn(vd->nqn());
  keep_gpu_alive();
  info->set_dev_path(vd->display_path(false));
  return Status::OK;
}

// An empty filter matches everything, both filters must match, and all overrides them. Groups {1}
// with no drive IDs lists every drive of DG1; no groups with drive IDs {0} lists VD0 of each group
// that has one. IDs that match nothing are left out without an error.
grpc::Status TarvoService::VirtualDriveList(grpc::ServerContext*, const tvapi::VirtualDriveListRequest& req,
                                            tvapi::VirtualDriveListReply* reply) {
  const std::set<int> dgs(req.dg_ids().begin(), req.dg_ids().end());
  const std::set<int> vds(req.vd_ids().begin(), req.vd_ids().end());
  const bool all_dgs = req.all() || dgs.empty();
  const bool all_vds = req.all() || vds.empty();
  for (auto& [dg_id, dg] : dg_map_) {
    if (!all_dgs && !dgs.count(dg_id)) continue;
    for (auto& [vd_id, vd] : dg->vds()) {
      if (!all_vds && !vds.count(vd_id)) continue;
      tvapi::VirtualDriveAbstract* a = reply->add_virtual_drives();
      a->set_uuid(vd.uuid());
      a->set_dg_id(dg_id);
      a->set_vd_id(vd_id);
      a->set_block_num(vd.block_num());
      a->set_state(vd.effective_state());
      a->set_exported(false);
      keep_gpu_alive();
      a->set_dev_path(vd.display_path(false));
    }
  }
  return Status::OK;
}

grpc::Status TarvoService::VirtualDriveListID(grpc::ServerContext*, const tvapi::VirtualDriveListIDRequest& req,
                                              tvapi::VirtualDriveListIDReply* reply) {
  auto it = dg_map_.find(int32_t(req.dg_id()));
  // An unknown group gives an empty list and OK here, where describe answers NOT_FOUND.
  if (it == dg_map_.end()) return Status::OK;
  for (const auto& [vd_id, vd] : it->second->vds()) reply->add_vd_ids(uint32_t(vd_id));
  return Status::OK;
}

// ---------------------------------------------------------------------------------- edit

grpc::Status TarvoService::VirtualDriveEdit(grpc::ServerContext*, const tvapi::VirtualDriveEditRequest& req, tvapi::VirtualDriveEditReply*) {
  auto log = service_logger();
  auto it = dg_map_.find(req.dg_id());
  if (it == dg_map_.end()) {
    const std::string msg = "DG" + std::to_string(req.dg_id()) + " not found";
    log->warn("EditVD: {}", log_text(msg));
    return Status(StatusCode::NOT_FOUND, msg);
  }
  TarvoVirtualDrive* vd = it->second->find_vd(req.vd_id());
  const std::string me = vd_name(req.dg_id(), req.vd_id());
  if (vd == nullptr) {
    const std::string msg = me + " not found";
    log->warn("EditVD: {}", log_text(msg));
    return Status(StatusCode::NOT_FOUND, msg);
  }
  // Refusals of the three logging forms.
  auto refuse_a = [&](StatusCode c, const std::string& msg) {  // "EditVD: " + message
    log->error("EditVD: {}", log_text(msg));
    return Status(c, msg);
  };
  // Differs from refuse_a only in the log prefix; the client gets the same kind of status and text
  // from both.
  auto refuse_b = [&](StatusCode c, const std::string& msg) {
    log->error("Edit VD: {}", log_text(msg));
    return Status(c, msg);
  };
  const std::string& value = req.value();
  // The value is either "none", which removes the cache, or the device path of the virtual drive
  // to use as one.
  if (req.attr() != "stripecache") return refuse_b(StatusCode::INVALID_ARGUMENT, "Unknown VD attribute " + log_text(req.attr()));

  if (value == "none") {
    if (vd->cache_vd() == nullptr) return refuse_a(StatusCode::NOT_FOUND, "No stripe cache configured");
    float progress = 0;
    int r = 0;
    // Force drops the cache without starting a flush. Otherwise the flush is started first, and
    // the removal reports through progress how far it has come.
    if (req.force()) {
      r = vd->remove_stripe_cache(false);
    } else {
      r = vd->start_cache_flush();
      if (r == 0) r = vd->remove_stripe_cache(true, &progress);
    }
    if (r < 0) {
      // The flush is still running. Progress is a fraction, so 0.375 is shown as 37.5%. The link
      // is left in place, so the same request can be sent again later.
      if (r == kErrTryAgain)
        return refuse_a(StatusCode::INTERNAL,
                        "Cached data have not been completely flushed: " + percent_text(double(progress) * 100) + "%");
      return refuse_a(StatusCode::INTERNAL, "Failed to remove stripe cache");
    }
    // The link is dropped only after the removal has succeeded, and before record_vd, so that the
    // drive is recorded without its cache.
    unlink_stripe_cache(*vd);
    record_vd(*vd);
    return save_and_notify(me + " stripe cache removed");
  }

  if (tvapi::DriveGroupState s = vd->effective_state(); !dg_state_is_active(s))
    return refuse_a(StatusCode::FAILED_PRECONDITION, me + " not in active state: " + dg_state_name(s));
  // A cache is not swapped in place: the present one must first be removed with "none".
  if (vd->cache_vd() != nullptr)
    return refuse_a(StatusCode::FAILED_PRECONDITION, me + " has configured stripe-cache already");

  TarvoVirtualDrive* cache = nullptr;
  for (auto& [dg_id, dg] : dg_map_) {
    for (auto& [vd_id, other] : dg->vds()) {
      // Plain string comparison: another path to the same disk, such as a symbolic link, is not
      // matched.
      if (other.devpath() == value) {
        cache = &other;
        break;
      }
    }
    if (cache) break;
  }
  if (cache == vd) return refuse_b(StatusCode::FAILED_PRECONDITION, "Cannot add self as the stripe cache");
  if (cache == nullptr) return refuse_b(StatusCode::FAILED_PRECONDITION, "Failed to find the corresponding VD of " + log_text(value));
  // A cache serves one user at a time, as cache_user_map_ has room for a single user under each
  // cache key.
  if (TarvoVirtualDrive* w = cache->cached_vd())
    return refuse_a(StatusCode::FAILED_PRECONDITION,
                    value + " has already been set as the strip-cache for " + vd_name(w->dg_id(), w->vd_id()));
  if (tvapi::DriveGroupState s = cache->effective_state(); !dg_state_is_active(s))
    return refuse_b(StatusCode::FAILED_PRECONDITION,
                    vd_name(cache->dg_id(), cache->vd_id()) + " is not in active state: " + dg_state_name(s));
  uint64_t size = 0;
  // Cleared first so that a failure that sets no errno does not report an old one, and copied at
  // once below because building the message may change it.
  errno = 0;
  if (get_dev_size(value, size) != 0) {
    const int err = errno;
    return refuse_a(StatusCode::FAILED_PRECONDITION, "Failed to open " + log_text(value) + ": " + std::strerror(err));
  }
  // Exactly 1 GiB is accepted: 1073741824 bytes pass and 1073741823 are refused.
  if (size < kMinCacheBytes) return refuse_a(StatusCode::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB");
  if (value.size() < 8 || value.find("/dev/tvd") == std::string::npos)
    return refuse_a(StatusCode::FAILED_PRECONDITION, log_text(value) + " is not a TARVO virtual drive");
  // setup_stripe_cache is not told which drive to use, so the link has to exist before it runs. If
  // it fails the link is undone, and nothing has been recorded or saved yet.
  link_stripe_cache(*vd, *cache);
  if (vd->setup_stripe_cache(true) != 0) {
    unlink_stripe_cache(*vd);
    return refuse_a(StatusCode::INTERNAL, "Failed to add stripe cache");
  }
  record_vd(*vd);
  return save_and_notify(me + " stripe cache set to " + vd_name(cache->dg_id(), cache->vd_id()));
}
