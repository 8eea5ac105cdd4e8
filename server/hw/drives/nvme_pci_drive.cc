/*
 * Takes one PCI NVMe drive through its life: binding by NQN, attaching, health polling, doorbell
 * set-up, reset and hot removal. The constructor and hotplug both run init_drive, which queries
 * the driver, checks the answer and fills in the drive's fields, and then sed_unlock; a failure in
 * either marks the drive missing. A worker thread reads SMART pages into smart_work, and
 * check_smart copies them to smart_; smart_mutex guards that exchange and the worker's flags.
 * Attach, reset, disable and removal pause the worker before they touch the controller. dblfwd_
 * selects between doorbells mapped for the GPU and doorbells forwarded by the driver.
 */
#include "hw/drives/nvme_pci_drive.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "hw/driver/channel.h"
#include "hw/driver/pci_config.h"
#include "os/discovery.h"
#include "os/nvme_binding.h"
#include "os/nvme_inventory.h"
#include "hw/sed/sed.h"
#include "os/passthrough.h"
#include "os/sysinfo.h"
#include "plat/platform.h"
#include "store/settings.h"

namespace {

constexpr uint32_t kMinAttempts = 20;
constexpr uint64_t kPage = 4096;

// SMART reads in flight, counted over all drives of the process.
std::atomic<int> g_smart_fetches{0};

// Takes an explicit length because the field need not end in a null. Only trailing blanks and line
// ends go; a field made of nothing else becomes an empty string.
std::string trim_serial(const char* field, size_t n) {
  std::string s(field, n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

// Copies a raw log page, which must hold at least s.log.size() bytes, and turns its temperature
// from kelvin into whole degrees Celsius: 310 gives 37. The valid flag lets check_smart tell a
// fetched page from one never filled.
PdSmartInfo pd_smart_from_log(const uint8_t* log512) {
  PdSmartInfo s;
  std::memcpy(s.log.data(), log512, s.log.size());
  s.temperature = static_cast<int16_t>(int(s.page().temperature_kelvin) - 273);
  s.valid = true;
  return s;
}

// Reports no failure to its caller: a drive that cannot be bound, attached or unlocked still
// becomes an object, in the missing state, and hotplug can try to attach it again later.
NVMePCIDrive::NVMePCIDrive(std::shared_ptr<TarvoHandle> handle_, std::shared_ptr<DriveQueueMemory> dma_,
                           std::shared_ptr<DoorbellMapper> gpu_, std::shared_ptr<TarvoLedManager> leds_,
                           DriveStateSlots states_, std::shared_ptr<ModelEventSink> events_,
    const tvapi::PhysicalDriveConfig& config,
                           const NvmeControllerIndex* controllers, bool key_unusable)
    : TarvoPhysicalDrive(std::move(handle_), std::move(dma_), std::move(gpu_), std::move(leds_), states_, std::move(events_), config),
      platform_(plat::platform_ptr()) {
  auto log = service_logger();
  // A key that is present wins over the caller's flag; the drive counts as having an unusable key
  // only when there is none to try.
  sed_key_unusable_ = key_unusable && sed_key().empty();
  // The drive's own flag also turns on force_kmem_, whereas forwarding chosen by the settings
  // below leaves it alone.
  if (flags() & tvapi::PDF_DBLFWD) {
    log->info("PD{}: Manually enabled doorbell forwarding", pd_id());
    dblfwd_ = true;
    force_kmem_ = true;
  } else {
    TarvoServerConfig settings;
    if (settings.get("all_auto_dblfwd")) {
      log->info("PD{}: Enabled doorbell forwarding by config", pd_id());
      dblfwd_ = true;
    } else if (platform_->system->cpu_brand().find("Xeon(R)") != std::string::npos &&
               settings.get("intel_auto_dblfwd")) {
      log->info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id());
      dblfwd_ = true;
    }
  }

  // Looked up before bind_nqn, so that the path held ahead of the bind is still at hand.
  // own_controller_path later starts from it to find where the controller went.
  const bool on_os_driver = get_devpath_by_nqn(guid(), dev_path_, false, controllers) == 0;
  if (bind_nqn(guid(), controllers) != 0) {
    update_state(PdMissing::force);
    return;
  }
  if (on_os_driver) {
    moved_from_path_ = dev_path_;
  } else if (controllers) {
    (void)controllers->find(guid(), own_path_known_, true);  // not found: the path stays unknown
  }
  if (force_kmem_) (void)ioctl_forcekmem_set(handle, guid());  // the wrapper logs a failure; the drive works without
  // The worker starts paused, and it is init_drive that releases it after a successful attach.
  start_worker();

  if (init_drive(PdMissing::keep) != 0) log->error("{}: init_drive failed", guid());
  // The unlock runs whatever the attach gave; a drive that did not attach fails it.
  if (sed_unlock() != 0) {
    log->error("{}: SED unlock failed", guid());
    update_state(PdMissing::force);
    return;
  }
  log->info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id(), guid(), pd_state_name(state()),
            nrq_, qlen_, lba_shift_, timeout_ms_);
}

// The forwarding and the mapping are withdrawn first. The worker is joined before any member goes,
// because its thread runs on this object; a SMART read in progress therefore delays destruction
// until it returns.
NVMePCIDrive::~NVMePCIDrive() {
  if (!is_missing() && dblfwd_) (void)ioctl_dblfw_clear(handle, query.instance);  // logged by the wrapper
  if (doorbell_mapped() && gpu) gpu->queue_unmap(doorbell.phys, kPage);
  if (leds) leds->release_pd_led(led_info());
  stop_worker();
  dev_handle.reset();
  service_logger()->info("PD{} destroyed: guid {}", pd_id(), guid());
}

// The cut to 32 bits is harmless for differences, which check_smart takes in unsigned arithmetic:
// a start at 4294967290 and a present reading of 4 still give 10 seconds.
uint32_t NVMePCIDrive::steady_seconds() const {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(platform_->system->steady_now().time_since_epoch())
                      .count());
}

