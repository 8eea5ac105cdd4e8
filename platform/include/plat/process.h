#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plat/errors.h"

// Process: running other programs.
//  - run_command_line: the fixed Windows command lines the system runs around a driver switch
//    through the C runtime's command call ("diskperf.exe -N >nul 2>&1"). Never handed to a shell
//    of this host: the simulated machine records them and answers 0.
//  - run_captured: a program run with an argument vector (no shell, no word splitting), its
//    standard output captured, standard input and standard error on the null device, waited for
//    without a time limit.
// Calls may be made from any thread at once.
namespace plat {

enum class RunFailure : std::uint32_t {
  none,    // the program ran
  pipe,    // the output pipe could not be made
  launch,  // the program could not be started (missing, not executable)
};

struct CapturedRun {
  RunFailure failure = RunFailure::none;
  WinError error = 0;     // Windows error number of the failure (kErrorFileNotFound: no such program)
  int exit_status = -1;   // the program's exit status once it ran (-1 when it was ended by a signal)
  bool timed_out = false; // run_captured_for: the program was still running at the limit and was ended
  std::string output;     // all of its standard output
};

class Process {
 public:
  virtual ~Process() = default;

  // The command processor's result for the command line (the command's exit status), -1 when it
  // could not be run.
  virtual int run_command_line(std::string_view command_line) = 0;

  // argv[0] names the program (searched on the program path when it holds no separator).
  virtual CapturedRun run_captured(const std::vector<std::string>& argv) = 0;

  // As run_captured, but a program (with the processes it started) still running `limit` after
  // its start is ended; the run then reports timed_out and what it wrote until then. The
  // platform's implementation bounds the run; the default, for stand-ins whose answers come at
  // once, is their run_captured.
  virtual CapturedRun run_captured_for(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    (void)limit;
    return run_captured(argv);
  }
};

}  // namespace plat
