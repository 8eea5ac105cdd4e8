/*
 * Carries a drive group through its life: create works out from new or stored flags whether the
 * group must initialise or resynchronise, and start, reset, resume and stop pass it to the kernel
 * driver. sync_gpu_record is the hub for later changes: it recomputes the state and writes state,
 * job position and members into the staged GPU record. The methods that change flags or members
 * leave state_ alone, so their effect shows only after the next update_state. Virtual drives are
 * laid out one after another from used_block_num_, which ties their creation and lookup together.
 */
#include "raid/sets/drive_group.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/raid_level.h"
#include "common/task_group.h"
#include "hw/driver/channel.h"
#include "hw/drives/physical_drive.h"
#include "raid/gpu/dma_space.h"
#include "raid/sets/dg_cc_link.h"
#include "tarvoapi_private.pb.h"

namespace {

bool is_pd(const TarvoPhysicalDrive& pd, tvapi::PhysicalDriveState s) { return pd.state() == s; }

int parity_of(int32_t mode) {
  const RaidLevel* level = raid_level(mode);
  return level != nullptr ? level->parity_count : 0;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------------

bool TarvoDriveGroup::zeroes_members(tvapi::DriveGroupInitType init_type, bool media) {
  return init_type == tvapi::DGIT_FOREGROUND || (init_type == tvapi::DGIT_DEFAULT && media);
}

TarvoDriveGroup::NewFlags TarvoDriveGroup::new_group_flags(tvapi::DriveGroupMode mode,
                                                           tvapi::DriveGroupInitType init_type, bool media) {
  NewFlags f;
  f.flags = tvapi::DGF_SKIP_HEAD_STRIPE;
  if (raid_nonredundant(mode) || init_type == tvapi::DGIT_FORCE_CLEAN) return f;
  f.flags |= tvapi::DGF_INIT;
  if (zeroes_members(init_type, media)) f.flags |= tvapi::DGF_ZERO_INIT;
  f.sync_pos = 0;
  return f;
}

// The order matters: the dirty rule settles flags and sync_pos first, deallocation may then cancel
// an initialisation, the drives are reset, and only with the fields set does sync_gpu_record
// compute the first state. The kernel driver learns of the group later, in start.
std::shared_ptr<TarvoDriveGroup> TarvoDriveGroup::create(int32_t id, tvapi::DriveGroupMode mode, uint64_t block_num,
                                                         std::vector<PdRef> members, IPCPage* ipc,
                                                         std::shared_ptr<TarvoHandle> handle,
                                                         std::shared_ptr<ModelEventSink> events, uint32_t flags,
                                                         uint64_t uuid, uint64_t sync_pos,
                                                         tvapi::DriveGroupInitType init_type,
                                                         tvapi::RebuildSpeed rebuild_speed, DgOrigin origin) {
  auto log = service_logger();
  log->info("DG{}: Create DG{} start", id, id);

  // Dirty marking: a stored DGF_DIRTY means the service did not stop cleanly.
  if (!(flags & tvapi::DGF_INCONSISTENT)) {
    // Read before the bit is set again below. A RAID5 group stored with DGF_DIRTY and sync_pos ~0
    // comes back with DGF_RESYNC and sync_pos 0, as writes under way at the stop may have left
    // data and parity apart. mark_clean_stop is what avoids this.
    const bool was_dirty = (flags & tvapi::DGF_DIRTY) != 0;
    flags |= tvapi::DGF_DIRTY;
    if (was_dirty) {
      sync_pos = 0;
      // An initialising group only starts over from 0. With DGF_RESYNC added, apply_flags would
      // meet INIT where it accepts only OPTIMAL for RAID5 and RAID6, and fail the group.
      if (!(flags & tvapi::DGF_INIT) && !raid_nonredundant(mode)) flags |= tvapi::DGF_RESYNC;
    }
  }

  bool media = false;
  for (const auto& pd : members) {
    if (pd && pd->get_media_flag()) media = true;
  }

  if (flags & tvapi::DGF_INIT) {
    // Deallocating the whole of every member replaces the initialisation of a group that holds
    // no data yet (new_group_flags chose no zeroing for it). A restored group may already carry
    // virtual drives (an initialisation that runs in the background does not keep them from
    // being written), so it never does this.
    if (origin == DgOrigin::created && sync_pos == 0 && init_type == tvapi::DGIT_DEFAULT && !media) {
      TaskGroup tasks;
      for (const auto& pd : members) {
        tasks.add([pd]() -> int {
          if (!pd || pd->state() != tvapi::PDS_ONLINE) return kErrNotFound;
          return pd->dealloc_all();
        });
      }
      if (tasks.wait_all() == 0) {
        // The same end mark finish_sync writes: the job counts as done, and without DGF_INIT the
        // first state can be OPTIMAL. If any task failed, the ordinary initialisation from 0 stays
        // in force.
        sync_pos = ~0ull;
        flags &= ~uint32_t(tvapi::DGF_INIT | tvapi::DGF_ZERO_INIT);
      }
    }
    // A stored group that initialises zeroes its members by the rule of a new one.
    if (origin == DgOrigin::restored && (flags & tvapi::DGF_INIT) && zeroes_members(init_type, media))
      flags |= tvapi::DGF_ZERO_INIT;
  }

  {
    // Resets run as parallel tasks, and NVMe PCI drives are left out. They come before the state
    // is computed, so a drive lost here is already counted in it.
    TaskGroup tasks;
    for (const auto& pd : members) {
      tasks.add([pd]() -> int {
        // A failed reset is logged and takes the drive away; the group starts with what it has.
        if (pd && pd->pd_type() != tvapi::PDT_NVME_PCI) (void)pd->reset();
        return 0;
      });
    }
    (void)tasks.wait_all();  // the tasks answer 0
  }

  log->info("DG{}: Create DG{} end", id, id);

  std::shared_ptr<TarvoDriveGroup> dg(new TarvoDriveGroup());
  dg->id_ = id;
  dg->mode_ = mode;
  dg->parity_count_ = parity_of(mode);
  dg->block_num_ = block_num;
  dg->free_block_num_ = block_num;
  dg->used_block_num_ = 0;
  dg->max_vd_id_ = -1;
  // Differs from every state the rule gives, so the first update_state that reaches a verdict sees
  // a change and records an event.
  dg->state_ = tvapi::DGS_UNKNOWN;
  dg->members_ = std::move(members);
  dg->ipc_ = ipc;
  dg->handle_ = std::move(handle);
  dg->events_ = std::move(events);
  dg->flags_ = flags;
  dg->rebuild_speed_ = rebuild_speed;
  dg->sync_pos_ = sync_pos;
  dg->uuid_ = uuid;
  for (const auto& pd : dg->members_) {
    if (pd && pd->force_kmem()) dg->force_kmem_member_ = true;
  }
  // Keeps the first stripe out of use. With 3 data members used_block_num_ starts at 3, and
  // create_vd then accepts a first drive only at block offset 3. A group smaller than one stripe
  // reserves nothing.
  if (flags & tvapi::DGF_SKIP_HEAD_STRIPE) {
    const int d = dg->data_members();
    if (d > 0 && uint64_t(d) <= dg->free_block_num_) {
      dg->used_block_num_ += uint64_t(d);
      dg->free_block_num_ -= uint64_t(d);
    }
  }
  dg->sync_gpu_record();
  return dg;
}

TarvoDriveGroup::~TarvoDriveGroup() = default;

// ---- kernel driver -----------------------------------------------------------------------------

uint32_t TarvoDriveGroup::driver_state_code(int32_t s) {
  switch (s) {
    case tvapi::DGS_OPTIMAL:
      return TARVO_DG_STATE_OPTIMAL;
    case tvapi::DGS_OFFLINE:
    case tvapi::DGS_FAILED:
      return TARVO_DG_STATE_OFFLINE;
    case tvapi::DGS_INIT:
    case tvapi::DGS_RESYNC:
      return TARVO_DG_STATE_SYNCING;
    default:  // degraded, partially degraded, recovery, rescue, unknown
      return TARVO_DG_STATE_DEGRADED;
  }
}

// Instance in the upper 16 bits, state in the lower: instance 3 in state 2 gives 0x00030002. The
// mask keeps a state from spilling into the instance.
uint32_t TarvoDriveGroup::member_entry(const TarvoPhysicalDrive& pd) const {
  return (uint32_t(pd.instance()) << 16) | (uint32_t(pd.state()) & 0xFFFF);
}

DgCreateRecord TarvoDriveGroup::dg_create_record() const {
  DgCreateRecord rec{};
  rec.dg_id = uint32_t(id_);
  rec.block_num = block_num_;
  rec.parity_count = uint8_t(parity_of(mode_));
  rec.nr_members = uint8_t(members_.size());
  rec.state = driver_state_code(state_);
  rec.mode = uint32_t(mode_);
  for (size_t i = 0; i < members_.size() && i < TARVO_DG_MAX_MEMBERS; ++i) rec.members[i] = member_entry(*members_[i]);
  return rec;
}

DgResumeRecord TarvoDriveGroup::dg_resume_record() const {
  DgResumeRecord rec{};
  rec.dg_id = uint32_t(id_);
  rec.state = driver_state_code(state_);
  rec.readonly = has(tvapi::DGF_READONLY) ? 1 : 0;
  for (size_t i = 0; i < members_.size() && i < TARVO_DG_MAX_MEMBERS; ++i) rec.members[i] = member_entry(*members_[i]);
  return rec;
}

// Sends state_ as last computed and does not recompute it, so it must be current before the call.
// A driver error goes back unchanged and leaves the object as it was; resume, reset and stop treat
// theirs the same way.
int TarvoDriveGroup::start() {
  auto log = service_logger();
  log->info("DG{}: Start DG{} start", id_, id_);
  const int rc = ioctl_dg_create(handle_, dg_create_record());
  if (rc != 0) {
    log->error("DG{}: Can not create DG in kernel module: {}", id_, rc);
    return rc;
  }
  log->info("DG{}: Start DG{} end (mode {} size {} bytes)", id_, id_,
            raid_mode_name(static_cast<tvapi::DriveGroupMode>(mode_)), block_num_ * kBlockBytes);
  return 0;
}

int TarvoDriveGroup::resume() {
  auto log = service_logger();
  log->debug("DG{}: Resume start", id_);
  const int rc = ioctl_dg_resume(handle_, dg_resume_record());
  if (rc != 0) {
    log->error("DG{}: Failed to resume : {}", id_, rc);
    return rc;
  }
  log->debug("DG{}: Resume end", id_);
  return 0;
}

int TarvoDriveGroup::reset() {
  auto log = service_logger();
  log->info("DG{}: Reset DG{} start", id_, id_);
  const int rc = ioctl_dg_reset(handle_, uint32_t(id_));
  if (rc != 0) {
    log->error("DG{}: Can not reset DG in kernel module", id_);
    return rc;
  }
  log->info("DG{}: Reset DG{} end", id_, id_);
  return 0;
}

int TarvoDriveGroup::stop() {
  auto log = service_logger();
  log->info("DG{}: Stop DG{} start", id_, id_);
  const int rc = ioctl_dg_destroy(handle_, uint32_t(id_));
  if (rc != 0) {
    log->error("DG{}: Can not destroy DG in kernel module", id_);
    return rc;
  }
  log->info("DG{}: Stop DG{} end", id_, id_);
  return 0;
}

void TarvoDriveGroup::remove() {
  auto log = service_logger();
  log->info("DG{}: Delete DG{} start", id_, id_);
  if (!vds_.empty()) {
    log->error("DG{}: Deleting DG which contains VD", id_);
    return;
  }
  for (const auto& pd : members_) {
    if (pd) pd->leave_dg();
  }
  members_.clear();
  if (IPCDriveGroupRecord* r = staged_record()) ipc_store(r->member_count, uint8_t(0));
  // The mark is kept by ID; a later group given the same ID would otherwise inherit it.
  dgcc::clear_dg_cc_error(id_);
  log->info("DG{}: Delete DG{} end", id_, id_);
}

// ---- virtual drives ----------------------------------------------------------------------------

TarvoVirtualDrive* TarvoDriveGroup::create_vd(const tvapi::VirtualDriveConfig& config) {
  auto log = service_logger();
  const int32_t vd_id = config.vd_id();
  log->info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", id_, vd_id, vd_id, config.block_num(),
            config.block_num() * kBlockBytes);
  auto in = [](const std::string& s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; };
  if (!in(config.nqn(), 1, 222) || !in(config.model(), 1, 40) || !in(config.serial(), 1, 20) ||
      !in(config.fw_rev(), 1, 8)) {
    log->error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // Drives are packed without gaps, so a new one starts exactly where the used blocks end: with
  // 103 used, only offset 103 passes.
  if (config.block_offset() != used_block_num_) {
    log->error("DG{}: VD{} block offset {} != {}", id_, vd_id, config.block_offset(), used_block_num_);
    return nullptr;
  }
  // Also refused: a size that does not fit the free blocks, and an ID already in use. The
  // configuration store never hands out either; a damaged record must not overbook the group.
  if (config.block_num() > free_block_num_) {
    log->error("DG{}: VD{} size {} blocks exceeds free {} blocks", id_, vd_id, config.block_num(), free_block_num_);
    return nullptr;
  }
  if (vd_id < 0 || vds_.count(vd_id)) {
    log->error("DG{}: VD{} already exists", id_, vd_id);
    return nullptr;
  }
  auto [it, inserted] = vds_.try_emplace(vd_id, this, config, handle_);
  log->info("VD{}: offb {} lenb {}", vd_id, config.block_offset(), config.block_num());
  free_block_num_ -= config.block_num();
  used_block_num_ += config.block_num();
  if (max_vd_id_ < vd_id) max_vd_id_ = vd_id;
  log->info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", id_, vd_id, id_, free_block_num_,
            free_block_num_ * kBlockBytes);
  return &it->second;
}

int TarvoDriveGroup::delete_vd(int32_t vd_id) {
  auto log = service_logger();
  log->info("DG{}: Delete VD{} start", id_, vd_id);
  auto it = vds_.find(vd_id);
  if (it == vds_.end()) {
    log->error("DG{}: Can not remove nonexistent VD{}", id_, vd_id);
    return kErrFailed;
  }
  free_block_num_ += it->second.block_num();
  used_block_num_ -= it->second.block_num();
  max_vd_id_ -= 1;
  // Links of other drives to this one go with it.
  for (auto& [other_id, other] : vds_) other.drop_links_to(it->second);
  vds_.erase(it);
  log->info("DG{}: Delete VD{} end, DG free = {} bytes", id_, vd_id, free_block_num_ * kBlockBytes);
  return 0;
}

TarvoVirtualDrive* TarvoDriveGroup::find_vd(int32_t vd_id) {
  auto it = vds_.find(vd_id);
  return it == vds_.end() ? nullptr : &it->second;
}

// Walks from the highest ID down and needs offsets that rise with the ID. With VD0 at 3..102 and
// VD1 at 103..202, block 250 lies past VD1 and ends the search, block 50 falls through to VD0, and
// block 1 matches neither and gives null.
TarvoVirtualDrive* TarvoDriveGroup::find_vd_by_offset(uint64_t block) {
  for (auto it = vds_.rbegin(); it != vds_.rend(); ++it) {
    TarvoVirtualDrive& vd = it->second;
    if (block >= vd.block_offset() + vd.block_num()) return nullptr;
    if (block >= vd.block_offset()) return &vd;
  }
  return nullptr;
}

int TarvoDriveGroup::stop_vd(int32_t vd_id) {
  TarvoVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    service_logger()->error("DG{}: Can not stop nonexistent VD{}", id_, vd_id);
    return kErrFailed;
  }
  return vd->stop();
}