// Pausing keeps the worker from beginning another fetch but does not wait for one already under
// way.
void NVMePCIDrive::set_paused(bool p) {
  std::lock_guard g(smart_mutex);
  paused = p;
}

bool NVMePCIDrive::worker_paused() {
  std::lock_guard g(smart_mutex);
  return paused;
}

int NVMePCIDrive::smart_fetches_running() { return g_smart_fetches.load(); }

// Does nothing if the worker already runs, so the constructor and init_drive may both call it.
// running is set before the thread starts, since a worker that finds it false ends at once.
void NVMePCIDrive::start_worker() {
  std::lock_guard g(smart_mutex);
  if (running) return;
  paused = true;
  running = true;
  smart_thread = plat::start_thread(platform_, [this] { smart_worker(); });
}

// Lets go of the mutex before joining: the worker needs it to see that running is false, and
// joining with it held would never finish.
void NVMePCIDrive::stop_worker() {
  {
    std::unique_lock g(smart_mutex);
    if (!running) return;
    running = false;
  }
  smart_cv.notify_all();
  if (smart_thread.joinable()) smart_thread.join();
}

// Wakes about once a second and fetches on every 16th tick. The 8-bit tick wraps at 256, a
// multiple of 16, so the rhythm is unbroken. Ticks also count while paused: a worker released at
// tick 17 fetches at tick 32, some 15 seconds later.
void NVMePCIDrive::smart_worker() {
  auto log = service_logger();
  plat::System& sys = *platform_->system;
  log->debug("PD{}: SMART worker thread started", pd_id());
  std::unique_lock lock(smart_mutex);
  uint8_t tick = 0;
  for (;;) {
    if (!running) {
      log->debug("PD{}: SMART worker thread ended", pd_id());
      return;
    }
    if (!paused && tick % 16 == 0) {
      // Zero means that no fetch is running, so a clock reading of 0 is raised to 1.
      fetch_started = std::max<uint32_t>(1, steady_seconds());
      // The path is copied under the lock and the read done without it. A read that hangs thus
      // leaves the mutex free for check_smart to notice the timeout.
      const std::string path = dev_path_;
      lock.unlock();
      log->trace("PD{}: Getting SMART log...", pd_id());
      NvmeSmartLog page{};
      ++g_smart_fetches;
      const int err = nvme_get_smart_path(path, page);
      --g_smart_fetches;
      log->trace("PD{}: Got SMART log: err={}", pd_id(), err);
      lock.lock();
      fetch_started = 0;
      // A failed read leaves the last good page in place, and one that ends after the stop request
      // is dropped.
      if (running && err == 0) smart_work = pd_smart_from_log(page.data());
    }
    // One second by the platform's clock, or until signalled.
    const auto until = sys.steady_now() + std::chrono::seconds(1);
    // A wake-up with running still true goes back to waiting for the rest of the second.
    while (running && sys.steady_now() < until) {
      if (sys.wait_for(smart_cv, lock, until - sys.steady_now()) && !running) break;
    }
    ++tick;
  }
}

