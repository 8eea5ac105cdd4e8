// Device and power notifications: records decoded from their bytes, and what reaches the core.
#include <cstring>

#include "host/notifications.h"
#include "host_fixture.h"
#include "plat/device_events.h"
#include "sim/names.h"
#include "sim/world_edit.h"

namespace hosttest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Overwrites everything from the text to the end of the record and leaves the size field as it
// was, so no zero byte, and no zero UTF-16 unit, is left for a decoder to stop at.
Bytes without_terminator(Bytes b, std::size_t text_start) {
  for (std::size_t i = text_start; i < b.size(); ++i) b[i] = 'x';
  return b;
}

TEST(NotificationRecords, DecodedFromTheirBytesWithinTheRecordSize) {
  // The interface record: class GUID at 12, UTF-16 path from 28; size rounded to 8.
  const Bytes iface = sim::encode_interface_record(plat::kGuidDevinterfaceDisk, "\\\\?\\scsi#disk&ven_x#1#{53f5}");
  // Byte 4 is the low byte of the device type, after the four-byte size; 5 is the Windows value
  // for a device interface. The two checks below show the text is little-endian UTF-16: the
  // character first, then a zero high byte.
  ASSERT_EQ(iface[4], 5);
  ASSERT_EQ(iface[28], '\\');
  ASSERT_EQ(iface[29], 0);
  auto r = decode_interface_record(iface.data());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "\\\\?\\scsi#disk&ven_x#1#{53f5}");
  EXPECT_EQ(r->interface_class, plat::kGuidDevinterfaceDisk);

  // UTF-16 units keep their low byte.
  Bytes wide = sim::encode_interface_record(plat::kGuidDevinterfaceDisk, "ab");
  // Byte 28 holds 0x61 and byte 29 is the high byte of the same unit, so the unit becomes 0x0161
  // and narrows back to 0x61, 'a'.
  wide[29] = 0x01;  // 'a' becomes U+0161
  EXPECT_EQ(decode_interface_record(wide.data())->path, "ab");

  // The handle record: event code at 52, text from 56.
  const Bytes handle = sim::encode_handle_record(0x44, 0x55, kTarvoEventGuid, 0x1234, "nqn.2014-08.org.example:disk7");
  std::uint32_t code = 0;
  // Copied out rather than read through a cast pointer, which would break the aliasing rules.
  std::memcpy(&code, &handle[52], 4);
  ASSERT_EQ(code, 0x1234u);
  ASSERT_EQ(handle[56], 'n');
  auto h = decode_handle_record(handle.data());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->event_code, 0x1234u);
  EXPECT_EQ(h->text, "nqn.2014-08.org.example:disk7");
  EXPECT_EQ(h->event_guid, kTarvoEventGuid);

  // Refused: texts without their terminator inside the record, sizes shorter than the fields.
  EXPECT_FALSE(decode_interface_record(without_terminator(iface, 28).data()));
  EXPECT_FALSE(decode_handle_record(without_terminator(handle, 56).data()));
  Bytes short_size = handle;
  // The event code takes bytes 52 to 55, so a size of 54 covers only half of it. The whole record
  // is shorter than 256 bytes, so changing byte 0 alone sets the size.
  short_size[0] = 54;  // the size field ends inside the event code
  EXPECT_FALSE(decode_handle_record(short_size.data()));
  // A unit narrowing to NUL would cut the path short and name another device.
  Bytes nul_unit = iface;
  // Unit 10 of the path is the 'i' of "disk", at bytes 48 and 49. Narrowed to a zero byte, it
  // would leave the path as "\\?\scsi#d".
  nul_unit[28 + 2 * 10] = 0x00;
  nul_unit[28 + 2 * 10 + 1] = 0x01;  // U+0100
  EXPECT_FALSE(decode_interface_record(nul_unit.data()));
  Bytes cut = iface;
  // Bytes 28 and 29 are all the text that a size of 30 leaves. The real terminator is still in the
  // buffer, but beyond the stated size, so it must not count.
  cut[0] = 30;  // a size ending right after the path's first unit: no terminator within it
  EXPECT_FALSE(decode_interface_record(cut.data()));
  EXPECT_FALSE(decode_interface_record(handle.data())) << "wrong kind";
  EXPECT_FALSE(record_kind(nullptr));
}

// Gives the notification handlers a core without starting a run: the fake is made here and set as
// the core reference directly, not through the factories.
class DeviceEventTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    core_holder_ = std::make_shared<FakeCore>(calls_);
    set_core_ref(core_holder_);
  }
  void TearDown() override {
    // The reference is cleared before the core is released and before the base class takes the
    // machine down.
    set_core_ref(nullptr);
    core_holder_.reset();
    HostTest::TearDown();
  }
  std::vector<std::string> handle(std::uint32_t type, const Bytes& record) {
    // Clearing first means the result holds only what this one record caused. It is read straight
    // after the call, so the handler has to do its work on the calling thread.
    calls_.clear();
    HandleDeviceEvent(type, record.data());
    return calls_.list();
  }
  std::shared_ptr<FakeCore> core_holder_;
};

