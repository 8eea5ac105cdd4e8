#pragma once

// The consistency-check manager: the schedule and policy settings of the drive groups' consistency
// checks, the current (or last) check task with one sub-task per group, following the running
// sub-task through the GPU control page, turning the GPU's findings into events, and keeping the
// task in the configuration so that it survives a restart.
//
// The service core owns the one instance (CCManager::instance) and calls every operation while it
// holds its service lock; nothing here is locked. After a tick that returned true and after every
// management call that changed something, the core saves the configuration and notifies TARVO_CC.
//
// The manager's settings live in the configuration's cc_conf record, which every setter writes at
// once. The manager never keeps a pointer into the configuration message: it reaches the record
// through the store on every use, so a configuration that is replaced (restored, reloaded) does not
// leave it writing into freed memory.
//
// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "store/event_keys.h"
#include "tarvoapi_private.enums.h"
#include "tarvoapi_public.enums.h"

class GPUDevice;
class ResourceUpdateNotifier;
class TarvoConfig;
class TarvoEventDB;
struct IPCPage;

// What the manager needs of a drive group, and nothing more.
class CCGroup {
 public:
  struct VdAt {
    int32_t vd_id = -1;
    uint64_t block_offset = 0;  // the drive's first group block
  };
  virtual ~CCGroup() = default;
  virtual int32_t cc_mode() const = 0;        // tvapi::DriveGroupMode
  virtual int32_t cc_state() const = 0;       // tvapi::DriveGroupState
  virtual uint64_t cc_end_pos() const = 0;    // the group's sync_end_pos
  virtual int cc_data_members() const = 0;    // data members per stripe
  // The virtual drive holding the group block, none in the free space.
  virtual std::optional<VdAt> cc_vd_at(uint64_t block) const = 0;
};

// Drive groups by ID, as the manager sees the service core's map.
using CCGroupMap = std::map<int32_t, const CCGroup*>;

// A drive-group object seen as a CCGroup: it has `mode()` and `state()`, `sync_end_pos()`,
// `data_members()` and `find_vd_by_offset(block)` giving a drive with `vd_id` and `block_offset`
// (or null).
template <class Group>
class CCGroupOf final : public CCGroup {
 public:
  explicit CCGroupOf(Group& g) : g_(g) {}
  int32_t cc_mode() const override { return static_cast<int32_t>(g_.mode()); }
  int32_t cc_state() const override { return static_cast<int32_t>(g_.state()); }
  uint64_t cc_end_pos() const override { return g_.sync_end_pos(); }
  int cc_data_members() const override { return g_.data_members(); }
  std::optional<VdAt> cc_vd_at(uint64_t block) const override {
    const auto* vd = g_.find_vd_by_offset(block);
    if (vd == nullptr) return std::nullopt;
    return VdAt{static_cast<int32_t>(vd->vd_id()), static_cast<uint64_t>(vd->block_offset())};
  }

 private:
  Group& g_;
};

// The service core's drive-group map (ID to shared pointer of a drive-group object) seen by the
// manager for the length of one call: CCGroups groups(dg_map); manager.tick(groups, ...).
class CCGroups {
 public:
  template <class Map>
  explicit CCGroups(const Map& groups) {
    for (const auto& [id, group] : groups) {
      if (!group) continue;
      using G = std::remove_reference_t<decltype(*group)>;
      own_.push_back(std::make_unique<CCGroupOf<G>>(*group));
      map_[static_cast<int32_t>(id)] = own_.back().get();
    }
  }
  operator const CCGroupMap&() const { return map_; }
  const CCGroupMap& map() const { return map_; }

 private:
  std::vector<std::unique_ptr<CCGroup>> own_;
  CCGroupMap map_;
};

class CCManager {
 public:
  // Findings of one sub-task beyond which it ends (event 20022).
  static constexpr uint32_t kMaxCcErrors = 64;

  // The process-wide manager, created on first use under the start-up lock over the process-wide
  // configuration store, notifier and event database; registers its reset with the shutdown
  // cleaner when it creates one. Null when the configuration store cannot be had (logged).
  static std::shared_ptr<CCManager> instance();
  // The process-wide manager when one exists (never creates it).
  static std::shared_ptr<CCManager> current();
  static void reset_instance();

  // Takes settings and task from the store's cc_conf (made when missing); a stored policy
  // CCP_NONE becomes CCP_STOP_ON_ERROR, in the record too. A null event database records no
  // events (each is logged as not recorded).
  CCManager(std::shared_ptr<TarvoConfig> store, std::shared_ptr<ResourceUpdateNotifier> notifier,
            std::shared_ptr<TarvoEventDB> events);
  ~CCManager();
  CCManager(const CCManager&) = delete;
  CCManager& operator=(const CCManager&) = delete;

