// The machine changing under the running service, seen through both programs: a member pulled
// with tarvo-sim and a global spare rebuilding in its place; consistency checks started by hand
// and by the schedule; a locked self-encrypting member unlocked at start with its key; the slot
// indicators the service asked for; a virtual drive's disk after a restart within its delay.
#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <set>

#include "harness.h"
#include "hw/sed/opal_command.h"
#include "sim/world_edit.h"

extern bool g_own_network;

namespace e2e {
namespace {

using sim::Json;
using namespace std::chrono_literals;

// Slot Control of the simulated slots' ports: attention indicator in bits 7:6 of byte 0x78, power
// indicator in bits 1:0 of byte 0x79 (the encodings of led_conf/simulated).
constexpr unsigned kAttnReg = 0x78, kPwrReg = 0x79;
constexpr unsigned kAttnOn = 0x40, kAttnOff = 0xC0, kPwrOn = 0x01, kPwrOff = 0x03;

// The NQN and slot port of controller i of the small machine below.
std::string nqn(int i) { return "nqn.2023-06.io.simdisk:nvme:SIM05a1700" + std::to_string(i); }
std::string slot_bdf(int i) { return "0000:40:0" + std::to_string(i + 1) + ".0"; }

struct Event {
  std::uint64_t type = 0;
  std::int64_t epoch = 0;
  std::string message;
};

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_own_network) GTEST_SKIP() << "no network namespace of its own";
    ASSERT_TRUE(root_.installed());
  }

  // `n` NVMe controllers of 2 GiB and background jobs fast enough to end a member in about a
  // second; `edit` changes the world before the service first sees it.
  void start(int n, const std::function<void(Json&)>& edit = {}) {
    Json w = sim::default_world();
    w["nvme_controllers"] = Json::array();  // a machine of its own, not drives removed from one
    sim::NvmeControllerSpec spec;
    spec.size_bytes = 2 * sim::kGiB;
    for (int i = 0; i < n; ++i) sim::add_nvme_controller(w, spec);
    w["gpus"][0]["job_rate"] = 1 << 22;
    if (edit) edit(w);
    root_.write_world(w);
    service_.emplace(root_);
    ASSERT_TRUE(service_->wait_ready()) << service_->log();
  }

  ProductRoot::Result ok(const std::vector<std::string>& args, const std::optional<std::string>& input = {}) {
    return root_.ctl_ok(args, input);
  }
  Json json(std::vector<std::string> args) { return root_.ctl_json(std::move(args)); }
  static std::string join(const std::vector<std::string>& args) { return ProductRoot::command_line(args); }
  void sim_ok(const std::vector<std::string>& args) {
    const auto r = root_.sim(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  void create_pds(int n) {
    std::vector<std::string> args = {"create", "pd", "-q"};
    for (int i = 0; i < n; ++i) args.push_back(nqn(i));
    ok(args);
  }

  std::string pd_state(int id) {
    for (const auto& pd : json({"list", "pd"}))
      if (pd.value("PdId", -1) == id) return pd.value("State", std::string());
    return "(no PD" + std::to_string(id) + ")";
  }
  std::string dg_state(int id) {
    for (const auto& dg : json({"list", "dg"}))
      if (dg.value("DgId", -1) == id) return dg.value("State", std::string());
    return "(no DG" + std::to_string(id) + ")";
  }
  std::vector<Event> events() {
    std::vector<Event> out;
    for (const auto& e : json({"list", "event"})) {
      out.push_back({e.value("EventType", std::uint64_t{0}), e.value("Epoch", std::int64_t{0}),
                     e.value("Message", std::string())});
    }
    return out;
  }
  // The event types in the order recorded, only those of `wanted`.
  std::vector<std::uint64_t> event_types(const std::set<std::uint64_t>& wanted) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events())
      if (wanted.count(e.type)) out.push_back(e.type);
    return out;
  }
  static std::string describe(const std::vector<Event>& es) {
    std::string s;
    for (const auto& e : es) s += std::to_string(e.type) + " " + e.message + "\n";
    return s;
  }

  // The values written to one register of a slot, oldest first (the machine's register journal).
  std::vector<unsigned> slot_writes(const std::string& bdf, unsigned offset) {
    std::vector<unsigned> out;
    std::istringstream in(ProductRoot::read(root_.sim_dir() / "pci_config.log"));
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("bdf", std::string()) == bdf && j.value("offset", 0u) == offset)
        out.push_back(j.value("after", 0u));
    }
    return out;
  }
  // The indicators a slot was last set to: {power, attention} byte values.
  std::pair<unsigned, unsigned> slot_leds(const std::string& bdf) {
    const auto p = slot_writes(bdf, kPwrReg), a = slot_writes(bdf, kAttnReg);
    return {p.empty() ? 0u : p.back(), a.empty() ? 0u : a.back()};
  }

  ProductRoot root_;
  std::optional<Service> service_;
};

