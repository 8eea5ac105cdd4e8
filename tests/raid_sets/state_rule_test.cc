// The drive-group state rule: every case of the rule as one table, with the flags it leaves and
// the event it records.

#include "common/event_codes.h"
#include "sets_fixture.h"
#include "tarvo_test/drive_group_access.h"

namespace setstest {
namespace {

// Builds groups over stub drives, which settle as optimal at creation, then changes member or
// group fields behind the rule's back and runs it again. Direct writes through the access helpers
// record nothing by themselves, so a new event row comes from the rule's own run. The rule is
// reached through update_state() or, as part of a larger refresh, through sync_gpu_record().
// Results are read from the group's state and flags, the event rows, the captured log and the
// staged record in the shared page.
class StateRule : public SetsTest {
 protected:
  // Member letters: O online, F failed, S failed and stale, R rebuilding (stale), M missing.
  void set_members(const std::vector<std::shared_ptr<StubDrive>>& drives, const std::string& spec) {
    // The spec must not be longer than the drive list, as each letter indexes a drive; drives
    // beyond its end keep what they had.
    for (size_t i = 0; i < spec.size(); ++i) {
      StubDrive& d = *drives[i];
      // Start from a clean flag word so that an error or stale mark from an earlier spec cannot
      // leak into this one.
      PhysicalDriveTestAccess::flags(d) = tvapi::PDF_USED;
      switch (spec[i]) {
        case 'O':
          PhysicalDriveTestAccess::state(d) = tvapi::PDS_ONLINE;
          break;
        case 'F':
          PhysicalDriveTestAccess::flags(d) |= tvapi::PDF_ERROR;
          PhysicalDriveTestAccess::state(d) = tvapi::PDS_FAILED;
          break;
        // The stale mark is the sole difference from F, and it decides between offline and failed:
        // RAID0 "OFO" is offline and keeps its flags, while "OFS" is failed and gains the
        // inconsistent flag.
        case 'S':
          PhysicalDriveTestAccess::flags(d) |= tvapi::PDF_ERROR | tvapi::PDF_DEGRADED;
          PhysicalDriveTestAccess::state(d) = tvapi::PDS_FAILED;
          break;
        // A rebuilding member is stale but carries no error flag, so one R in RAID5 "ROOO" gives
        // recovery, where one F gives degraded.
        case 'R':
          PhysicalDriveTestAccess::flags(d) |= tvapi::PDF_DEGRADED;
          PhysicalDriveTestAccess::state(d) = tvapi::PDS_REBUILD;
          break;
        case 'M':
          PhysicalDriveTestAccess::state(d) = tvapi::PDS_MISSING;
          break;
      }
    }
  }
};

// Each row gets new drives and a new group, so no flag or state carries over from the row before.
TEST_F(StateRule, Cases) {
  constexpr uint32_t INIT = tvapi::DGF_INIT, RESYNC = tvapi::DGF_RESYNC, INC = tvapi::DGF_INCONSISTENT,
                     RESCUE = tvapi::DGF_RESCUE, ZERO = tvapi::DGF_ZERO_INIT;
  struct Case {
    tvapi::DriveGroupMode mode;
    const char* members;
    uint32_t flags;
    tvapi::DriveGroupState want;
    // The whole flag word after the run, so a flag the rule should have dropped fails the row just
    // as a missing one does.
    uint32_t want_flags;
    // Also the code expected from dg_state_event_code(), so it is filled in even for optimal rows,
    // which record no event.
    uint64_t event;
  };
  const auto R0 = tvapi::DGM_RAID0, R1 = tvapi::DGM_RAID1, R10 = tvapi::DGM_RAID10, R5 = tvapi::DGM_RAID5,
             R6 = tvapi::DGM_RAID6;
  // In the four-drive RAID10 rows the first and last members mirror each other: "FOOF" loses both
  // copies and is offline, while "FFOO" loses one copy in each pair and is only degraded. A resync
  // needs two online copies in a mirror: RAID1 "OOF" keeps the resync flag, "OF" drops it and
  // becomes degraded. Parity groups cannot resync with a member gone, so RAID5 "OOOF" goes offline
  // with the flag kept, and "OOOS" fails with it replaced by the inconsistent flag.
  const Case cases[] = {
      {R0, "OOO", 0, tvapi::DGS_OPTIMAL, 0, 20005},
      {R0, "OFO", 0, tvapi::DGS_OFFLINE, 0, 20001},
      {R0, "OFS", 0, tvapi::DGS_FAILED, INC, 20000},
      {R0, "OR", RESCUE | INC, tvapi::DGS_RESCUE, RESCUE | INC, 20003},
      {R1, "OO", 0, tvapi::DGS_OPTIMAL, 0, 20005},
      {R1, "OF", 0, tvapi::DGS_DEGRADED, 0, 20002},
      {R1, "OOF", 0, tvapi::DGS_PARTIALLY_DEGRADED, 0, 20004},
      {R1, "OR", 0, tvapi::DGS_RECOVERY, 0, 20006},
      {R1, "FF", 0, tvapi::DGS_OFFLINE, 0, 20001},
      {R1, "SS", 0, tvapi::DGS_FAILED, INC, 20000},
      {R1, "OM", INIT, tvapi::DGS_OFFLINE, INIT, 20001},
      {R1, "OO", INIT, tvapi::DGS_INIT, INIT, 20007},
      {R1, "OS", INIT, tvapi::DGS_FAILED, INC, 20000},
      {R1, "OF", RESYNC, tvapi::DGS_DEGRADED, 0, 20002},
      {R1, "OO", RESYNC, tvapi::DGS_RESYNC, RESYNC, 20008},
      {R1, "OOF", RESYNC, tvapi::DGS_RESYNC, RESYNC, 20008},
      {R10, "OOOO", 0, tvapi::DGS_OPTIMAL, 0, 20005},
      {R10, "FOOO", 0, tvapi::DGS_PARTIALLY_DEGRADED, 0, 20004},
      {R10, "FOOF", 0, tvapi::DGS_OFFLINE, 0, 20001},
      {R10, "SOOS", 0, tvapi::DGS_FAILED, INC, 20000},
      {R10, "FFOO", 0, tvapi::DGS_DEGRADED, 0, 20002},
      {R10, "ROOO", 0, tvapi::DGS_RECOVERY, 0, 20006},
      {R10, "OOOM", INIT, tvapi::DGS_OFFLINE, INIT, 20001},
      {R10, "OOOO", INIT | ZERO, tvapi::DGS_INIT, INIT | ZERO, 20007},
      {R10, "OOOO", RESYNC, tvapi::DGS_RESYNC, RESYNC, 20008},
      {R10, "FFOO", RESYNC, tvapi::DGS_DEGRADED, 0, 20002},
      {R10, "OO", 0, tvapi::DGS_OPTIMAL, 0, 20005},
      {R5, "OOOO", 0, tvapi::DGS_OPTIMAL, 0, 20005},
      {R5, "OOOF", 0, tvapi::DGS_DEGRADED, 0, 20002},
      {R5, "FFOO", 0, tvapi::DGS_OFFLINE, 0, 20001},
      {R5, "SSOO", 0, tvapi::DGS_FAILED, INC, 20000},
      {R5, "ROOO", 0, tvapi::DGS_RECOVERY, 0, 20006},
      {R5, "OOOO", RESYNC, tvapi::DGS_RESYNC, RESYNC, 20008},
      {R5, "OOOF", RESYNC, tvapi::DGS_OFFLINE, RESYNC, 20001},
      {R5, "OOOS", RESYNC, tvapi::DGS_FAILED, INC, 20000},
      {R5, "OOOF", INIT | ZERO, tvapi::DGS_OFFLINE, INIT | ZERO, 20001},
      {R5, "OOOS", INIT | ZERO, tvapi::DGS_FAILED, INC, 20000},
      {R6, "OOOOOF", 0, tvapi::DGS_PARTIALLY_DEGRADED, 0, 20004},
      {R6, "OOOOFF", 0, tvapi::DGS_DEGRADED, 0, 20002},
      {R6, "OOOFFF", 0, tvapi::DGS_OFFLINE, 0, 20001},
      {R6, "ROOOOO", 0, tvapi::DGS_RECOVERY, 0, 20006},
      {R6, "OOOOOO", INIT, tvapi::DGS_INIT, INIT, 20007},
      // A failed group stays failed until rescue mode is on as well.
      {R5, "OOOO", INC, tvapi::DGS_FAILED, INC, 20000},
      {R5, "OOOO", INC | RESCUE, tvapi::DGS_RESCUE, INC | RESCUE, 20003},
      {R5, "OOFF", INC | RESCUE, tvapi::DGS_FAILED, INC | RESCUE, 20000},
      {R1, "OF", INC | RESCUE, tvapi::DGS_RESCUE, INC | RESCUE, 20003},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(i++) + ": " + raid_mode_name(c.mode) + " " + c.members);
    const int n = int(std::string(c.members).size());
    auto drives = stubs(n);
    Args a;
    a.id = 1;
    a.mode = c.mode;
    a.flags = 0;
    auto dg = group(refs(drives), a);  // all online: the first run
    // Counted after creation, which has already recorded its own unknown to optimal event.
    const size_t before = events().size();
    set_members(drives, c.members);
    DriveGroupTestAccess::flags(*dg) = c.flags;
    // Set beforehand so that the check below proves the run clears it, even in rows where the
    // state does not change.
    DriveGroupTestAccess::sync_restart(*dg) = true;
    EXPECT_EQ(dg->update_state(), c.want);
    EXPECT_EQ(dg->state(), c.want);
    EXPECT_EQ(dg->flags(), c.want_flags);
    EXPECT_FALSE(DriveGroupTestAccess::sync_restart(*dg));
    const auto rows = events();
    // The group was optimal before the run, so an optimal row is no transition and must add no
    // event.
    const bool changed = c.want != tvapi::DGS_OPTIMAL;
    ASSERT_EQ(rows.size(), before + (changed ? 1 : 0));
    if (changed) {
      EXPECT_EQ(rows.back().event_type, int32_t(c.event));
      EXPECT_EQ(rows.back().event_keys.at("dg_id"), "1");
      EXPECT_EQ(rows.back().event_keys.at("st_old"), "optimal");
    }
    EXPECT_EQ(dg_state_event_code(c.want), c.event);
  }
}

TEST_F(StateRule, FirstRunRecordsTheStartAndRepeatsRecordNothing) {
  auto drives = stubs(3);
  Args a;
  a.id = 2;
  auto dg = group(refs(drives), a);
  auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, 20005);
  EXPECT_EQ(rows[0].event_keys.at("st_old"), "unknown");
  EXPECT_EQ(rows[0].event_keys.at("dg_id"), "2");

