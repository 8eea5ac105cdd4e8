// The drive-group state rule: the only place where a group's state is recomputed, from its mode,
// its flags and the states of its members.

#include <string>
#include <vector>

#include "common/enum_names.h"
#include "common/event_codes.h"
#include "common/logger.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "store/event_db.h"

// Gives the event that update_state records on entering a state. Each state the rule can produce
// has a code; 0 is left for others, such as UNKNOWN.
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

// Drops the job flags together with setting the mark, so no initialisation or resynchronisation
// goes on. From then on update_state answers FAILED without reading the members, until
// force_online clears the mark or enter_rescue adds DGF_RESCUE.
void TarvoDriveGroup::mark_inconsistent() {
  flags_ = (flags_ & ~uint32_t(tvapi::DGF_INIT | tvapi::DGF_RESYNC | tvapi::DGF_ZERO_INIT)) | tvapi::DGF_INCONSISTENT;
}

namespace {

// The member states the rule reads.
class MemberStates {
 public:
  explicit MemberStates(const std::vector<TarvoDriveGroup::PdRef>& members) : members_(members) {}
  int size() const { return int(members_.size()); }
  bool online(int i) const { return members_[size_t(i)]->state() == tvapi::PDS_ONLINE; }
  bool rebuilding(int i) const { return members_[size_t(i)]->state() == tvapi::PDS_REBUILD; }
  bool stale(int i) const { return (members_[size_t(i)]->flags() & tvapi::PDF_DEGRADED) != 0; }

