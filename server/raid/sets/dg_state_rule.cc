// The drive-group state rule: the only place where a group's state is recomputed, from its mode,
// its flags and the states of its members.

#include <string>

#include "common/enum_names.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "store/event_db.h"

uint64_t dg_state_event_code(int32_t s) {
  switch (s) {
    case tvapi::DGS_FAILED:
      return kEventDgStateFailed;
    case tvapi::DGS_OFFLINE:
      return kEventDgStateOffline;
    case tvapi::DGS_DEGRADED:
      return kEventDgStateDegraded;
    case tvapi::DGS_RESCUE:
      return kEventDgStateRescue;
    case tvapi::DGS_PARTIALLY_DEGRADED:
      return kEventDgStatePartiallyDegraded;
    case tvapi::DGS_OPTIMAL:
      return kEventDgStateOptimal;
    case tvapi::DGS_RECOVERY:
      return kEventDgStateRecovery;
    case tvapi::DGS_INIT:
      return kEventDgStateInit;
    case tvapi::DGS_RESYNC:
      return kEventDgStateResync;
    default:
      return 0;
  }
}

void TarvoDriveGroup::mark_inconsistent() {
  flags_ = (flags_ & ~uint32_t(tvapi::DGF_INIT | tvapi::DGF_RESYNC | tvapi::DGF_ZERO_INIT)) | tvapi::DGF_INCONSISTENT;
}