  // Written directly, so the member records no event of its own and the row count below covers the
  // group alone.
  PhysicalDriveTestAccess::flags(*drives[0]) |= tvapi::PDF_ERROR;
  PhysicalDriveTestAccess::state(*drives[0]) = tvapi::PDS_FAILED;
  dg->update_state();
  // The second run finds the group already degraded; the total of two rows shows it added nothing.
  dg->update_state();
  rows = events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].event_type, 20002);
  EXPECT_EQ(rows[1].event_keys.at("st_old"), "optimal");
}

TEST_F(StateRule, ProgrammingErrorsLeaveTheStateAlone) {
  auto dg = group(refs(stubs(2)), Args{.mode = tvapi::DGM_RAID1});
  ASSERT_EQ(dg->state(), tvapi::DGS_OPTIMAL);
  // Changed only after creation, because the group must first reach a valid state for the error
  // path to preserve.
  DriveGroupTestAccess::mode(*dg) = 9;
  EXPECT_EQ(dg->update_state(), tvapi::DGS_OPTIMAL);
  EXPECT_TRUE(log.has_line("error Unknown DG0 mode: 9"));

  // RAID0 never carries a resync.
  DriveGroupTestAccess::mode(*dg) = tvapi::DGM_RAID0;
  DriveGroupTestAccess::flags(*dg) |= tvapi::DGF_RESYNC;
  EXPECT_EQ(dg->update_state(), tvapi::DGS_OPTIMAL);
  EXPECT_TRUE(log.has_line("error Unexpected DG0 state: 2"));
}