 private:
  const std::vector<TarvoDriveGroup::PdRef>& members_;
};

// The group's flags the rule reads.
struct RuleFlags {
  bool rescue = false;
  bool init = false;
  bool resync = false;
};

// What the members give before the flags apply: the state, whether the group still holds two
// copies of its data (`copies`), and whether a degraded group lost less than its redundancy
// (`partial`).
struct MemberVerdict {
  int32_t state = tvapi::DGS_OPTIMAL;
  bool copies = false;
  bool partial = false;
};

// The loop goes on after OFFLINE because a later stale member must still turn it into FAILED. In
// rescue a rebuilding member is tolerated and staleness is not read, so the verdict is OPTIMAL or
// OFFLINE, which apply_flags turns into RESCUE or FAILED.
MemberVerdict raid0_verdict(const MemberStates& m, const RuleFlags& f) {
  MemberVerdict v;
  int32_t& c = v.state;
  for (int i = 0; i < m.size(); ++i) {
    if (m.online(i)) continue;
    if (f.rescue) {
      if (!m.rebuilding(i)) c = tvapi::DGS_OFFLINE;
      continue;
    }
    if (m.stale(i)) {
      c = tvapi::DGS_FAILED;
      break;
    }
    c = tvapi::DGS_OFFLINE;
  }
  return v;
}

// `usable` counts online and rebuilding members, `on` the online ones alone. Two members with one
// online and one rebuilding give `copies` without `partial`, and RECOVERY; three with one offline
// give on = 2 and PARTIALLY_DEGRADED; two with one offline give plain DEGRADED.
MemberVerdict raid1_verdict(const MemberStates& m, const RuleFlags& f) {
  MemberVerdict v;
  int32_t& c = v.state;
  const int n = m.size();
  int usable = 0, on = 0, stale_n = 0, bad = 0;
  for (int i = 0; i < n; ++i) {
    if (m.online(i)) {
      ++usable;
      ++on;
      if (usable >= 2) v.copies = true;
      if (on >= 2) v.partial = v.copies = true;
      continue;
    }
    if (m.rebuilding(i)) {
      ++usable;
      if (usable >= 2) v.copies = true;
    }
    if (!f.rescue && m.stale(i)) {
      ++stale_n;
      if (f.init) {
        c = tvapi::DGS_FAILED;
        break;
      }
    }
    // Outside rescue a rebuilding member counts as bad too, since its copy is not complete: two
    // members both rebuilding give bad == n and OFFLINE. The test for OFFLINE keeps that state
    // once initialisation has set it.
    if (c == tvapi::DGS_OFFLINE || !f.rescue || !m.rebuilding(i)) {
      ++bad;
      if (f.init) {
        c = tvapi::DGS_OFFLINE;
        continue;
      }
    }
    // Tested before `bad`, because outside rescue each stale member is counted there as well; the
    // other order would report OFFLINE for a group whose members are all stale.
    if (stale_n == n) {
      c = tvapi::DGS_FAILED;
      break;
    }
    if (bad == n) {
      c = tvapi::DGS_OFFLINE;
      break;
    }
    c = (m.rebuilding(i) || c == tvapi::DGS_RECOVERY) ? tvapi::DGS_RECOVERY : tvapi::DGS_DEGRADED;
  }
  if (c == tvapi::DGS_DEGRADED && v.partial) c = tvapi::DGS_PARTIALLY_DEGRADED;
  return v;
}

// Members pair up from both ends: the first with the last, the second with the one before it.
MemberVerdict raid10_verdict(const MemberStates& m, const RuleFlags& f) {
  // With four members the pairs are 0 with 3 and 1 with 2. Outside rescue and initialisation,
  // losing 3 alone gives PARTIALLY_DEGRADED, as the pair 1 and 2 is whole; losing 2 and 3 gives
  // DEGRADED; losing 0 and 3 takes a whole pair and gives OFFLINE, or FAILED if both are stale.
  MemberVerdict v;
  int32_t& c = v.state;
  const int n = m.size();
  for (int i = 0; i < n / 2; ++i) {
    const int a = i, b = n - 1 - i;
    if (f.init) {
      if (m.stale(a) || m.stale(b)) {
        c = tvapi::DGS_FAILED;
        break;
      }
      if (c == tvapi::DGS_OFFLINE || !(m.online(a) && m.online(b))) {
        c = tvapi::DGS_OFFLINE;
        continue;
      }
    }
    if (m.online(a) && m.online(b)) {
      v.copies = v.partial = true;
    } else if ((m.online(a) && m.rebuilding(b)) || (m.online(b) && m.rebuilding(a))) {
      c = tvapi::DGS_RECOVERY;
      v.copies = true;
    } else if (m.online(a) || m.online(b)) {
      if (c == tvapi::DGS_RECOVERY) v.copies = true;
      else c = tvapi::DGS_DEGRADED;
    } else {
      if (f.rescue && !m.rebuilding(a) && !m.rebuilding(b)) {
        c = tvapi::DGS_OFFLINE;
        continue;
      }
      c = (m.stale(a) && m.stale(b)) ? tvapi::DGS_FAILED : tvapi::DGS_OFFLINE;
      break;
    }
  }
  if (c == tvapi::DGS_DEGRADED && v.partial) c = tvapi::DGS_PARTIALLY_DEGRADED;
  return v;
}

// RAID5 and RAID6: `parity` members may be missing before the data is.
MemberVerdict parity_verdict(const MemberStates& m, const RuleFlags& f, int parity) {
  MemberVerdict v;
  int32_t& c = v.state;
  int missing = 0, stale_n = 0, bad = 0;
  // Holds while fewer than `parity` members are missing. RAID6 with one offline member ends
  // PARTIALLY_DEGRADED, with two DEGRADED, with three OFFLINE. RAID5 loses it with the first
  // missing member and goes straight to DEGRADED.
  v.partial = true;
  for (int i = 0; i < m.size(); ++i) {
    if (m.online(i)) continue;
    ++missing;
    if (!f.rescue && m.stale(i)) {
      ++stale_n;
      // During these jobs the parity is not yet valid over the whole group, so it cannot stand in
      // for a member: a single lost one ends the group here, whatever `parity` is.
      if (f.init || f.resync) {
        c = tvapi::DGS_FAILED;
        break;
      }
    }
    if (c == tvapi::DGS_OFFLINE || !f.rescue || !m.rebuilding(i)) {
      ++bad;
      if (f.init || f.resync) {
        c = tvapi::DGS_OFFLINE;
        continue;
      }
    }
    if (missing >= parity) v.partial = false;
    if (stale_n > parity) {
      c = tvapi::DGS_FAILED;
      break;
    }
    if (bad > parity) {
      c = tvapi::DGS_OFFLINE;
      break;
    }
    c = (m.rebuilding(i) || c == tvapi::DGS_RECOVERY) ? tvapi::DGS_RECOVERY : tvapi::DGS_DEGRADED;
  }
  if (c == tvapi::DGS_DEGRADED && v.partial) c = tvapi::DGS_PARTIALLY_DEGRADED;
  return v;
}

// What the flags make of the members' verdict: the state, and the change of flags it asks;
// `unexpected` for a state the resynchronisation rule does not expect (the group keeps its state).
enum class FlagChange { none, mark_inconsistent, clear_resync };
struct FlagOutcome {
  int32_t state = tvapi::DGS_OPTIMAL;
  FlagChange change = FlagChange::none;
  bool unexpected = false;
};

// Rescue, then initialisation, then resynchronisation, in this order.
FlagOutcome apply_flags(const MemberVerdict& v, const RuleFlags& f, int32_t mode) {
  FlagOutcome out{v.state, FlagChange::none, false};
  int32_t& c = out.state;
  // In rescue only two results are left: OFFLINE reads as FAILED, every other verdict as RESCUE,
  // even OPTIMAL. The initialisation step below therefore never applies to a group in rescue.
  if (f.rescue) c = c == tvapi::DGS_OFFLINE ? tvapi::DGS_FAILED : tvapi::DGS_RESCUE;
  if (f.init && c == tvapi::DGS_OPTIMAL) c = tvapi::DGS_INIT;
  const bool mirrored = mode == tvapi::DGM_RAID1 || mode == tvapi::DGM_RAID10;
  if (f.resync) {
    if (c == tvapi::DGS_FAILED) {
      out.change = FlagChange::mark_inconsistent;
    } else if (c == tvapi::DGS_OFFLINE || c == tvapi::DGS_RESCUE) {
      // nothing changes
    } else if (mode == tvapi::DGM_RAID5 || mode == tvapi::DGM_RAID6) {
      if (c == tvapi::DGS_OPTIMAL) {
        c = tvapi::DGS_RESYNC;
      } else {
        c = tvapi::DGS_FAILED;
        out.change = FlagChange::mark_inconsistent;
      }
    } else if (mirrored && v.copies) {
      c = tvapi::DGS_RESYNC;
    } else if (mirrored && c == tvapi::DGS_DEGRADED) {
      // One copy is left and there is nothing to compare it with, so the resynchronisation is
      // dropped and the group stays DEGRADED.
      out.change = FlagChange::clear_resync;
    } else {
      out.unexpected = true;
    }
  } else if (c == tvapi::DGS_FAILED) {
    // Makes the failure last: without the mark, members coming back could turn the group OPTIMAL
    // by themselves.
    out.change = FlagChange::mark_inconsistent;
  }
  return out;
}

}  // namespace