  // ---- the task --------------------------------------------------------------------------------
  // Builds and starts a task over the groups of `groups` (in ascending ID; never RAID0). A
  // non-empty `dg_ids` is a manual selection, which the exclusion set does not affect. Policy 0
  // is the manager's policy. 0, -16 when a task runs, -2 when no group qualifies.
  [[nodiscard]] int start_task(const std::set<uint32_t>& dg_ids, int32_t policy, const CCGroupMap& groups);
  // Aborts the running task (20011 for its started, unfinished sub-task) and empties the GPU's
  // event list of it (when the control page and the GPU are given). 0, or -2 when none runs.
  [[nodiscard]] int stop_current_task(IPCPage* ipc = nullptr, GPUDevice* gpu = nullptr);
  // Copies the task into cur_task of the configuration (done at shutdown).
  void save_task();
  // One step of following the running task, or of the schedule while none runs. True when the
  // task changed (the caller saves the configuration and notifies).
  bool tick(const CCGroupMap& groups, IPCPage& ipc, const std::shared_ptr<GPUDevice>& gpu);
  // The next scheduled start (seconds since 1970): 0 for CCS_OFF and CCS_CONTINUOUSLY, the base
  // while it lies ahead, else on a full local hour; -1 for a mode the schema does not know.
  int64_t next_schedule_time() const;

  // ---- error marks -----------------------------------------------------------------------------
  // The group's entry of dg_cc_error; false (and no entry made) when it has none.
  bool dg_cc_error(uint32_t dg_id) const;
  void set_dg_cc_error(uint32_t dg_id);
  void clear_dg_cc_error(uint32_t dg_id);

  // ---- settings --------------------------------------------------------------------------------
  void set_excluded_dgs(const std::set<uint32_t>& dg_ids);
  void set_policy(int32_t policy);
  void set_schedule_mode(int32_t mode, int64_t base_epoch);

  int32_t schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  int32_t policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_; }
  // The current or last task; the drive group reads running, policy and the current sub-task.
  const tvapi::CCTask& task() const { return *task_; }
  // The running sub-task, null when no task runs.
  const tvapi::CCSubTask* current_subtask() const;

 private:
  tvapi::CCConfig& conf();
  const tvapi::CCConfig& conf() const;
  void store_task();
  [[nodiscard]] int build_task(const std::set<uint32_t>* selection, int32_t policy, const CCGroupMap& groups);
  // Moves to the next sub-task; the GPU's events of the one that ended are dropped first.
  void advance(const CCGroupMap& groups, IPCPage& ipc, GPUDevice* gpu);
  // Empties the GPU's event list and its pending flag.
  void drop_gpu_events(IPCPage& ipc, GPUDevice* gpu);
  bool collect_events(const CCGroupMap& groups, IPCPage& ipc, GPUDevice* gpu);
  void end_subtask(bool aborted, tvapi::CCSubTask& s, uint64_t code, const EventKeys* keys = nullptr);
  void record(uint64_t code, const EventKeys& keys);

  std::shared_ptr<TarvoConfig> store_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<TarvoEventDB> events_;
  int32_t schedule_mode_ = tvapi::CCS_OFF;
  int64_t base_epoch_ = 0;
  int32_t policy_ = tvapi::CCP_STOP_ON_ERROR;
  std::set<uint32_t> excluded_dgs_;
  // Its own allocation, so that the units holding the manager need none of the task's messages.
  std::unique_ptr<tvapi::CCTask> task_;
  // Events of the GPU's list recorded already while the list could not be cleared.
  uint32_t unclear_events_ = 0;
};

// Local-time helpers of the schedule, on the platform's clock and zone (exposed for their tests).
namespace cc_schedule {
// A moment broken down in local time: month 0..11, weekday 0 (Sunday)..6.
struct LocalTime {
  int year = 1970, mon = 0, mday = 1, hour = 0, min = 0, sec = 0, wday = 4;
};
LocalTime to_local(int64_t unix_seconds);
// Seconds since 1970 of a local time whose fields may overflow (normalised like mktime).
int64_t from_local(const LocalTime& t);
// The next scheduled start for the mode and base as seen at `now` (see next_schedule_time).
int64_t next_time(int32_t mode, int64_t base_epoch, int64_t now);
// Whether a check starts at `now` by the schedule (the base has passed and the fields agree).
bool due(int32_t mode, int64_t base_epoch, int64_t now);
}  // namespace cc_schedule
