// Consistency checks run to their end on the simulated machine: the GPU thread runs the simulated
// kernels, which check the group the staged records name at the world's job rate and report the
// injected findings; the test plays the service core (worker passes, staging the groups' GPU
// records, kicking the GPU thread after a change).
#include "cc_fixture.h"
#include "raid/sets/drive_group.h"
#include "sets_fixture.h"
#include "tarvo_test/model_events.h"

namespace cctest {
namespace {

class CcOnTheMachine : public CcFixture {
 protected:
  void SetUp() override {
    CcFixture::SetUp();
    if (HasFatalFailure()) return;
    set_gpu({{"job_rate", 20000}});
    bring_up();
    if (HasFatalFailure()) return;
    // The machine's time runs while the GPU thread waits for the kernels.
    clock->set_mode(sim::VirtualClock::Mode::auto_advance);
    groups[0].end_pos = 60000;  // 3 s of checking
    groups[0].vds = {{0, 0, 1000}};
    groups[1].mode = tvapi::DGM_RAID5;
    groups[1].data = 3;
    groups[1].end_pos = 100000;
  }

  // The drive groups' GPU records as the drive-group objects stage them.
  void stage() {
    const tvapi::CCSubTask* s = mgr->current_subtask();
    for (const auto& [id, g] : groups) {
      IPCDriveGroupRecord& r = page->dg_staged[id];
      r.mode = uint16_t(g.mode);
      r.state = uint16_t(g.state);
      // RAID1 of two members, or RAID5 of data + 1 members, whose member size is the end.
      r.member_count = uint8_t(g.mode == tvapi::DGM_RAID5 ? g.data + 1 : 2);
      r.block_num = g.mode == tvapi::DGM_RAID5 ? g.end_pos / 8 * uint64_t(g.data) : g.end_pos / 8;
      const bool checked = s != nullptr && int32_t(s->dg_id()) == id;
      r.cc_policy = checked ? uint8_t(mgr->task().policy()) : 0;
      r.job_start = checked ? s->cur_pos() : 0;
    }
  }

