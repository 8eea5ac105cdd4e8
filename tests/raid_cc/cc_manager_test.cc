// The consistency-check manager: building tasks, following the GPU through the control page,
// events of the GPU's findings, ends of sub-tasks, the error marks and the state kept in the
// configuration across a restart.
#include <algorithm>

#include "cc_fixture.h"
#include "raid/sets/dg_cc_link.h"

namespace cctest {
namespace {

using tarvo_test::LogCapture;

std::vector<int> sub_ids(const tvapi::CCTask& t) {
  std::vector<int> ids;
  for (const auto& s : t.sub_tasks()) ids.push_back(int(s.dg_id()));
  return ids;
}

class CcManagerTest : public CcFixture {};

TEST_F(CcManagerTest, StartTaskChoosesTheGroups) {
  const struct {
    const char* what;
    std::vector<int32_t> raid0;  // the other groups 0..3 are RAID1
    std::set<uint32_t> excluded, selection;
    int rc;
    std::vector<int> subs;
  } table[] = {
      {"every group", {}, {}, {}, 0, {0, 1, 2, 3}},
      {"RAID0 never", {0, 2}, {}, {}, 0, {1, 3}},
      {"only RAID0", {0, 1, 2, 3}, {}, {}, -2, {}},
      {"exclusions", {}, {1, 3}, {}, 0, {0, 2}},
      {"only excluded", {0}, {1, 2, 3}, {}, -2, {}},
      {"a selection overrides the exclusions", {}, {1, 3}, {1, 2}, 0, {1, 2}},
      {"a selection of RAID0 and missing groups", {0}, {}, {0, 7}, -2, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    groups.clear();
    for (int32_t id = 0; id < 4; ++id) groups[id].end_pos = 1000 + uint64_t(id);
    for (int32_t id : row.raid0) groups[id].mode = tvapi::DGM_RAID0;
    CCManager& m = make_manager();
    m.set_excluded_dgs(row.excluded);
    EXPECT_EQ(m.start_task(row.selection, tvapi::CCP_NONE, view()), row.rc);
    EXPECT_EQ(sub_ids(m.task()), row.subs);
    EXPECT_EQ(m.task().running(), row.rc == 0);
    if (row.rc == 0) {
      const auto& s = m.task().sub_tasks(0);
      EXPECT_EQ(s.end_pos(), 1000u + s.dg_id());
      EXPECT_EQ(s.started_epoch(), now());
      EXPECT_EQ(m.task().sub_tasks(1).started_epoch(), 0);
      EXPECT_EQ(m.task().policy(), tvapi::CCP_STOP_ON_ERROR);  // the manager's policy for CCP_NONE
      EXPECT_EQ(m.task().cur_idx(), 0);
      EXPECT_EQ(m.start_task({}, tvapi::CCP_AUTO_FIX, view()), -16);
      EXPECT_EQ(m.stop_current_task(), 0);
    }
  }
  EXPECT_EQ(make_manager().start_task({2}, tvapi::CCP_AUTO_FIX, view()), 0);
  EXPECT_EQ(mgr->task().policy(), tvapi::CCP_AUTO_FIX);
}

// With the default policy set to none, manual and scheduled tasks still stop on an error: policy 0
// in the GPU record would read as no check at all, and the task would never end.
TEST_F(CcManagerTest, ATaskNeverTakesPolicyNone) {
  groups[0];
  CCManager& m = make_manager();
  m.set_policy(tvapi::CCP_NONE);
  ASSERT_EQ(m.start_task({}, tvapi::CCP_NONE, view()), 0);
  EXPECT_EQ(m.task().policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf().cur_task().policy(), tvapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(m.stop_current_task(), 0);
  m.set_schedule_mode(tvapi::CCS_CONTINUOUSLY, 0);
  ASSERT_TRUE(tick());
  ASSERT_TRUE(m.task().running());
  EXPECT_EQ(m.task().policy(), tvapi::CCP_STOP_ON_ERROR);

  // A running task stored with policy none (by an older build) gets the same rule when it is loaded.
  tvapi::CCTask stored = m.task();
  stored.set_policy(tvapi::CCP_NONE);
  *store->cc_config().mutable_cur_task() = stored;
  CCManager& loaded = make_manager();
  ASSERT_TRUE(loaded.task().running());
  EXPECT_EQ(loaded.task().policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf().cur_task().policy(), tvapi::CCP_STOP_ON_ERROR);
}

// Findings left in the GPU's list when a check is stopped or moves past its group belong to that
// group: the next group checked starts with an empty list.
TEST_F(CcManagerTest, EventsLeftByAnEndedCheckAreNotChargedToTheNextGroup) {
  for (const char* how : {"stopped", "group gone"}) {
    SCOPED_TRACE(how);
    groups.clear();
    groups[0];
    groups[1];
    make_gpu();
    CCManager& m = make_manager();
    ASSERT_EQ(m.start_task({}, 0, view()), 0);
    gpu_at(1, 0, 8000);  // the GPU has not reached group 0's check yet
    put_events({ev(tvapi::CCE_FOUND_INCONSISTENT, 5)});
    if (std::string(how) == "stopped") {
      ASSERT_EQ(m.stop_current_task(own_page.get(), gpu.get()), 0);
      ASSERT_EQ(m.start_task({1}, 0, view()), 0);
    } else {
      groups.erase(0);
      ASSERT_TRUE(tick());  // 20012, group 1 is next
      ASSERT_EQ(m.task().cur_idx(), 1);
    }
    EXPECT_EQ(own_page->get_cc_events_pending(), 0u);
    EXPECT_EQ(gpu_event_count(), 0u);
    gpu_at(1, 10, 8000);
    EXPECT_FALSE(tick());
    const auto c = codes();
    EXPECT_EQ(std::count(c.begin(), c.end(), 20029), 0);
    EXPECT_EQ(std::count(c.begin(), c.end(), 20021), 0);
    EXPECT_FALSE(m.dg_cc_error(1));
    EXPECT_TRUE(m.task().running());
    ASSERT_EQ(m.stop_current_task(), 0);  // the next manager loads the stored task
  }
}

// Progress is followed from the GPU's job words; each group ends when its end is reached, the
// next one starts, and the last one ends the task.
TEST_F(CcManagerTest, ACheckRunsThroughEveryGroupToItsEnd) {
  groups[0].end_pos = 8000;
  groups[2].mode = tvapi::DGM_RAID5;
  groups[2].end_pos = 16000;
  CCManager& m = make_manager();
  m.set_dg_cc_error(0);
  ASSERT_EQ(m.start_task({}, 0, view()), 0);
  EXPECT_FALSE(tick());  // the GPU runs no job yet
  gpu_at(0, 100, 8000);
  clock->advance(std::chrono::seconds(5));
  EXPECT_FALSE(tick());
  EXPECT_EQ(m.task().sub_tasks(0).cur_pos(), 100u);
  notifier->push_pending();
  EXPECT_EQ(seen.kinds, std::vector<int>{tvapi::TARVO_CC});
  gpu_at(0, 8000, 8000);
  EXPECT_TRUE(tick());
  EXPECT_FALSE(m.dg_cc_error(0));  // a completed check clears the mark
  EXPECT_EQ(m.task().cur_idx(), 1);
  EXPECT_FALSE(m.task().sub_tasks(0).aborted());
  EXPECT_EQ(m.task().sub_tasks(0).end_epoch(), now());
  EXPECT_EQ(conf().cur_task().cur_idx(), 1);
  // The GPU still shows the finished job of group 0.
  EXPECT_FALSE(tick());
  // A finished job of another kind on group 2 (its record asks for no check) is not the check's end.
  own_page->set_job_dg(2);
  EXPECT_FALSE(tick());
  EXPECT_TRUE(m.task().running());
  gpu_at(2, 16000, 16000);
  EXPECT_TRUE(tick());
  const auto& t = m.task();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.end_epoch(), now());
  EXPECT_EQ(t.cur_idx(), 1);
  EXPECT_EQ(t.sub_tasks(1).cur_pos(), 16000u);
  EXPECT_EQ(conf().cur_task().SerializeAsString(), t.SerializeAsString());
  EXPECT_EQ(codes(), (std::vector<int>{20027, 20030, 20027, 20030}));
  EXPECT_EQ(events()[2].event_keys.at("dg_id"), "2");
  EXPECT_EQ(conf().dg_cc_error().at(2), false);
}

// One batch of findings: one event per entry (offsets as block numbers or stripe ranges, inside a
// virtual drive or not), then the stop-on-error end when the last one was found unrepaired.
TEST_F(CcManagerTest, EventsOfABatchWithAFindingLast) {
  groups[0].mode = tvapi::DGM_RAID5;  // 4 members: 3 data blocks per stripe
  groups[0].data = 3;
  groups[0].vds = {{0, 0, 60}, {1, 60, 40}};
  groups[1].mode = tvapi::DGM_RAID10;
  groups[1].data = 2;
  groups[1].vds = {{4, 1000, 500}};
  make_gpu();
  CCManager& m = make_manager();
  ASSERT_EQ(m.start_task({}, 0, view()), 0);
  gpu_at(0, 10, 8000);
  put_events({ev(tvapi::CCE_REPAIRED, 10), ev(tvapi::CCE_FORCE_RESYNCED, 25), ev(tvapi::CCE_FOUND_INCONSISTENT, 40)});
  EXPECT_TRUE(tick());
  const auto e = events();
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[1].event_type, 30006);
  EXPECT_EQ(e[1].event_keys, (EventKeys{{"dg_id", "0"}, {"dg_offset", "30~32"}, {"vd_id", "0"}, {"vd_offset", "30~32"}}));
  EXPECT_EQ(e[2].event_type, 30006);
  EXPECT_EQ(e[2].event_keys, (EventKeys{{"dg_id", "0"}, {"dg_offset", "75~77"}, {"vd_id", "1"}, {"vd_offset", "15~17"}}));
  EXPECT_EQ(e[3].event_type, 20029);
  EXPECT_EQ(e[3].event_keys, (EventKeys{{"dg_id", "0"}, {"dg_offset", "120~122"}}));
  EXPECT_EQ(e[4].event_type, 20021);
  EXPECT_EQ(e[5].event_type, 20027);
  EXPECT_EQ(e[5].event_keys.at("dg_id"), "1");
  EXPECT_TRUE(m.dg_cc_error(0));
  EXPECT_TRUE(m.task().sub_tasks(0).aborted());
  EXPECT_EQ(m.task().sub_tasks(0).nr_cc_errors(), 3u);
  EXPECT_EQ(m.task().cur_idx(), 1);
  // The list was emptied and the GPU may report again.
  EXPECT_EQ(own_page->get_cc_events_pending(), 0u);
  EXPECT_EQ(gpu_event_count(), 0u);

  // RAID10: block numbers.
  gpu_at(1, 0, 8000);
  put_events({ev(tvapi::CCE_FOUND_INCONSISTENT, 1200), ev(tvapi::CCE_REPAIRED, 7)});
  EXPECT_FALSE(tick());  // the last entry was repaired: the check goes on
  const auto f = events();
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[6].event_type, 30007);
  EXPECT_EQ(f[6].event_keys, (EventKeys{{"dg_id", "1"}, {"dg_offset", "1200"}, {"vd_id", "4"}, {"vd_offset", "200"}}));
  EXPECT_EQ(f[7].event_type, 20028);
  EXPECT_EQ(f[7].event_keys, (EventKeys{{"dg_id", "1"}, {"dg_offset", "7"}}));
  EXPECT_TRUE(m.task().running());
  EXPECT_FALSE(m.dg_cc_error(1));
}

// With auto-fix the GPU repairs and goes on; the sub-task ends once more than 64 findings came in.
TEST_F(CcManagerTest, TooManyFindingsOverSeveralBatches) {
  groups[0];
  make_gpu();
  CCManager& m = make_manager();
  ASSERT_EQ(m.start_task({}, tvapi::CCP_AUTO_FIX, view()), 0);
  gpu_at(0, 0, 8000);
  auto batch = [](int n, uint64_t from) {
    std::vector<uint64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(ev(tvapi::CCE_REPAIRED, from + uint64_t(i)));
    return v;
  };
  put_events(batch(40, 0));
  EXPECT_FALSE(tick());
  put_events(batch(24, 100));
  EXPECT_FALSE(tick());  // 64: still going
  EXPECT_EQ(m.task().sub_tasks(0).nr_cc_errors(), 64u);
  put_events(batch(1, 200));
  EXPECT_TRUE(tick());
  auto c = codes();
  ASSERT_EQ(c.size(), 1u + 65u + 1u);
  EXPECT_EQ(c.back(), 20022);
  EXPECT_TRUE(m.dg_cc_error(0));
  EXPECT_FALSE(m.task().running());
  EXPECT_TRUE(m.task().sub_tasks(0).aborted());
}

// Events are consumed only for the group being checked and only once the GPU says they wait; a
// failed fetch leaves them for the next pass.
TEST_F(CcManagerTest, EventsWaitForTheirGroupAndAFailedFetchIsRetried) {
  groups[0];
  groups[1];
  make_gpu();
  CCManager& m = make_manager();
  ASSERT_EQ(m.start_task({}, 0, view()), 0);
  gpu_at(1, 0, 8000);  // another group's job
  put_events({ev(tvapi::CCE_REPAIRED, 5)});
  EXPECT_FALSE(tick());
  EXPECT_EQ(own_page->get_cc_events_pending(), 1u);
  gpu_at(0, 0, 8000);
  {
    LogCapture log;
    EXPECT_FALSE(m.tick(view(), *own_page, nullptr));
    EXPECT_TRUE(log.contains("DG0: Failed to fetch event list")) << log.text();
  }
  machine().faults().add({"cuda.memcpy_async", "", std::nullopt, 1, 1});
  EXPECT_FALSE(tick());
  EXPECT_EQ(own_page->get_cc_events_pending(), 1u);
  EXPECT_EQ(codes(), std::vector<int>{20027});
  EXPECT_FALSE(tick());
  EXPECT_EQ(codes(), (std::vector<int>{20027, 20028}));
  EXPECT_EQ(own_page->get_cc_events_pending(), 0u);
}

// A sub-task ends when its group leaves the checkable states or goes away, now or when its turn
// comes; a partially degraded group is checked.
TEST_F(CcManagerTest, GroupsThatCannotBeChecked) {
  for (int32_t id = 0; id < 4; ++id) groups[id];
  groups[3].state = tvapi::DGS_PARTIALLY_DEGRADED;
  CCManager& m = make_manager();
  ASSERT_EQ(m.start_task({}, 0, view()), 0);
  gpu_at(0, 50, 8000);
  EXPECT_FALSE(tick());
  groups[0].state = tvapi::DGS_DEGRADED;
  groups.erase(1);
  groups[2].state = tvapi::DGS_OFFLINE;
  EXPECT_TRUE(tick());
  const auto e = events();
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[1].event_type, 20014);
  EXPECT_EQ(e[1].event_keys, (EventKeys{{"dg_id", "0"}, {"dg_st", "degraded"}}));
  EXPECT_EQ(e[2].event_type, 20027);
  EXPECT_EQ(e[3].event_type, 20012);
  EXPECT_EQ(e[3].event_keys, (EventKeys{{"dg_id", "1"}}));
  EXPECT_EQ(e[4].event_type, 20027);
  EXPECT_EQ(e[5].event_type, 20014);
  EXPECT_EQ(e[5].event_keys.at("dg_st"), "offline");
  EXPECT_EQ(e[6].event_type, 20027);
  EXPECT_EQ(e[6].event_keys.at("dg_id"), "3");
  EXPECT_TRUE(m.task().running());
  EXPECT_EQ(m.task().cur_idx(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.task().sub_tasks(i).aborted()) << i;
  EXPECT_EQ(m.task().sub_tasks(0).cur_pos(), 50u);
  // The running group is deleted.
  groups.erase(3);
  EXPECT_TRUE(tick());
  EXPECT_EQ(codes().back(), 20012);
  EXPECT_FALSE(m.task().running());
}

TEST_F(CcManagerTest, StopEndsOnlyTheStartedSubtask) {
  groups[0];
  groups[1];
  CCManager& m = make_manager();
  EXPECT_EQ(m.stop_current_task(), -2);
  ASSERT_EQ(m.start_task({}, 0, view()), 0);
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(m.stop_current_task(), 0);
  EXPECT_EQ(codes(), (std::vector<int>{20027, 20011}));
  EXPECT_EQ(events()[1].event_keys, (EventKeys{{"dg_id", "0"}}));
  EXPECT_FALSE(m.task().running());
  EXPECT_EQ(m.task().sub_tasks_size(), 0);
  EXPECT_EQ(m.task().end_epoch(), now());
  EXPECT_EQ(conf().cur_task().SerializeAsString(), m.task().SerializeAsString());
  EXPECT_EQ(m.stop_current_task(), -2);
  EXPECT_FALSE(tick());
}

TEST_F(CcManagerTest, SettingsAndMarksAreWrittenThroughToTheConfiguration) {
  CCManager& m = make_manager();
  // A configuration without the record gets one holding only the default policy.
  tvapi::CCConfig only_policy;
  only_policy.set_policy(tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf().SerializeAsString(), only_policy.SerializeAsString());
  EXPECT_EQ(tvapi::CCConfig().SerializeAsString(), "");
  m.set_excluded_dgs({3, 1, 3});
  EXPECT_EQ(std::vector<uint32_t>(conf().excluded_dgs().begin(), conf().excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  m.set_excluded_dgs({});
  EXPECT_EQ(conf().excluded_dgs_size(), 0);
  m.set_policy(tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(conf().policy(), tvapi::CCP_AUTO_FIX);
  m.set_schedule_mode(tvapi::CCS_MONTHLY, 1700000000);
  EXPECT_EQ(conf().schedule_mode(), tvapi::CCS_MONTHLY);
  EXPECT_EQ(conf().base_epoch(), 1700000000u);
  // Reading a mark makes no entry; clearing makes one.
  EXPECT_FALSE(m.dg_cc_error(2));
  EXPECT_EQ(conf().dg_cc_error_size(), 0);
  m.clear_dg_cc_error(2);
  EXPECT_EQ(conf().dg_cc_error().at(2), false);
  m.set_dg_cc_error(1);
  EXPECT_TRUE(m.dg_cc_error(1));

  // The configuration message is replaced under the manager (a restore or reload): the manager
  // writes into the record of the new one.
  tvapi::TarvoConfig other;
  other.mutable_cc_conf()->set_policy(tvapi::CCP_STOP_ON_ERROR);
  other.mutable_cc_conf()->mutable_dg_cc_error()->insert({3, true});
  store->mutable_message() = other;
  EXPECT_FALSE(m.dg_cc_error(1));
  EXPECT_TRUE(m.dg_cc_error(3));
  m.set_policy(tvapi::CCP_AUTO_FIX);
  m.set_excluded_dgs({2});
  EXPECT_EQ(conf().policy(), tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(conf().excluded_dgs(0), 2u);
  groups[0];
  ASSERT_EQ(m.start_task({}, 0, view()), 0);
  EXPECT_TRUE(conf().cur_task().running());
}

// A task running when the service stops is running after the restart and goes on from its
// position; settings, exclusions and marks come back from the configuration.
TEST_F(CcManagerTest, StateAfterARestart) {
  groups[0].end_pos = 8000;
  groups[1].end_pos = 9000;
  {
    CCManager& m = make_manager();
    m.set_schedule_mode(tvapi::CCS_WEEKLY, local_epoch(2025, 1, 3, 23, 0));
    m.set_policy(tvapi::CCP_AUTO_FIX);
    m.set_excluded_dgs({3, 2});
    m.set_dg_cc_error(1);
    ASSERT_EQ(m.start_task({}, 0, view()), 0);
    gpu_at(0, 8000, 8000);
    ASSERT_TRUE(tick());
    gpu_at(1, 4500, 9000);
    ASSERT_FALSE(tick());
    m.save_task();
  }
  std::string bytes;
  ASSERT_TRUE(store->message().SerializeToString(&bytes));
  mgr.reset();
  store = std::make_shared<TarvoConfig>();
  ASSERT_TRUE(store->mutable_message().ParseFromString(bytes));
  CCManager& m = make_manager();
  EXPECT_EQ(m.schedule_mode(), tvapi::CCS_WEEKLY);
  EXPECT_EQ(m.base_epoch(), local_epoch(2025, 1, 3, 23, 0));
  EXPECT_EQ(m.policy(), tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(m.excluded_dgs(), (std::set<uint32_t>{2, 3}));
  EXPECT_TRUE(m.dg_cc_error(1));
  ASSERT_TRUE(m.task().running());
  ASSERT_NE(m.current_subtask(), nullptr);
  EXPECT_EQ(m.current_subtask()->dg_id(), 1u);
  EXPECT_EQ(m.current_subtask()->cur_pos(), 4500u);  // the group's GPU record continues from here
  EXPECT_EQ(m.task().policy(), tvapi::CCP_AUTO_FIX);
  // The GPU picks the group up again and finishes.
  own_page->reset();
  EXPECT_FALSE(tick());
  gpu_at(1, 9000, 9000);
  EXPECT_TRUE(tick());
  EXPECT_FALSE(m.task().running());
  EXPECT_FALSE(m.dg_cc_error(1));
  EXPECT_EQ(codes(), (std::vector<int>{20027, 20030, 20027, 20030}));

  // A stored policy of none becomes stop-on-error, in the record too; a stored task whose current
  // sub-task is missing ends on the first pass.
  mgr.reset();
  auto* cc = store->mutable_message().mutable_cc_conf();
  cc->set_policy(tvapi::CCP_NONE);
  cc->mutable_cur_task()->set_running(true);
  cc->mutable_cur_task()->set_cur_idx(5);
  CCManager& again = make_manager();
  EXPECT_EQ(again.policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(conf().policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(again.current_subtask(), nullptr);
  EXPECT_TRUE(tick());
  EXPECT_FALSE(again.task().running());
}

// The service core's map of drive-group objects, seen through the adapters.
struct GroupObject {
  struct Vd {
    int32_t id;
    uint64_t offset;
    int32_t vd_id() const { return id; }
    uint64_t block_offset() const { return offset; }
  };
  int32_t mode() const { return tvapi::DGM_RAID6; }
  int32_t state() const { return state_now; }
  int32_t state_now = tvapi::DGS_OPTIMAL;
  std::map<int32_t, Vd> vds;
  uint64_t sync_end_pos() const { return 4242; }
  int data_members() const { return 4; }
  Vd* find_vd_by_offset(uint64_t block) {
    for (auto& [id, vd] : vds)
      if (block >= vd.offset && block < vd.offset + 100) return &vd;
    return nullptr;
  }
};

TEST_F(CcManagerTest, DriveGroupObjectsSeenThroughTheAdapters) {
  std::map<int32_t, std::shared_ptr<GroupObject>> dg_map;
  dg_map[1] = std::make_shared<GroupObject>();
  dg_map[1]->vds[2] = {2, 800};
  dg_map[3] = nullptr;
  const CCGroups seen_groups(dg_map);
  const CCGroupMap& v = seen_groups;
  ASSERT_EQ(v.size(), 1u);
  const CCGroup& g = *v.at(1);
  EXPECT_EQ(g.cc_mode(), tvapi::DGM_RAID6);
  EXPECT_EQ(g.cc_end_pos(), 4242u);
  EXPECT_EQ(g.cc_data_members(), 4);
  ASSERT_TRUE(g.cc_vd_at(850));
  EXPECT_EQ(g.cc_vd_at(850)->vd_id, 2);
  EXPECT_EQ(g.cc_vd_at(850)->block_offset, 800u);
  EXPECT_FALSE(g.cc_vd_at(900));
  dg_map[1]->state_now = tvapi::DGS_FAILED;
  EXPECT_EQ(g.cc_state(), tvapi::DGS_FAILED);  // a view, not a copy
  EXPECT_EQ(make_manager().start_task({}, 0, seen_groups), 0);
  EXPECT_EQ(mgr->task().sub_tasks(0).end_pos(), 4242u);
}

// The process-wide manager over the process-wide stores, and the drive groups' view of it.
TEST_F(CcManagerTest, ProcessWideManagerAndTheDriveGroupsView) {
  EXPECT_EQ(CCManager::current(), nullptr);
  EXPECT_FALSE(dgcc::current_check().running);
  dgcc::clear_dg_cc_error(1);  // no manager: nothing happens
  auto m = CCManager::instance();
  ASSERT_TRUE(m);
  EXPECT_EQ(CCManager::instance(), m);
  EXPECT_EQ(CCManager::current(), m);
  EXPECT_EQ(m->policy(), tvapi::CCP_STOP_ON_ERROR);
  EXPECT_TRUE(TarvoConfig::instance()->message().has_cc_conf());
  groups[1];
  groups[2];
  ASSERT_EQ(m->start_task({}, tvapi::CCP_AUTO_FIX, view()), 0);
  dgcc::RunningCheck c = dgcc::current_check();
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.policy, tvapi::CCP_AUTO_FIX);
  EXPECT_EQ(c.dg_id, 1);
  EXPECT_EQ(c.cur_pos, 0u);
  gpu_at(1, 300, 8000);
  EXPECT_FALSE(m->tick(view(), *own_page, nullptr));
  EXPECT_EQ(dgcc::current_check().cur_pos, 300u);
  m->set_dg_cc_error(2);
  dgcc::clear_dg_cc_error(2);
  EXPECT_FALSE(m->dg_cc_error(2));
  EXPECT_EQ(TarvoConfig::instance()->message().cc_conf().dg_cc_error().at(2), false);
  EXPECT_EQ(m->stop_current_task(), 0);
  EXPECT_FALSE(dgcc::current_check().running);
  EXPECT_EQ(dgcc::current_check().dg_id, -1);
  shutdown_cleaner().run_all();
  EXPECT_EQ(CCManager::current(), nullptr);
}

}  // namespace
}  // namespace cctest