// A RAID 1 member pulled from its bay: the group degrades, the global spare takes the member's
// place and rebuilds to the end, and the group is optimal again; the pulled drive's empty bay
// shows the missing pattern and the spare's the rebuild pattern until it is online. The pulled
// drive, plugged back, returns as a free drive.
TEST_F(MachineTest, PulledMemberIsReplacedByTheGlobalSpareWhichRebuildsToTheEnd) {
  start(4);
  // The machine's drive list names each drive by the NQN that create pd takes.
  const auto shown = root_.sim({"show"});
  ASSERT_EQ(shown.status, 0) << shown.output;
  for (int i = 0; i < 4; ++i) EXPECT_NE(shown.output.find(" " + nqn(i) + "\n"), std::string::npos) << shown.output;
  create_pds(4);
  ok({"create", "dg", "-q", "raid1", "0", "1"});
  ok({"edit", "pd", "2", "hotspare", "global"});
  ASSERT_EQ(dg_state(0), "OPTIMAL");
  ASSERT_EQ(pd_state(2), "UNCONFIGURED_GOOD (HOTSPARE: global)");
  const std::size_t before = events().size();
  const std::size_t bay_writes = slot_writes(slot_bdf(1), kAttnReg).size();

  sim_ok({"unplug", "1"});
  ASSERT_TRUE(wait_until([&] { return pd_state(1) == "MISSING"; })) << pd_state(1);
  ASSERT_TRUE(wait_until([&] { return pd_state(2) == "ONLINE" && dg_state(0) == "OPTIMAL"; }, 20s))
      << pd_state(2) << " / " << dg_state(0);

  std::vector<Event> after = events();
  after.erase(after.begin(), after.begin() + std::ptrdiff_t(std::min(before, after.size())));
  std::vector<std::uint64_t> order;
  for (const auto& e : after)
    if (e.type == 10010 || e.type == 20002 || e.type == 20006 || e.type == 20005) order.push_back(e.type);
  // Hot-removed, degraded, recovery (the spare rebuilding), optimal.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10010, 20002, 20006, 20005})) << describe(after);
  auto has = [&](const std::string& text) {
    for (const auto& e : after)
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("Physical Drive 1 has been hot-removed.")) << describe(after);
  EXPECT_TRUE(has("Physical Drive 2 state has transitioned from unconfigured good to rebuild.")) << describe(after);
  EXPECT_TRUE(has("Physical Drive 2 state has transitioned from rebuild to online.")) << describe(after);

  // The group is PD0 and PD2 now; the spare is no spare any more.
  std::set<int> members;
  for (const auto& pd : json({"list", "pd", "--dg-id", "0"})) members.insert(pd.value("PdId", -1));
  EXPECT_EQ(members, (std::set<int>{0, 2}));
  EXPECT_EQ(pd_state(2), "ONLINE");

  // Slot indicators: the empty bay off/off (missing), the spare's bay on/on while rebuilding and
  // off/off (normal) once online.
  EXPECT_GT(slot_writes(slot_bdf(1), kAttnReg).size(), bay_writes);  // the empty bay was set
  EXPECT_EQ(slot_leds(slot_bdf(1)), std::make_pair(kPwrOff, kAttnOff));
  const auto spare_attn = slot_writes(slot_bdf(2), kAttnReg);
  const auto spare_pwr = slot_writes(slot_bdf(2), kPwrReg);
  EXPECT_NE(std::find(spare_attn.begin(), spare_attn.end(), kAttnOn), spare_attn.end());
  EXPECT_NE(std::find(spare_pwr.begin(), spare_pwr.end(), kPwrOn), spare_pwr.end());
  EXPECT_EQ(slot_leds(slot_bdf(2)), std::make_pair(kPwrOff, kAttnOff));

  // Plugged back, the replaced drive is a free drive again.
  sim_ok({"plug", "1"});
  EXPECT_TRUE(wait_until([&] { return pd_state(1) == "UNCONFIGURED_GOOD"; })) << pd_state(1);
  EXPECT_EQ(event_types({10009}), std::vector<std::uint64_t>{10009});
  EXPECT_EQ(dg_state(0), "OPTIMAL");
}

