// The client's log: level texts and colours, the file line layout, appending across runs,
// rotation into time-stamped old files, and a log file that cannot be written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/tvlog/tvlog.h"
#include "tarvo_test/temp_dir.h"
#include "tvtest/client_run.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, since the stream has nothing to insert. A
// missing log therefore shows up as a failed comparison in the test, not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The folder is a sibling of the one EnsureClientTestMachine returns. It is removed first because
// the rotation test compares the whole listing, and a file left by an earlier run would count.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::path(tvtest::EnsureClientTestMachine()).parent_path() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(Log, LevelTextsAndColours) {
  struct Case {
    int level;
    std::string text;
    int colour;
  } cases[] = {
      {-1, "[DEBUG]", 35}, {0, "[INFO]", 32}, {1, "[WARN]", 33}, {2, "[ERROR]", 31},
      {3, "[DPANIC]", 31}, {4, "[PANIC]", 31}, {5, "[FATAL]", 31}, {9, "[LEVEL(9)]", 31},
  };
  // Levels start at -1 for debug, and 9 stands for a number without a name: its text falls back to
  // the number itself, in the colour of the errors.
  for (const auto& c : cases) {
    EXPECT_EQ(tvlog::LevelText(c.level), c.text);
    // "\33" is ESC in octal, so level 1 must give ESC, "[33m", "[WARN]", ESC, "[0m". The closing
    // reset keeps the colour from running into the text after it.
    EXPECT_EQ(tvlog::ColoredLevelText(c.level), "\33[" + std::to_string(c.colour) + "m" + c.text + "\33[0m");
  }
}

TEST(Log, FileLinesAndLevelSwitch) {
  const fs::path dir = fresh_dir("log-lines");
  tvlog::Options o;
  o.path = (dir / "logs" / "tarvoctl.log").string();  // the folder is made when missing
  tvlog::New(o);
  EXPECT_EQ(tvlog::FileLogLvl(), tvlog::Level::info);
  EXPECT_EQ(tvlog::ConsoleLogLvl(), tvlog::Level::info);
  tvlog::FileInfof("{}", "tarvoctl list pd");
  // The text goes in as an argument to "{}", not as the format, so braces in a command line would
  // not be read as placeholders.
  tvlog::File().debug("not written at info");
  tvlog::SetFileLogLvl(tvlog::Level::debug);
  tvlog::File().debug("written at debug");
  // The log is freed before the file is read back, so the check does not depend on when lines
  // reach the file.
  tvlog::Free();
  const std::string text = slurp(dir / "logs" / "tarvoctl.log");
  const std::string pid = std::to_string(getpid());
  // regex_match needs the whole text to fit, so the debug line sent at info level, or an extra
  // line, fails the test. The first line spells out the time down to milliseconds; the second
  // accepts whatever its first brackets hold.
  const std::regex layout("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[INFO\\] tarvoctl\\[" + pid +
                          "\\] tarvoctl list pd\n"
                          "\\[[^\\]]+\\] \\[DEBUG\\] tarvoctl\\[" + pid + "\\] written at debug\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // New without options sets a log up again after Free, for tests that run later in the same
  // process.
  tvlog::New();
}

TEST(Log, RotationKeepsTheNewestOldFiles) {
  const fs::path dir = fresh_dir("log-rotate");
  int64_t clock = 1714571110123;  // 2024-05-01 13:45:10.123 UTC
  tvlog::Options o;
  o.path = (dir / "tarvoctl.log").string();
  o.max_size = 100;
  o.max_backups = 2;
  // The clock steps one second before it answers, so its first answer is 13:45:11.123. One answer
  // per rotation makes the four old files 11, 12, 13 and 14, of which 13 and 14 stay.
  o.now_ms = [&clock] { return clock += 1000; };
  tvlog::New(o);
  const std::string line(40, 'x');  // with its prefix a line is about 80 bytes: one per file
  for (int i = 0; i < 5; ++i) tvlog::FileInfof("{} {}", line, i);
  tvlog::Free();
  tvlog::New();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order. Sorted, the old files come before tarvoctl.log because
  // '-' is less than '.'.
  std::sort(names.begin(), names.end());
  // Four rotations; the two newest old files stay.
  EXPECT_EQ(names, (std::vector<std::string>{"tarvoctl-2024-05-01T13-45-13.123.log", "tarvoctl-2024-05-01T13-45-14.123.log",
                                              "tarvoctl.log"}));
  EXPECT_NE(slurp(dir / "tarvoctl.log").find(line + " 4\n"), std::string::npos);
  EXPECT_NE(slurp(dir / "tarvoctl-2024-05-01T13-45-14.123.log").find(line + " 3\n"), std::string::npos);
  // The milliseconds keep three digits: 5 becomes .005, so names sort by time as plain text.
  EXPECT_EQ(tvlog::BackupName("/x/tarvoctl.log", 1714571110005), "/x/tarvoctl-2024-05-01T13-45-10.005.log");
}

TEST(Log, TwoRunsAppendEachWithItsProcessId) {
  const std::string program_files = tvtest::EnsureClientTestMachine();
  const fs::path log = fs::path(program_files) / "Corvalspire" / "logs" / "tarvoctl.log";
  std::error_code ec;
  // The error code overload keeps a log that is not there yet from throwing.
  fs::remove(log, ec);
  // The command fails with status 1, yet its line must still be in the log: the line count below
  // includes it.
  ASSERT_EQ(tvtest::RunTarvoctlProcess({"version", "--daemon-port", "0"}).status, 1);
  ASSERT_EQ(tvtest::RunTarvoctlProcess({"completion", "bash"}).status, 0);
  const std::string text = slurp(log);
  const std::regex line("\\[[^\\]]+\\] \\[INFO\\] tarvoctl\\[(\\d+)\\] (.*)\n");
  std::vector<std::string> pids, lines;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    pids.push_back((*it)[1]);
    lines.push_back((*it)[2]);
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_NE(pids[0], pids[1]);
  // Comparing the end alone leaves room for a folder path in front of the program name.
  EXPECT_TRUE(lines[0].ends_with("tarvoctl version --daemon-port 0")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("tarvoctl completion bash")) << lines[1];
}

// One line per run whatever the arguments hold: control characters are escaped as in the
// service's log, so no argument can start a line of its own or carry a raw escape sequence.
TEST(Log, ArgumentsCannotForgeALineOrCarryEscapes) {
  const std::string program_files = tvtest::EnsureClientTestMachine();
  const fs::path log = fs::path(program_files) / "Corvalspire" / "logs" / "tarvoctl.log";
  std::error_code ec;
  fs::remove(log, ec);
  ASSERT_EQ(tvtest::RunTarvoctlProcess({"list", "pd", "x\n[2026-01-01 00:00:00.000] [info] forged\r\x1b[31m",
                                        "--daemon-port", "0"})
                .status,
            1);
  const std::string text = slurp(log);
  // The one newline allowed is the end of the record, so the newline inside the argument must have
  // been written as the two characters \n.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("tarvoctl list pd x\\n[2026-01-01 00:00:00.000] [info] forged\\r\\x1b[31m "
                             "--daemon-port 0\n"))
      << text;
}

