// The shared part of every drive: the state rule, markers, membership, rebuild bookkeeping and the
// retries of reset and disable, on a drive double whose device operations the test scripts.

#include <deque>

#include "drive_fixture.h"
#include "tarvo_test/physical_drive_access.h"

namespace drivetest {
namespace {

// Replaces the device side of a drive and leaves the base class logic under test. reset_dev and
// disable_dev draw their results from one script, and counters record which hooks the base class
// called.
class ScriptedDrive : public TarvoPhysicalDrive {
 public:
  // The base gets null for its first four collaborators and works with just the control page, the
  // process-wide event sink and the configuration record.
  ScriptedDrive(IPCPage* ipc, const tvapi::PhysicalDriveConfig& c)
      : TarvoPhysicalDrive(nullptr, nullptr, nullptr, nullptr, ipc, tarvo_test::process_event_sink(), c) {}

  void get_doorbell_base(DmaBufDesc& out) override { out = {}; }
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_media_flag() const override { return false; }
  void update_led() override { ++led_updates; }
  int reset_dev() override { return next(); }
  int disable_dev() override { return next(); }
  int dealloc_all() override { return 0; }
  int get_vwc(bool& on) override {
    on = true;
    return 0;
  }
  // Keeps every requested setting in order, so a test can tell that the cache setting was applied
  // again and with which value.
  int set_vwc(bool enable) override {
    vwc_calls.push_back(enable);
    return 0;
  }
  int internal_io(InternalIoRecord&) override { return 0; }
  int hotplug() override { return 0; }
  // Counts the call and forces the missing state, which is how the tests see that a failed reset
  // or disable took the drive out of service.
  int hotremove() override {
    ++hotremoves;
    update_state(PdMissing::force);
    return 0;
  }

  // Hands out the scripted results one at a time and then 0 for good. With {-16, -16, 0} the first
  // two calls report busy and the third succeeds; device_calls also counts calls made after the
  // script has run out.
  int next() {
    ++device_calls;
    if (script.empty()) return 0;
    const int rc = script.front();
    script.pop_front();
    return rc;
  }

  // Stands in for an attach, since construction leaves the instance at -1.
  void set_instance(int32_t instance) { instance_ = instance; }