// Locating blinks a slot's attention indicator until it is stopped; a drive marked bad shows the
// failure pattern.
TEST_F(MachineTest, SlotIndicatorsFollowLocatingAndMarkers) {
  start(2);
  create_pds(2);
  const std::string bay = slot_bdf(0);
  ASSERT_EQ(slot_leds(bay), std::make_pair(kPwrOff, kAttnOff));  // normal

  ok({"edit", "pd", "0", "locating", "start"});
  std::size_t blinks = 0;
  EXPECT_TRUE(wait_until([&] {
    const auto a = slot_writes(bay, kAttnReg);
    blinks = 0;
    for (std::size_t i = 1; i < a.size(); ++i) blinks += a[i] != a[i - 1];
    return blinks >= 3;
  })) << blinks;

  ok({"edit", "pd", "0", "locating", "stop"});
  EXPECT_EQ(slot_leds(bay), std::make_pair(kPwrOff, kAttnOff));
  const std::size_t writes = slot_writes(bay, kAttnReg).size();
  std::this_thread::sleep_for(600ms);  // more than two blink periods: nothing blinks any more
  EXPECT_EQ(slot_writes(bay, kAttnReg).size(), writes);

  ok({"edit", "pd", "0", "marker", "bad"});
  EXPECT_EQ(pd_state(0), "UNCONFIGURED_BAD");
  EXPECT_EQ(slot_leds(bay), std::make_pair(kPwrOff, kAttnOn));
  EXPECT_EQ(slot_leds(slot_bdf(1)), std::make_pair(kPwrOff, kAttnOff));  // the other bay untouched
}

// A manual check on a RAID 5 group that meets a finding stops on it (the default policy) with its
// events; an hourly schedule starts the next check at the full hour of the machine's clock, which
// is set to just before one, and that check runs to its end.
TEST_F(MachineTest, ManualAndScheduledConsistencyChecksWithTheirEvents) {
  // The machine's clock 10 s before a full local hour: the current hour's start on the host's, so
  // that the machine's clock runs behind the host's (tarvoctl lists events up to the host's now).
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_min = local.tm_sec = 0;
  local.tm_isdst = -1;
  const std::time_t hour = std::mktime(&local);
  const std::int64_t offset = std::int64_t(hour - now) - 10;
  auto machine_now = [&] { return std::int64_t(std::time(nullptr)) + offset; };
  start(3, [&](Json& w) { w["clock"] = {{"wall_offset_seconds", offset}}; });

  create_pds(3);
  ok({"create", "dg", "-q", "raid5", "0-2"});
  ok({"create", "vd", "0", "1G"});

  // The GPU will find one block fixed and one inconsistent in the next check (RAID 5 of three
  // members: unit p covers group blocks 2p and 2p+1).
  sim::WorldStore(root_.sim_dir()).update([](Json& w) {
    w["gpus"][0]["inject"] = {{"cc_events", Json::array({(std::uint64_t{2} << 56) | 40, (std::uint64_t{1} << 56) | 41})}};
    return true;
  });
  ok({"start", "cc", "manual_task"});
  ASSERT_TRUE(wait_until([&] { return !json({"describe", "cc"})["CurrentTask"].value("Running", true); }))
      << json({"describe", "cc"}).dump();
  const Json task = json({"describe", "cc"})["CurrentTask"];
  ASSERT_EQ(task["SubTasks"].size(), 1u) << task.dump();
  EXPECT_TRUE(task["SubTasks"][0].value("Aborted", false));
  EXPECT_GT(task["SubTasks"][0].value("EndEpoch", 0), 0);
  // Started, a block fixed and one found inside VD0, stopped on the finding.
  EXPECT_EQ(event_types({20027, 30006, 30007, 20021, 20030}), (std::vector<std::uint64_t>{20027, 30006, 30007, 20021}))
      << describe(events());
  // Unit 41 of two data members is group blocks 82~83; VD0 starts after the head stripe (block 2).
  std::string found;
  for (const auto& e : events())
    if (e.type == 30007) found = e.message;
  EXPECT_NE(found.find("82~83"), std::string::npos) << found;
  EXPECT_NE(found.find("VD0 block 80~81"), std::string::npos) << found;
  EXPECT_NE(root_.ctl({"stop", "cc"}).status, 0);  // no task runs any more

  // The schedule: every hour from the full hour on.
  char date[40];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  ok({"set", "cc", "schedule_mode", "hourly", date, std::to_string(local.tm_hour)});
  const Json cc = json({"describe", "cc"});
  EXPECT_EQ(cc.value("ScheduleMode", std::string()), "hourly");
  EXPECT_EQ(cc.value("ScheduleBaseTime", std::int64_t{0}), std::int64_t(hour));
  if (machine_now() < hour) {
    EXPECT_EQ(cc.value("NextScheduleTime", std::int64_t{0}), std::int64_t(hour)) << cc.dump();
  }

  // The scheduled check: nothing before the hour, a whole check from it on.
  ASSERT_TRUE(wait_until([&] { return !event_types({20030}).empty(); }, 30s)) << describe(events());
  std::int64_t started = 0, completed = 0;
  int starts = 0;
  for (const auto& e : events()) {
    if (e.type == 20027 && ++starts == 2) started = e.epoch;
    if (e.type == 20030) completed = e.epoch;
  }
  EXPECT_GE(started, std::int64_t(hour));
  EXPECT_LT(started, std::int64_t(hour) + 60);
  EXPECT_GE(completed, started);
}

