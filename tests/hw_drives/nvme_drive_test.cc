// The NVMe PCIe drive on the simulated machine: bind and attach, the readiness loop, the checks
// of the driver's answer, the SMART worker, hot removal and return, and release.

#include <cstring>

#include "drive_fixture.h"
#include "hw/drives/nvme_pci_drive.h"
#include "hw/sed/opal_command.h"
#include "os/nvme_binding.h"
#include "os/passthrough.h"
#include "plat/storage.h"
#include "sim/miniport_pci.h"

namespace drivetest {
namespace {

Json nvme_world(int controllers = 2) {
  Json w = small_world();
  for (int i = 0; i < controllers; ++i) {
    sim::NvmeControllerSpec spec;
    spec.size_bytes = kGiB;
    sim::add_nvme_controller(w, spec);
  }
  return w;
}

class NvmeDrive : public DriveTest {
 protected:
  using DriveTest::DriveTest;
  void SetUp() override { start(nvme_world()); }

  std::unique_ptr<NVMePCIDrive> make(std::int64_t id, uint32_t timeout_ms = 20000, uint32_t flags = 0,
                                     const std::string& sed_key = "") {
    auto c = config(tvapi::PDT_NVME_PCI, nqn(id), int(id), flags);
    c.set_timeout_ms(timeout_ms);
    c.set_sed_key(sed_key);
    auto pd = create(c);
    return std::unique_ptr<NVMePCIDrive>(static_cast<NVMePCIDrive*>(pd.release()));
  }
  void set_ctrl(std::int64_t id, const std::string& key, const Json& value) {
    edit([&](Json& w) { (*sim::find_nvme_controller(w, id))[key] = value; });
  }
  // Runs the simulated machine's own control tool on this machine.
  int tarvo_sim(const std::string& args) {
    const std::string cmd = std::string(TARVO_SIM_BIN) + " --dir '" + sim_dir().string() + "' " + args + " >/dev/null";
    return std::system(cmd.c_str());
  }
};

TEST_F(NvmeDrive, IsBoundAttachedAndReleased) {
  const Json c = ctrl(0);
  auto pd = make(0);
  EXPECT_EQ(driver_of(0), "tarvo");
  EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_GE(pd->instance(), 0);
  EXPECT_EQ(mp->instance_kind(uint32_t(pd->instance())), sim::Miniport::InstanceKind::nvme);
  EXPECT_EQ(mirrored_state(pd->instance()), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->serial(), c["serial"].get<std::string>());
  EXPECT_EQ(pd->model().substr(0, c["model"].get<std::string>().size()), c["model"].get<std::string>());
  EXPECT_EQ(pd->model().size(), 40u);
  EXPECT_EQ(pd->data_sectors(), (kGiB - 64 * kMiB) / 512);
  EXPECT_EQ(pd->nrq(), 64u);
  EXPECT_EQ(pd->qlen(), 9u);
  EXPECT_EQ(pd->lba_shift(), 9u);
  EXPECT_EQ(pd->timeout_ms(), 30000u);  // the driver's value replaces the configured one
  EXPECT_EQ(pd->get_nsid(), 1u);
  EXPECT_EQ(pd->dev_path(), sim::nvme_ctrl_interface_path(ctrl(0)));
  EXPECT_NE(pd->slot_location(), 0xFFFFFFFFu);
  EXPECT_NE(pd->pci_location(), ~0ull);
  EXPECT_TRUE(pd->smart().valid);
  EXPECT_EQ(pd->smart().temperature, 308 - 273);
  EXPECT_TRUE(pd->dev_handle);
  EXPECT_FALSE(pd->worker_paused());
  EXPECT_EQ(pd->get_doorbell_stride(), 4u);
  EXPECT_EQ(event_codes(), std::vector<int32_t>{10006});
  EXPECT_TRUE(log.has_line("info PD0 created: guid " + nqn(0) +
                           " state unconfigured good nrq 64 qlen 9 lba 9 to 30000"));

  // The service's own I/O reaches the namespace through the driver.
  std::vector<char> data(4096, 'x'), back(4096, 0);
  ASSERT_EQ(pd->internal_write(data.data(), 8192, data.size()), 0);
  InternalIoRecord rd{};
  rd.type = TARVO_IO_READ;
  rd.buffer = reinterpret_cast<uint64_t>(back.data());
  rd.offset = 8192;
  rd.length = back.size();
  ASSERT_EQ(pd->internal_io(rd), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(pd->flush_cache(), 0);

  pd.reset();
  EXPECT_TRUE(log.contains("info PD0 destroyed: guid " + nqn(0)));
  EXPECT_TRUE(log.contains("debug PD0: SMART worker thread ended"));
  EXPECT_EQ(driver_of(0), "tarvo");  // the core unbinds when it deletes the drive
}

TEST_F(NvmeDrive, ReadinessLoopTriesAtLeastTwentyTimesOneSecondApart) {
  struct Case {
    uint32_t timeout_ms;
    uint32_t attempts;
  };
  for (const Case& c : {Case{45000, 45}, Case{0, 20}, Case{5000, 20}, Case{20001, 21}}) {
    SCOPED_TRACE(c.timeout_ms);
    set_ctrl(0, "not_ready", true);
    mp->clear_envelopes();
    const auto before = clock().elapsed();
    auto pd = make(0, c.timeout_ms);
    EXPECT_EQ(envelopes(IOCTL_QUERY_PCI_NVME), c.attempts);
    EXPECT_GE(clock().elapsed() - before, std::chrono::seconds(c.attempts));
    EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
    EXPECT_EQ(pd->instance(), -1);
    EXPECT_EQ(driver_of(0), "stornvme");  // handed back to the operating system
    EXPECT_TRUE(log.contains("error nvme " + nqn(0) + " failed to query info"));
    EXPECT_TRUE(log.contains("error " + nqn(0) + ": init_drive failed"));
  }

  // A controller that becomes ready within the loop attaches.
  set_ctrl(1, "ready_delay_ms", 5000);
  mp->clear_envelopes();
  const auto before = clock().elapsed();
  auto pd = make(1);
  EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_GE(envelopes(IOCTL_QUERY_PCI_NVME), 2u);
  EXPECT_GE(clock().elapsed() - before, std::chrono::seconds(5));
}

TEST_F(NvmeDrive, AnswersOutsideTheRulesOrTheTablesAreRefused) {
  struct Case {
    const char* key;
    Json value;
    std::string line;  // after "error nvme <nqn> "
  };
  const Case cases[] = {
      {"mdts", 16, "has too small MDTS: 16 pages"},
      {"qlen", 7, "has too small queue len: 7"},
      {"io_queues", 3, "supports too few I/O queues: 3"},
      {"io_queues", 66, "grants more I/O queues than the queue tables hold: 66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    set_ctrl(0, c.key, c.value);
    log.clear();
    auto pd = make(0);
    EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
    EXPECT_EQ(driver_of(0), "stornvme");
    EXPECT_EQ(log.count("error nvme "), 1);
    EXPECT_TRUE(log.has_line("error nvme " + nqn(0) + " " + c.line));
    set_ctrl(0, c.key, c.key == std::string("mdts") ? 64 : c.key == std::string("qlen") ? 9 : 64);
  }

  // An answer breaking several rules is refused on the first one only; an instance beyond the
  // GPU tables is refused too.
  NvmeQueryRecord odd{};
  odd.nr_sectors = 1 << 20;
  odd.nrq = 8;
  odd.qlen = 9;
  odd.mdts = 16;
  odd.mpsmin = 1;
  odd.lba_shift = 9;
  std::vector<uint8_t> bytes(sizeof(odd));
  std::memcpy(bytes.data(), &odd, sizeof(odd));
  mp->answer_odd(IOCTL_QUERY_PCI_NVME, bytes, 1);
  log.clear();
  auto pd = make(0);
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(log.count("error nvme "), 1);
  EXPECT_TRUE(log.contains("has too small MDTS: 16 pages"));

  odd.mdts = 64;
  odd.mpsmin = 0;
  odd.instance = 40;
  std::memcpy(bytes.data(), &odd, sizeof(odd));
  mp->answer_odd(IOCTL_QUERY_PCI_NVME, bytes, 1);
  log.clear();
  auto far = make(0);
  EXPECT_EQ(far->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(far->instance(), -1);
  EXPECT_TRUE(log.contains("error nvme " + nqn(0) + " drive instance out of range: 40"));

  // A queue length figure beyond 4 bits is stored as 15.
  set_ctrl(0, "qlen", 20);
  auto big = make(0);
  EXPECT_EQ(big->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(big->qlen(), 15u);
}

TEST_F(NvmeDrive, DoorbellForwardingAndVolatileWriteCache) {
  auto fwd = make(0, 20000, tvapi::PDF_DBLFWD);
  EXPECT_TRUE(fwd->dblfwd());
  EXPECT_TRUE(fwd->force_kmem());
  EXPECT_EQ(mp->forcekmem_nqns().count(nqn(0)), 1u);
  EXPECT_EQ(fwd->get_doorbell_stride(), 4u);
  EXPECT_TRUE(log.contains("info PD0: Manually enabled doorbell forwarding"));

  // The driver may force forwarding as well.
  set_ctrl(1, "force_dblfwd", true);
  auto forced = make(1);
  EXPECT_TRUE(forced->dblfwd());
  EXPECT_TRUE(log.contains("info PD1 forced doorbell forward by driver"));

  // The simulated controllers have a volatile write cache.
  bool on = false;
  ASSERT_TRUE(fwd->caps & NVME_CAP_VWC);
  EXPECT_EQ(fwd->get_vwc(on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(fwd->set_vwc(false), 0);
  EXPECT_TRUE(fwd->flags() & tvapi::PDF_VWC_OFF);
  EXPECT_EQ(fwd->get_vwc(on), 0);
  EXPECT_FALSE(on);
  // Without the cache: false and 0, and switching it is refused without touching the flag.
  fwd->caps &= ~NVME_CAP_VWC;
  on = true;
  EXPECT_EQ(fwd->get_vwc(on), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(fwd->set_vwc(true), -129);
  EXPECT_TRUE(fwd->flags() & tvapi::PDF_VWC_OFF);
}

TEST_F(NvmeDrive, DeviceOperationsReachTheDriver) {
  auto pd = make(0);
  mp->clear_envelopes();
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(envelopes(IOCTL_PCI_NVME_RESET), 1u);
  EXPECT_FALSE(pd->worker_paused());
  EXPECT_EQ(pd->disable(), 0);
  EXPECT_EQ(envelopes(IOCTL_PCI_NVME_CTRLER_DISABLE), 1u);
  EXPECT_TRUE(pd->worker_paused());
  EXPECT_EQ(pd->reset(), 0);

  pd->caps |= NVME_CAP_DEALLOC_ZEROES;
  EXPECT_EQ(pd->dealloc_all(), 0);
  EXPECT_EQ(envelopes(IOCTL_PCI_NVME_DEALLOC), 1u);
  pd->caps &= ~NVME_CAP_DEALLOC_ZEROES;
  EXPECT_EQ(pd->dealloc_all(), -129);

  // A reset the driver refuses detaches the drive.
  mp->fail_command(IOCTL_PCI_NVME_RESET, 31, 1);
  EXPECT_EQ(pd->reset(), -5);
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(pd->instance(), -1);
  EXPECT_EQ(pd->dealloc_all(), -19);
  EXPECT_EQ(pd->get_numa_node(), -1);
}

// The NUMA node is read when the controller attaches and answered from then on while the drive is
// usable: a listing does not open the controller again.
TEST_F(NvmeDrive, NumaNodeIsTheOneReadAtAttach) {
  edit([](Json& w) { (*sim::find_nvme_controller(w, 0))["numa_node"] = 1; });
  auto pd = make(0);
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  machine().faults().add({"device_io.numa_node", "", std::nullopt, 31, -1, {}});
  EXPECT_EQ(pd->get_numa_node(), 1);
  EXPECT_EQ(pd->get_numa_node(), 1);
}

TEST_F(NvmeDrive, HotRemovalThroughTheControlToolAndReturn) {
  ASSERT_EQ(tarvo_sim("smart 0 --temperature-kelvin 350 --critical-warning 2"), 0);
  auto pd = make(0);
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->smart().temperature, 350 - 273);
  EXPECT_EQ(pd->smart().log[0], 2);
  const int instance = pd->instance();
  const std::string id = nqn(0);

  // The running process sees the controller go within a second.
  ASSERT_EQ(tarvo_sim("unplug 0"), 0);
  std::string path;
  EXPECT_TRUE(eventually([&] { return get_devpath_by_nqn(id, path, true) != 0; },
                         std::chrono::seconds(1)));
  EXPECT_NE(pd->flush_cache(), 0);
  EXPECT_TRUE(pd->internal_io_failed());

  EXPECT_EQ(pd->hotremove(), 0);
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(pd->instance(), -1);
  EXPECT_EQ(mirrored_state(instance), tvapi::PDS_MISSING);
  EXPECT_FALSE(pd->dev_handle);
  EXPECT_TRUE(pd->worker_paused());
  EXPECT_EQ(event_codes().back(), 10003);
  mp->clear_envelopes();
  EXPECT_EQ(pd->hotremove(), -103);
  EXPECT_TRUE(mp->envelopes().empty());
  EXPECT_TRUE(log.contains("warning PD0 hotremoved in missing state missing"));

  // While it is away a hot-plug fails and leaves it missing.
  EXPECT_NE(pd->hotplug(), 0);
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);

  ASSERT_EQ(tarvo_sim("plug 0"), 0);
  EXPECT_EQ(pd->hotplug(), 0);
  EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_GE(pd->instance(), 0);
  EXPECT_FALSE(pd->worker_paused());
  EXPECT_TRUE(pd->dev_handle);
  EXPECT_EQ(pd->flush_cache(), 0);
  EXPECT_TRUE(log.contains("info PD0 hotplugged, state unconfigured good"));
  EXPECT_EQ(pd->hotplug(), -103);
  EXPECT_TRUE(log.contains("debug PD0 hotplugged in state unconfigured good"));
}

TEST_F(NvmeDrive, SelfEncryptingDriveUnlockRunsWhateverTheAttachGave) {
  // The attach failed: the unlock still asks the driver, which knows no such instance.
  set_ctrl(0, "not_ready", true);
  auto failed = make(0, 0, 0, "secret");
  EXPECT_EQ(failed->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(envelopes(IOCTL_OPAL_RECV), 1u);
  EXPECT_TRUE(log.contains("error " + nqn(0) + ": SED unlock failed"));
  EXPECT_FALSE(log.contains("PD0 created"));

  // Attached, the drive is asked whether it is locked (this one is not self-encrypting).
  set_ctrl(0, "not_ready", false);
  ASSERT_EQ(bind_nqn(nqn(0)), 0);  // the core binds a returning controller before the hot-plug
  EXPECT_EQ(failed->hotplug(), 0);
  EXPECT_GT(envelopes(IOCTL_OPAL_SEND) + envelopes(IOCTL_OPAL_RECV), 0u);
  EXPECT_EQ(failed->state(), tvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(NvmeDrive, LockedSelfEncryptingDriveIsUnlockedWithItsKey) {
  std::array<uint8_t, kOpalChallengeLength> challenge{};
  ASSERT_EQ(opal_host_challenge("drive-key", challenge, COpalPwdHash_OpenSSL()), 0);
  std::string pin;
  for (uint8_t b : challenge) pin += fmt::format("{:02x}", b);
  const Json opal = {{"ssc", "opal2"}, {"locking_enabled", true}, {"locked", true}, {"admin1_pin", pin}};
  set_ctrl(0, "opal", opal);
  set_ctrl(1, "opal", opal);
  auto locked = [&](std::int64_t id) { return ctrl(id)["opal"]["locked"].get<bool>(); };

  auto good = make(0, 20000, 0, "drive-key");
  EXPECT_EQ(good->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(locked(0));
  EXPECT_TRUE(log.contains("debug instance " + std::to_string(good->instance()) + " is locked"));

  // A wrong key leaves the drive locked and missing.
  auto wrong = make(1, 20000, 0, "not-the-key");
  EXPECT_TRUE(locked(1));
  EXPECT_EQ(wrong->state(), tvapi::PDS_MISSING);
  EXPECT_TRUE(log.contains("error " + nqn(1) + ": SED unlock failed"));
  EXPECT_FALSE(log.contains("drive-key"));
}

TEST_F(NvmeDrive, SlotLedFollowsTheState) {
  auto leds = std::make_shared<TarvoLedManager>(handle);
  auto pd = create_physical_drive(handle, nullptr, nullptr, leds, ipc(), tarvo_test::process_event_sink(), config(tvapi::PDT_NVME_PCI, nqn(0)));
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  const PciLocation slot = pd->slot_location();
  ASSERT_EQ(leds->reg_table().count(slot), 1u);  // the attach had the slot probed
  const uint32_t slot_control = sim::kPortPcieCap + 0x18;
  auto indicators = [&] {
    const auto bytes = mp->pci_config(slot);
    const unsigned v = bytes.at(slot_control) | bytes.at(slot_control + 1) << 8;
    return std::make_pair((v >> 8) & 3, (v >> 6) & 3);  // power, attention
  };
  const unsigned on = 1, off = 3;

  pd->join_dg(0, false);
  ASSERT_GT(pd->set_marker(tvapi::PDM_BAD), 0);  // failed: attention on
  EXPECT_EQ(indicators(), std::make_pair(off, on));
  pd->set_locating(true);
  ASSERT_GT(pd->set_marker(tvapi::PDM_GOOD), 0);  // locating wins over the state's pattern
  EXPECT_EQ(indicators(), std::make_pair(on, off));
  pd.reset();  // released: back to normal
  EXPECT_EQ(indicators(), std::make_pair(off, off));
}

TEST_F(NvmeDrive, BindFailureLeavesTheDriveMissingWithoutAWorker) {
  edit([](Json& w) { w["drivers"]["tarvo_nvme_installed"] = false; });
  auto pd = make(0);
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
  EXPECT_EQ(envelopes(IOCTL_QUERY_PCI_NVME), 0u);
  EXPECT_FALSE(log.contains("SMART worker thread started"));
  pd.reset();
  EXPECT_TRUE(log.contains("info PD0 destroyed"));
}

// The SMART worker on a clock that moves only when the test moves it.
class NvmeSmart : public NvmeDrive {
 protected:
  NvmeSmart() : NvmeDrive(sim::VirtualClock::Mode::manual) {}
  // Moves the clock one second at a time, each time after the worker went back to sleep, until
  // the log holds one more `line` than before (at most 40 s).
  void until_fetch(const std::string& line) {
    const int before = log.count(line);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(clock().wait_for_sleepers(1));
      if (log.count(line) > before) return;
      const std::uint64_t waits = clock().waits();
      clock().advance(std::chrono::seconds(1));
      ASSERT_TRUE(clock().wait_for_waits(waits + 1));
    }
    FAIL() << "no " << line << "\n" << log.text();
  }
};

TEST_F(NvmeSmart, WorkerFetchesEverySixteenSecondsAndAHungFetchBecomesARemoval) {
  auto pd = make(0);
  ASSERT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  ASSERT_EQ(pd->smart().temperature, 35);

  // New values reach the record through the worker's next fetch and check_smart.
  edit([](Json& w) { sim::set_nvme_smart(w, 0, {{"temperature_kelvin", 330}}); });
  until_fetch("Got SMART log: err=0");
  EXPECT_FALSE(pd->check_smart());
  EXPECT_EQ(pd->smart().temperature, 330 - 273);

  // A fetch that hangs: below 16 s nothing happens, at 16 s the drive is treated as removed.
  sim::Fault hang;
  hang.call = "device_io.ioctl";
  hang.code = plat::kIoctlStorageQueryProperty;
  hang.delay = std::chrono::seconds(60);
  hang.count = 1;
  machine().faults().add(hang);
  until_fetch("Getting SMART log...");
  clock().advance(std::chrono::seconds(15));
  EXPECT_FALSE(pd->check_smart());
  EXPECT_EQ(pd->state(), tvapi::PDS_UNCONFIGURED_GOOD);
  clock().advance(std::chrono::seconds(1));
  EXPECT_TRUE(pd->check_smart());
  EXPECT_EQ(pd->state(), tvapi::PDS_MISSING);
  EXPECT_TRUE(log.contains("error PD0: Failed to update S.M.A.R.T. (timedout)"));
  EXPECT_FALSE(pd->check_smart());  // a missing drive is not checked

  // The hung read ends; the drive goes without waiting for another fetch.
  clock().advance(std::chrono::seconds(60));
  pd.reset();
  EXPECT_TRUE(log.contains("debug PD0: SMART worker thread ended"));
}

}  // namespace
}  // namespace drivetest