  // Worker passes until the task has ended (real time, bounded); after each pass that changed the
  // task the groups are staged again and the kernels relaunched. `on_change` runs before that.
  template <class F>
  void run_to_end(F on_change) {
    for (int i = 0; i < 20000 && mgr->task().running(); ++i) {
      if (mgr->tick(view(), *page, gpu)) {
        on_change();
        stage();
        kick();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(mgr->task().running()) << "the check did not end";
  }

  std::vector<std::pair<int, std::string>> code_and_group() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : events()) out.emplace_back(e.event_type, e.event_keys.at("dg_id"));
    return out;
  }
};

TEST_F(CcOnTheMachine, AManualCheckRunsToItsEndWithItsEvents) {
  CCManager& m = make_manager();
  ASSERT_EQ(m.start_task({0, 1}, tvapi::CCP_AUTO_FIX, view()), 0);
  // Repairs the GPU reports while it checks group 0.
  gpu_sim->inject_cc_events({ev(tvapi::CCE_REPAIRED, 7), ev(tvapi::CCE_REPAIRED, 4000)});
  stage();
  start_gpu_thread();
  kick();
  bool injected = false;
  run_to_end([&] {
    if (!injected && m.current_subtask() && m.current_subtask()->dg_id() == 1) {
      // Through world.json, as a test of the whole service would.
      set_gpu({{"inject", {{"cc_events", sim::Json::array({ev(tvapi::CCE_FORCE_RESYNCED, 10)})}}}});
      injected = true;
    }
  });
  const auto seq = code_and_group();
  const std::vector<std::pair<int, std::string>> want = {
      {20027, "0"}, {30006, "0"}, {20028, "0"}, {20030, "0"}, {20027, "1"}, {20028, "1"}, {20030, "1"}};
  EXPECT_EQ(seq, want);
  const auto e = events();
  EXPECT_EQ(e[1].event_keys.at("vd_offset"), "7");
  EXPECT_EQ(e[5].event_keys.at("dg_offset"), "30~32");
  const auto& t = m.task();
  ASSERT_EQ(t.sub_tasks_size(), 2);
  EXPECT_EQ(t.sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_EQ(t.sub_tasks(0).cur_pos(), 60000u);
  EXPECT_EQ(t.sub_tasks(1).nr_cc_errors(), 1u);
  EXPECT_EQ(t.sub_tasks(1).cur_pos(), 100000u);
  EXPECT_FALSE(t.sub_tasks(1).aborted());
  // The check took its time on the machine's clock: 3 s and 5 s at the world's rate.
  EXPECT_GE(t.end_epoch() - t.started_epoch(), 8);
  EXPECT_FALSE(m.dg_cc_error(0));
  EXPECT_FALSE(m.dg_cc_error(1));
  EXPECT_EQ(conf().cur_task().SerializeAsString(), t.SerializeAsString());
}

TEST_F(CcOnTheMachine, AScheduledCheckStopsOnAnErrorAndGoesOn) {
  CCManager& m = make_manager();
  set_local_time(2025, 4, 9, 2, 30, 10);
  m.set_schedule_mode(tvapi::CCS_DAILY, local_epoch(2025, 4, 1, 2, 30));
  groups[2].mode = tvapi::DGM_RAID0;
  groups[2].end_pos = 1000;
  ASSERT_TRUE(m.tick(view(), *page, gpu));
  ASSERT_EQ(m.task().sub_tasks_size(), 2);
  EXPECT_EQ(m.task().policy(), tvapi::CCP_STOP_ON_ERROR);
  // An unrepaired finding in group 0 ends its check; group 1 is checked to its end.
  gpu_sim->inject_cc_events({ev(tvapi::CCE_REPAIRED, 3), ev(tvapi::CCE_FOUND_INCONSISTENT, 2000)});
  stage();
  start_gpu_thread();
  kick();
  run_to_end([] {});
  const std::vector<std::pair<int, std::string>> want = {
      {20027, "0"}, {30006, "0"}, {20029, "0"}, {20021, "0"}, {20027, "1"}, {20030, "1"}};
  EXPECT_EQ(code_and_group(), want);
  EXPECT_TRUE(m.task().sub_tasks(0).aborted());
  EXPECT_LT(m.task().sub_tasks(0).cur_pos(), 60000u);
  EXPECT_FALSE(m.task().sub_tasks(1).aborted());
  EXPECT_TRUE(m.dg_cc_error(0));
  EXPECT_FALSE(m.dg_cc_error(1));
}

// The drive-group objects stage the check from the process-wide manager; positions and ends agree
// between the groups, the manager and the GPU.
TEST_F(CcOnTheMachine, DriveGroupObjectsStageTheCheck) {
  auto m = CCManager::instance();
  ASSERT_TRUE(m);
  std::vector<std::shared_ptr<setstest::StubDrive>> drives;
  for (int i = 0; i < 6; ++i) {
    tvapi::PhysicalDriveConfig c;
    c.set_pd_id(i);
    c.set_dg_id(-1);
    c.set_guid("g" + std::to_string(i));
    c.set_pd_type(tvapi::PDT_NVME_PCI);
    c.set_rebuild_pos(~0ull);
    auto d = std::make_shared<setstest::StubDrive>(c, page);
    d->attach_as(i);
    PhysicalDriveTestAccess::flags(*d) = tvapi::PDF_USED;
    PhysicalDriveTestAccess::state(*d) = tvapi::PDS_ONLINE;
    drives.push_back(d);
  }
  auto make = [&](int id, tvapi::DriveGroupMode mode, uint64_t blocks, int from, int n) {
    std::vector<TarvoDriveGroup::PdRef> members(drives.begin() + from, drives.begin() + from + n);
    return TarvoDriveGroup::create(id, mode, blocks, members, page, handle, tarvo_test::process_event_sink(),
                                   tvapi::DGF_SKIP_HEAD_STRIPE, 70 + id, ~0ull,
                                   tvapi::DGIT_DEFAULT, tvapi::RBS_HIGH, DgOrigin::restored);
  };
  std::map<int32_t, std::shared_ptr<TarvoDriveGroup>> dg_map;
  dg_map[0] = make(0, tvapi::DGM_RAID1, 4000, 0, 2);
  dg_map[1] = make(1, tvapi::DGM_RAID5, 6000, 2, 4);
  ASSERT_TRUE(dg_map[0] && dg_map[1]);
  ASSERT_EQ(dg_map[0]->state(), tvapi::DGS_OPTIMAL);
  ASSERT_EQ(dg_map[1]->state(), tvapi::DGS_OPTIMAL);
  ASSERT_EQ(m->start_task({}, tvapi::CCP_AUTO_FIX, CCGroups(dg_map)), 0);
  auto restage = [&] {
    for (auto& [id, g] : dg_map) g->sync_gpu_record();
  };
  restage();
  EXPECT_EQ(page->dg_staged[0].cc_policy, tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(page->dg_staged[1].cc_policy, 0);
  start_gpu_thread();
  kick();
  for (int i = 0; i < 20000 && m->task().running(); ++i) {
    if (m->tick(CCGroups(dg_map), *page, gpu)) {
      restage();
      kick();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(m->task().running());
  const auto& t = m->task();
  ASSERT_EQ(t.sub_tasks_size(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(t.sub_tasks(i).aborted());
    EXPECT_EQ(t.sub_tasks(i).end_pos(), dg_map[i]->sync_end_pos());
    EXPECT_EQ(t.sub_tasks(i).cur_pos(), t.sub_tasks(i).end_pos());
  }
  EXPECT_EQ(t.sub_tasks(0).end_pos(), 32000u);
  EXPECT_EQ(t.sub_tasks(1).end_pos(), 16000u);
  // The finished check is no longer staged.
  EXPECT_EQ(page->dg_staged[1].cc_policy, 0);
  std::vector<int> codes;
  std::vector<EventRecord> rows;
  ASSERT_EQ(TarvoEventDB::instance()->list_events(0, uint64_t(INT64_MAX), 0, rows), 0);
  for (const auto& r : rows)
    if (r.event_type >= 20011 && r.event_type <= 20030) codes.push_back(r.event_type);
  EXPECT_EQ(codes, (std::vector<int>{20027, 20030, 20027, 20030}));
  stop_gpu_thread();
}

}  // namespace
}  // namespace cctest
