/*
 * Runs consistency checks over drive groups one at a time and keeps the settings, the schedule and
 * the current task in step with the stored configuration. The caller drives it through tick():
 * with no task running it tests the schedule and may build a task; otherwise it takes findings
 * from the GPU, follows the job position in the control page and moves to the next group through
 * advance(). Work happens on task_, and store_task() copies it into the configuration message. The
 * member functions take no lock of their own, so calls on one instance must be serialised by the
 * caller.
 */
#include "raid/sets/cc_manager.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/enum_names.h"
#include "common/errors.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "common/raid_level.h"
#include "common/startup.h"
#include "plat/platform.h"
#include "raid/gpu/gpu_device.h"
#include "raid/gpu/gpu_image.h"
#include "raid/gpu/ipc_page.h"
#include "store/config_store.h"
#include "store/event_db.h"
#include "store/resource_notifier.h"
#include "tarvoapi_private.pb.h"

namespace {

// A GPU event entry packs its kind in the top 8 bits and a position in the low 56; this mask keeps
// the position.
constexpr uint64_t kPositionMask = (uint64_t(1) << 56) - 1;

// Never destroyed (see common/startup.h).
std::mutex& g_holder_mutex = *new std::mutex;
std::shared_ptr<CCManager>& g_holder = *new std::shared_ptr<CCManager>;

int64_t now_seconds() { return plat::system().unix_seconds(); }

bool checkable_state(int32_t state) {
  return state == tvapi::DGS_OPTIMAL || state == tvapi::DGS_PARTIALLY_DEGRADED;
}

EventKeys dg_keys(uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

// An unknown mode has no level entry and counts as not striped, so its positions are reported
// unscaled.
bool striped_parity(int32_t mode) {
  const RaidLevel* level = raid_level(mode);
  return level != nullptr && level->stripe == RaidStripe::striped_parity;
}

// Groups whose mode keeps no copy to compare against are left out of every check.
bool check_excluded(int32_t mode) {
  // Only a known level that does not support checks is left out; a mode without a level entry
  // stays in.
  const RaidLevel* level = raid_level(mode);
  return level != nullptr && !level->checks;
}

}  // namespace

// ---- the process-wide instance -------------------------------------------------------------------

std::shared_ptr<CCManager> CCManager::instance() {
  // The startup lock is held throughout, so two threads cannot both find the holder empty and
  // build two managers. The holder mutex is taken only for the short reads and writes, which
  // leaves current() usable while the manager is being constructed.
  std::lock_guard<std::recursive_mutex> startup(startup_lock());
  {
    std::lock_guard<std::mutex> lock(g_holder_mutex);
    if (g_holder) return g_holder;
  }
  auto store = TarvoConfig::instance();
  if (!store) {
    service_logger()->error("CCManager: the configuration is not loaded");
    return nullptr;
  }
  auto created = std::make_shared<CCManager>(std::move(store), ResourceUpdateNotifier::instance(),
                                             TarvoEventDB::instance());
  {
    std::lock_guard<std::mutex> lock(g_holder_mutex);
    g_holder = created;
  }
  shutdown_cleaner().add([] { CCManager::reset_instance(); });
  return created;
}

// Never creates the manager: the result is null before the first successful instance() and after
// reset_instance().
std::shared_ptr<CCManager> CCManager::current() {
  std::lock_guard<std::mutex> lock(g_holder_mutex);
  return g_holder;
}

void CCManager::reset_instance() {
  // Declared before the lock guard so that it is destroyed after it: if this was the last
  // reference, the manager's destructor runs with the holder mutex already released.
  std::shared_ptr<CCManager> dropped;
  std::lock_guard<std::mutex> lock(g_holder_mutex);
  dropped.swap(g_holder);
}

// ---- construction and the configuration record ---------------------------------------------------

CCManager::CCManager(std::shared_ptr<TarvoConfig> store, std::shared_ptr<ResourceUpdateNotifier> notifier,
                     std::shared_ptr<TarvoEventDB> events)
    : store_(std::move(store)),
      notifier_(std::move(notifier)),
      events_(std::move(events)),
      task_(std::make_unique<tvapi::CCTask>()) {
  // The store must not be null, since conf() dereferences it here and in later calls. The event
  // database and the notifier may be null; both are tested before use.
  tvapi::CCConfig& c = conf();
  schedule_mode_ = c.schedule_mode();
  base_epoch_ = static_cast<int64_t>(c.base_epoch());
  policy_ = c.policy();
  *task_ = c.cur_task();
  if (policy_ == tvapi::CCP_NONE) {
    policy_ = tvapi::CCP_STOP_ON_ERROR;
    c.set_policy(tvapi::CCP_STOP_ON_ERROR);
  }
  // A task stored with policy 0 would never move on (the GPU reads 0 as no check): the rule of new
  // tasks applies to it too, in the record as well.
  if (task_->running() && task_->policy() == tvapi::CCP_NONE) {
    task_->set_policy(tvapi::CCP_STOP_ON_ERROR);
    store_task();
  }
  excluded_dgs_.insert(c.excluded_dgs().begin(), c.excluded_dgs().end());
  service_logger()->debug("CCManager initialized");
}

CCManager::~CCManager() = default;

tvapi::CCConfig& CCManager::conf() { return store_->cc_config(); }

const tvapi::CCConfig& CCManager::conf() const { return store_->message().cc_conf(); }

void CCManager::store_task() { *conf().mutable_cur_task() = *task_; }

// A tick updates the position and error count of the current sub-task in task_ alone; this puts
// them into the record between the steps that store the task anyway.
void CCManager::save_task() { store_task(); }

void CCManager::record(uint64_t code, const EventKeys& keys) {
  if (!events_) {
    service_logger()->warn("Event {} not recorded: the event database is not open", code);
    return;
  }
  events_->log_event(code, keys);
}

// Changes task_ only, so the caller has to store the task afterwards. Without keys the event
// carries just the group id.
void CCManager::end_subtask(bool aborted, tvapi::CCSubTask& s, uint64_t code, const EventKeys* keys) {
  s.set_end_epoch(now_seconds());
  s.set_aborted(aborted);
  record(code, keys ? *keys : dg_keys(s.dg_id()));
}

// The index may come from a stored record, so it is range-checked. The pointer refers into task_
// and must not be kept across a call that rebuilds or clears the sub-tasks.
const tvapi::CCSubTask* CCManager::current_subtask() const {
  if (!task_->running() || task_->cur_idx() < 0 || task_->cur_idx() >= task_->sub_tasks_size()) return nullptr;
  return &task_->sub_tasks(task_->cur_idx());
}

// ---- settings and error marks ---------------------------------------------------------------------

bool CCManager::dg_cc_error(uint32_t dg_id) const {
  const auto& marks = conf().dg_cc_error();
  auto it = marks.find(dg_id);
  // Clearing a mark writes false instead of erasing the entry, so being present in the map is not
  // enough.
  return it != marks.end() && it->second;
}

void CCManager::set_dg_cc_error(uint32_t dg_id) { (*conf().mutable_dg_cc_error())[dg_id] = true; }

void CCManager::clear_dg_cc_error(uint32_t dg_id) { (*conf().mutable_dg_cc_error())[dg_id] = false; }

// Takes effect when the next task over all groups is built; a running task keeps its sub-tasks,
// and a manual selection ignores this list.
void CCManager::set_excluded_dgs(const std::set<uint32_t>& dg_ids) {
  excluded_dgs_ = dg_ids;
  tvapi::CCConfig& c = conf();
  c.clear_excluded_dgs();
  for (uint32_t id : excluded_dgs_) c.add_excluded_dgs(id);
}

// Serves scheduled tasks and manual starts that name no policy. A task copies its policy when
// built, so a running one is unaffected.
void CCManager::set_policy(int32_t policy) {
  policy_ = policy;
  conf().set_policy(static_cast<tvapi::CCPolicy>(policy));
}

void CCManager::set_schedule_mode(int32_t mode, int64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  tvapi::CCConfig& c = conf();
  c.set_schedule_mode(static_cast<tvapi::CCScheduleMode>(mode));
  c.set_base_epoch(static_cast<uint64_t>(base_epoch));
}

// ---- tasks ----------------------------------------------------------------------------------------

int CCManager::build_task(const std::set<uint32_t>* selection, int32_t policy, const CCGroupMap& groups) {
  auto log = service_logger();
  // The previous task's sub-tasks go even if no group qualifies. Callers must therefore make sure
  // that no task is running.
  task_->clear_sub_tasks();
  for (const auto& [id, group] : groups) {
    if (group == nullptr || id < 0) continue;
    const uint32_t dg = static_cast<uint32_t>(id);
    if (check_excluded(group->cc_mode())) {
      log->debug("DG{}: CC cannot run on RAID0", dg);
      continue;
    }
    // An explicit selection replaces the exclusion list instead of being filtered by it. Selected
    // ids that are not in the group map are passed over silently.
    if (selection != nullptr) {
      if (selection->count(dg) == 0) {
        log->debug("DG{}: not included in manual CC", dg);
        continue;
      }
    } else if (excluded_dgs_.count(dg) != 0) {
      log->debug("DG{}: excluded from CC", dg);
      continue;
    }
    tvapi::CCSubTask* s = task_->add_sub_tasks();
    s->set_dg_id(dg);
    s->set_end_pos(group->cc_end_pos());
  }
  if (task_->sub_tasks_size() == 0) return kErrNotFound;

  log->info("Scheduling new CC task");
  const int64_t now = now_seconds();
  task_->set_running(true);
  task_->set_started_epoch(now);
  task_->set_end_epoch(0);
  // Policy 0 in the group's GPU record reads as no check running: such a task would never end.
  task_->set_policy(policy == tvapi::CCP_NONE ? tvapi::CCP_STOP_ON_ERROR : static_cast<tvapi::CCPolicy>(policy));
  task_->set_cur_idx(0);
  tvapi::CCSubTask& first = *task_->mutable_sub_tasks(0);
  // Only the first sub-task gets a start time here; advance() stamps the others in turn. The first
  // group's state is not examined, so the next tick ends its check if the group is inactive.
  first.set_started_epoch(now);
  store_task();
  record(kEventCcStarted, dg_keys(first.dg_id()));
  return 0;
}

int CCManager::start_task(const std::set<uint32_t>& dg_ids, int32_t policy, const CCGroupMap& groups) {
  if (task_->running()) return kErrBusy;
  if (policy == tvapi::CCP_NONE) policy = policy_;
  // An empty id set means all groups, passed on as a null selection so that the exclusion list
  // applies.
  return build_task(dg_ids.empty() ? nullptr : &dg_ids, policy, groups);
}

int CCManager::stop_current_task(IPCPage* ipc, GPUDevice* gpu) {
  if (!task_->running()) return kErrNotFound;
  if (ipc != nullptr) drop_gpu_events(*ipc, gpu);
  task_->set_running(false);
  // A start time without an end time marks the sub-task under way. Sub-tasks not yet reached are
  // dropped without an event, because no start was recorded for them.
  for (tvapi::CCSubTask& s : *task_->mutable_sub_tasks())
    if (s.started_epoch() > 0 && s.end_epoch() == 0) end_subtask(true, s, kEventCcAbortedManually);
  task_->clear_sub_tasks();
  task_->set_end_epoch(now_seconds());
  store_task();
  return 0;
}

void CCManager::drop_gpu_events(IPCPage& ipc, GPUDevice* gpu) {
  // Findings still listed belong to the check that ended; left there, the next group's first
  // fetch would take them for its own.
  if (gpu != nullptr && gpu->clear_event_list(kCcEventMax) != 0) {
    service_logger()->error("Failed to clear event list");
    return;
  }
  // Reached with a null GPU too, where there is no list to clear. After a failed clear the count
  // and the flag both stay, so entries still listed are not forgotten.
  unclear_events_ = 0;
  ipc.set_cc_events_pending(0);
}

// The current sub-task must have been ended before this call. Groups that are gone or inactive get
// a start and an abort event and are passed over: from index 0, with group 1 deleted and group 2
// optimal, cur_idx goes straight to 2. The task is stored once, on either exit.
void CCManager::advance(const CCGroupMap& groups, IPCPage& ipc, GPUDevice* gpu) {
  drop_gpu_events(ipc, gpu);
  for (int i = task_->cur_idx() + 1; i < task_->sub_tasks_size(); ++i) {
    tvapi::CCSubTask& s = *task_->mutable_sub_tasks(i);
    s.set_started_epoch(now_seconds());
    record(kEventCcStarted, dg_keys(s.dg_id()));
    auto it = groups.find(static_cast<int32_t>(s.dg_id()));
    if (it == groups.end() || it->second == nullptr) {
      end_subtask(true, s, kEventCcAbortedDgDeletion);
      continue;
    }
    const int32_t state = it->second->cc_state();
    if (checkable_state(state)) {
      task_->set_running(true);
      task_->set_cur_idx(i);
      store_task();
      return;
    }
    EventKeys keys = dg_keys(s.dg_id());
    keys["dg_st"] = dg_state_name(static_cast<tvapi::DriveGroupState>(state));
    end_subtask(true, s, kEventCcAbortedDgInactive, &keys);
  }
  task_->set_running(false);
  task_->set_end_epoch(now_seconds());
  store_task();
  service_logger()->info("CC task finished");
}

// Returns true only if the findings ended the sub-task and advance() has run, so the caller must
// not go on with the old one. Recording findings while the check continues returns false.
bool CCManager::collect_events(const CCGroupMap& groups, IPCPage& ipc, GPUDevice* gpu) {
  if (!task_->running() || task_->cur_idx() < 0 || task_->cur_idx() >= task_->sub_tasks_size()) return false;
  tvapi::CCSubTask& s = *task_->mutable_sub_tasks(task_->cur_idx());
  const uint32_t g = s.dg_id();
  const int16_t job_dg = ipc.get_job_dg();
  // A job_dg of -1 never matches a group, so nothing is fetched while the GPU has no job or works
  // on another group.
  if (job_dg != static_cast<int32_t>(g) || ipc.get_cc_events_pending() == 0) return false;

  auto log = service_logger();
  uint32_t n = 0;
  const uint64_t* list = nullptr;
  if (gpu == nullptr || gpu->fetch_event_list(n, list) != 0 || (n > 0 && list == nullptr)) {
    log->error("DG{}: Failed to fetch event list", job_dg);
    return false;
  }

  auto it = groups.find(static_cast<int32_t>(g));
  const CCGroup* group = it != groups.end() ? it->second : nullptr;
  const bool ranges = group != nullptr && striped_parity(group->cc_mode()) && group->cc_data_members() > 0;
  const uint64_t d = ranges ? static_cast<uint64_t>(group->cc_data_members()) : 1;

  // Entries recorded already by a tick whose clearing of the list failed stay at its front.
  const uint32_t skip = std::min(unclear_events_, n);
  bool last_found = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = list[i];
    const bool found = (e >> 56) == tvapi::CCE_FOUND_INCONSISTENT;
    // Set before the skip test, so the last entry's kind is known even when that entry was
    // recorded by an earlier tick.
    last_found = found;
    if (i < skip) continue;
    const uint64_t p = e & kPositionMask;
    // For striped parity a position covers one block on each data member, so it becomes a range of
    // group blocks. With 3 data members, position 10 gives 30~32; if the virtual drive's
    // block_offset is 8, its own range is 22~24. For other modes d is 1 and a equals b.
    const uint64_t a = p * d, b = p * d + d - 1;
    EventKeys keys = dg_keys(g);
    keys["dg_offset"] = ranges ? fmt::format("{}~{}", a, b) : std::to_string(p);
    std::optional<CCGroup::VdAt> vd;
    if (group != nullptr) vd = group->cc_vd_at(a);
    uint64_t code = found ? kEventCcInconsistFound : kEventCcInconsistFixed;
    if (vd) {
      const uint64_t off = vd->block_offset;
      keys["vd_id"] = std::to_string(vd->vd_id);
      keys["vd_offset"] = ranges ? fmt::format("{}~{}", a - off, b - off) : std::to_string(p - off);
      code = found ? kEventVdInconsistFound : kEventVdInconsistFixed;
    }
    record(code, keys);
  }
  s.set_nr_cc_errors(s.nr_cc_errors() + (n - skip));