  std::deque<int> script;
  int device_calls = 0;
  int hotremoves = 0;
  int led_updates = 0;
  std::vector<bool> vwc_calls;
};

class StateRule : public DriveTest {
 protected:
  void SetUp() override { start(small_world()); }
  // Every drive here has id 7 and, by default, instance 3, which is the slot the mirror checks
  // read. Its state stays unknown until the first update_state.
  std::unique_ptr<ScriptedDrive> drive(uint32_t flags = 0, int instance = 3) {
    auto pd = std::make_unique<ScriptedDrive>(ipc(), config(tvapi::PDT_NVME_PCI, "nqn.test:pd", 7, flags));
    pd->set_instance(instance);
    return pd;
  }
};

// Disabled outranks everything. Among used drives error comes before degraded, so used, error and
// degraded together give failed. Without the used flag, error means unconfigured bad, while
// degraded alone has no effect.
TEST_F(StateRule, FlagsGiveTheStateFirstMatchWinning) {
  struct Case {
    uint32_t flags;
    tvapi::PhysicalDriveState state;
  };
  const uint32_t used = tvapi::PDF_USED, error = tvapi::PDF_ERROR, disabled = tvapi::PDF_DISABLED,
                 degraded = tvapi::PDF_DEGRADED;
  const Case cases[] = {
      {0, tvapi::PDS_UNCONFIGURED_GOOD},
      {tvapi::PDF_HOTSPARE, tvapi::PDS_UNCONFIGURED_GOOD},
      {tvapi::PDF_LOCATING | tvapi::PDF_VWC_OFF | tvapi::PDF_NO_METADATA, tvapi::PDS_UNCONFIGURED_GOOD},
      {error, tvapi::PDS_UNCONFIGURED_BAD},
      {used, tvapi::PDS_ONLINE},
      {used | degraded, tvapi::PDS_REBUILD},
      {used | error, tvapi::PDS_FAILED},
      {used | error | degraded, tvapi::PDS_FAILED},
      {disabled, tvapi::PDS_OFFLINE},
      {disabled | used, tvapi::PDS_OFFLINE},
      {disabled | used | error, tvapi::PDS_OFFLINE},
      {disabled | error | degraded, tvapi::PDS_OFFLINE},
      {degraded, tvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(pd_state_from_flags(c.flags), c.state);
    // Runs the same flags through a real drive as well, to show that update_state follows the rule
    // and copies the result to the control page.
    auto pd = drive(c.flags);
    pd->update_state(PdMissing::keep);
    EXPECT_EQ(pd->state(), c.state);
    EXPECT_EQ(mirrored_state(3), c.state);
  }
}

TEST_F(StateRule, ChangesRecordTheirEventAndReportTheUseClass) {
  // For actions that return nothing the lambda supplies 0, so a result of 0 there says nothing
  // about whether the state changed; the event column does.
  struct Step {
    const char* what;
    std::function<int(ScriptedDrive&)> act;
    int result;
    tvapi::PhysicalDriveState state;
    int32_t event;  // 0: none
    const char* st_old;
  };
  // The steps run on one drive and each starts from the state the last one left, so their order
  // matters. A change returns 1 within a use class, 2 when the drive comes into use and 3 when it
  // drops out; 0 is no change, -1 a marker already in force and -2 an unknown one. A member marked
  // good or online returns to rebuild, not online, and stays there until finish_rebuild.
  const Step steps[] = {
      {"first update", [](ScriptedDrive& d) { return d.update_state(PdMissing::keep); }, 1, tvapi::PDS_UNCONFIGURED_GOOD, 10006,
       "unknown"},
      {"same again", [](ScriptedDrive& d) { return d.update_state(PdMissing::keep); }, 0, tvapi::PDS_UNCONFIGURED_GOOD, 0, ""},
      {"joins a group", [](ScriptedDrive& d) { d.join_dg(2, false); return 0; }, 0, tvapi::PDS_ONLINE, 10004,
       "unconfigured good"},
      {"marked bad", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_BAD); }, 3, tvapi::PDS_FAILED, 10001,
       "online"},
      {"bad twice", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_BAD); }, -1, tvapi::PDS_FAILED, 0, ""},
      {"marked good", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_GOOD); }, 2, tvapi::PDS_REBUILD, 10005,
       "failed"},
      {"offline", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_OFFLINE); }, 3, tvapi::PDS_OFFLINE, 10002,
       "rebuild"},
      {"offline twice", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_OFFLINE); }, -1, tvapi::PDS_OFFLINE, 0,
       ""},
      {"unknown marker", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_UNKNOWN); }, -2, tvapi::PDS_OFFLINE, 0,
       ""},
      {"online", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_ONLINE); }, 2, tvapi::PDS_REBUILD, 10005,
       "offline"},
      {"goes missing", [](ScriptedDrive& d) { return d.update_state(PdMissing::force); }, 3, tvapi::PDS_MISSING, 10003, "rebuild"},
      {"stays missing", [](ScriptedDrive& d) { return d.update_state(PdMissing::keep); }, 0, tvapi::PDS_MISSING, 0, ""},
      {"attach again", [](ScriptedDrive& d) { return d.update_state(PdMissing::leave); }, 2, tvapi::PDS_REBUILD, 10005, "missing"},
      {"rebuild done", [](ScriptedDrive& d) { d.finish_rebuild(); return 0; }, 0, tvapi::PDS_ONLINE, 10004,
       "rebuild"},
      {"leaves", [](ScriptedDrive& d) { d.leave_dg(); return 0; }, 0, tvapi::PDS_UNCONFIGURED_GOOD, 10006, "online"},
      {"bad alone", [](ScriptedDrive& d) { return d.set_marker(tvapi::PDM_BAD); }, 1, tvapi::PDS_UNCONFIGURED_BAD,
       10000, "unconfigured good"},
  };
  auto pd = drive();
  // Number of events before the step, so that each step can be held to exactly one new event or
  // none.
  size_t seen = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.act(*pd), s.result);
    EXPECT_EQ(pd->state(), s.state);
    const auto rows = events();
    if (s.event == 0) {
      EXPECT_EQ(rows.size(), seen);
    } else {
      // ASSERT, because the checks on the last row would otherwise look at an older event.
      ASSERT_EQ(rows.size(), seen + 1);
      EXPECT_EQ(rows.back().event_type, s.event);
      EXPECT_EQ(rows.back().event_keys.at("pd_id"), "7");
      EXPECT_EQ(rows.back().event_keys.at("st_old"), s.st_old);
    }
    seen = rows.size();
  }
  // Eleven of the sixteen steps change the state, and the LED is refreshed once for each of them
  // and not for the other five.
  EXPECT_EQ(pd->led_updates, 11);
}

