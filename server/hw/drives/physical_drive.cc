/*
 * Keeps a drive's flags, group membership and rebuild position, and derives its state from the
 * flags. Calls such as join_dg, leave_dg and set_marker change the flags first and then run
 * update_state, which recomputes the state, mirrors it with the rebuild position into the shared
 * slots and announces the change. A missing drive keeps that state until an update with
 * PdMissing::leave. Device work such as reset, flush and metadata I/O goes to virtual operations
 * that the drive kinds supply. Mirroring and queue-pair setup need an instance inside the tables,
 * so they take effect only once the drive is attached.
 */
#include "hw/drives/physical_drive.h"

#include <map>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "os/passthrough.h"
#include "os/sysinfo.h"
#include "store/event_db.h"
#include "tarvoapi_private.pb.h"

namespace {

// Counts all attempts, the first one included: a device that stays busy is asked three times.
constexpr int kResetTries = 3;

}  // namespace

// The order of the tests is the precedence: PDF_DISABLED hides everything else, and on a used
// drive PDF_ERROR hides PDF_DEGRADED. For example, USED, DEGRADED and ERROR together give FAILED,
// and clearing ERROR then gives REBUILD. On a drive that is not used, PDF_DEGRADED has no effect.
tvapi::PhysicalDriveState pd_state_from_flags(uint32_t flags) {
  const bool used = flags & tvapi::PDF_USED;
  if (flags & tvapi::PDF_DISABLED) return tvapi::PDS_OFFLINE;
  if (used && (flags & tvapi::PDF_ERROR)) return tvapi::PDS_FAILED;
  if (used && (flags & tvapi::PDF_DEGRADED)) return tvapi::PDS_REBUILD;
  if (used) return tvapi::PDS_ONLINE;
  if (flags & tvapi::PDF_ERROR) return tvapi::PDS_UNCONFIGURED_BAD;
  return tvapi::PDS_UNCONFIGURED_GOOD;
}

uint64_t pd_state_event_code(tvapi::PhysicalDriveState state) {
  switch (state) {
    case tvapi::PDS_ONLINE: return kEventPdStateOnline;
    case tvapi::PDS_FAILED: return kEventPdStateFailed;
    case tvapi::PDS_OFFLINE: return kEventPdStateOffline;
    case tvapi::PDS_REBUILD: return kEventPdStateRebuild;
    case tvapi::PDS_MISSING: return kEventPdStateMissing;
    case tvapi::PDS_UNCONFIGURED_GOOD: return kEventPdStateUnconfiguredGood;
    case tvapi::PDS_UNCONFIGURED_BAD: return kEventPdStateUnconfiguredBad;
    default: return 0;
  }
}

// state_ stays PDS_UNKNOWN and instance_ stays -1 here, so construction records no event and
// writes no slot; the first update_state does that from the stored flags.
TarvoPhysicalDrive::TarvoPhysicalDrive(std::shared_ptr<TarvoHandle> handle_, std::shared_ptr<DriveQueueMemory> dma_in,
                                       std::shared_ptr<DoorbellMapper> gpu_, std::shared_ptr<TarvoLedManager> leds_,
                                       DriveStateSlots states_in, std::shared_ptr<ModelEventSink> events,
    const tvapi::PhysicalDriveConfig& config)
    : timeout_ms_(config.timeout_ms()),
      handle(std::move(handle_)),
      gpu(std::move(gpu_)),
      leds(std::move(leds_)),
      dma_(std::move(dma_in)),
      states_(states_in),
      pd_id_(config.pd_id()),
      guid_(config.guid()),
      pd_type_(config.pd_type()),
      uuid_(config.uuid()),
      sed_key_(config.sed_key()),
      restricted_nr_sects_(config.restricted_nr_sects()),
      events_(std::move(events)),
      dg_id_(config.dg_id()),
      flags_(config.flags()),
      rebuild_pos_(config.rebuild_pos()) {
  // Only an NVMe controller on PCIe forwards doorbells at the creator's request.
  if (pd_type_ != tvapi::PDT_NVME_PCI) flags_ &= ~uint32_t(tvapi::PDF_DBLFWD);
}

TarvoPhysicalDrive::~TarvoPhysicalDrive() = default;

// Rounds down after the limit is applied, so the limit itself need not be a multiple of 8: 1003
// sectors with a limit of 500 give 496, and with no limit 1000.
uint64_t TarvoPhysicalDrive::limit_data_sectors(uint64_t sectors) const {
  if (restricted_nr_sects_ != 0 && restricted_nr_sects_ < sectors) sectors = restricted_nr_sects_;
  return sectors / 8 * 8;
}