int TarvoDriveGroup::check_vd(int32_t vd_id) {
  TarvoVirtualDrive* vd = find_vd(vd_id);
  if (!vd) {
    service_logger()->error("DG{}: Can not check nonexistent VD{}", id_, vd_id);
    return kErrFailed;
  }
  return vd->check_busy();
}

// ---- members -----------------------------------------------------------------------------------

void TarvoDriveGroup::set_pd(const PdRef& drive, int index) {
  drive->join_dg(id_, true);
  (void)drive->reset();  // a failure is logged and takes the drive away; it joins either way
  // Positions out of range are clamped: negative goes to the front, too large to the end. The
  // position matters, since raid10_verdict pairs members by it and id_hash reads them in order.
  if (index < 0) index = 0;
  if (size_t(index) > members_.size()) index = int(members_.size());
  members_.insert(members_.begin() + index, drive);
}

// Matches by GUID, not by object, and returns the freed position, which set_pd can take to put a
// drive in the same place; 0 is therefore a success.
int TarvoDriveGroup::remove_pd(const PdRef& drive) {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i] && members_[i]->guid() == drive->guid()) {
      drive->leave_dg();
      members_.erase(members_.begin() + long(i));
      return int(i);
    }
  }
  return kErrNotFound;
}

int TarvoDriveGroup::replace_pd(const PdRef& old_drive, const PdRef& new_drive) {
  for (auto& m : members_) {
    if (m && m->guid() == old_drive->guid()) {
      // The new drive takes over the old one's slot, so mirror pairing and member count do not
      // change. Unlike set_pd, this does not reset the drive.
      new_drive->join_dg(id_, true);
      old_drive->leave_dg();
      m = new_drive;
      return 0;
    }
  }
  return kErrNotFound;
}

