// Moving NVMe controllers between the operating system's driver and the product's.
#include <set>

#include <gtest/gtest.h>

#include "os/discovery.h"
#include "os/nvme_binding.h"
#include "sim_fixture.h"

namespace {

using hwtest::Json;
using hwtest::SimWorld;

// Compared as a whole, so both the text and the order count: disk performance counters are turned
// off first and on again last, with the two programs ended in between.
const std::vector<std::string> kSwitchCommands = {
    "diskperf.exe -N >nul 2>&1",
    "taskkill /F /IM taskmgr* >nul 2>&1",
    "taskkill /F /IM wmiapsrv* >nul 2>&1",
    "diskperf.exe -Y >nul 2>&1",
};

// Two controllers on the product's driver are needed: the release test keeps one of them and gives
// the other back.
Json binding_world() {
  Json w = hwtest::small_world();
  hwtest::add_nvme(w);  // 0 on the OS driver
  sim::NvmeControllerSpec own;
  own.driver = sim::kDriverTarvo;
  hwtest::add_nvme(w, own);  // 1
  hwtest::add_nvme(w, own);  // 2
  return w;
}

class Binding : public hwtest::SimTest<binding_world> {
 protected:
  // Asks the simulated machine itself, so a return code of 0 alone does not pass for a completed
  // switch.
  std::string driver(std::int64_t id) { return sim_.ctrl(id)["driver"].get<std::string>(); }
};

TEST_F(Binding, BindAndUnbindRunTheCommandsAroundTheSwitch) {
  const std::string nqn = sim_.nqn(0);
  const std::string disk = sim_.disk_path(0);
  EXPECT_EQ(bind_nqn(nqn), 0);
  EXPECT_EQ(driver(0), "tarvo");
  EXPECT_EQ(sim_.commands(), kSwitchCommands);
  EXPECT_TRUE(log_.contains("debug bind " + nqn + " done"));
  std::set<std::string> disks;
  (void)list_disk_devpaths(disks, false, true);
  EXPECT_FALSE(disks.count(disk));  // its disk went with it

  EXPECT_EQ(unbind_nqn(nqn), 0);
  EXPECT_EQ(driver(0), "stornvme");
  // commands() collects over the whole test, so after the bind and the unbind the four commands
  // stand there twice.
  std::vector<std::string> twice = kSwitchCommands;
  twice.insert(twice.end(), kSwitchCommands.begin(), kSwitchCommands.end());
  EXPECT_EQ(sim_.commands(), twice);
  EXPECT_TRUE(log_.contains("debug unbind " + nqn + " done"));

  // Takes the device path directly, without the search by NQN that unbind_nqn begins with.
  EXPECT_EQ(unbind_devpath(sim_.nqn(1), sim_.ctrl_path(1)), 0);
  EXPECT_EQ(driver(1), "stornvme");
}

TEST_F(Binding, LookupsThatFindNothingRunNoCommand) {
  // The two directions differ: binding a controller that is already bound succeeds with 0, whereas
  // unbinding one that is not bound gives -2, because the search covers only controllers on the
  // product's driver.
  struct Case {
    const char* what;
    std::function<int()> call;
    int rc;
    const char* log;
  } cases[] = {
      {"bind of a controller already on the product's driver", [&] { return bind_nqn(sim_.nqn(1)); }, 0,
       "binded to tarvo"},
      {"bind of an unknown NQN", [] { return bind_nqn("nqn.2024-01.io.none:x"); }, -2, "Failed to get devpath of nqn"},
      {"unbind of a controller on the OS driver", [&] { return unbind_nqn(sim_.nqn(0)); }, -2,
       "Failed to get devpath of nqn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.rc) << c.what;
    EXPECT_TRUE(log_.contains(c.log)) << c.what;
  }
  EXPECT_TRUE(sim_.commands().empty());
  EXPECT_EQ(driver(0), "stornvme");
}

TEST_F(Binding, SwitchOnTheWantedDriverInstallsNothing) {
  // The second argument names the target: true is the product's driver, which controller 1 already
  // has. Called directly, the switch runs no commands; those belong to the bind and unbind
  // functions.
  EXPECT_EQ(switch_nvme_driver(sim_.ctrl_path(1), true), 0);
  EXPECT_TRUE(log_.contains("Driver already binded"));
  EXPECT_TRUE(sim_.commands().empty());
  EXPECT_EQ(switch_nvme_driver("\\\\?\\pci#none#{x}", true), -2);
  EXPECT_TRUE(log_.contains("debug Setting driver failed"));

  // Reached through unbind_devpath, the commands around the switch still run.
  EXPECT_EQ(log_.count("Driver already binded"), 1);
  // Controller 0 is on the operating system's driver already. unbind_devpath does not look at that
  // beforehand, so the full command sequence runs around a switch that changes nothing, and the
  // result is 0.
  EXPECT_EQ(unbind_devpath(sim_.nqn(0), sim_.ctrl_path(0)), 0);
  EXPECT_EQ(log_.count("Driver already binded"), 2);
  EXPECT_EQ(sim_.commands(), kSwitchCommands);
  EXPECT_EQ(driver(0), "stornvme");
}

// A switch that cannot move the controller reports it; the commands around it still ran.
TEST_F(Binding, SwitchThatCannotSwitchFails) {
  // A missing driver gives -2, a failing system call -22 with its Windows error code in the log.
  // Each setup changes the machine just before the bind.
  struct Case {
    const char* what;
    std::function<void()> setup;
    int rc;
    const char* log;
  } cases[] = {
      {"the product's driver is not offered",
       [&] { sim_.edit([](Json& w) { w["drivers"]["tarvo_nvme_installed"] = false; }); }, -2,
       "No compatible driver to bind to tarvo offered"},
      {"installation fails",
       [&] { sim_.machine().faults().add({"device_tree.install_driver", "", {}, 1450, 1}); }, -22,
       "DiInstallDevice failed: 1450"},
      {"driver list cannot be read",
       [&] { sim_.machine().faults().add({"device_tree.compatible_drivers", "", {}, 13, 1}); }, -22,
       "SetupDiBuildDriverInfoList failed: 13"},
  };
  // Running total, as the world is shared by the cases: 4, 8 and 12 commands. A failed switch must
  // not cut the sequence short, or the performance counters would stay off.
  std::size_t commands = 0;
  for (const Case& c : cases) {
    c.setup();
    EXPECT_EQ(bind_nqn(sim_.nqn(0)), c.rc) << c.what;
    EXPECT_EQ(driver(0), "stornvme") << c.what;
    EXPECT_TRUE(log_.contains(c.log)) << c.what;
    EXPECT_TRUE(log_.contains("error bind " + sim_.nqn(0) + " failed")) << c.what;
    commands += kSwitchCommands.size();
    EXPECT_EQ(sim_.commands().size(), commands) << c.what;
    // Undoes the first case. Without it the installation case would end at "no driver offered" and
    // never reach its fault.
    sim_.edit([](Json& w) { w["drivers"]["tarvo_nvme_installed"] = true; });
  }
}

TEST_F(Binding, SwitchThatAsksForARebootCountsAsDone) {
  // The installation succeeds but wants a restart. The return value does not tell the caller; only
  // the log message does.
  sim_.edit([](Json& w) { w["drivers"]["reboot_after_install"] = true; });
  EXPECT_EQ(bind_nqn(sim_.nqn(0)), 0);
  EXPECT_EQ(driver(0), "tarvo");
  EXPECT_TRUE(log_.contains("Please reboot to finish!!!"));
}

// The set names the controllers to keep; those on the product's driver that it does not name go
// back to the operating system's. Unlike unbind_nqn, this path runs none of the commands around
// the switch.
TEST_F(Binding, ReleaseUnconfiguredControllers) {
  // Controller 1 is a configured drive; 2 is not; the WWID of a SCSI drive finds nothing.
  EXPECT_EQ(release_unconfigured_nvme({sim_.nqn(1), "naa.5000C5005A170001"}), 0);
  EXPECT_EQ(driver(1), "tarvo");
  EXPECT_EQ(driver(2), "stornvme");
  // Was on this driver from the start and stays there.
  EXPECT_EQ(driver(0), "stornvme");
  EXPECT_TRUE(sim_.commands().empty());
}

}  // namespace