TEST_F(StateRule, ChangeWithinTheSameUseClassReturnsOne) {
  auto pd = drive(tvapi::PDF_USED);
  pd->update_state(PdMissing::keep);
  ASSERT_EQ(pd->state(), tvapi::PDS_ONLINE);
  // Sets the flag behind the drive's back, so that update_state is the call that notices the
  // change and returns its class.
  PhysicalDriveTestAccess::flags(*pd) |= tvapi::PDF_DEGRADED;
  EXPECT_EQ(pd->update_state(PdMissing::keep), 1);  // online -> rebuild
  auto good = drive();
  good->update_state(PdMissing::keep);
  // Going missing returns 1 here because the drive was not in use; the same step from rebuild
  // returns 3. The event is recorded either way.
  EXPECT_EQ(good->update_state(PdMissing::force), 1);  // unconfigured good -> missing
  EXPECT_EQ(event_codes().back(), 10003);
}

TEST_F(StateRule, RebuildBookkeepingAndTheControlPageMirror) {
  auto pd = drive();
  // The second argument asks for a rebuild: the drive starts at position 0 in rebuild, where
  // passing false in the steps above took it straight to online.
  pd->join_dg(1, true);
  EXPECT_EQ(pd->state(), tvapi::PDS_REBUILD);
  EXPECT_EQ(pd->dg_id(), 1);
  EXPECT_EQ(mirrored_rebuild_pos(3), 0u);
  EXPECT_TRUE(log.contains("debug PD7: rebuild pos 0"));

  pd->update_rebuild_progress(4096);
  EXPECT_EQ(pd->rebuild_pos(), 4096u);
  EXPECT_EQ(mirrored_rebuild_pos(3), 4096u);
  pd->finish_rebuild();
  EXPECT_EQ(pd->state(), tvapi::PDS_ONLINE);
  // All bits set marks a finished rebuild, both in the drive and in its mirror.
  EXPECT_EQ(mirrored_rebuild_pos(3), ~0ull);

  // Progress is accepted during a rebuild alone. A late report is logged and dropped, so it cannot
  // replace the finished mark with 99.
  pd->update_rebuild_progress(99);
  EXPECT_EQ(pd->rebuild_pos(), ~0ull);
  EXPECT_TRUE(log.contains("error Update rebuild progress on PD state: online"));

  // A drive without an instance never writes the mirror.
  auto detached = drive(tvapi::PDF_USED, -1);
  // Fills the whole page with a known pattern, so a write to slot 3 would be visible even if it
  // stored zero.
  ipc_bytes.fill(0xAB);
  detached->update_state(PdMissing::keep);
  EXPECT_EQ(mirrored_state(3), int32_t(0xABABABAB));
}

// A member that missed writes must be rebuilt when it returns. The check records that in the flags
// and position while the drive is still missing, and used with degraded then gives rebuild on the
// next attach.
TEST_F(StateRule, InactiveMemberIsMarkedForRebuildWithoutAStateChange) {
  auto pd = drive(tvapi::PDF_USED);
  pd->update_state(PdMissing::keep);
  EXPECT_TRUE(pd->check_member_active());
  pd->update_state(PdMissing::force);
  // Taken after the drive went missing, so that the event for that change is not counted against
  // the check.
  const size_t before = events().size();
  EXPECT_FALSE(pd->check_member_active());
  EXPECT_TRUE(pd->flags() & tvapi::PDF_DEGRADED);
  EXPECT_EQ(pd->rebuild_pos(), 0u);
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(events().size(), before);
}