TarvoDriveGroup::PdRef TarvoDriveGroup::find_pd_by_instance(int32_t instance) const {
  for (const auto& m : members_) {
    if (m && m->instance() == instance) return m;
  }
  return nullptr;
}

// ---- sizes -------------------------------------------------------------------------------------

int TarvoDriveGroup::data_members() const { return raid_data_members(mode_, int(members_.size())); }

// Takes bytes and returns blocks, rounded up to whole stripes: with 3 data members, the bytes of
// 10 blocks give 12. A size of 0 stays 0, the same answer as for an unknown mode.
uint64_t TarvoDriveGroup::align_size(uint64_t bytes) const {
  const int d = data_members();
  if (d <= 0) {
    service_logger()->error("Unknown DG{} mode: {}", id_, mode_);
    return 0;
  }
  // Rounded in 128 bits: a size near 2^64 rounds up beyond it when the unit is no power of two,
  // and must come out too large for any group rather than wrap to a small one.
  const unsigned __int128 unit = static_cast<unsigned __int128>(d) * kBlockBytes;
  unsigned __int128 rounded = bytes;
  if (rounded % unit != 0) {
    rounded = (rounded / unit + 1) * unit;
    service_logger()->info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  }
  return static_cast<uint64_t>(rounded / kBlockBytes);
}

