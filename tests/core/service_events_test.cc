// Device and driver events on the simulated machine: drives that go and come back, the driver's
// event codes, and notifications that arrive before the service is ready.

#include <string>

#include "core_fixture.h"
#include "hw/drives/physical_drive.h"
#include "raid/sets/drive_group.h"
#include "store/event_db.h"
#include "sim/names.h"

namespace {
// Events are fed to a service that runs a two-drive group, and the outcome is read from drive and
// group states, the log, the event database and the simulated world. handle_device_event only
// hands an event over, so a test must call wait_events_done before it looks at results. That wait
// runs inside with_clock once the service is started, and must not be made while the test holds
// the service lock. The last test goes the other way and checks what an arriving disk event writes
// back to the disk.
std::string lower_copy(std::string s) {
  for (char& c : s) c = char(std::tolower((unsigned char)c));
  return s;
}
}  // namespace

namespace coretest {
namespace {

class EventsTest : public CoreFixture {
 protected:
  // The configuration and its copies on the two drives must be written before the start, since the
  // service takes group 0 from them.
  void start_group() {
    write_config_with_copies(one_group_config(2), 2);
    ASSERT_EQ(start_service(), 0);
  }
  // Returns only after the event has been handled, so callers can check states at once. The lambda
  // returns 0 only to give with_clock a result.
  void driver_event(uint32_t code, const std::string& nqn) {
    service->handle_device_event({DeviceEventKind::driver_event, code, nqn});
    with_clock([&] {
      service->wait_events_done();
      return 0;
    });
  }
  // The map is keyed by NQN, and at() throws for a drive the service does not know instead of
  // adding an empty entry.
  TarvoService::PdRef pd(int i) { return service->pd_map().at(controller_nqn(i)); }
  // Counts over the whole range from 0 to the largest 64-bit value, so records of earlier steps
  // are included and a repeated event shows up as 2 instead of 1.
  int events_of(int64_t code) {
    std::vector<EventRecord> out;
    EXPECT_EQ(service->event_db()->list_events(0, ~0ull, 0, out), 0);
    int n = 0;
    for (const auto& e : out) n += e.event_type == code;
    return n;
  }
};

TEST_F(EventsTest, AHotRemovedMemberGoesMissingAndComesBackThroughHotPlug) {
  start_group();
  const std::string nqn = controller_nqn(1);
  // Created before the first event, as the lines checked below are written while events are
  // handled.
  tarvo_test::LogCapture log;
  driver_event(1, nqn + "   ");  // trailing blanks are not part of the NQN
  EXPECT_TRUE(log.has_line("info tarvo event 1 nqn " + nqn)) << log.text();
  EXPECT_EQ(pd(1)->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(service->dg_map().at(0)->state(), tvapi::DGS_DEGRADED);
  EXPECT_EQ(events_of(10010), 1);

  driver_event(1, nqn);  // already missing: nothing more
  EXPECT_EQ(events_of(10010), 1);
  EXPECT_TRUE(log.has_line("warning PD1: already missing")) << log.text();

  driver_event(0, nqn);
  // Only leaving the missing state is required; which state the returned drive takes is left open.
  EXPECT_NE(pd(1)->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(events_of(10009), 1);
  driver_event(0, nqn);  // not missing: a hot-plug is ignored
  EXPECT_EQ(events_of(10009), 1);
}

// This removal names the drive by its device path, not its NQN, so the service has to find the
// member from the path. The path is read while the drive is still present.
TEST_F(EventsTest, TheRemovalOfAMemberDiskTurnsItMissing) {
  start_group();
  const std::string path = pd(0)->dev_path();
  ASSERT_FALSE(path.empty());
  service->handle_device_event({DeviceEventKind::disk_removed, 0, path});
  with_clock([&] {
    service->wait_events_done();
    return 0;
  });
  EXPECT_EQ(pd(0)->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(service->dg_map().at(0)->state(), tvapi::DGS_DEGRADED);
}

struct CodeCase {
  uint32_t code;
  const char* nqn;
  const char* line;  // a line the event writes
};

TEST_F(EventsTest, DriverEventCodes) {
  start_group();
  const CodeCase cases[] = {
      {2, "nqn.x", "debug TarvoService::handle_pd_reset"},
      {3, "nqn.x", "debug TarvoService::handle_pd_error"},
      {0, "nqn.unknown", "debug Got PD added event of unknown NVMe: nqn.unknown"},
      {1, "nqn.unknown", "debug TarvoService::handle_pd_removed: guid 'nqn.unknown'"},
      {99, "nqn.x", "info tarvo event 99 nqn nqn.x"},
  };
  // A fresh capture for each case keeps a line from an earlier code from satisfying a later one.
  // The inner loop shows that resets, errors, unknown NQNs and unknown codes leave every
  // configured drive out of the missing state.
  for (const auto& c : cases) {
    tarvo_test::LogCapture log;
    driver_event(c.code, c.nqn);
    EXPECT_TRUE(log.has_line(c.line)) << c.code << "\n" << log.text();
    for (const auto& [guid, p] : service->pd_map()) EXPECT_NE(p->state(), tvapi::PDS_MISSING) << c.code;
  }
  // The idle check writes no info line.
  tarvo_test::LogCapture log;
  driver_event(4, "");
  EXPECT_EQ(log.count("tarvo event 4"), 0);
}

TEST_F(EventsTest, NotificationsBeforeReadyChangeNothing) {
  write_config_with_copies(one_group_config(2), 2);
  // The service is built but not started, so it is not ready when the events arrive.
  make_service();
  tarvo_test::LogCapture log;
  service->handle_device_event({DeviceEventKind::driver_event, 1, controller_nqn(0)});
  service->handle_device_event({DeviceEventKind::disk_removed, 0, "\\\\?\\whatever"});
  service->wait_events_done();
  EXPECT_TRUE(log.has_line("info tarvo event 1 nqn " + controller_nqn(0))) << log.text();
  // The driver event is still logged on arrival, but its removal handler is not reached, although
  // the NQN belongs to a configured drive.
  EXPECT_EQ(log.count("handle_pd_removed"), 0) << log.text();
}

// The thread that delivers notifications never waits for the service lock.
TEST_F(EventsTest, HandingOverDoesNotWaitForTheServiceLock) {
  start_group();
  std::unique_lock held(service->service_lock());
  // Returns although the lock is held.
  service->handle_device_event({DeviceEventKind::driver_event, 1, controller_nqn(1)});
  // Released before the wait: with the lock still held here, the handler could not finish and the
  // wait might never end.
  held.unlock();
  with_clock([&] {
    service->wait_events_done();
    return 0;
  });
  EXPECT_EQ(pd(1)->state(), tvapi::PDS_MISSING);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// The disk entry of virtual drive 0 of group 0 once the miniport shows it (the clock moves).
sim::Json vd_disk(CoreFixture& f) {
  // Stays null if no disk of this vendor appears within 2000 tries of 2 ms, about 4 seconds, so
  // callers must check the result.
  sim::Json found;
  f.with_clock([&] {
    for (int i = 0; i < 2000 && found.is_null(); ++i) {
      auto w = f.machine().world().snapshot();
      for (const auto& d : w->value("disks", sim::Json::array()))
        if (d.value("vendor", std::string()) == "TARVO") found = d;
      if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  });
  return found;
}

// Takes a new snapshot on each call, so it sees attributes changed since an earlier lookup, and
// returns null for an absent ID.
sim::Json disk_by_id(CoreFixture& f, const std::string& id) {
  for (const auto& d : f.machine().world().snapshot()->value("disks", sim::Json::array()))
    if (d.value("id", std::string()) == id) return d;
  return {};
}

TEST_F(EventsTest, AnOwnDiskOfAReadOnlyGroupIsMadeReadOnlyAtEachArrival) {
  tvapi::TarvoConfig conf = one_group_config(2);
  auto& dg = (*conf.mutable_dg_map())[0];
  // The flag is added with OR so that the flags the group already has survive.
  dg.set_flags(dg.flags() | tvapi::DGF_READONLY);
  write_config_with_copies(conf, 2);
  ASSERT_EQ(start_service(), 0);
  const sim::Json d = vd_disk(*this);
  ASSERT_FALSE(d.is_null());
  const std::string path = sim::disk_interface_path(d);
  // Lowered first, so the search does not depend on how the path is spelled. The marker is what
  // tells the service's own disks from others.
  ASSERT_NE(lower_copy(path).find(TarvoService::kOwnVdDiskMarker), std::string::npos) << path;
  // Each round clears the attributes before announcing the disk again. A bit seen in round 1 must
  // therefore come from that second arrival and cannot be left over from round 0.
  for (int round = 0; round < 2; ++round) {
    edit_world([&](sim::Json& w) {
      for (auto& x : w["disks"])
        if (x.value("id", std::string()) == d.value("id", std::string())) x["disk_attributes"] = 0;
    });
    service->handle_device_event({DeviceEventKind::disk_added, 0, path});
    with_clock([&] {
      service->wait_events_done();
      return 0;
    });
    // Only the bit of value 2 is tested, so other attributes may be set too: 3 & 2 passes, while 1
    // or an absent attribute gives 0 and fails.
    EXPECT_EQ(disk_by_id(*this, d.value("id", std::string())).value("disk_attributes", 0) & 2, 2) << round;
  }
}

}  // namespace
}  // namespace coretest
