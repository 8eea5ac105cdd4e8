// The consistency-check schedule in a fixed local zone (UTC-5): next scheduled times for each
// mode, and the minute in which a scheduled task starts.
#include "cc_fixture.h"

namespace cctest {
namespace {

using L = CcFixture;

// The clock, the groups, tick() and the local-time helpers used below all come from the base
// fixture. This empty class only gives the schedule tests a suite of their own.
class CcSchedule : public CcFixture {};

// Each row fixes the mode, the base and the present, then asks the manager for the next time. A
// monthly day that a month lacks skips that month and is not moved to its last day: day 31 asked
// on 10 April gives 31 May, and day 29 asked on 1 February 2025 gives 29 March, but 29 February in
// 2024.
TEST_F(CcSchedule, NextScheduledTimeForEachMode) {
  const struct {
    const char* what;
    int32_t mode;
    // Epoch seconds of local times. A next of 0 means that no time is scheduled (off,
    // continuously), and -1 that the mode is unknown. A base still ahead of now is expected back
    // unchanged, even for unknown mode 9. Times computed from a passed base fall on the full hour:
    // daily from a 02:30 base, asked at 10:00, gives 02:00 the next day.
    int64_t base, now, next;
  } table[] = {
      {"off", tvapi::CCS_OFF, L::local_epoch(2025, 1, 1, 2, 0), L::local_epoch(2025, 4, 9, 10, 0), 0},
      {"continuously", tvapi::CCS_CONTINUOUSLY, 0, L::local_epoch(2025, 4, 9, 10, 0), 0},
      {"base ahead", tvapi::CCS_DAILY, L::local_epoch(2025, 6, 1, 3, 0), L::local_epoch(2025, 4, 9, 10, 0),
       L::local_epoch(2025, 6, 1, 3, 0)},
      {"unknown mode, base passed", 9, L::local_epoch(2025, 1, 1, 0, 0), L::local_epoch(2025, 4, 9, 10, 0), -1},
      {"unknown mode, base ahead", 9, L::local_epoch(2025, 6, 1, 0, 0), L::local_epoch(2025, 4, 9, 10, 0),
       L::local_epoch(2025, 6, 1, 0, 0)},
      // Hourly: the next full hour, whatever the base's minute.
      {"hourly", tvapi::CCS_HOURLY, L::local_epoch(2025, 1, 1, 0, 30), L::local_epoch(2025, 4, 9, 10, 5),
       L::local_epoch(2025, 4, 9, 11, 0)},
      {"hourly over the month end", tvapi::CCS_HOURLY, L::local_epoch(2025, 1, 1, 0, 30),
       L::local_epoch(2025, 1, 31, 23, 40), L::local_epoch(2025, 2, 1, 0, 0)},
      // Daily: the base's hour today while the hour is before it, else tomorrow.
      {"daily after the hour", tvapi::CCS_DAILY, L::local_epoch(2025, 1, 1, 2, 30), L::local_epoch(2025, 4, 9, 10, 0),
       L::local_epoch(2025, 4, 10, 2, 0)},
      {"daily before the hour", tvapi::CCS_DAILY, L::local_epoch(2025, 1, 1, 2, 30), L::local_epoch(2025, 4, 9, 1, 15),
       L::local_epoch(2025, 4, 9, 2, 0)},
      {"daily within the base hour", tvapi::CCS_DAILY, L::local_epoch(2025, 1, 1, 2, 30),
       L::local_epoch(2025, 4, 9, 2, 10), L::local_epoch(2025, 4, 10, 2, 0)},
      {"daily over the year end", tvapi::CCS_DAILY, L::local_epoch(2025, 1, 1, 2, 30),
       L::local_epoch(2025, 12, 31, 22, 0), L::local_epoch(2026, 1, 1, 2, 0)},
      // Weekly: base Friday 2025-01-03 23:00.
      {"weekly on the day after the hour", tvapi::CCS_WEEKLY, L::local_epoch(2025, 1, 3, 23, 0),
       L::local_epoch(2025, 4, 11, 23, 10), L::local_epoch(2025, 4, 18, 23, 0)},
      {"weekly on the day before the hour", tvapi::CCS_WEEKLY, L::local_epoch(2025, 1, 3, 23, 0),
       L::local_epoch(2025, 4, 11, 9, 0), L::local_epoch(2025, 4, 11, 23, 0)},
      {"weekly on a Wednesday", tvapi::CCS_WEEKLY, L::local_epoch(2025, 1, 3, 23, 0),
       L::local_epoch(2025, 4, 9, 10, 0), L::local_epoch(2025, 4, 11, 23, 0)},
      {"weekly on a Saturday, over the month end", tvapi::CCS_WEEKLY, L::local_epoch(2025, 1, 3, 23, 0),
       L::local_epoch(2025, 5, 31, 1, 0), L::local_epoch(2025, 6, 6, 23, 0)},
      {"weekly base on a Sunday, asked on a Saturday", tvapi::CCS_WEEKLY, L::local_epoch(2025, 1, 5, 4, 0),
       L::local_epoch(2025, 4, 12, 4, 0), L::local_epoch(2025, 4, 13, 4, 0)},
      // Monthly.
      {"monthly day 31 asked in April", tvapi::CCS_MONTHLY, L::local_epoch(2025, 1, 31, 4, 0),
       L::local_epoch(2025, 4, 10, 12, 0), L::local_epoch(2025, 5, 31, 4, 0)},
      {"monthly day 31 after the run in January", tvapi::CCS_MONTHLY, L::local_epoch(2025, 1, 31, 4, 0),
       L::local_epoch(2025, 1, 31, 5, 0), L::local_epoch(2025, 3, 31, 4, 0)},
      {"monthly on the day before the hour", tvapi::CCS_MONTHLY, L::local_epoch(2025, 1, 15, 4, 0),
       L::local_epoch(2025, 4, 15, 3, 59), L::local_epoch(2025, 4, 15, 4, 0)},
      {"monthly over the year end", tvapi::CCS_MONTHLY, L::local_epoch(2025, 1, 15, 4, 0),
       L::local_epoch(2025, 12, 20, 0, 0), L::local_epoch(2026, 1, 15, 4, 0)},
      {"monthly day 29 in a February without it", tvapi::CCS_MONTHLY, L::local_epoch(2025, 1, 29, 4, 0),
       L::local_epoch(2025, 2, 1, 0, 0), L::local_epoch(2025, 3, 29, 4, 0)},
      {"monthly day 29 in a leap February", tvapi::CCS_MONTHLY, L::local_epoch(2024, 1, 29, 4, 0),
       L::local_epoch(2024, 2, 1, 0, 0), L::local_epoch(2024, 2, 29, 4, 0)},
  };
  // One manager serves the whole table, so each row must replace both the mode and the base left
  // by the row before it.
  CCManager& m = make_manager();
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    // next_schedule_time() takes no time argument, so the row's present has to reach it through
    // the virtual clock. Setting the clock before the mode lets both manager calls see the same
    // present.
    clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(row.now)));
    m.set_schedule_mode(row.mode, row.base);
    EXPECT_EQ(m.next_schedule_time(), row.next);
  }
}