uint64_t TarvoDriveGroup::member_sectors() const {
  const RaidLevel* level = raid_level(mode_);
  if (level == nullptr) {
    service_logger()->error("Unknown DG{} mode: {}", id_, mode_);
    return 0;
  }
  return raid_member_sectors(mode_, members_.size(), block_num_);
}

uint64_t TarvoDriveGroup::sync_end_pos() const {
  const uint64_t sectors = member_sectors();
  // Without zeroing, the job of a striped mirror covers one copy's part of each member.
  const RaidLevel* level = raid_level(mode_);
  // With 1000 sectors per member and member_copies 2 the job ends at 500; with zeroing it runs to
  // 1000, since each member is covered in full. The end therefore moves when finish_sync clears
  // DGF_ZERO_INIT.
  if (level != nullptr && !has(tvapi::DGF_ZERO_INIT)) return sectors / uint64_t(level->member_copies);
  return sectors;
}

std::string TarvoDriveGroup::id_hash(int32_t vd_id, uint64_t vd_blocks) const {
  // The parts are ended by a zero byte (no part contains one): without it, different inputs such
  // as VD1 of 23 blocks and VD12 of 3 blocks would hash the same text and give two drives one
  // serial, EUI-64 and NGUID.
  std::string text = std::to_string(mode_);
  text.push_back('\0');
  for (const auto& m : members_) {
    if (m) text += m->guid();
    text.push_back('\0');
  }
  text += std::to_string(vd_id);
  text.push_back('\0');
  text += std::to_string(vd_blocks);
  // 64-bit FNV-1a over the text. The result depends on mode, member GUIDs and their order, drive
  // ID and size, so changing a part or its place here gives the same drive a different value.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIX64, h);
  return buf;
}

