#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plat/process.h"
#include "sim/faults.h"
#include "sim/world.h"

// Process of the simulated machine.
//  - run_command_line: the line is appended to "<world dir>/commands.log" (one line each, under
//    flock) and answered 0; nothing runs.
//  - run_captured: programs named in world "process"."missing_programs" (by file name, ".exe"
//    ignored; default: dmsetup) are answered as missing (launch failure, kErrorFileNotFound); any
//    other program runs for real with posix_spawn and the argument vector as given (no shell),
//    standard output captured, standard input and standard error on /dev/null.
namespace sim {

class ProcessSim : public plat::Process {
 public:
  ProcessSim(WorldStore& world, Faults& faults);

  int run_command_line(std::string_view command_line) override;
  plat::CapturedRun run_captured(const std::vector<std::string>& argv) override;
  plat::CapturedRun run_captured_for(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;

  std::filesystem::path command_log() const { return world_.dir() / "commands.log"; }
  // The command lines recorded so far, oldest first.
  std::vector<std::string> recorded_commands() const;

 private:
  plat::CapturedRun run_checked(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit);

  WorldStore& world_;
  Faults& faults_;
};

// Runs a program for real (posix_spawnp, argument vector, output captured). Used by ProcessSim.
// With a limit (real time, as the program runs for real) the program's process group is killed
// once it has run that long.
plat::CapturedRun spawn_captured(const std::vector<std::string>& argv,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace sim
