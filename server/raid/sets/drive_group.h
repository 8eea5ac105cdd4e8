#pragma once

// A drive group: one RAID set of the service (RAID 0, 1, 10, 5 or 6 over drives of the service).
//
// TarvoDriveGroup holds the group's geometry and capacity bookkeeping, its members, its virtual
// drives, its flags and background-job position. It is the only code that talks to the kernel
// driver about the group as a whole (create, resume, reset, destroy) and that writes the group's
// staged record into the GPU control page. Its state is recomputed only by its state rule
// (update_state), which runs each time the GPU record is rewritten and records an event on a
// change through the event sink the group is made with (store/model_events.h).
//
// The service core calls every operation while it holds its service lock; nothing here is locked.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hw/driver/records.h"
#include "hw/driver/tarvo_handle.h"
#include "raid/gpu/ipc_page.h"
#include "raid/sets/virtual_drive.h"
#include "store/config_views.h"
#include "store/model_events.h"
#include "tarvoapi_private.enums.h"
#include "tarvoapi_public.enums.h"

namespace tvapi {
class VirtualDriveConfig;
}  // namespace tvapi

class DMASpace;
class TarvoPhysicalDrive;

// Why a group object is made: a group the management call has just created, or a stored group
// brought up again at start-up. Only a new group may have its members deallocated whole; a
// restored group may hold virtual drives whose data lives on the members.
enum class DgOrigin { created, restored };

class TarvoDriveGroup : public ConfigDriveGroup {
 public:
  using PdRef = std::shared_ptr<TarvoPhysicalDrive>;

  static constexpr uint64_t kBlockBytes = 4096;

  // The flags and background-job position of a group about to be created: the head stripe is
  // skipped; a redundant group initialises unless it is created clean by force, zeroing its
  // members when the initialisation runs in the foreground, or by default over a member that is
  // media (`media`).
  struct NewFlags {
    uint32_t flags = 0;
    uint64_t sync_pos = ~0ull;
  };
  static NewFlags new_group_flags(tvapi::DriveGroupMode mode, tvapi::DriveGroupInitType init_type, bool media);

  // Fixes the flags (dirty marking; for a new group the whole-drive deallocation that replaces
  // its initialisation; for a restored one the zeroing choice of new_group_flags), resets the
  // members that are not NVMe PCIe drives, and constructs the group, whose
  // GPU record is then written (running the state rule for the first time).
  static std::shared_ptr<TarvoDriveGroup> create(int32_t id, tvapi::DriveGroupMode mode, uint64_t block_num,
                                                 std::vector<PdRef> members, IPCPage* ipc,
                                                 std::shared_ptr<TarvoHandle> handle,
                                                 std::shared_ptr<ModelEventSink> events, uint32_t flags, uint64_t uuid,
                                                 uint64_t sync_pos, tvapi::DriveGroupInitType init_type,
                                                 tvapi::RebuildSpeed rebuild_speed, DgOrigin origin);

  ~TarvoDriveGroup() override;
  TarvoDriveGroup(const TarvoDriveGroup&) = delete;
  TarvoDriveGroup& operator=(const TarvoDriveGroup&) = delete;

  // ---- the group in the kernel driver (0 or the failed command's error) ----------------------
  [[nodiscard]] int start();   // DG_CREATE
  [[nodiscard]] int resume();  // DG_RESUME with the current state and members
  [[nodiscard]] int reset();   // IOCTL_DG_RESET
  [[nodiscard]] int stop();    // IOCTL_DG_DESTROY
  // Every member leaves the group, the GPU record marks it inactive and its consistency-check
  // error mark is cleared. Refused (logged, nothing changes) while virtual drives remain.
  void remove();

  // ---- virtual drives --------------------------------------------------------------------------
  // Checks the identity texts and the placement (block_offset must be used_block_num), books the
  // blocks and inserts the drive. Null when refused (logged; nothing changes).
  TarvoVirtualDrive* create_vd(const tvapi::VirtualDriveConfig& config);
  // 0, or -1 when there is no such drive.
  [[nodiscard]] int delete_vd(int32_t vd_id);
  TarvoVirtualDrive* find_vd(int32_t vd_id);
  // The virtual drive holding the group block, null in the free space and in the reserved head.
  TarvoVirtualDrive* find_vd_by_offset(uint64_t block);
  // The drive's stop / check_busy result, or -1 when there is no such drive.
  [[nodiscard]] int stop_vd(int32_t vd_id);
  [[nodiscard]] int check_vd(int32_t vd_id);

  // ---- what the service does to the group ------------------------------------------------------
  // A member came back (hot-plugged again, or returned to service by its marker): a resync that
  // runs starts again from the beginning, and the position the GPU reports until the state rule
  // next runs is not taken.
  void restart_resync_for_returning_member();
  // Rescue mode for a failed group. 0; kErrInvalid when the group has not failed, kErrAlready
  // when it is in rescue mode already (nothing changes).
  [[nodiscard]] int enter_rescue();
  // A failed group taken back into service as it is. 0; kErrInvalid (nothing changes) when the
  // group has not failed.
  [[nodiscard]] int force_online();
  // The service stopped the group cleanly (its disks and driver objects taken down): a group
  // that has not failed loses its dirty mark, so the next start does not resync it.
  void mark_clean_stop();
  // The position the GPU reports for a running resync or initialisation, in sectors; ignored
  // while the job has been restarted and the state rule has not run since.
  void note_sync_progress(uint64_t pos);