TEST_F(StateRule, GpuRecordRefreshMakesAFailedMemberStale) {
  // The refresh of an active group marks a failed member for rebuild; a resync that then finds
  // the member stale cannot rebuild parity and fails the group.
  auto drives = stubs(4);
  // The default arguments make this a RAID5 group with id 0, which is why staged(0) is the record
  // to look at.
  auto dg = group(refs(drives), Args{});
  PhysicalDriveTestAccess::flags(*drives[3]) |= tvapi::PDF_ERROR;
  PhysicalDriveTestAccess::state(*drives[3]) = tvapi::PDS_FAILED;
  dg->sync_gpu_record();
  EXPECT_EQ(dg->state(), tvapi::DGS_DEGRADED);
  EXPECT_TRUE(drives[3]->flags() & tvapi::PDF_DEGRADED);
  // For group 0 this is byte 1160 + 288 * 0 + 4 = 1164 of the shared page. It is 4 while the
  // degraded group is active and falls to 0 once the group has failed.
  EXPECT_EQ(staged(0)[4], 4);

  // The stale mark left by the first refresh matters here: the table's "OOOF" with a resync would
  // only be offline, whereas "OOOS" fails.
  DriveGroupTestAccess::flags(*dg) |= tvapi::DGF_RESYNC;
  dg->sync_gpu_record();
  EXPECT_EQ(dg->state(), tvapi::DGS_FAILED);
  // The mask leaves out unrelated flags such as the head-stripe one and checks both halves at
  // once: resync cleared, inconsistent set.
  EXPECT_EQ(dg->flags() & (tvapi::DGF_RESYNC | tvapi::DGF_INCONSISTENT), uint32_t(tvapi::DGF_INCONSISTENT));
  EXPECT_EQ(staged(0)[4], 0);
}