int TarvoPhysicalDrive::update_state(PdMissing a) {
  auto log = service_logger();
  const auto old_state = state_;
  if (a == PdMissing::force) state_ = tvapi::PDS_MISSING;
  // PDS_UNKNOWN only lifts the missing state so that the next line recomputes from the flags; it
  // never remains as the result.
  if (a == PdMissing::leave) state_ = tvapi::PDS_UNKNOWN;
  if (state_ != tvapi::PDS_MISSING) state_ = pd_state_from_flags(flags_);

  // Written even when the state is unchanged, because the caller may have moved only the rebuild
  // position.
  if (states_ && instance_in_tables()) {
    states_.set_pd_state(instance_, state_);
    states_.set_rebuild_pos(instance_, rebuild_pos_);
  }

  int result = 0;
  if (state_ != old_state) {
    const bool was = pd_state_in_use(old_state);
    const bool is = pd_state_in_use(state_);
    // Moving from ONLINE to REBUILD and the like must be told apart from entering or leaving use,
    // so the old and new states are compared by class and not by value.
    result = was == is ? 1 : (is ? 2 : 3);
    update_led();
    const EventKeys keys{{"pd_id", std::to_string(pd_id_)}, {"st_old", pd_state_name(old_state)}};
    // A missing sink or a failed record costs only the event; the new state stands and is logged.
    if (!events_ || !events_->record_event(pd_state_event_code(state_), keys)) {
      log->warn("PD{}: state {} -> {} not recorded: no event database", pd_id_, pd_state_name(old_state),
                pd_state_name(state_));
    }
  }
  if (state_ == tvapi::PDS_REBUILD) log->debug("PD{}: rebuild pos {}", pd_id_, rebuild_pos_);
  // Sent without a state change too, since flags or the group may differ while the state does not.
  if (events_) events_->changed({tvapi::TARVO_PD});
  return result;
}

void TarvoPhysicalDrive::join_dg(int32_t d, bool rebuild) {
  dg_id_ = d;
  flags_ |= tvapi::PDF_USED;
  // A member that needs no rebuild keeps its rebuild position and any PDF_DEGRADED it already had.
  if (rebuild) {
    flags_ |= tvapi::PDF_DEGRADED;
    rebuild_pos_ = 0;
  }
  update_state(PdMissing::keep);
}

void TarvoPhysicalDrive::leave_dg() {
  // PDF_ERROR and PDF_DISABLED survive, so a failed member becomes UNCONFIGURED_BAD and not a good
  // free drive.
  flags_ &= ~uint32_t(tvapi::PDF_USED | tvapi::PDF_DEGRADED);
  dg_id_ = -1;
  rebuild_pos_ = 0;
  update_state(PdMissing::keep);
}

void TarvoPhysicalDrive::set_hotspare(bool on) {
  if (on) {
    flags_ |= tvapi::PDF_HOTSPARE;
  } else {
    flags_ &= ~uint32_t(tvapi::PDF_HOTSPARE);
  }
}

void TarvoPhysicalDrive::set_locating(bool on) {
  if (on) {
    flags_ |= tvapi::PDF_LOCATING;
  } else {
    flags_ &= ~uint32_t(tvapi::PDF_LOCATING);
  }
}

int TarvoPhysicalDrive::set_marker(tvapi::PhysicalDriveMarker m) {
  switch (m) {
    case tvapi::PDM_OFFLINE:
      if (flags_ & tvapi::PDF_DISABLED) return kErrFailed;
      rebuild_pos_ = 0;
      flags_ |= tvapi::PDF_DISABLED;
      break;
    case tvapi::PDM_ONLINE:
      if (!(flags_ & tvapi::PDF_DISABLED)) return kErrFailed;
      flags_ &= ~uint32_t(tvapi::PDF_DISABLED);
      break;
    case tvapi::PDM_BAD:
      if (flags_ & tvapi::PDF_ERROR) return kErrFailed;
      // An online member marked bad misses writes from now on, so it must not return as current:
      // USED becomes USED, DEGRADED and ERROR (FAILED), and a later PDM_GOOD leaves USED and
      // DEGRADED, which is REBUILD from position 0.
      if (state_ == tvapi::PDS_ONLINE) flags_ |= tvapi::PDF_DEGRADED;
      rebuild_pos_ = 0;
      flags_ |= tvapi::PDF_ERROR;
      break;
    case tvapi::PDM_GOOD:
      if (!(flags_ & tvapi::PDF_ERROR)) return kErrFailed;
      flags_ &= ~uint32_t(tvapi::PDF_ERROR);
      break;
    default:
      return kErrNotFound;
  }
  return update_state(PdMissing::keep);
}