  // ---- members ---------------------------------------------------------------------------------
  // The drive joins as a rebuilding member at `index` (the members behind it move up).
  void set_pd(const PdRef& drive, int index);
  // The drive leaves; the index its GUID had, or -2 when it is no member.
  [[nodiscard]] int remove_pd(const PdRef& drive);
  // The new drive takes the old one's place as a rebuilding member. 0, or -2.
  [[nodiscard]] int replace_pd(const PdRef& old_drive, const PdRef& new_drive);
  PdRef find_pd_by_instance(int32_t instance) const;

  // ---- sizes -----------------------------------------------------------------------------------
  // Data members: RAID0 n, RAID1 1, RAID10 n, RAID5 n-1, RAID6 n-2; -1 for another mode.
  [[nodiscard]] int data_members() const;
  // Bytes rounded up to whole stripes, in blocks.
  uint64_t align_size(uint64_t bytes) const;
  // Size each member must have, in 512-byte sectors; 0 for an unknown mode (logged).
  uint64_t member_sectors() const;
  // End position of a resync, initialisation or consistency check, in sectors along each member.
  uint64_t sync_end_pos() const;

  // Serial of a virtual drive: 16 upper-case hexadecimal digits, a 64-bit FNV-1a hash of the
  // group's mode, its members' GUIDs, the drive's ID and its size, each part ended by a zero byte
  // so that no two different inputs hash the same text.
  std::string id_hash(int32_t vd_id, uint64_t vd_blocks) const override;

  // ---- the GPU side ----------------------------------------------------------------------------
  // Clears the group's doorbell page and sets up its 128 queue pairs, adding the entries to
  // `changed`.
  void setup_qps(DMASpace& dma, NVMeQpChangeSet& changed);
  // Runs the state rule and rewrites the group's staged GPU record.
  void sync_gpu_record();
  // The state rule: recomputes `state` from mode, flags and members; an event on a change.
  int32_t update_state();
  // Ends the group's background job.
  void finish_sync();
  // True while the group's disks must stay read-only: read-only or rescue mode.
  bool disks_read_only() const { return has(tvapi::DGF_READONLY) || has(tvapi::DGF_RESCUE); }
  // Flushes the volatile write cache of the members in use that have it on. 0, or -1.
  [[nodiscard]] int flush_vwc();
  // True when the speed changed while a background job runs (the caller restarts the kernels).
  bool set_rebuild_speed(tvapi::RebuildSpeed speed);

  // ConfigDriveGroup
  ConfigGroupInfo config_group_info() const override;

  // ---- the kernel-driver records (exposed for their tests) -----------------------------------
  DgCreateRecord dg_create_record() const;
  DgResumeRecord dg_resume_record() const;
  // Driver state code of a group state: 1 optimal, 2 degraded, 3 offline, 4 syncing.
  static uint32_t driver_state_code(int32_t state);

  // ---- what the group is ------------------------------------------------------------------------
  // Each changes only through the operations above.
  int32_t id() const { return id_; }
  int32_t mode() const { return mode_; }
  int32_t parity_count() const { return parity_count_; }
  uint64_t block_num() const { return block_num_; }
  uint64_t free_block_num() const { return free_block_num_; }
  uint64_t used_block_num() const { return used_block_num_; }
  // Highest virtual-drive ID, -1 without virtual drives.
  int32_t max_vd_id() const { return max_vd_id_; }
  // tvapi::DriveGroupState as the state rule last found it.
  int32_t state() const { return state_; }
  // In member order. The drives themselves are shared with the service.
  const std::vector<PdRef>& members() const { return members_; }
  // By virtual-drive ID. The service works on the drives in place (disk paths, starting and
  // stopping them); only create_vd and delete_vd add or take away one.
  std::map<int32_t, TarvoVirtualDrive>& vds() { return vds_; }
  const std::map<int32_t, TarvoVirtualDrive>& vds() const { return vds_; }
  // tvapi::DriveGroupFlag bits.
  uint32_t flags() const { return flags_; }
  bool has(uint32_t flag) const { return (flags_ & flag) != 0; }
  int32_t rebuild_speed() const { return rebuild_speed_; }
  // Position of the background job in sectors along each member; all ones when none runs.
  uint64_t sync_pos() const { return sync_pos_; }
  // A member forces kernel-memory transfers for the whole group.
  bool force_kmem_member() const { return force_kmem_member_; }
  uint64_t uuid() const { return uuid_; }

 private:
  friend struct DriveGroupTestAccess;  // tests/support: states reached only by long sequences
  TarvoDriveGroup() = default;

  int32_t id_ = -1;
  int32_t mode_ = tvapi::DGM_UNKNOWN;
  int32_t parity_count_ = 0;
  uint64_t block_num_ = 0;
  uint64_t free_block_num_ = 0;
  uint64_t used_block_num_ = 0;
  int32_t max_vd_id_ = -1;
  int32_t state_ = tvapi::DGS_UNKNOWN;
  std::vector<PdRef> members_;
  std::map<int32_t, TarvoVirtualDrive> vds_;
  IPCPage* ipc_ = nullptr;
  std::shared_ptr<TarvoHandle> handle_;
  std::shared_ptr<ModelEventSink> events_;  // null: state changes are not recorded (logged)
  uint32_t flags_ = 0;
  int32_t rebuild_speed_ = tvapi::RBS_HIGH;
  uint64_t sync_pos_ = ~0ull;
  bool sync_restart_ = false;  // the job restarted; the GPU's position is stale until the rule runs
  bool force_kmem_member_ = false;
  uint64_t uuid_ = 0;

  uint32_t member_entry(const TarvoPhysicalDrive& pd) const;
  IPCDriveGroupRecord* staged_record() const;
  void mark_inconsistent();
  static bool zeroes_members(tvapi::DriveGroupInitType init_type, bool media);
};

// Event code recorded when a group enters `state`, 0 for a state without one.
uint64_t dg_state_event_code(int32_t state);