  uint64_t end_code = 0;
  // A finding at the end of the list, with no later entry, takes precedence over the error limit.
  // The limit is exceeded only above kMaxCcErrors, and found and fixed entries both count towards
  // it.
  if (n > 0 && last_found) {
    end_code = kEventCcAbortedStopOnError;
  } else if (s.nr_cc_errors() > kMaxCcErrors) {
    end_code = kEventCcAbortedInconsist;
  }

  // The GPU pointer is known to be set here, as a null one has already returned at the fetch. The
  // list is cleared before the pending flag, which holds the GPU back until its entries are gone.
  if (gpu->clear_event_list(n) != 0) {
    // The flag stays set, so the GPU appends nothing on top; the next tick fetches the list again
    // and records only what follows these entries.
    log->error("DG{}: Failed to clear event list", job_dg);
    unclear_events_ = n;
  } else {
    unclear_events_ = 0;
    ipc.set_cc_events_pending(0);
  }
  if (end_code == 0) return false;
  end_subtask(true, s, end_code);
  // The mark outlives the task; a later check of the group that completes removes it.
  set_dg_cc_error(g);
  advance(groups, ipc, gpu);
  return true;
}

// Returns true when a task starts, moves to another sub-task or ends, and false when only progress
// or findings changed. Findings are collected first, so those of the last stretch are recorded
// before the position can complete the check.
bool CCManager::tick(const CCGroupMap& groups, IPCPage& ipc, const std::shared_ptr<GPUDevice>& gpu) {
  if (task_->running()) {
    if (collect_events(groups, ipc, gpu.get())) return true;
    if (task_->cur_idx() < 0 || task_->cur_idx() >= task_->sub_tasks_size()) {
      // A stored task without its current sub-task cannot be followed: it ends here.
      service_logger()->error("CC task has no sub-task {}; ending it", task_->cur_idx());
      task_->set_running(false);
      task_->set_end_epoch(now_seconds());
      store_task();
      return true;
    }
    tvapi::CCSubTask& s = *task_->mutable_sub_tasks(task_->cur_idx());
    const uint32_t g = s.dg_id();
    auto it = groups.find(static_cast<int32_t>(g));
    if (it == groups.end() || it->second == nullptr) {
      end_subtask(true, s, kEventCcAbortedDgDeletion);
      advance(groups, ipc, gpu.get());
      return true;
    }
    const int32_t state = it->second->cc_state();
    if (!checkable_state(state)) {
      EventKeys keys = dg_keys(g);
      keys["dg_st"] = dg_state_name(static_cast<tvapi::DriveGroupState>(state));
      end_subtask(true, s, kEventCcAbortedDgInactive, &keys);
      advance(groups, ipc, gpu.get());
      return true;
    }
    // The GPU works on this group's check once it runs the group's job from a record that asks
    // for the check; a finished job of another kind on the group is not the check's end.
    const int16_t job_dg = ipc.get_job_dg();
    // The page holds 4 working records (1152 bytes of 288 each), so the bound must be tested
    // before g is used as an index.
    if (job_dg != static_cast<int32_t>(g) || g >= 4 || !ipc.working_dg_cc_running(static_cast<int>(g)))
      return false;
    const uint64_t pos = ipc.get_job_pos();
    const uint64_t end = ipc.get_job_end();
    // Kept in task_ only; the record gets it at the next store.
    s.set_cur_pos(pos);
    service_logger()->debug("DG{}: CC progress {}/{}", job_dg, pos, end);
    if (end != pos) {
      if (notifier_) notifier_->notify({tvapi::TARVO_CC});
      return false;
    }
    end_subtask(false, s, kEventCcCompleted);
    clear_dg_cc_error(g);
    advance(groups, ipc, gpu.get());
    return true;
  }

  // Reached only with no task running, so a scheduled moment that passes during a check is not
  // made up later. In continuous mode the next task can start on the tick after the last one
  // ended.
  if (!cc_schedule::due(schedule_mode_, base_epoch_, now_seconds())) return false;
  if (groups.empty()) return false;
  return build_task(nullptr, policy_, groups) == 0;
}