TEST_F(DeviceEventTest, EachRecordReachesItsHandler) {
  const sim::Json w = *machine().world().snapshot();
  const sim::Json& ctrl = w["nvme_controllers"][0];
  const std::string nvme_path = sim::nvme_disk_interface_path(ctrl);
  const std::string nqn = ctrl["subnqn"].get<std::string>();
  const std::string virtual_path = "\\\\?\\scsi#disk&ven_tarvo&prod_virtual#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  const auto disk = [](const std::string& p) { return sim::encode_interface_record(plat::kGuidDevinterfaceDisk, p); };
  const auto driver = [](const plat::Guid& g) { return sim::encode_handle_record(1, 2, g, 9, "nqn.x:y"); };
  plat::Guid other = kTarvoEventGuid;
  // One flipped bit is enough to make it another GUID, so a match on part of the GUID would fail
  // the test.
  other.data1 ^= 1;

  struct Case {
    const char* what;
    std::uint32_t type;
    Bytes record;
    std::vector<std::string> calls;
  };
  // An empty list means the event must stop before the core. An NVMe arrival gives two calls in a
  // fixed order, the subsystem and then the disk, while a path that matches no controller gives
  // only the disk. The driver records carry code 9 and the text nqn.x:y, which become
  // "driver_event 9 nqn.x:y".
  const std::vector<Case> cases = {
      {"NVMe arrival: identified first", plat::kDbtDeviceArrival, disk(nvme_path),
       {"nvme_subsys_added " + nqn, "disk_added " + nvme_path}},
      {"unidentified arrival", plat::kDbtDeviceArrival, disk(virtual_path), {"disk_added " + virtual_path}},
      {"removal", plat::kDbtDeviceRemoveComplete, disk(nvme_path), {"disk_removed " + nvme_path}},
      {"query remove", plat::kDbtDeviceQueryRemove, disk(nvme_path), {}},
      {"driver event", plat::kDbtCustomEvent, driver(kTarvoEventGuid), {"driver_event 9 nqn.x:y"}},
      {"custom event of another GUID", plat::kDbtCustomEvent, driver(other), {}},
      {"driver record that is no custom event", plat::kDbtDeviceArrival, driver(kTarvoEventGuid), {}},
      {"driver text without terminator", plat::kDbtCustomEvent, without_terminator(driver(kTarvoEventGuid), 56), {}},
      {"path without terminator", plat::kDbtDeviceArrival, without_terminator(disk(nvme_path), 28), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.type, c.record), c.calls) << c.what;
  // 32772 is 0x8004, the Windows code for a completed removal, so this line comes from the removal
  // case.
  EXPECT_TRUE(log_.has_line("debug HandleDeviceEvent: evType 32772 devpath " + nvme_path));
  EXPECT_TRUE(log_.contains("record refused"));
}

TEST_F(DeviceEventTest, PowerEventsOnlyLog) {
  HandlePowerEvent(plat::kPbtApmSuspend, nullptr);
  HandlePowerEvent(plat::kPbtApmResumeSuspend, nullptr);
  HandlePowerEvent(10, nullptr);
  EXPECT_TRUE(log_.has_line("debug HandlePowerEvent PBT_APMSUSPEND"));
  EXPECT_TRUE(log_.has_line("debug HandlePowerEvent PBT_APMRESUMESUSPEND"));
  // Two lines for three events: the event with code 10 is neither of the two named ones and leaves
  // no line.
  EXPECT_EQ(log_.count("HandlePowerEvent"), 2);
  EXPECT_TRUE(calls_.list().empty());
}

TEST_F(DeviceEventTest, TheMachineRaisesArrivalsRemovalsAndDriverEventsAsItChanges) {
  std::thread window([] { device_event_window_thread(0x99); });
  // The world is changed only once both registrations are in place, so the changes below have a
  // receiver for the disk and for the driver event.
  ASSERT_TRUE(eventually([&] { return events().registration_count() == 2; }));
  std::int64_t id = -1;
  machine().world().update([&](sim::Json& w) {
    id = sim::add_nvme_controller(w, {});
    w["driver_events"] = sim::Json::array({{{"code", 3}, {"nqn", "nqn.a:b"}}});
    return true;
  });
  // A copy of the world that stays in scope, because the controller found on the next line is
  // looked up inside it.
  const sim::Json w = *machine().world().snapshot();
  const std::string path = sim::nvme_disk_interface_path(*sim::find_nvme_controller(w, id));
  // Searches for the two entries instead of comparing the whole list, since other calls, such as
  // the one naming the subsystem, may come between them.
  ASSERT_TRUE(eventually([&] {
    const auto c = calls_.list();
    return std::find(c.begin(), c.end(), "disk_added " + path) != c.end() &&
           std::find(c.begin(), c.end(), "driver_event 3 nqn.a:b") != c.end();
  }));
  EXPECT_FALSE(machine().world().snapshot()->contains("driver_events")) << "raised once, then taken out";
  machine().world().update([&](sim::Json& w2) { return sim::remove_nvme_controller(w2, id); });
  ASSERT_TRUE(eventually([&] {
    const auto c = calls_.list();
    return std::find(c.begin(), c.end(), "disk_removed " + path) != c.end();
  }));
  // The quit message ends the window thread's loop, without which join would wait for good. The
  // count of 0 afterwards shows that the thread took back its registrations on the way out.
  ASSERT_EQ(events().post_message(notify_window().load(), plat::kWmQuit, 0, 0), 0u);
  window.join();
  EXPECT_EQ(events().registration_count(), 0);
}