// ---- GPU side ----------------------------------------------------------------------------------

IPCDriveGroupRecord* TarvoDriveGroup::staged_record() const {
  if (!ipc_ || id_ < 0 || id_ >= kIpcMaxDgs) return nullptr;
  return &ipc_->dg_staged[id_];
}

void TarvoDriveGroup::setup_qps(DMASpace& dma, NVMeQpChangeSet& changed) {
  if (id_ < 0 || id_ >= kIpcMaxDgs) return;
  const DmaBufDesc& doorbell = dma.dg_doorbell_page(id_);
  if (doorbell.host) std::memset(reinterpret_cast<void*>(doorbell.host), 0, 4096);
  // Queue IDs start at 1, as NVMe reserves 0 for the admin queue.
  for (int q = 1; q <= kNvmeDgQueues; ++q) {
    setup_nvme_qp(dg_qp_index(id_, q), uint16_t(q), 4, doorbell, dma.dg_sq_buf(id_, q), dma.dg_cq_buf(id_, q),
                  QpKind::drive_group, changed);
  }
}

// Call it after a change to members, flags or sync position: it brings the change into state_ and
// the staged record. Mode and size are written even for a group that turns out inactive, and the
// state is computed even when there is no record.
void TarvoDriveGroup::sync_gpu_record() {
  const dgcc::RunningCheck cc = dgcc::current_check();
  IPCDriveGroupRecord* r = staged_record();
  if (r) {
    ipc_store(r->mode, uint16_t(mode_));
    ipc_store(r->block_num, block_num_);
  }
  update_state();
  if (!r) return;
  // An inactive group shows no members; the fields below are not written and keep their earlier
  // values.
  if (!dg_state_is_active(static_cast<tvapi::DriveGroupState>(state_))) {
    ipc_store(r->member_count, uint8_t(0));
    return;
  }
  ipc_store(r->member_count, uint8_t(members_.size()));
  ipc_store(r->state, uint16_t(state_));
  ipc_store(r->job_start, sync_pos_);
  // Only the read-only bit belongs to this method; the other bits are read and written back
  // unchanged.
  const uint8_t f = ipc_load(r->flags);
  ipc_store(r->flags, uint8_t((f & ~kDgRecordReadOnly) | (has(tvapi::DGF_READONLY) ? kDgRecordReadOnly : 0)));
  ipc_store(r->zero_init, uint8_t(has(tvapi::DGF_ZERO_INIT) ? 1 : 0));

  // The check borrows job_start: with sync_pos_ at ~0 and a check at 4096 the record holds 4096.
  // In RECOVERY, INIT and RESYNC the field is needed for the group's own job, so the check must
  // not replace it.
  if (cc.running && cc.dg_id == id_ && (state_ == tvapi::DGS_OPTIMAL || state_ == tvapi::DGS_PARTIALLY_DEGRADED)) {
    ipc_store(r->cc_policy, uint8_t(cc.policy));
    ipc_store(r->job_start, cc.cur_pos);
  } else {
    ipc_store(r->cc_policy, uint8_t(0));
  }
  // Zeroing uses a fixed value, so set_rebuild_speed changes nothing in the record until
  // DGF_ZERO_INIT is cleared.
  ipc_store(r->job_speed, uint8_t(has(tvapi::DGF_ZERO_INIT) ? 16 : (rebuild_speed_ & 0xFF)));

  for (size_t i = 0; i < members_.size() && i < size_t(kIpcMaxDgMembers); ++i) {
    TarvoPhysicalDrive& pd = *members_[i];
    uint8_t type_flags = uint8_t(pd.pd_type() & 0x3F);
    if (pd.get_media_flag()) type_flags |= kMemberMediaFlag;
    if (pd.force_kmem()) type_flags |= kMemberForceKmem;
    IPCDgMember& e = r->members[i];
    ipc_store(e.instance, uint8_t(pd.instance()));
    ipc_store(e.state, uint8_t(pd.state()));
    ipc_store(e.type_flags, type_flags);
    ipc_store(e.shift_qlen, ipc_member_shift_qlen(pd.lba_shift(), pd.qlen()));
    ipc_store(e.nsid, uint32_t(pd.get_nsid()));
    pd.check_member_active();
  }
}