// Gives 0 when checks are off or continuous and -1 for an unknown mode.
int64_t CCManager::next_schedule_time() const {
  return cc_schedule::next_time(schedule_mode_, base_epoch_, now_seconds());
}

// ---- local time -----------------------------------------------------------------------------------

namespace cc_schedule {

LocalTime to_local(int64_t unix_seconds) {
  LocalTime out;
  const int64_t offset = plat::system().local_zone(unix_seconds).offset_seconds;
  // Adding the zone offset and splitting the sum as UTC yields local fields without the C
  // library's own time zone. With an offset of 3600, time 0 reads as 01:00 on 1 January 1970. If
  // the split fails, the default LocalTime is returned.
  const std::time_t local = static_cast<std::time_t>(unix_seconds + offset);
  std::tm tm{};
  if (gmtime_r(&local, &tm) == nullptr) return out;
  out.year = tm.tm_year + 1900;
  out.mon = tm.tm_mon;
  out.mday = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.min = tm.tm_min;
  out.sec = tm.tm_sec;
  out.wday = tm.tm_wday;
  return out;
}

namespace {

// Seconds since 1970 of the fields read as UTC, normalised.
int64_t fields_as_utc(const LocalTime& t, std::tm* normalised = nullptr) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.mon;
  tm.tm_mday = t.mday;
  tm.tm_hour = t.hour;
  tm.tm_min = t.min;
  tm.tm_sec = t.sec;
  // timegm accepts out-of-range fields and rewrites them: hour 24 becomes hour 0 of the next day,
  // month 12 January of the next year. next_time() relies on this when it just adds to a field.
  const int64_t v = static_cast<int64_t>(timegm(&tm));
  if (normalised) *normalised = tm;
  return v;
}

}  // namespace