// Common exit for a failed attach: clears the query record, gives the controller back and forces
// the missing state, then hands rc through so that callers can return it directly. The worker
// stays paused, as init_drive left it.
int NVMePCIDrive::fail_attach(int rc) {
  query = NvmeQueryRecord{};
  (void)unbind_devpath(guid(), dev_path_);  // the binding logs its failure
  update_state(PdMissing::force);
  return rc;
}

// Attaches the controller: query, check, locate, then take over the values. The argument a reaches
// update_state only on success, while failures always force the missing state. Missing location
// data, capabilities or SMART data do not fail the attach; a refused answer from the driver does,
// and so does a held handle that cannot be opened.
int NVMePCIDrive::init_drive(PdMissing a) {
  auto log = service_logger();
  // The worker fetches nothing while the controller is being attached.
  start_worker();
  set_paused(true);

  query = NvmeQueryRecord{};
  // At most one byte less than the field is copied, and the record was just zeroed, so the name
  // always ends in a null.
  std::memcpy(query.nqn, guid().data(), std::min(guid().size(), sizeof(query.nqn) - 1));

  // One attempt a second for the drive's timeout, rounded up, but no fewer than 20: 30500 ms gives
  // 31 attempts, 5000 ms gives 20. The 64-bit sum keeps a very large timeout from overflowing.
  const uint32_t attempts = std::max<uint32_t>(kMinAttempts, (uint64_t(timeout_ms_) + 999) / 1000);
  int rc = -5;
  for (uint32_t i = 0; i < attempts; ++i) {
    rc = ioctl_query_pci_nvme(handle, &query);
    if (rc == 0) break;
    platform_->system->sleep_for(std::chrono::seconds(1));
  }
  if (rc != 0) {
    log->error("nvme {} failed to query info", guid());
    return fail_attach(rc);
  }

  // The answer must fit the controller rules and the GPU tables (32 instances, 65 queue pairs);
  // the first violation is logged and refused.
  const struct {
    bool bad;
    const char* text;
    int64_t value;
  } checks[] = {
      {query.mdts < 32, "nvme {} has too small MDTS: {} pages", query.mdts},
      {query.mpsmin != 0, "nvme {} MPSMIN is not zero({})", query.mpsmin},
      {query.qlen < 8, "nvme {} has too small queue len: {}", query.qlen},
      {query.nrq < 4, "nvme {} supports too few I/O queues: {}", query.nrq},
      {query.nrq > int32_t(kNvmePdQueues), "nvme {} grants more I/O queues than the queue tables hold: {}", query.nrq},
      {query.lba_shift != 9 && query.lba_shift != 12, "nvme {} LBA shift not supported: {}", query.lba_shift},
      {query.instance >= uint32_t(kIpcMaxPds), "nvme {} drive instance out of range: {}", query.instance},
  };
  for (const auto& c : checks) {
    if (!c.bad) continue;
    log->error(fmt::runtime(c.text), guid(), c.value);
    return fail_attach(kErrInvalid);
  }

  // One look-up of the controller on the own driver serves its slot, its path and its location.
  std::string own_path;
  // The result is kept for all later steps because own_controller_path uses up its hints on the
  // first call.
  const int lookup = own_controller_path(own_path);
  PciLocation slot = 0;
  if (lookup < 0) {
    log->error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", guid());
    rc = lookup;
  } else {
    rc = get_slot_bdf_by_path(own_path, slot);
  }
  if (rc < 0) {
    log->warn("Failed to get slot bdf: nqn {} rc {}", guid(), rc);
  } else {
    slot_location_ = slot;
    log->info("PD{} guid: {} slot bdf: {}", pd_id(), guid(), format_bdf(slot));
    if (leds) {
      leds->query_led_reg(slot, -1);
      (void)leds->get_slot_id(slot, slot_id_);  // unknown: the slot ID is left as it was
    }
  }

  // From here dev_path_ names the controller on the own driver. The held handle, the NUMA node,
  // the capabilities and the SMART reads below all use it, so this has to come before them.
  if (lookup == 0) dev_path_ = own_path;
  if (dev_handle) {
    log->debug("Release unexpectedly existing pd handle");
    dev_handle.reset();
  }
  if (TarvoServerConfig().get("hold_pd_handle")) {
    dev_handle = open_disk_handle(dev_path_);
    if (!dev_handle) return fail_attach(kErrIo);
  }

  PciLocation own = 0;
  if (lookup < 0) {
    log->error("Failed to get devpath of nqn {}", guid());
  } else if (get_pci_bdf_by_path(own_path, own) == 0) {
    pci_location_ = own;
  }

  instance_ = int32_t(query.instance);
  model_.assign(query.model, sizeof(query.model));
  serial_ = trim_serial(query.serial, sizeof(query.serial));
  data_sectors_ = limit_data_sectors(query.nr_sectors);
  nrq_ = uint32_t(query.nrq);
  // Caps the queue length at 15. Together with the check above the result lies in 8..15: a
  // controller that offers 1024 gets 15.
  qlen_ = std::min<uint32_t>(query.qlen, 15);
  lba_shift_ = query.lba_shift;
  timeout_ms_ = query.timeout_ms;
  nsid = int32_t(query.nsid);
  // The driver can switch forwarding on but not off, so once forced it stays on for later
  // attaches.
  if (query.force_dblfwd) {
    dblfwd_ = true;
    force_kmem_ = true;
    log->info("PD{} forced doorbell forward by driver", pd_id());
  }

  int32_t node = -1;
  attached_numa_node_ = get_numa_node_by_path(dev_path_, node) == 0 ? node : -1;
  update_state(a);
  (void)nvme_get_caps(dev_path_, caps);  // unknown: the capabilities are left as they were

  NvmeSmartLog page{};
  // This direct read fills smart_ without waiting for the worker's next turn; if it fails, the
  // previous values stay.
  if (nvme_get_smart_path(dev_path_, page) < 0) {
    log->error("PD{}: Failed to get S.M.A.R.T information", pd_id());
  } else {
    smart_ = pd_smart_from_log(page.data());
    const SmartPage s = smart_.page();
    log->trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
               pd_id(), smart_.temperature, s.critical_warning, s.available_spare, s.spare_threshold, s.percent_used);
  }
  // Comes after nvme_get_caps because set_vwc works from caps.
  if (flags() & tvapi::PDF_VWC_OFF) (void)set_vwc(false);  // logged where it fails; the drive is attached
  set_paused(false);
  return 0;
}