// Already offline (-1) is as good as taken offline here.
void TarvoPhysicalDrive::mark_offline() { (void)set_marker(tvapi::PDM_OFFLINE); }

// A member not in use is flagged for a full rebuild from 0. The state is not recomputed here, so
// the flag shows in state_ only after the next update_state.
bool TarvoPhysicalDrive::check_member_active() {
  if (pd_state_in_use(state_)) return true;
  flags_ |= tvapi::PDF_DEGRADED;
  rebuild_pos_ = 0;
  return false;
}

void TarvoPhysicalDrive::finish_rebuild() {
  rebuild_pos_ = ~0ull;
  // Published before the state changes: update_state writes the state ahead of the position, and
  // without this the slots would briefly show ONLINE with an unfinished position.
  if (states_ && instance_in_tables()) states_.set_rebuild_pos(instance_, rebuild_pos_);
  flags_ &= ~uint32_t(tvapi::PDF_DEGRADED);
  update_state(PdMissing::keep);
}

void TarvoPhysicalDrive::update_rebuild_progress(uint64_t p) {
  // Progress bypasses update_state, so this check is what keeps a late report from overwriting the
  // position of a drive that has failed or finished.
  if (state_ != tvapi::PDS_REBUILD) {
    service_logger()->error("Update rebuild progress on PD state: {}", pd_state_name(state_));
    return;
  }
  rebuild_pos_ = p;
  if (states_ && instance_in_tables()) states_.set_rebuild_pos(instance_, rebuild_pos_);
  if (events_) events_->changed({tvapi::TARVO_PD});
}

namespace {

// The shared pattern of disable and reset around the kind's device operation.
template <class Op>
int run_device_op(TarvoPhysicalDrive& pd, const char* verb, const char* ing, Op op) {
  auto log = service_logger();
  log->debug("{} PD{}", ing, pd.pd_id());
  if (pd.is_missing()) {
    log->debug("Cannot {} missing PD", verb);
    return 0;
  }
  int rc = op();
  // Only kErrBusy is retried; another error ends the loop at once.
  for (int tries = 1; rc == kErrBusy && tries < kResetTries; ++tries) rc = op();
  if (rc < 0) {
    log->error("Failed to {} PD{}: {}", verb, pd.pd_id(), rc);
    (void)pd.hotremove();  // -103 only when already missing, which is what is wanted
    // The caller gets the device's own error, not the outcome of the removal.
    return rc;
  }
  // Applies the cache setting again after the operation, since PDF_VWC_OFF records that the cache
  // is meant to be off.
  if (pd.flags() & tvapi::PDF_VWC_OFF) (void)pd.set_vwc(false);  // best effort, as at attach
  log->debug("{} PD{} done", verb[0] == 'd' ? "Disable" : "Reset", pd.pd_id());
  return 0;
}

}  // namespace

int TarvoPhysicalDrive::disable() {
  return run_device_op(*this, "disable", "Disabling", [this] { return disable_dev(); });
}

int TarvoPhysicalDrive::reset() {
  return run_device_op(*this, "reset", "Resetting", [this] { return reset_dev(); });
}

int TarvoPhysicalDrive::get_numa_node() {
  if (pd_type_ != tvapi::PDT_NVME_PCI || !pd_state_is_usable(state_)) return -1;
  return attached_numa_node_;
}

int TarvoPhysicalDrive::flush_cache() {
  // The zeroed record leaves buffer and offset at 0, as a flush carries no data.
  InternalIoRecord req{};
  req.type = TARVO_IO_FLUSH;
  req.length = 4096;
  return internal_io(req);
}

DmaBufDesc TarvoPhysicalDrive::forward_page() const {
  return dma_ && instance_in_tables() ? dma_->pd_doorbell_page(instance_) : DmaBufDesc{};
}

