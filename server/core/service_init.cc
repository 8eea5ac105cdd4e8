// Start-up with rollback: every resource a later step may need to give back registers its undo
// step in the service's undo list as soon as it exists; a failed step runs the list, newest first.

#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/task_group.h"
#include "common/vd_key.h"
#include "core/service.h"
#include "hw/driver/channel.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/cc_manager.h"
#include "raid/sets/drive_group.h"
#include "hw/led/led_manager.h"
#include "os/discovery.h"
#include "os/sysinfo.h"
#include "plat/platform.h"
#include "raid/gpu/dma_space.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/gpu_launch.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/model_events.h"
#include "store/settings.h"
#include "tarvoapi_private.pb.h"
#include "tvshared/model_limits.h"

// A run that ended without its ordered stop (killed, crashed) leaves its groups and their virtual
// drives in the kernel driver, which outlives the process. At start-up nothing in the driver
// belongs to this run yet, so a group the driver refused is taken down and created once more.
bool take_down_leftover_group(const std::shared_ptr<TarvoHandle>& handle, const tvapi::DriveGroupConfig& rec) {
  const uint32_t dg_id = uint32_t(rec.dg_id());
  if (ioctl_dg_destroy(handle, dg_id) != 0) {
    std::set<int32_t> vd_ids;
    for (int i = 0; i < TarvoService::kMaxVdsPerDg; ++i) vd_ids.insert(i);
    for (const auto& [key, vd] : rec.virtual_drives_map()) vd_ids.insert(vd.vd_id());
    // Most of these drives do not exist in the driver: those refusals are expected (logged at
    // debug level); another refusal is logged and shows in the group's destroy below.
    for (const int32_t vd : vd_ids) (void)ioctl_vd_destroy_if_present(handle, tarvo_vd_key(rec.dg_id(), vd));
    if (ioctl_dg_destroy(handle, dg_id) != 0) return false;
  }
  service_logger()->warn("DG{}: taken down in the kernel module as an earlier run or a deletion left it; creating it "
                         "again",
                         rec.dg_id());
  return true;
}

// A group ID the configuration does not name may still be held by the driver: a deletion whose
// destruction the driver refused, or a run killed between the deletion's save and the destruction.
// Such a group still spans drives the configuration calls free (they may go back to the operating
// system's driver), so it is taken down, its virtual drives first.
void take_down_unnamed_groups(const std::shared_ptr<TarvoHandle>& handle, const tvapi::TarvoConfig& conf) {
  for (int g = 0; g < tvshared::kMaxDgs; ++g) {
    if (conf.dg_map().count(g) != 0) continue;
    int rc = ioctl_dg_destroy_if_present(handle, uint32_t(g));
    if (rc == kErrNotFound) continue;
    if (rc != 0) {
      for (int vd = 0; vd < TarvoService::kMaxVdsPerDg; ++vd) (void)ioctl_vd_destroy_if_present(handle, tarvo_vd_key(g, vd));
      rc = ioctl_dg_destroy_if_present(handle, uint32_t(g));
    }
    if (rc == 0)
      service_logger()->warn("DG{}: the kernel module held this group, which the configuration does not name; taken down", g);
    else
      service_logger()->error("DG{}: the kernel module holds this group, which the configuration does not name, and "
                              "refused to let it go",
                              g);
  }
}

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
  std::unique_lock<AnnotatedMutex> guard(lock_, std::defer_lock);
  if (!locked) guard.lock();
  lock_.assert_held();  // here or by the caller
  if (ready_.load()) {
    rollback.clear();
    return kErrAlready;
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
      // The error goes on out either way; a thread not joined keeps what it touches alive.
      (void)join_gpu_thread_bounded();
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
  if (const int rc = init_event_sinks(); rc != 0) return rc;
  read_core_settings();
  if (hags_reboot_pending_.load()) return kErrInvalid;
  if (const int rc = init_gpu(); rc != 0) return rc;
  apply_led_config();

  // Start-up pauses one second between the LED definitions and the drives, as it always has. No
  // later step is known to depend on the pause; it stays so that start-up keeps its timing.
  platform_->system->sleep_for(std::chrono::seconds(1));

  // From here on the model holds drives and groups: a later failure stops the groups in the
  // driver and releases the drives before the GPU and DMA steps are undone.
  // The undo list runs under the service lock (start-up's rollback, shutdown).
  undo_->add([this]() TARVO_NO_THREAD_SAFETY_ANALYSIS { release_model(); });
  if (const int rc = restore_drives(); rc != 0) return rc;
  take_down_unnamed_groups(handle_, config_->message());
  if (const int rc = restore_groups(); rc != 0) return rc;

  // A failed save is logged; the model is served all the same and later saves try again.
  record_change();

  // Hot spares, over the drives that now exist.
  hotspares_.load(*config_, pd_map_);

  start_threads();
  if (!dg_map_.empty()) kick_gpu_thread(false);
  return 0;
}