// Finds the controller's path on the own driver, cheapest source first: a path already known from
// the index, then a trace from the path held before binding, then a full look-up by NQN. Both
// hints are emptied as they are read, since by the next attach the controller may sit elsewhere.
int NVMePCIDrive::own_controller_path(std::string& path) {
  const std::string known = std::exchange(own_path_known_, {});
  const std::string moved_from = std::exchange(moved_from_path_, {});
  if (!known.empty()) {
    path = known;
    return 0;
  }
  if (!moved_from.empty() && find_own_path_of(moved_from, guid(), path) == 0) return 0;
  return get_devpath_by_nqn(guid(), path, true);
}

// Needs the instance_ that init_drive sets. Without a key, and with none marked unusable, it
// succeeds without asking the drive. A drive whose key is unusable passes as long as it is not
// locked.
int NVMePCIDrive::sed_unlock() {
  auto log = service_logger();
  if (sed_key().empty() && !sed_key_unusable_) return 0;
  bool locked = false;
  int rc = sed_is_locked(handle, uint32_t(instance_), locked);
  if (rc != 0) return rc;
  if (locked && sed_key().empty()) {
    // Its key was sealed on another machine: the drive stays locked, as one whose key is refused.
    log->error("PD{}: locked, and its stored SED key cannot be unsealed on this machine", pd_id());
    return kErrDenied;
  }
  if (locked) {
    log->debug("instance {} is locked", instance_);
    rc = sed_unlock_global_range(handle, uint32_t(instance_), sed_key());
    if (rc != 0) return rc;
    log->debug("Unlock ({})-({}) successfully", instance_, "");
  }
  return 0;
}