TEST_F(StateRule, ResetAndDisableRetryABusyDeviceThreeTimes) {
  // The field detached tells whether the failure should end in hotremove.
  struct Case {
    const char* what;
    std::deque<int> script;
    int result;
    int calls;
    bool detached;
  };
  // Only -16 is retried, up to three calls in total. Two busy answers and a success count as
  // success, while -5 gives up after the first call.
  const Case cases[] = {
      {"busy three times", {-16, -16, -16}, -16, 3, true},
      {"busy twice", {-16, -16, 0}, 0, 3, false},
      {"other failure", {-5}, -5, 1, true},
      {"fine", {0}, 0, 1, false},
  };
  for (bool use_reset : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (use_reset ? " reset" : " disable"));
      // PDF_VWC_OFF is what makes a successful reset or disable call set_vwc(false) afterwards.
      auto pd = drive(tvapi::PDF_VWC_OFF);
      pd->update_state(PdMissing::keep);
      // Copied from the table, because the drive empties its script and each case runs twice, once
      // for reset and once for disable.
      pd->script = c.script;
      EXPECT_EQ(use_reset ? pd->reset() : pd->disable(), c.result);
      EXPECT_EQ(pd->device_calls, c.calls);
      EXPECT_EQ(pd->hotremoves, c.detached ? 1 : 0);
      // The write cache is switched off again after every successful device operation.
      EXPECT_EQ(pd->vwc_calls, c.result == 0 ? std::vector<bool>{false} : std::vector<bool>{});
    }
  }
  EXPECT_TRUE(log.contains("error Failed to reset PD7: -16"));
  EXPECT_TRUE(log.contains("error Failed to disable PD7: -5"));
  EXPECT_TRUE(log.contains("debug Reset PD7 done"));

  // A missing drive reports success without touching the device, so callers need no state check of
  // their own.
  auto missing = drive();
  missing->update_state(PdMissing::force);
  EXPECT_EQ(missing->reset(), 0);
  EXPECT_EQ(missing->disable(), 0);
  EXPECT_EQ(missing->device_calls, 0);
  EXPECT_TRUE(log.contains("debug Cannot reset missing PD"));
  EXPECT_TRUE(log.contains("debug Cannot disable missing PD"));
}

// Builds two drives from one record that differs in its type alone, so any difference in flags
// comes from the type.
TEST_F(StateRule, ConstructionTakesTheRecordAndKeepsDoorbellForwardingForNvmePciOnly) {
  auto c = config(tvapi::PDT_SCSI, "naa.5000c50000000001", 4, tvapi::PDF_DBLFWD | tvapi::PDF_NO_METADATA);
  c.set_dg_id(2);
  c.set_rebuild_pos(77);
  c.set_timeout_ms(1234);
  c.set_uuid(0xABCDEF);
  c.set_restricted_nr_sects(800);
  c.set_sed_key("k");
  ScriptedDrive scsi(ipc(), c);
  // Doorbell forwarding was in the record but is dropped for SCSI; the other flag passes through.
  EXPECT_EQ(scsi.flags(), uint32_t(tvapi::PDF_NO_METADATA));
  EXPECT_EQ(scsi.dg_id(), 2);
  EXPECT_EQ(scsi.rebuild_pos(), 77u);
  EXPECT_EQ(scsi.timeout_ms(), 1234u);
  EXPECT_EQ(scsi.uuid(), 0xABCDEFu);
  EXPECT_EQ(scsi.restricted_nr_sects(), 800u);
  EXPECT_EQ(scsi.sed_key(), "k");
  // The record does not set these two: the instance comes with an attach and the state with the
  // first update.
  EXPECT_EQ(scsi.instance(), -1);
  EXPECT_EQ(scsi.state(), tvapi::PDS_UNKNOWN);
  EXPECT_EQ(scsi.serial(), "N/A");
  EXPECT_EQ(scsi.slot_location(), 0xFFFFFFFFu);
  // The configuration reported back carries the filtered flags, not those passed in.
  EXPECT_EQ(scsi.config_info().flags, uint32_t(tvapi::PDF_NO_METADATA));

  c.set_pd_type(tvapi::PDT_NVME_PCI);
  ScriptedDrive nvme(ipc(), c);
  EXPECT_EQ(nvme.flags(), uint32_t(tvapi::PDF_NO_METADATA | tvapi::PDF_DBLFWD));
}

}  // namespace
}  // namespace drivetest