// ---- what the service does to the group --------------------------------------------------------

void TarvoDriveGroup::restart_resync_for_returning_member() {
  // Only a group in RESYNC starts over. sync_restart_ keeps a late progress report of the old run
  // from overwriting the 0, until update_state clears it, just before sync_gpu_record writes
  // job_start.
  if (state_ != tvapi::DGS_RESYNC) return;
  sync_pos_ = 0;
  sync_restart_ = true;
}

int TarvoDriveGroup::enter_rescue() {
  if (!has(tvapi::DGF_INCONSISTENT)) return kErrInvalid;
  if (has(tvapi::DGF_RESCUE)) return kErrAlready;
  flags_ |= tvapi::DGF_RESCUE;
  return 0;
}

// Only lifts the mark. The next update_state judges the members afresh and sets it again if they
// still give FAILED.
int TarvoDriveGroup::force_online() {
  if (!has(tvapi::DGF_INCONSISTENT)) return kErrInvalid;
  flags_ &= ~uint32_t(tvapi::DGF_INCONSISTENT);
  return 0;
}

void TarvoDriveGroup::mark_clean_stop() {
  // With the bit gone, create keeps the stored sync_pos at the next start. An inconsistent group
  // is left alone, matching create, which skips the dirty rule for it.
  if (!has(tvapi::DGF_INCONSISTENT)) flags_ &= ~uint32_t(tvapi::DGF_DIRTY);
}