void TarvoPhysicalDrive::reset_qps(NVMeQpChangeSet& changed) {
  auto log = service_logger();
  if (is_missing()) {
    log->debug("Cannot reset_qps missing PD");
    return;
  }
  if (nrq_ == 0xFFFFFFFF) return;
  // The tables hold 32 instances of 65 queue pairs; the attach refuses anything beyond.
  if (!instance_in_tables() || nrq_ > uint32_t(kNvmePdQueues) || !dma_) {
    log->error("PD{}: instance {} with {} queues has no place in the queue-pair table", pd_id_, instance_, nrq_);
    return;
  }
  DmaBufDesc db;
  get_doorbell_base(db);
  const uint32_t stride = get_doorbell_stride();
  // Starts at 1 because queue 0 is the NVMe admin queue. Doorbells alternate between submission
  // and completion, so with a stride of 4, queue 3 has them at 24 and 28.
  for (uint32_t q = 1; q <= nrq_; ++q) {
    const DmaBufDesc& sq = dma_->pd_sq_buf(instance_, int(q), !force_kmem_);
    const DmaBufDesc& cq = dma_->pd_cq_buf(instance_, int(q), !force_kmem_);
    dma_->setup_pd_queue_pair(instance_, int(q), stride, db, sq, cq, changed);
    const uint32_t sq_off = 2 * q * stride;
    const uint32_t cq_off = (2 * q + 1) * stride;
    log->debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}", instance_, q,
               db.host + sq_off, db.dev + sq_off, db.host + cq_off, db.dev + cq_off, cq.phys);
  }
}

PdLedInfo TarvoPhysicalDrive::led_info() const {
  PdLedInfo v;
  // The members' all-ones markers for an unknown location become -1 in the LED view.
  v.slot_bdf = slot_location_ == 0xFFFFFFFF ? -1 : int64_t(slot_location_);
  v.pci_bdf = pci_location_ == ~0ull ? -1 : int64_t(pci_location_);
  v.dev_path = dev_path_;
  v.state = state_;
  v.hotspare = flags_ & tvapi::PDF_HOTSPARE;
  v.locating = flags_ & tvapi::PDF_LOCATING;
  return v;
}

void TarvoPhysicalDrive::show_led() {
  if (!leds) return;
  const PdLedInfo info = led_info();
  // Locating takes precedence over the state pattern; once the mark is cleared, the next call
  // shows the state again.
  if (info.locating) {
    leds->locate_pd_led(info);
  } else {
    leds->update_pd_led(info);
  }
}

// A copy taken at the time of the call; later flag or state changes do not reach it.
ConfigDriveInfo TarvoPhysicalDrive::config_info() const {
  ConfigDriveInfo info;
  info.pd_id = pd_id_;
  info.guid = guid_;
  info.pd_type = pd_type_;
  info.state = state_;
  info.flags = flags_;
  info.dg_id = dg_id_;
  info.rebuild_pos = rebuild_pos_;
  info.timeout_ms = timeout_ms_;
  info.data_sectors = data_sectors_;
  info.slot_location = slot_location_;
  info.media_flag = get_media_flag();
  return info;
}

int TarvoPhysicalDrive::metadata_io(uint32_t type, void* buffer, uint64_t offset, uint64_t length) {
  InternalIoRecord req{};
  req.type = type;
  req.buffer = reinterpret_cast<uint64_t>(buffer);
  req.offset = offset;
  req.length = length;
  return internal_io(req);
}

int TarvoPhysicalDrive::nvme_vwc_get(uint64_t caps, bool& enabled) {
  // No cache counts as disabled and is a success here, whereas nvme_vwc_set refuses such a drive.
  if (!(caps & NVME_CAP_VWC)) {
    enabled = false;
    return 0;
  }
  const int rc = nvme_get_vwc(dev_path_, enabled);
  if (rc != 0) service_logger()->error("Failed to get VWC of PD{}: {}", pd_id_, rc);
  return rc;
}

int TarvoPhysicalDrive::nvme_vwc_set(uint64_t caps, bool enable) {
  if (!(caps & NVME_CAP_VWC)) return kErrNotSupported;
  const int rc = nvme_set_vwc(dev_path_, enable);
  if (rc != 0) {
    service_logger()->error("Failed to disable VWC of PD{}: {}", pd_id_, rc);
    return rc;
  }
  // The flag follows only a successful switch, so it matches what the device accepted, and
  // run_device_op relies on it after a reset.
  if (enable) {
    flags_ &= ~uint32_t(tvapi::PDF_VWC_OFF);
  } else {
    flags_ |= tvapi::PDF_VWC_OFF;
  }
  return 0;
}
