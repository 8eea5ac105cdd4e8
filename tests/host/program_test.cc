// The program itself: the mode table, -v with its banner, install and uninstall (each twice), the
// dispatcher outside the service manager, refused ports, the exit status as the process returns it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "host/entry.h"
#include "sim/process_sim.h"
#include "sim/service_manager_sim.h"
#include "sim/world_edit.h"
#include "store/program_version.h"
#include "tarvo_test/temp_dir.h"

namespace {

// Words match in any letter case but only as a whole, so "installx" falls through to the
// dispatcher, as does an empty or unknown first argument. A port must lie from 1 to 65535, and a
// number too long for an integer must be refused, not wrapped into that range. A bad value after
// -p is an error, but -p with no value counts as no mode at all.
TEST(ModeTable, FirstArgumentSelectsTheMode) {
  struct Case {
    std::vector<std::string> args;
    ServerMode mode;
    int port;
  };
  const std::vector<Case> cases = {
      {{}, ServerMode::dispatcher, 0},
      {{"install"}, ServerMode::install, 0},
      {{"INSTALL"}, ServerMode::install, 0},
      {{"UnInstall", "x"}, ServerMode::uninstall, 0},
      {{"-V"}, ServerMode::version, 0},
      {{"Debug"}, ServerMode::debug, 0},
      {{"debug", "-p", "50060"}, ServerMode::debug, 0},  // later arguments are ignored
      {{"-p", "50060"}, ServerMode::port, 50060},
      {{"-P", "50060abc"}, ServerMode::port, 50060},  // the number at the start
      {{"-p", "1"}, ServerMode::port, 1},
      {{"-p", "65535"}, ServerMode::port, 65535},
      {{"-p", "abc"}, ServerMode::bad_port, 0},  // no leading digits
      {{"-p", ""}, ServerMode::bad_port, 0},
      {{"-p", "0"}, ServerMode::bad_port, 0},
      {{"-p", "65536"}, ServerMode::bad_port, 0},
      {{"-p", "99999999999999999999"}, ServerMode::bad_port, 0},
      {{"-p", "-5"}, ServerMode::bad_port, 0},
      {{"-p"}, ServerMode::dispatcher, 0},  // -p without a value
      {{"x", "-p", "50060"}, ServerMode::dispatcher, 0},
      {{""}, ServerMode::dispatcher, 0},
      {{"installx"}, ServerMode::dispatcher, 0},
  };
  for (const auto& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    std::string line;
    // The brackets make an empty argument visible: {""} prints as "[]", no arguments as nothing.
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_EQ(cl.mode, c.mode) << line;
    // The port is compared only in port mode; the zeros in the other rows are not checked.
    if (c.mode == ServerMode::port) {
      EXPECT_EQ(cl.port, c.port) << line;
    }
  }
}

// Runs the program on a fresh product root and simulated machine.
class ProgramTest : public ::testing::Test {
 protected:
  // The program runs as a child process and inherits these variables, so they are set before any
  // run. The last one is removed so that a value in the test's own environment cannot reach the
  // child.
  ProgramTest() {
    ::setenv("TARVO_SIM_DIR", (dir_ / "sim").c_str(), 1);
    ::setenv("TARVO_PROGRAM_FILES", (dir_ / "pf").c_str(), 1);
    ::unsetenv("TARVO_SIM_SERVICE");
  }
  ~ProgramTest() override {
    ::unsetenv("TARVO_SIM_DIR");
    ::unsetenv("TARVO_PROGRAM_FILES");
  }
  plat::CapturedRun run(std::vector<std::string> args) {
    // The program's path goes in front as the first element, so callers pass only the arguments
    // proper.
    args.insert(args.begin(), TARVO_SERVER_BIN);
    return sim::spawn_captured(args);
  }
  // A file that does not exist reads as an empty string, so a missing log shows up as a count of
  // 0.
  std::string file(const std::string& rel) {
    std::ifstream in(dir_ / "pf" / "Corvalspire" / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" is found twice
    // in "aaa". The texts counted here cannot overlap themselves in that way.
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  tarvo_test::TempDir dir_{"tarvo-program"};
};

TEST_F(ProgramTest, VersionPrintsTheTextAndAppendsOneBanner) {
  auto r = run({"-v"});
  EXPECT_EQ(r.exit_status, 0);
  // The output must be the version text and nothing else: the banner goes to the log file, not to
  // the caller.
  EXPECT_EQ(r.output, std::string(program_version_text()) + "\n");
  r = run({"-V"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string out = file("logs/tarvo_server.stdout.log");
  // Two, because the second run appends. The start-up line also has a row of equals signs, but no
  // bracket follows it, so it is not counted as a banner.
  EXPECT_EQ(count(out, "========["), 2) << out;
  // A search backwards from position 0 can match only at the very start, so this checks that the
  // file begins with the banner.
  EXPECT_EQ(out.rfind("========[", 0), 0u);
  EXPECT_EQ(count(out, "] [tarvo_server] [error] ========TarvoServer startup!========\r\n"), 2) << "console sink lands here";
  EXPECT_EQ(count(file("logs/tarvo_server.log"), "========TarvoServer startup!========"), 2);
}

// The stdout log is held to the bounds of the service log: a full one moves to ".1", the older
// ones one further, and no more than seven are kept. (The full log is a sparse file.)
TEST_F(ProgramTest, AFullStdoutLogRotatesLikeTheServiceLog) {
  const auto logs = dir_ / "pf" / "Corvalspire" / "logs";
  std::filesystem::create_directories(logs);
  auto rotated = [&](int i) { return logs / ("tarvo_server.stdout." + std::to_string(i) + ".log"); };
  // Every slot is filled with its own number, so the texts show afterwards where each file went.
  for (int i = 1; i <= int(kLogFileCount); ++i) std::ofstream(rotated(i)) << "old " << i << "\n";
  {
    std::ofstream(logs / "tarvo_server.stdout.log") << "full\n";
    // Grows the file to exactly the bound, which must already count as full.
    std::filesystem::resize_file(logs / "tarvo_server.stdout.log", kLogFileSize);
  }
  ASSERT_EQ(run({"-v"}).exit_status, 0);
  const std::string now = file("logs/tarvo_server.stdout.log");
  EXPECT_EQ(count(now, "========["), 1) << "a new log with this run's banner";
  // Had the run appended to the full log, the size would be above the bound.
  EXPECT_LT(now.size(), 4096u);
  EXPECT_EQ(std::filesystem::file_size(rotated(1)), kLogFileSize);
  EXPECT_EQ(file("logs/tarvo_server.stdout.2.log"), "old 1\n");
  // Slot 7 now holds "old 6", so the former slot 7 was dropped, and the next check shows it did
  // not move on to slot 8.
  EXPECT_EQ(file("logs/tarvo_server.stdout.7.log"), "old 6\n");
  EXPECT_FALSE(std::filesystem::exists(rotated(int(kLogFileCount) + 1)));
  // A log below the bound is appended to.
  ASSERT_EQ(run({"-v"}).exit_status, 0);
  EXPECT_EQ(count(file("logs/tarvo_server.stdout.log"), "========["), 2);
  // Still "old 1": the second run moved nothing.
  EXPECT_EQ(file("logs/tarvo_server.stdout.2.log"), "old 1\n");
}

TEST_F(ProgramTest, InstallThenUninstallEachTwice) {
  auto r = run({"install"});
  EXPECT_EQ(r.exit_status, 0);
  // Each run is a process of its own; the installed services are kept in the simulation directory,
  // where the next run finds them.
  const sim::Json services = sim::read_installed_services(dir_ / "sim");
  ASSERT_TRUE(services.contains("TarvoServer"));
  // The path is stored in quotes, so Windows takes it as one name even if it contains spaces.
  EXPECT_EQ(services["TarvoServer"]["binary_path"], "\"" + std::string(TARVO_SERVER_BIN) + "\"");
  // In the Windows service API start type 3 means started on demand, and service type 16 a service
  // in a process of its own.
  EXPECT_EQ(services["TarvoServer"]["start_type"], 3);
  EXPECT_EQ(services["TarvoServer"]["service_type"], 16);

  r = run({"install"});
  EXPECT_EQ(r.exit_status, 1) << "a failed install ends with a non-zero status";
  std::string log = file("logs/tarvo_server.log");
  EXPECT_EQ(count(log, "[info] Service installed successfully"), 1);
  // 1073 is the Windows error for a service that already exists; 1060, in the second uninstall
  // below, is the one for a service that does not.
  EXPECT_EQ(count(log, "[error] CreateService failed: 1073"), 1);
  // This line follows the failed install too, so success is told by the exit status and by the
  // first of these lines.
  EXPECT_EQ(count(log, "[info] Tarvo service installed"), 2);

  r = run({"uninstall"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "Service deleted successfully\n");
  r = run({"UNINSTALL"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output, "OpenService failed (1060)\n");
  EXPECT_EQ(count(file("logs/tarvo_server.log"), "[info] Tarvo service uninstalled"), 2);
  EXPECT_FALSE(sim::read_installed_services(dir_ / "sim").contains("TarvoServer"));
}

TEST_F(ProgramTest, DispatcherOutsideTheServiceManagerLogsAndExitsZero) {
  // Three ways into the dispatcher: no argument, an unknown word and a valid port. Each ends with
  // status 0 although the dispatcher fails.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"bogus"}, {"-p", "50060"}}) {
    EXPECT_EQ(run(args).exit_status, 0);
  }
  // 1063 is the Windows error for a process that the service manager did not start.
  EXPECT_EQ(count(file("logs/tarvo_server.log"), "[error] StartServiceCtrlDispatcher failed: 1063"), 3);
  const auto entries = sim::read_event_log(dir_ / "sim");
  // Asserted, not just expected, because the checks below index the first entry.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["source"], "TarvoServer");
  EXPECT_EQ(entries[0]["event_id"], 0xC0020001u);
  EXPECT_EQ(entries[0]["type"], 1);
  EXPECT_EQ(entries[0]["strings"], sim::Json({"TarvoServer", "StartServiceCtrlDispatcher failed with 1063"}));
}

TEST_F(ProgramTest, RefusedPortAndFailedRunEndWithNonZeroStatus) {
  auto r = run({"-p", "70000"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output, "Invalid port \"70000\": give a number from 1 to 65535\n");
  // A dispatcher started outside the service manager would have left an entry here, as the test
  // before this one shows.
  EXPECT_TRUE(sim::read_event_log(dir_ / "sim").empty()) << "the dispatcher is not started";

  // No product driver: the run ends with -19, which the process returns as its low 8 bits (237).
  std::filesystem::create_directories(dir_ / "sim");
  sim::Json w = sim::default_world();
  w["miniport"]["present"] = false;
  // The world is written before the run, so the child process starts with a machine that lacks the
  // driver.
  std::ofstream(dir_ / "sim" / "world.json") << w.dump();
  r = run({"debug"});
  EXPECT_EQ(r.exit_status, 237);
  // Ties the status to its cause: the run failed at opening the driver and not somewhere else.
  EXPECT_EQ(count(file("logs/tarvo_server.log"), "[error] Failed to open tarvo kernel interface"), 1);
}

}  // namespace