// A self-encrypting member of a RAID 1 group: its stored key unlocks it when the drive is
// created and, locked again as a power cycle leaves it, at the next start, so the group comes back
// whole; a drive without a key stays locked. The service was stopped right after a virtual drive
// was made, before its disk appeared: the disk appears after the start all the same. The key shows
// in no output, log or world file.
TEST_F(MachineTest, LockedSelfEncryptingMemberIsUnlockedAtStartWithItsKey) {
  const std::string key = "e2e-Drive key 7";
  std::array<uint8_t, kOpalChallengeLength> challenge{};
  ASSERT_EQ(opal_host_challenge(key.c_str(), challenge, COpalPwdHash_OpenSSL()), 0);
  std::string pin;
  for (uint8_t b : challenge) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    pin += hex;
  }
  start(3, [&](Json& w) {
    for (int id : {0, 1}) {
      (*sim::find_nvme_controller(w, id))["opal"] = {
          {"ssc", "opal2"}, {"locking_enabled", true}, {"locked", true}, {"admin1_pin", pin}};
    }
  });
  auto locked = [&](int id) {
    const Json w = root_.world();
    return (*sim::find_nvme_controller(w, id))["opal"].value("locked", false);
  };

  const fs::path keys = root_.sim_dir().parent_path() / "keys.txt";
  std::ofstream(keys) << nqn(0) << "," << key << "\n";
  std::string outputs = ok({"edit", "config", "sed", "file", keys.string()}).output;
  fs::remove(keys);
  create_pds(3);
  EXPECT_FALSE(locked(0));
  EXPECT_TRUE(locked(1));
  outputs += ok({"create", "dg", "-q", "raid1", "0", "2"}).output;
  ok({"create", "vd", "0", "512M"});

  ASSERT_EQ(service_->stop(), 0);
  sim::WorldStore(root_.sim_dir()).update([&](Json& w) {
    (*sim::find_nvme_controller(w, 0))["opal"]["locked"] = true;  // as a power cycle leaves it
    return true;
  });
  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_FALSE(locked(0));
  EXPECT_TRUE(locked(1));
  EXPECT_EQ(pd_state(0), "ONLINE");
  EXPECT_EQ(dg_state(0), "OPTIMAL");

  auto disk = [&] {
    const Json w = root_.world();
    for (const auto& d : w["disks"])
      if (d.value("id", std::string()) == "vd0_0") return true;
    return false;
  };
  EXPECT_TRUE(wait_until(disk, 10s));
  EXPECT_TRUE(wait_until([&] {
    const Json vds = json({"list", "vd"});
    return vds.size() == 1 && vds[0].value("DevPath", std::string()).starts_with("\\\\.\\PHYSICALDRIVE");
  })) << json({"list", "vd"}).dump();

  const Json sed = json({"describe", "config", "sed"});
  outputs += sed.dump();
  EXPECT_NE(sed.dump().find(nqn(0)), std::string::npos) << sed.dump();
  EXPECT_EQ(outputs.find(key), std::string::npos);
  EXPECT_EQ(root_.log().find(key), std::string::npos);
  EXPECT_EQ(root_.world().dump().find(key), std::string::npos);

  // The configuration on another machine (a new machine secret): the stored key cannot be unsealed,
  // so the locked drive cannot be unlocked. It shows as missing, with its event, and its group runs
  // degraded, before any I/O fails.
  const size_t missing_before = event_types({10003}).size();
  ASSERT_EQ(service_->stop(), 0);
  fs::remove(root_.sim_dir() / "machine_secret");
  sim::WorldStore(root_.sim_dir()).update([&](Json& w) {
    (*sim::find_nvme_controller(w, 0))["opal"]["locked"] = true;
    return true;
  });
  service_->start();
  ASSERT_TRUE(service_->wait_ready()) << service_->log();
  EXPECT_TRUE(locked(0));
  EXPECT_EQ(pd_state(0), "MISSING");
  EXPECT_EQ(dg_state(0), "DEGRADED");
  EXPECT_EQ(event_types({10003}).size(), missing_before + 1);
  EXPECT_NE(root_.log().find("locked, and its stored SED key cannot be unsealed on this machine"), std::string::npos);
}

}  // namespace
}  // namespace e2e