int64_t from_local(const LocalTime& t) {
  const int64_t local = fields_as_utc(t);
  // The offset in force at the moment itself: first guess with the offset at the local reading.
  auto& sys = plat::system();
  // One lookup can be wrong near a clock change. Let the offset go from 3600 to 7200 at UTC
  // 1000000: local 1003000 first finds 7200 and guesses 995800, where 3600 applies, so the result
  // is 999400, which does read 1003000 locally.
  const int64_t guess = local - sys.local_zone(local).offset_seconds;
  return local - sys.local_zone(guess).offset_seconds;
}

int64_t next_time(int32_t mode, int64_t base_epoch, int64_t now) {
  if (mode == tvapi::CCS_OFF || mode == tvapi::CCS_CONTINUOUSLY) return 0;
  // Before the base time the first run is the base time itself, whatever the mode.
  if (now < base_epoch) return base_epoch;
  const LocalTime n = to_local(now);
  const LocalTime b = to_local(base_epoch);
  LocalTime r = n;
  r.sec = 0;
  r.min = 0;
  switch (mode) {
    case tvapi::CCS_HOURLY:
      r.hour += 1;
      break;
    case tvapi::CCS_DAILY:
      // With base hour 3, a time in hour 2 stays on today, while hour 3 or later moves to
      // tomorrow.
      if (n.hour >= b.hour) r.mday += 1;
      r.hour = b.hour;
      break;
    case tvapi::CCS_WEEKLY: {
      // Weekdays count from Sunday as 0. With base Monday (1) and today Wednesday (3), w is 2 and
      // 5 days are added; with base Friday (5), w is -2 and 2 days are added. On the base day
      // itself the hour decides between today and a week ahead.
      const int w = n.wday - b.wday;
      if (w > 0)
        r.mday += 7 - w;
      else if (w < 0)
        r.mday += -w;
      else if (n.hour >= b.hour)
        r.mday += 7;
      r.hour = b.hour;
      break;
    }
    case tvapi::CCS_MONTHLY: {
      if (n.mday > b.mday || (n.mday == b.mday && n.hour >= b.hour)) r.mon += 1;
      r.mday = b.mday;
      r.hour = b.hour;
      // The base day missing in the target month: the month after it, same day.
      LocalTime first = r;
      // Day 1 exists in every month, so it shows the month really meant. For base day 31 after
      // January's run, r is 31 February and normalises into March while the target is February, so
      // r moves on to 31 March. One step is enough, since no two months in a row lack the same
      // day.
      first.mday = 1;
      std::tm target{}, dated{};
      fields_as_utc(first, &target);
      fields_as_utc(r, &dated);
      if (dated.tm_mon != target.tm_mon || dated.tm_year != target.tm_year) r.mon += 1;
      break;
    }
    default:
      return -1;
  }
  return from_local(r);
}

// Seconds are not compared, so the answer stays true for the whole matching minute and a caller
// must ask at least once a minute to catch it. The modes differ only in how many further local
// fields must match the base time.
bool due(int32_t mode, int64_t base_epoch, int64_t now) {
  if (mode == tvapi::CCS_OFF || now < base_epoch) return false;
  if (mode == tvapi::CCS_CONTINUOUSLY) return true;
  const LocalTime n = to_local(now);
  const LocalTime b = to_local(base_epoch);
  switch (mode) {
    case tvapi::CCS_HOURLY: return n.min == b.min;
    case tvapi::CCS_DAILY: return n.min == b.min && n.hour == b.hour;
    case tvapi::CCS_WEEKLY: return n.min == b.min && n.hour == b.hour && n.wday == b.wday;
    case tvapi::CCS_MONTHLY: return n.min == b.min && n.hour == b.hour && n.mday == b.mday;
    default: return false;
  }
}

}  // namespace cc_schedule