// The event database and the consistency-check manager, and the sink through which the drives and
// groups record their events.
int TarvoService::init_event_sinks() {
  auto log = service_logger();
  event_db_ = given_event_db_;
  if (!event_db_) {
    log->error("Failed to initialize event DB");
    return kErrInvalid;
  }
  // The drives and groups record through the same database and notifier as the core.
  model_events_ = make_model_event_sink(event_db_, notifier_);
  undo_->add([this] {
    model_events_.reset();
    event_db_.reset();
  });

  cc_manager_ = given_cc_manager_;
  if (!cc_manager_) {
    log->error("Failed to initialize CC manager");
    return kErrInvalid;
  }
  undo_->add([this] { cc_manager_.reset(); });
  return 0;
}

// The two settings of the core: the hardware-scheduling mode (a change asks a reboot) and the
// adaptive GPU kernel.
void TarvoService::read_core_settings() {
  TarvoServerConfig settings;
  if (settings.get("hags")) {
    bool changed = false;
    ensure_hw_sch_mode(changed);
    if (changed) hags_reboot_pending_ = true;
  }
  if (!settings.get("adaptive_gpu_kernel")) adaptive_gpu_kernel_ = false;
}

// The GPU device, its DMA space and tables, and the control page, each with its undo step.
int TarvoService::init_gpu() {
  auto log = service_logger();
  // GPU device (NVML first: the device checks use it; a failure is logged where it happens).
  (void)gpu_nvml_init();
  gpu_ = GPUDevice::create(handle_, 0);
  if (!gpu_) {
    log->error("Failed to get GPU device");
    return kErrInvalid;
  }
  undo_->add([this] {
    if (gpu_thread_lost_) keep_until_exit(gpu_);
    gpu_.reset();
  });

  // DMA space.
  dma_ = DMASpace::setup(handle_, gpu_);
  if (!dma_) {
    log->error("Failed to setup host DMA memory");
    return kErrNoMemory;
  }
  undo_->add([this] {
    if (gpu_thread_lost_) keep_until_exit(dma_);
    dma_.reset();
  });

  // GPU tables.
  gpu_resources_ = std::make_shared<GpuResources>();
  if (gpu_resources_->init(dma_->dma_pool(), dma_->addr_offs()) != 0) {
    log->error("Failed to init GPU device resources");
    gpu_resources_.reset();
    return kErrNoMemory;
  }
  undo_->add([this] {
    if (gpu_thread_lost_) keep_until_exit(gpu_resources_);
    gpu_resources_.reset();  // the tables are freed unless kept
  });

  // Control page: all zero, no background job. Nothing may point into it once the DMA space goes.
  ipc_desc_ = dma_->ipc_page();
  ipc_ = ipc_page_at(ipc_desc_.host);
  ipc_->reset();
  undo_->add([this] {
    ipc_ = nullptr;
    ipc_desc_ = {};
  });
  return 0;
}

// The configured drives, one task each; the slow part (binding, driver set-up) runs in parallel.
int TarvoService::restore_drives() {
  auto log = service_logger();
  std::mutex task_mu;
  const NvmeControllerIndex controllers;  // the controllers listed and identified once for all drives
  TaskGroup tasks;
  for (const auto& [id, rec] : config_->message().pd_map_v3()) {
    tvapi::PhysicalDriveConfig copy = rec;
    copy.set_sed_key(config_->get_sed_key(rec.guid(), 0));
    const bool unusable = copy.sed_key().empty() && config_->has_sed_key(rec.guid(), 0);
    // The task runs while start-up, holding the service lock, waits for it.
    tasks.add([this, copy, unusable, &task_mu, &controllers]() TARVO_NO_THREAD_SAFETY_ANALYSIS {
      return init_pd_task(copy, task_mu, &controllers, unusable);
    });
  }
  const int rc = tasks.wait_all();
  if (rc < 0) {
    log->error("Initialize failed: some PD got error: {}", rc);
    return rc;
  }
  for (auto& [guid, pd] : pd_map_) record_pd(*pd);
  return 0;
}