// A group and its members record their state changes through the sink each was made with, and
// by no other route; without a sink the change is logged as not recorded.
TEST_F(StateRule, StateChangesGoThroughTheSinkTheObjectWasMadeWith) {
  struct Recorder : ModelEventSink {
    std::vector<uint64_t> codes;
    std::vector<tvapi::ResourceType> kinds;
    bool record_event(uint64_t code, const std::map<std::string, std::string>&) override {
      codes.push_back(code);
      // True tells the caller the event was recorded.
      return true;
    }
    void changed(const std::vector<tvapi::ResourceType>& k) override { kinds.insert(kinds.end(), k.begin(), k.end()); }
  };
  auto sink = std::make_shared<Recorder>();
  std::vector<TarvoDriveGroup::PdRef> members;
  for (const auto& stub : stubs(3)) {  // online members as stubs() makes them, with the recorder
    // The sink is passed at construction and stubs() uses the process-wide one, so each drive is
    // made anew with the same id, GUID, instance, flags and state.
    auto d = std::make_shared<StubDrive>(pd_config(stub->pd_id(), stub->guid()), nullptr, sink);
    d->set_instance(stub->instance());
    PhysicalDriveTestAccess::flags(*d) = stub->flags();
    PhysicalDriveTestAccess::state(*d) = stub->state();
    members.push_back(d);
  }
  const size_t before = events().size();  // the process-wide database
  // Called directly because group() in the fixture passes the process-wide sink.
  auto dg = TarvoDriveGroup::create(0, tvapi::DGM_RAID5, 1000, members, ipc(), handle, sink,
                                    tvapi::DGF_SKIP_HEAD_STRIPE, 77, ~0ull, tvapi::DGIT_DEFAULT, tvapi::RBS_HIGH,
                                    DgOrigin::restored);
  EXPECT_EQ(sink->codes, std::vector<uint64_t>{kEventDgStateOptimal});
  // Only the flag is set; the member's own update_state() must derive the failed state, since a
  // state written by hand would record no member event.
  PhysicalDriveTestAccess::flags(*members[2]) |= tvapi::PDF_ERROR;
  EXPECT_EQ(members[2]->update_state(PdMissing::keep), 3);
  dg->sync_gpu_record();
  EXPECT_EQ(sink->codes, (std::vector<uint64_t>{kEventDgStateOptimal, kEventPdStateFailed, kEventDgStateDegraded}));
  // One entry although the group changed state twice: its transitions reach record_event() but add
  // no kind here.
  EXPECT_EQ(sink->kinds, std::vector<tvapi::ResourceType>{tvapi::TARVO_PD});
  EXPECT_EQ(events().size(), before);

  log.clear();
  // Members 0 and 1 are still online, so the mirror starts optimal and has a transition to report.
  // Creation goes through with a null sink.
  auto silent = TarvoDriveGroup::create(1, tvapi::DGM_RAID1, 1000, {members[0], members[1]}, ipc(), handle, nullptr,
                                        tvapi::DGF_SKIP_HEAD_STRIPE, 78, ~0ull, tvapi::DGIT_DEFAULT, tvapi::RBS_HIGH,
                                        DgOrigin::restored);
  EXPECT_TRUE(log.contains("DG1: state unknown -> optimal not recorded")) << log.text();
  // The missing sink does not fall back to the process-wide database.
  EXPECT_EQ(events().size(), before);
}

}  // namespace
}  // namespace setstest