void NVMePCIDrive::get_doorbell_base(DmaBufDesc& out) {
  out = dblfwd_ ? forward_page() : doorbell;
}

// Must follow the same dblfwd_ choice as get_doorbell_base, because base and stride are used
// together.
uint32_t NVMePCIDrive::get_doorbell_stride() { return dblfwd_ ? 4 : query.db_stride; }

// Makes the doorbells reachable in whichever way dblfwd_ selects. A failed set-up or mapping marks
// the drive missing; a register base of 0 means there is nothing to map. Calling it again with an
// unchanged base keeps the existing window.
void NVMePCIDrive::map_doorbell() {
  auto log = service_logger();
  if (dblfwd_) {
    if (dg_id() < 0 || dg_id() > 3) log->error("PD{} incorrect DG id: {}", pd_id(), dg_id());
    const DblfwSetupRecord rec{uint32_t(instance_), nrq_, uint32_t(dg_id())};
    const int rc = ioctl_dblfw_setup(handle, rec);
    if (rc != 0) {
      log->error("Failed to setup door bell forward for PD{}: {}", pd_id(), rc);
      update_state(PdMissing::force);
    }
    return;
  }
  if (query.bar0 == 0) return;
  if (doorbell_mapped()) {
    // A controller that came back at another register base must not keep the old window.
    if (doorbell_bar == query.bar0) return;
    unmap_doorbell();
  }
  log->debug("PD{}: mapping doorbell address", pd_id());
  // NVMe doorbells begin 0x1000 into BAR0, hence the one-page offset. One page is mapped: at a
  // stride of 4 bytes the completion doorbell of queue 65 lies at (2 * 65 + 1) * 4 = 524.
  doorbell = gpu ? gpu->map_host_mem(query.bar0 + kPage, kPage, false) : DmaBufDesc{};
  if (!doorbell_mapped()) {
    doorbell = DmaBufDesc{};
    update_state(PdMissing::force);
    return;
  }
  doorbell_bar = query.bar0;
  log->debug("PD{}: mapped doorbell address", pd_id());
}

// The unmap is only queued, but the record is cleared at once, so neither a second call nor the
// destructor queues the same range again. The physical address has to be read before that
// clearing.
void NVMePCIDrive::unmap_doorbell() {
  auto log = service_logger();
  if (dblfwd_) {
    (void)ioctl_dblfw_clear(handle, query.instance);  // logged by the wrapper
    return;
  }
  if (!doorbell_mapped()) return;
  log->debug("PD{}: unmapping doorbell address", pd_id());
  if (gpu) gpu->queue_unmap(doorbell.phys, kPage);
  doorbell = DmaBufDesc{};
  doorbell_bar = 0;
  log->debug("PD{}: unmapped doorbell address", pd_id());
}

void NVMePCIDrive::update_led() { show_led(); }

// Takes forwarding down before the reset and sets it up again afterwards. On failure it returns
// with the worker still paused; revive_for_io releases it in that case.
int NVMePCIDrive::reset_dev() {
  set_paused(true);
  // A failed clear is logged by the wrapper; the reset's own answer is what counts.
  if (dblfwd_) (void)ioctl_dblfw_clear(handle, uint32_t(instance_));
  const int rc = ioctl_pci_nvme_reset(handle, uint32_t(dg_id()), uint32_t(instance_));
  if (rc != 0) {
    service_logger()->error("Failed to reset PD{}", pd_id());
    return rc;
  }
  internal_io_failed_ = false;
  if (dblfwd_) (void)ioctl_dblfw_setup(handle, DblfwSetupRecord{uint32_t(instance_), nrq_, uint32_t(dg_id())});  // logged
  set_paused(false);
  return 0;
}

// Success leaves the worker paused and forwarding cleared, as befits a disabled controller; a
// successful reset_dev restores both.
int NVMePCIDrive::disable_dev() {
  set_paused(true);
  // A failed clear is logged by the wrapper; the disable's own answer is what counts.
  if (dblfwd_) (void)ioctl_dblfw_clear(handle, uint32_t(instance_));
  const int rc = ioctl_pci_nvme_ctrler_disable(handle, uint32_t(instance_));
  if (rc != 0) {
    service_logger()->error("Failed to disable PD{}", pd_id());
    return rc;
  }
  return 0;
}