// The watcher's thread may first look at the machine after the registration call has returned and
// the machine has changed meanwhile: that change still arrives. A fresh notification object each
// round, with the machine changed straight after its first registration.
TEST_F(DeviceEventTest, ADiskAddedRightAfterTheFirstRegistrationArrives) {
  auto services = std::static_pointer_cast<sim::ServiceManagerSim>(machine().interfaces().service_manager);
  ASSERT_TRUE(services);
  // Whether the watcher looks before or after the change depends on thread timing, so one round
  // could pass by luck.
  for (int round = 0; round < 10; ++round) {
    sim::DeviceEventsSim fresh(machine(), services);
    // The window procedure does nothing: the arrivals are read from the message loop below.
    ASSERT_EQ(fresh.register_window_class("watch", [](plat::WindowHandle, std::uint32_t, std::uint64_t, std::uint64_t) {
      return std::int64_t{0};
    }), 0u);
    plat::WindowHandle window = 0;
    ASSERT_EQ(fresh.create_window("watch", window), 0u);
    const Bytes filter = sim::encode_interface_record(plat::kGuidDevinterfaceDisk, "");
    plat::NotifyHandle handle = 0;
    ASSERT_EQ(fresh.register_notification(window, plat::RecipientKind::window_handle, filter.data(), handle), 0u);
    std::int64_t id = -1;
    machine().world().update([&](sim::Json& w) {
      id = sim::add_nvme_controller(w, {});
      return true;
    });
    // The snapshot is a temporary that lives to the end of this statement, so the path is worked
    // out here and kept as a string.
    const std::string path = sim::nvme_disk_interface_path(*sim::find_nvme_controller(*machine().world().snapshot(), id));

    std::mutex mu;
    std::vector<std::string> arrivals;
    std::thread loop([&] {
      plat::WindowMessage m;
      // As with the Windows call, a result of 0 means the quit message, which ends the loop; a
      // negative one, an error, ends it too.
      while (fresh.get_message(window, m) > 0) {
        if (m.message != plat::kWmDeviceChange || m.wparam != plat::kDbtDeviceArrival) continue;
        if (auto r = decode_interface_record(m.data.data())) {
          std::lock_guard g(mu);
          arrivals.push_back(r->path);
        }
      }
    });
    // The result is kept and asserted only after the join: a failed ASSERT returns from the test
    // at once, and destroying a thread that is still joinable ends the whole program.
    const bool arrived = eventually([&] {
      std::lock_guard g(mu);
      return std::find(arrivals.begin(), arrivals.end(), path) != arrivals.end();
    }, std::chrono::seconds(5));
    fresh.post_message(window, plat::kWmQuit, 0, 0);
    loop.join();
    fresh.unregister_notification(handle);
    ASSERT_TRUE(arrived) << "round " << round << ": " << path;
  }
}

TEST_F(DeviceEventTest, RegistrationFailuresAreLogged) {
  std::thread window([] { device_event_window_thread(0x99); });
  // Posting needs a window handle, so the test waits for the window and not for the registrations.
  ASSERT_TRUE(eventually([&] { return notify_window().load() != 0; }));
  ASSERT_EQ(events().post_message(notify_window().load(), plat::kWmQuit, 0, 0), 0u);
  window.join();
  // From here on a registration of the interface kind fails, so only the second window thread
  // meets the fault.
  machine().faults().add({"device_events.register", "interface", std::nullopt, 8, -1, {}});
  std::thread window2([] { device_event_window_thread(0x99); });
  ASSERT_TRUE(eventually([&] { return log_.contains("Failed register disk device interface notify"); }));
  // A failed registration does not end the thread: it goes on to its message loop and leaves only
  // on the quit message.
  ASSERT_TRUE(eventually([&] { return notify_window().load() != 0; }));
  ASSERT_EQ(events().post_message(notify_window().load(), plat::kWmQuit, 0, 0), 0u);
  window2.join();
  EXPECT_EQ(events().registration_count(), 0);
}

}  // namespace
}  // namespace hosttest
