/*
 * Covers the machine's system and process services: folders and volumes, registry, WMI, processor
 * name and running programs. Most answers come from the world's JSON, so edits to it show up in
 * later calls, while the program folder follows an environment variable. The last test checks how
 * the process-wide platform is made on demand, replaced for a scope and reset. Environment
 * variables are shared by the whole process, so tests that set one unset it again.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "plat/platform.h"
#include "sim/machine.h"
#include "tarvo_test/temp_dir.h"

namespace {

using tarvo_test::TempDir;

struct Sys : ::testing::Test {
  TempDir dir;
  std::shared_ptr<sim::Machine> m = sim::Machine::open(dir.path());
  plat::System& sys = m->system();
};

TEST_F(Sys, FoldersAndTheWindowsVolumeChain) {
  ::setenv("TARVO_PROGRAM_FILES", "/srv/pf/", 1);
  std::string s;
  ASSERT_EQ(sys.program_files_dir(s), 0u);
  // The variable was set with a trailing slash, which must be gone so that joined paths don't get
  // two.
  EXPECT_EQ(s, "/srv/pf");
  EXPECT_EQ(sys.host_path("C:/Program Files/Corvalspire/l10n/en-us.json"), "/srv/pf/Corvalspire/l10n/en-us.json");
  EXPECT_EQ(sys.host_path("C:\\Program Files\\Corvalspire\\x"), "/srv/pf/Corvalspire/x");
  // The folder name has to match as a whole path component: "Program Filesx" merely begins like
  // it, so the path comes back untouched.
  EXPECT_EQ(sys.host_path("C:/Program Filesx/y"), "C:/Program Filesx/y");
  ::unsetenv("TARVO_PROGRAM_FILES");
  // With the variable gone the same object answers /opt, so the folder is not remembered from the
  // earlier call.
  ASSERT_EQ(sys.program_files_dir(s), 0u);
  EXPECT_EQ(s, "/opt");

  // Windows directory -> its mount point -> the volume name, as the system-disk lookup walks it.
  std::string win, mount, volume;
  ASSERT_EQ(sys.windows_dir(win), 0u);
  EXPECT_EQ(win, "C:\\Windows");
  ASSERT_EQ(sys.volume_path_name(win, mount), 0u);
  EXPECT_EQ(mount, "C:\\");
  ASSERT_EQ(sys.volume_name_for_mount_point(mount, volume), 0u);
  EXPECT_EQ(volume.rfind("\\\\?\\Volume{", 0), 0u);
  EXPECT_EQ(volume.back(), '\\');
  std::vector<std::string> names;
  ASSERT_EQ(sys.volume_names(names), 0u);
  EXPECT_EQ(names, std::vector<std::string>{volume});
  EXPECT_EQ(sys.volume_path_name("D:\\data", mount), plat::kErrorFileNotFound);
  EXPECT_EQ(sys.volume_path_name("", mount), plat::kErrorInvalidName);
}

TEST_F(Sys, RegistryNumbersAndWmiObjectsComeFromTheWorld) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
  std::uint32_t v = 0;
  ASSERT_EQ(sys.reg_get_dword(plat::RegHive::local_machine, key, "HwSchMode", v), 0u);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(sys.reg_get_dword(plat::RegHive::local_machine, "system\\currentcontrolset\\control\\graphicsdrivers", "hwschmode", v), 0u);
  EXPECT_EQ(sys.reg_get_dword(plat::RegHive::local_machine, key, "Missing", v), plat::kErrorFileNotFound);
  // Setting a value doesn't create its key: this fails until reg_create_key has run, and then the
  // same call succeeds.
  EXPECT_EQ(sys.reg_set_dword(plat::RegHive::local_machine, "SOFTWARE\\New", "X", 5), plat::kErrorFileNotFound);
  ASSERT_EQ(sys.reg_create_key(plat::RegHive::local_machine, "SOFTWARE\\New"), 0u);
  ASSERT_EQ(sys.reg_set_dword(plat::RegHive::local_machine, "SOFTWARE\\New", "X", 5), 0u);
  // Another machine on the same directory sees it: the value lives in world.json.
  auto other = sim::Machine::open(dir.path());
  ASSERT_EQ(other->system().reg_get_dword(plat::RegHive::local_machine, "SOFTWARE\\New", "X", v), 0u);
  EXPECT_EQ(v, 5u);

  std::vector<plat::WmiObject> objs;
  ASSERT_EQ(sys.wmi_connect("ROOT\\CIMV2"), plat::kSOk);
  EXPECT_EQ(sys.wmi_connect("ROOT\\NOPE"), plat::kWbemEInvalidNamespace);
  ASSERT_EQ(sys.wmi_select_all("root\\cimv2", "Win32_ComputerSystem", objs), plat::kSOk);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0]["Manufacturer"].type, plat::WmiValue::Type::text);
  EXPECT_FALSE(objs[0]["Manufacturer"].text.empty());
  EXPECT_EQ(sys.wmi_select_all("ROOT\\CIMV2", "Win32_Nothing", objs), plat::kWbemEInvalidClass);

  EXPECT_EQ(sys.cpu_brand(), sim::host_cpu_brand());  // no override: the host processor's
  m->world().update([](sim::Json& w) {
    w["cpu"]["brand"] = "Test CPU @ 1.00GHz";
    // The error is written as a hex string here and must arrive as that HResult. No target is
    // given, and the namespace that connected before now fails.
    w["faults"].push_back({{"call", "system.wmi_connect"}, {"error", "0x80041003"}});
    return true;
  });
  EXPECT_EQ(sys.cpu_brand(), "Test CPU @ 1.00GHz");
  EXPECT_EQ(sys.wmi_connect("ROOT\\CIMV2"), static_cast<plat::HResult>(0x80041003u));
}

TEST_F(Sys, ProcessesRecordCommandLinesAndRunProgramsWithoutAShell) {
  plat::Process& p = m->process();
  EXPECT_EQ(p.run_command_line("diskperf.exe -N >nul 2>&1"), 0);
  EXPECT_EQ(p.run_command_line("taskkill /F /IM taskmgr* >nul 2>&1"), 0);
  EXPECT_EQ(m->process().recorded_commands(),
            (std::vector<std::string>{"diskperf.exe -N >nul 2>&1", "taskkill /F /IM taskmgr* >nul 2>&1"}));

  // A shell would split, expand or redirect this text. Getting it back unchanged shows it reached
  // printf as one plain argument.
  const std::string tricky = "a b; $(echo no) | `x` > *";
  plat::CapturedRun r = p.run_captured({"printf", "%s", tricky});
  ASSERT_EQ(r.failure, plat::RunFailure::none);
  EXPECT_EQ(r.output, tricky);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(p.run_captured({"sh", "-c", "exit 3"}).exit_status, 3);

  // All three must be reported as failed launches with "file not found", not as an exit status.
  // The first two name the same program, once bare and once with a directory and .exe.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"dmsetup", "info"},
                                              std::vector<std::string>{"/sbin/dmsetup.exe"},
                                              std::vector<std::string>{"no-such-program-here"}}) {
    r = p.run_captured(argv);
    EXPECT_EQ(r.failure, plat::RunFailure::launch) << argv[0];
    EXPECT_EQ(r.error, plat::kErrorFileNotFound) << argv[0];
  }
}

TEST(Platform, ProcessWidePlatformIsTheSimulatedMachineAndCanBeReplaced) {
  TempDir dir;
  ::setenv("TARVO_SIM_DIR", dir.path().c_str(), 1);
  // Comes after TARVO_SIM_DIR is set: the default platform is made by the windows_dir call below,
  // and world.json then appears in that directory.
  plat::set_platform(nullptr);  // the default is made on next use
  std::string win;
  ASSERT_EQ(plat::system().windows_dir(win), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "world.json"));
  {
    // Declared before the scoped machine, so the directory is removed only after the machine's
    // scope has ended.
    TempDir other;
    sim::ScopedMachine scoped(other.path());
    EXPECT_EQ(&plat::device_io(), &scoped->device_io());
  }
  EXPECT_NE(plat::platform().device_io, nullptr);
  // Lets go of the machine based on dir before that directory is removed, so later users in this
  // process get a new default.
  plat::set_platform(nullptr);
  ::unsetenv("TARVO_SIM_DIR");
}

}  // namespace