int32_t TarvoDriveGroup::update_state() {
  auto log = service_logger();
  sync_restart_ = false;

  const bool rescue = has(tvapi::DGF_RESCUE);
  const bool init = has(tvapi::DGF_INIT);
  const bool resync = has(tvapi::DGF_RESYNC);
  const int n = int(members_.size());
  auto online = [&](int i) { return members_[i]->state == tvapi::PDS_ONLINE; };
  auto rebuilding = [&](int i) { return members_[i]->state == tvapi::PDS_REBUILD; };
  auto stale = [&](int i) { return (members_[i]->flags & tvapi::PDF_DEGRADED) != 0; };

  int32_t c = tvapi::DGS_OPTIMAL;

  if (has(tvapi::DGF_INCONSISTENT) && !rescue) {
    c = tvapi::DGS_FAILED;
  } else {
    bool copies = false;
    bool partial = false;

    switch (mode_) {
      case tvapi::DGM_RAID0:
        for (int i = 0; i < n; ++i) {
          if (online(i)) continue;
          if (rescue) {
            if (!rebuilding(i)) c = tvapi::DGS_OFFLINE;
            continue;
          }
          if (stale(i)) {
            c = tvapi::DGS_FAILED;
            break;
          }
          c = tvapi::DGS_OFFLINE;
        }
        break;

      case tvapi::DGM_RAID1: {
        int usable = 0, on = 0, stale_n = 0, bad = 0;
        for (int i = 0; i < n; ++i) {
          if (online(i)) {
            ++usable;
            ++on;
            if (usable >= 2) copies = true;
            if (on >= 2) partial = copies = true;
            continue;
          }
          if (rebuilding(i)) {
            ++usable;
            if (usable >= 2) copies = true;
          }
          if (!rescue && stale(i)) {
            ++stale_n;
            if (init) {
              c = tvapi::DGS_FAILED;
              break;
            }
          }
          if (c == tvapi::DGS_OFFLINE || !rescue || !rebuilding(i)) {
            ++bad;
            if (init) {
              c = tvapi::DGS_OFFLINE;
              continue;
            }
          }
          if (stale_n == n) {
            c = tvapi::DGS_FAILED;
            break;
          }
          if (bad == n) {
            c = tvapi::DGS_OFFLINE;
            break;
          }
          c = (rebuilding(i) || c == tvapi::DGS_RECOVERY) ? tvapi::DGS_RECOVERY : tvapi::DGS_DEGRADED;
        }
        if (c == tvapi::DGS_DEGRADED && partial) c = tvapi::DGS_PARTIALLY_DEGRADED;
        break;
      }

      case tvapi::DGM_RAID10: {
        for (int i = 0; i < n / 2; ++i) {
          const int a = i, b = n - 1 - i;
          if (init) {
            if (stale(a) || stale(b)) {
              c = tvapi::DGS_FAILED;
              break;
            }
            if (c == tvapi::DGS_OFFLINE || !(online(a) && online(b))) {
              c = tvapi::DGS_OFFLINE;
              continue;
            }
          }
          if (online(a) && online(b)) {
            copies = partial = true;
          } else if ((online(a) && rebuilding(b)) || (online(b) && rebuilding(a))) {
            c = tvapi::DGS_RECOVERY;
            copies = true;
          } else if (online(a) || online(b)) {
            if (c == tvapi::DGS_RECOVERY) copies = true;
            else c = tvapi::DGS_DEGRADED;
          } else {
            if (rescue && !rebuilding(a) && !rebuilding(b)) {
              c = tvapi::DGS_OFFLINE;
              continue;
            }
            c = (stale(a) && stale(b)) ? tvapi::DGS_FAILED : tvapi::DGS_OFFLINE;
            break;
          }
        }
        if (c == tvapi::DGS_DEGRADED && partial) c = tvapi::DGS_PARTIALLY_DEGRADED;
        break;
      }

      case tvapi::DGM_RAID5:
      case tvapi::DGM_RAID6: {
        const int p = parity_count_;
        int missing = 0, stale_n = 0, bad = 0;
        partial = true;
        for (int i = 0; i < n; ++i) {
          if (online(i)) continue;
          ++missing;
          if (!rescue && stale(i)) {
            ++stale_n;
            if (init || resync) {
              c = tvapi::DGS_FAILED;
              break;
            }
          }
          if (c == tvapi::DGS_OFFLINE || !rescue || !rebuilding(i)) {
            ++bad;
            if (init || resync) {
              c = tvapi::DGS_OFFLINE;
              continue;
            }
          }
          if (missing >= p) partial = false;
          if (stale_n > p) {
            c = tvapi::DGS_FAILED;
            break;
          }
          if (bad > p) {
            c = tvapi::DGS_OFFLINE;
            break;
          }
          c = (rebuilding(i) || c == tvapi::DGS_RECOVERY) ? tvapi::DGS_RECOVERY : tvapi::DGS_DEGRADED;
        }
        if (c == tvapi::DGS_DEGRADED && partial) c = tvapi::DGS_PARTIALLY_DEGRADED;
        break;
      }

      default:
        log->error("Unknown DG{} mode: {}", id_, mode_);
        return state_;
    }

    // Flags, in this order.
    if (rescue) c = c == tvapi::DGS_OFFLINE ? tvapi::DGS_FAILED : tvapi::DGS_RESCUE;
    if (init && c == tvapi::DGS_OPTIMAL) c = tvapi::DGS_INIT;
    if (resync) {
      if (c == tvapi::DGS_FAILED) {
        mark_inconsistent();
      } else if (c == tvapi::DGS_OFFLINE || c == tvapi::DGS_RESCUE) {
        // nothing changes
      } else if (mode_ == tvapi::DGM_RAID5 || mode_ == tvapi::DGM_RAID6) {
        if (c == tvapi::DGS_OPTIMAL) {
          c = tvapi::DGS_RESYNC;
        } else {
          c = tvapi::DGS_FAILED;
          mark_inconsistent();
        }
      } else if ((mode_ == tvapi::DGM_RAID1 || mode_ == tvapi::DGM_RAID10) && copies) {
        c = tvapi::DGS_RESYNC;
      } else if ((mode_ == tvapi::DGM_RAID1 || mode_ == tvapi::DGM_RAID10) && c == tvapi::DGS_DEGRADED) {
        flags_ &= ~uint32_t(tvapi::DGF_RESYNC);
      } else {
        log->error("Unexpected DG{} state: {}", id_, c);
        return state_;
      }
    } else if (c == tvapi::DGS_FAILED) {
      mark_inconsistent();
    }
  }

  if (c != state_) {
    const EventKeys keys{{"dg_id", std::to_string(id_)},
                         {"st_old", dg_state_name(static_cast<tvapi::DriveGroupState>(state_))}};
    if (!events_ || !events_->record_event(dg_state_event_code(c), keys)) {
      log->warn("DG{}: state {} -> {} not recorded: no event database", id_,
                dg_state_name(static_cast<tvapi::DriveGroupState>(state_)),
                dg_state_name(static_cast<tvapi::DriveGroupState>(c)));
    }
    state_ = c;
  }
  return state_;
}