// Works in three steps (members, flags, then the event for a change) and may change flags_ on the
// way. An unknown mode or an unexpected state leaves state_ and flags_ untouched and records
// nothing.
int32_t TarvoDriveGroup::update_state() {
  auto log = service_logger();
  // Lets note_sync_progress write sync_pos_ again after restart_resync_for_returning_member held
  // it at 0.
  sync_restart_ = false;

  const RuleFlags f{has(tvapi::DGF_RESCUE), has(tvapi::DGF_INIT), has(tvapi::DGF_RESYNC)};
  int32_t c = tvapi::DGS_OPTIMAL;
  if (has(tvapi::DGF_INCONSISTENT) && !f.rescue) {
    c = tvapi::DGS_FAILED;
  } else {
    const MemberStates m(members_);
    MemberVerdict v;
    switch (mode_) {
      case tvapi::DGM_RAID0:
        v = raid0_verdict(m, f);
        break;
      case tvapi::DGM_RAID1:
        v = raid1_verdict(m, f);
        break;
      case tvapi::DGM_RAID10:
        v = raid10_verdict(m, f);
        break;
      case tvapi::DGM_RAID5:
      case tvapi::DGM_RAID6:
        v = parity_verdict(m, f, parity_count_);
        break;
      default:
        log->error("Unknown DG{} mode: {}", id_, mode_);
        return state_;
    }
    const FlagOutcome out = apply_flags(v, f, mode_);
    if (out.unexpected) {
      log->error("Unexpected DG{} state: {}", id_, out.state);
      return state_;
    }
    c = out.state;
    if (out.change == FlagChange::mark_inconsistent) mark_inconsistent();
    if (out.change == FlagChange::clear_resync) flags_ &= ~uint32_t(tvapi::DGF_RESYNC);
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