// The configured drive groups with their virtual drives, then the stripe-cache pairings among them.
int TarvoService::restore_groups() {
  auto log = service_logger();
  const auto dg_records = config_->message().dg_map();  // a copy: update_dg writes the map
  std::map<uint32_t, TarvoVirtualDrive*> pairings;      // cache drive's key -> the drive it serves
  for (const auto& [id, rec] : dg_records) {
    std::vector<PdRef> members(size_t(rec.physical_drives_map_size()));
    for (const auto& [slot, guid] : rec.physical_drives_map()) {
      auto it = pd_map_.find(guid);
      if (it == pd_map_.end()) {
        log->error("Device not found: guid = " + guid);
        return kErrIo;
      }
      if (slot < 0 || size_t(slot) >= members.size() || members[size_t(slot)]) {
        log->error("DG{}: member slot {} of {} is out of order", rec.dg_id(), slot, guid);
        return kErrIo;
      }
      log->debug("Found disk[" + std::to_string(slot) + "] with SubNQN: " + guid);
      members[size_t(slot)] = it->second;
    }
    auto dg = TarvoDriveGroup::create(rec.dg_id(), rec.mode(), rec.block_num(), members, ipc_, handle_, model_events_,
                                      rec.flags(),
                                      rec.uuid(), rec.sync_pos(), rec.init_type(), rec.rebuild_speed(),
                                      DgOrigin::restored);
    dg->set_rebuild_speed(rec.rebuild_speed());
    int src = dg->start();
    if (src < 0 && take_down_leftover_group(handle_, rec)) src = dg->start();
    if (src < 0) {
      log->error("Failed to create DG{}: {}", rec.dg_id(), src);
      return src;
    }
    for (const auto& m : dg->members())
      if (m && pd_state_in_use(m->state())) pds_to_restart_.push_back(m);
    for (int i = 0; i < rec.virtual_drives_map_size(); ++i) {
      auto v = rec.virtual_drives_map().find(i);
      if (v == rec.virtual_drives_map().end()) {
        log->error("DG{}: VD{} missing from the configuration", rec.dg_id(), i);
        continue;
      }
      TarvoVirtualDrive* vd = dg->create_vd(v->second);
      if (vd && v->second.cache_dg_vd_id() >= 0) pairings[uint32_t(v->second.cache_dg_vd_id())] = vd;
    }
    record_dg(*dg);
    dg_map_.emplace(rec.dg_id(), dg);
  }

  // Stripe-cache pairings; one naming a group or drive that does not exist is dropped.
  for (const auto& [key, user] : pairings) {
    auto g = dg_map_.find(tarvo_vd_key_dg(key));
    TarvoVirtualDrive* cache = g == dg_map_.end() ? nullptr : g->second->find_vd(tarvo_vd_key_vd(key));
    if (!cache) {
      log->error("DG{}/VD{}: stripe cache DG{}/VD{} not found", user->dg_id(), user->vd_id(), tarvo_vd_key_dg(key),
                 tarvo_vd_key_vd(key));
      continue;
    }
    link_stripe_cache(*user, *cache);
  }
  return 0;
}

// The GPU thread, with a clean assertion state, and the worker. While they run they hold the object.
void TarvoService::start_threads() {
  self_hold_ = weak_from_this().lock();
  {
    MutexLock hl(handshake_);
    gpu_thread_running_ = true;
    gpu_thread_exited_ = false;
  }
  ipc_->set_assert_code(0);
  ipc_->set_report_done(false);
  gpu_thread_ = plat::start_thread(platform_, [this] { gpu_thread(); });
  worker_running_ = true;
  worker_thread_ = plat::start_thread(platform_, [this] { worker_thread(); });
}

int TarvoService::init_pd_task(const tvapi::PhysicalDriveConfig& rec, std::mutex& mu,
                               const NvmeControllerIndex* controllers, bool sed_key_unusable) {
  std::unique_ptr<TarvoPhysicalDrive> pd =
      create_physical_drive(handle_, dma_, gpu_, led_manager_, ipc_, model_events_, rec, controllers,
                            sed_key_unusable);
  if (!pd) {
    service_logger()->error("Failed to initialize PD{}", rec.pd_id());
    return kErrIo;
  }
  std::lock_guard l(mu);
  const tvapi::TarvoConfig& conf = config_->message();
  // A foreign area takes the drive offline and a stale one is reported; the drive loads either way.
  (void)pd->check_metadata(conf.config_epoch(), conf.uuid_high(), conf.uuid_low());
  if (pd->pd_type() == tvapi::PDT_NVME_PCI && pd->state() == tvapi::PDS_MISSING && (pd->flags() & tvapi::PDF_USED)) {
    service_logger()->info("PD{} is missing during init, light missing LED", pd->pd_id());
    if (led_manager_) led_manager_->set_pd_led_pattern(pd->led_info(), tvapi::LP_MISSING);
  }
  const std::string guid = pd->guid();
  pd_map_.emplace(guid, PdRef(std::move(pd)));
  return 0;
}

void TarvoService::apply_led_config() {
  if (!led_manager_ || !config_) return;
  const tvapi::TarvoConfig& conf = config_->message();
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