// The log and the program folder come without the simulated machine: a command that needs nothing
// of the machine leaves it unopened (and an empty machine folder empty).
TEST(Log, CommandsThatNeedNoMachineLeaveItUnopened) {
  const std::string program_files = tvtest::EnsureClientTestMachine();
  tarvo_test::TempDir machine_dir;
  // The machine folder is given empty, so a command that created something in it would be noticed
  // at the end.
  const std::map<std::string, std::string> env = {{"TARVO_PROGRAM_FILES", program_files},
                                                  {"TARVO_SIM_DIR", machine_dir.path().string()}};
  EXPECT_EQ(tvtest::RunTarvoctlProcess({"completion", "bash"}, env).status, 0);
  EXPECT_EQ(tvtest::RunTarvoctlProcess({"--help"}, env).status, 0);
  EXPECT_EQ(tvtest::RunTarvoctlProcess({"version", "--daemon-port", "0"}, env).status, 1);
  EXPECT_TRUE(fs::is_empty(machine_dir.path()));
}

TEST(Log, AnUnwritableLogDoesNotStopTheCommand) {
  // /dev/null is not a folder, so nothing can be created below it, whatever rights the test runs
  // with.
  const auto r = tvtest::RunTarvoctlProcess({"completion", "fish"}, {{"TARVO_PROGRAM_FILES", "/dev/null/nowhere"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("log file: open /dev/null/nowhere/Corvalspire/logs/tarvoctl.log"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("complete -c tarvoctl"), std::string::npos);
}

TEST(Log, RootPreRunSetsTheLevels) {
  // RunTarvoctl works inside the test process, unlike RunTarvoctlProcess, so the levels it sets
  // can be read here. The second run, without the flag, must bring both back to info: a level does
  // not carry over from run to run.
  ASSERT_EQ(tvtest::RunTarvoctl({"completion", "bash", "--verbosity"}).status, 0);
  EXPECT_EQ(tvlog::ConsoleLogLvl(), tvlog::Level::debug);
  EXPECT_EQ(tvlog::FileLogLvl(), tvlog::Level::debug);
  ASSERT_EQ(tvtest::RunTarvoctl({"completion", "bash"}).status, 0);
  EXPECT_EQ(tvlog::ConsoleLogLvl(), tvlog::Level::info);
  EXPECT_EQ(tvlog::FileLogLvl(), tvlog::Level::info);  // a release build
}

}  // namespace