void TarvoDriveGroup::note_sync_progress(uint64_t pos) {
  if (!sync_restart_) sync_pos_ = pos;
}

void TarvoDriveGroup::finish_sync() {
  if (!sync_restart_) sync_pos_ = ~0ull;
  flags_ &= ~uint32_t(tvapi::DGF_INIT | tvapi::DGF_RESYNC | tvapi::DGF_ZERO_INIT);
  for (const auto& pd : members_) {
    // Rebuilding members end with the same job, so no separate completion is needed for them.
    if (pd && is_pd(*pd, tvapi::PDS_REBUILD)) pd->finish_rebuild();
  }
  dgcc::clear_dg_cc_error(id_);
}

int TarvoDriveGroup::flush_vwc() {
  auto log = service_logger();
  TaskGroup tasks;
  for (const auto& pd : members_) {
    if (!pd || !pd_state_in_use(pd->state())) continue;
    bool on = false;
    if (pd->get_vwc(on) != 0 || !on) continue;
    log->info("DG{}: flush vwc-on PD{}", id_, pd->pd_id());
    tasks.add([pd]() { return pd->flush_cache(); });
  }
  return tasks.wait_all() != 0 ? -1 : 0;
}

// True means a job is running that the new speed concerns; the method itself writes only the
// field, and the GPU record follows with sync_gpu_record. An unchanged speed gives false even
// while a job runs.
bool TarvoDriveGroup::set_rebuild_speed(tvapi::RebuildSpeed speed) {
  if (speed == rebuild_speed_) return false;
  rebuild_speed_ = speed;
  if (state_ == tvapi::DGS_RECOVERY || state_ == tvapi::DGS_INIT || state_ == tvapi::DGS_RESYNC) return true;
  return ipc_ && id_ >= 0 && id_ < kIpcMaxDgs && ipc_->working_dg_cc_running(id_);
}

// Collects what create takes back at the next start. flags_ includes DGF_DIRTY, so a copy saved
// while the service runs leads a redundant group to resynchronise, unless mark_clean_stop came
// before the last save.
ConfigGroupInfo TarvoDriveGroup::config_group_info() const {
  ConfigGroupInfo info;
  info.dg_id = id_;
  info.mode = static_cast<tvapi::DriveGroupMode>(mode_);
  info.rebuild_speed = static_cast<tvapi::RebuildSpeed>(rebuild_speed_);
  info.sync_pos = sync_pos_;
  info.flags = flags_;
  for (const auto& pd : members_) {
    if (pd) info.members.push_back(pd->config_info());
  }
  return info;
}