// Unlike the next-time query, due() gets everything as arguments, so this test needs neither a
// manager nor the clock. The whole local minute matches: 02:30:00 and 02:30:59 are due, 02:29:59
// and 02:31:00 are not.
TEST_F(CcSchedule, StartsInTheMatchingMinuteOnly) {
  // The date is both a Friday and a 31st, so one base serves the weekly and the monthly rows: 11
  // April is due weekly as a Friday, and 31 May is due monthly. 30 April is not due, as a short
  // month gets no substitute day.
  const int64_t base = local_epoch(2025, 1, 31, 2, 30);  // a Friday
  const struct {
    const char* what;
    int32_t mode;
    int64_t now;
    // Hourly compares just the minute, so 17:30 matches a 02:30 base. Continuously is due in any
    // minute, but it too waits for the base: 1 January is too early. The base moment itself
    // already counts as reached.
    bool due;
  } table[] = {
      {"daily, minute begins", tvapi::CCS_DAILY, local_epoch(2025, 4, 9, 2, 30, 0), true},
      {"daily, minute ends", tvapi::CCS_DAILY, local_epoch(2025, 4, 9, 2, 30, 59), true},
      {"daily, a minute late", tvapi::CCS_DAILY, local_epoch(2025, 4, 9, 2, 31, 0), false},
      {"daily, a second early", tvapi::CCS_DAILY, local_epoch(2025, 4, 9, 2, 29, 59), false},
      {"daily, before the base", tvapi::CCS_DAILY, local_epoch(2025, 1, 30, 2, 30), false},
      {"daily, at the base", tvapi::CCS_DAILY, base, true},
      {"hourly, another hour", tvapi::CCS_HOURLY, local_epoch(2025, 4, 9, 17, 30, 5), true},
      {"hourly, another minute", tvapi::CCS_HOURLY, local_epoch(2025, 4, 9, 17, 31), false},
      {"weekly, Friday", tvapi::CCS_WEEKLY, local_epoch(2025, 4, 11, 2, 30), true},
      {"weekly, Thursday", tvapi::CCS_WEEKLY, local_epoch(2025, 4, 10, 2, 30), false},
      {"monthly, the 31st", tvapi::CCS_MONTHLY, local_epoch(2025, 5, 31, 2, 30), true},
      {"monthly, the 30th of April", tvapi::CCS_MONTHLY, local_epoch(2025, 4, 30, 2, 30), false},
      {"continuously", tvapi::CCS_CONTINUOUSLY, local_epoch(2025, 4, 9, 7, 7), true},
      {"continuously, before the base", tvapi::CCS_CONTINUOUSLY, local_epoch(2025, 1, 1, 7, 7), false},
      {"off", tvapi::CCS_OFF, base, false},
      {"unknown mode", 9, base, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(cc_schedule::due(row.mode, base, row.now), row.due);
  }
}

// The local time follows the platform's zone, daylight saving included.
TEST_F(CcSchedule, LocalTimeRoundTripsThroughTheZone) {
  // This replaces the fixture's UTC-5. The first number is the full offset with daylight saving
  // already in it: 10:00 UTC must come out as 12:00, not 13:00.
  clock->set_zone({2 * 3600, 3600, true, "CEST"});
  const int64_t t = 1744192800;  // 2025-04-09 10:00:00 UTC
  const auto l = cc_schedule::to_local(t);
  EXPECT_EQ(l.year, 2025);
  // Months count from 0, so April is 3, and weekdays count from Sunday as 0, so Wednesday is 3.
  // The year is the full number.
  EXPECT_EQ(l.mon, 3);
  EXPECT_EQ(l.mday, 9);
  EXPECT_EQ(l.hour, 12);
  EXPECT_EQ(l.wday, 3);
  EXPECT_EQ(cc_schedule::from_local(l), t);
  auto over = l;
  // The hour becomes 12 + 720 = 732, far outside a day. from_local() has to carry it into days and
  // months, giving a time exactly 30 days later.
  over.hour += 24 * 30;  // overflowing fields are normalised
  EXPECT_EQ(cc_schedule::from_local(over), t + 30 * 86400);
}

// A scheduled task starts on the pass in the base's minute, with the manager's policy, over the
// groups that are neither RAID0 nor excluded; outside the minute nothing starts.
TEST_F(CcSchedule, TickStartsAScheduledTask) {
  // Group 0 drops out by its mode and group 3 by the exclusion list below, which leaves groups 1
  // and 2 for the task.
  groups[0].mode = tvapi::DGM_RAID0;
  groups[1].mode = tvapi::DGM_RAID5;
  groups[2].mode = tvapi::DGM_RAID1;
  groups[3].mode = tvapi::DGM_RAID6;
  CCManager& m = make_manager();
  m.set_excluded_dgs({3});
  m.set_policy(tvapi::CCP_AUTO_FIX);
  // The base lies eight days back, so only the time of day decides whether a pass is due.
  m.set_schedule_mode(tvapi::CCS_DAILY, local_epoch(2025, 4, 1, 2, 30));
  set_local_time(2025, 4, 9, 2, 29, 59);
  EXPECT_FALSE(tick());
  EXPECT_FALSE(m.task().running());
  // No group at all: nothing starts even in the minute.
  set_local_time(2025, 4, 9, 2, 30, 1);
  // This pass must not use up the minute either: the next one, at the same clock time but with
  // groups, still has to start the task.
  EXPECT_FALSE(m.tick({}, *own_page, gpu));
  EXPECT_TRUE(tick());
  const auto& t = m.task();
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.policy(), tvapi::CCP_AUTO_FIX);
  // The indexed reads below need both entries, so a wrong count ends the test here.
  ASSERT_EQ(t.sub_tasks_size(), 2);
  EXPECT_EQ(t.sub_tasks(0).dg_id(), 1u);
  EXPECT_EQ(t.sub_tasks(1).dg_id(), 2u);
  EXPECT_EQ(t.started_epoch(), now());
  // Two groups are in the task but just one start event is expected, because the second group's
  // event comes when its own check begins.
  EXPECT_EQ(codes(), std::vector<int>{20027});
  // The task must already be in the stored configuration when the pass returns. Comparing the
  // serialised bytes covers its fields at once, not just those checked above.
  EXPECT_EQ(conf().cur_task().SerializeAsString(), t.SerializeAsString());
}

}  // namespace
}  // namespace cctest
