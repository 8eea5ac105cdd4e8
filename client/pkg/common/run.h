#pragma once

// Running a local program from the client: an absolute path and an argument vector, never a
// shell and never a search of the program path.

#include <string>
#include <vector>

namespace common {

struct ProgramRun {
  bool started = false;  // false: the program could not be run (error names why)
  int exit_status = -1;  // its exit status once it ran; -1 when a signal ended it
  std::string output;    // standard output and standard error together, as written
  std::string error;     // why it could not be run
};

// Runs `path` with `args` (argv[0] is the path), standard input on the null device, standard
// output and standard error captured together, and waits for it to end.
ProgramRun RunProgramCombined(const std::string& path, const std::vector<std::string>& args);

}  // namespace common