// A missing drive, or one without the needed capability, is refused before anything is sent to the
// driver. The capability bits are those read at the last attach.
int NVMePCIDrive::dealloc_all() {
  auto log = service_logger();
  log->debug("Dealloc PD{}", pd_id());
  if (is_missing()) {
    log->warn("Cannot dealloc missing PD");
    return kErrNoDevice;
  }
  if (!(caps & NVME_CAP_DEALLOC_ZEROES)) {
    log->debug("PD{} does not support dealloc", pd_id());
    return kErrNotSupported;
  }
  const int rc = ioctl_pci_nvme_dealloc(handle, uint32_t(instance_));
  if (rc != 0) {
    log->error("Failed to dealloc PD{}", pd_id());
    return rc;
  }
  log->debug("Dealloc PD{} done", pd_id());
  return 0;
}

// Returns true only when it has just removed the drive because a SMART read hung for
// kSmartTimeoutSeconds or longer. With no read in progress it takes over the worker's latest valid
// page; with a younger one it changes nothing.
bool NVMePCIDrive::check_smart() {
  auto log = service_logger();
  log->trace("PD{}: Check SMART", pd_id());
  if (!pd_state_is_usable(state())) return false;
  {
    // This scope ends before hotremove is called, which takes smart_mutex itself through
    // set_paused.
    std::lock_guard g(smart_mutex);
    if (fetch_started == 0) {
      if (smart_work.valid) smart_ = smart_work;
      return false;
    }
    if (steady_seconds() - fetch_started < kSmartTimeoutSeconds) return false;
    log->error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id());
  }
  (void)hotremove();  // -103 only when already missing, which is what is wanted
  return true;
}

int NVMePCIDrive::get_vwc(bool& enabled) { return nvme_vwc_get(caps, enabled); }

int NVMePCIDrive::set_vwc(bool enable) { return nvme_vwc_set(caps, enable); }

// Overwrites the request's drive and instance numbers, so the caller fills in only the rest. A
// failure is remembered in internal_io_failed_ until reset_dev succeeds.
int NVMePCIDrive::internal_io(InternalIoRecord& req) {
  req.pd_id = uint32_t(pd_id());
  req.instance = uint32_t(instance_);
  const int rc = ioctl_pci_internal_io(handle, req);
  if (rc != 0) {
    internal_io_failed_ = true;
    service_logger()->error("Failed to do internal IO to PD{}: {}", pd_id(), rc);
  }
  return rc;
}

int NVMePCIDrive::revive_for_io() {
  if (is_missing()) return kErrNoDevice;
  const int rc = reset_dev();  // clears the failed internal I/O of the refused read too
  if (rc != 0) set_paused(false);  // the worker goes on fetching from what it can reach
  return rc;
}

// Brings a missing drive back through the constructor's attach and unlock steps, but with
// PdMissing::leave in place of keep. A drive that is not missing is left untouched and answered
// with kErrAlready.
int NVMePCIDrive::hotplug() {
  auto log = service_logger();
  if (!is_missing()) {
    log->debug("PD{} hotplugged in state {}", pd_id(), pd_state_name(state()));
    return kErrAlready;
  }
  int rc = init_drive(PdMissing::leave);
  if (rc != 0) {
    log->error("{}: init_drive failed: {}", guid(), rc);
    return rc;
  }
  rc = sed_unlock();
  if (rc != 0) {
    log->error("{}: SED unlock failed", guid());
    update_state(PdMissing::force);
    return rc;
  }
  log->info("PD{} hotplugged, state {}", pd_id(), pd_state_name(state()));
  return 0;
}

// Detaches the drive but keeps the object and its paused worker, so that hotplug can attach it
// again. A second call returns kErrAlready and changes nothing. unmap_doorbell takes its instance
// from query, which stays filled in here.
int NVMePCIDrive::hotremove() {
  if (is_missing()) {
    service_logger()->warn("PD{} hotremoved in missing state {}", pd_id(), pd_state_name(state()));
    return kErrAlready;
  }
  // The controller is gone: nothing may fetch from it or ring its old doorbell window.
  set_paused(true);
  unmap_doorbell();
  dev_handle.reset();
  update_state(PdMissing::force);
  instance_ = -1;
  return 0;
}
