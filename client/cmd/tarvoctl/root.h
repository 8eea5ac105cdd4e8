#pragma once

// The entry of tarvoctl: the root command with its persistent flags, the first-word check, the
// root pre-run, the flag-error hook and the run of one command line to its exit status.

#include <memory>
#include <string>
#include <vector>

#include "internal/tvcmd/command.h"
#include "pkg/common/error.h"

namespace tarvoctl {

// The client's own version text (after "Corvalspire QV ").
const char* ClientVersion();

// The whole tree: the root, `version`, `completion` and every registered command.
std::unique_ptr<tvcmd::Command> BuildRootCommand();

// True when the line may go on to the tree: no arguments, or a first argument that is the name or
// an alias of a top-level command. Otherwise prints "Unknown command %s" and the root usage.
bool CheckFirstArg(const tvcmd::Command& root, const std::vector<std::string>& args);

// The root's persistent pre-run: logging levels, the command line into the log file, the port.
common::Error RootPreRun(tvcmd::Command& cmd, const tvcmd::Args& args);

// The flag-error hook: prints the (shortened) error and returns it as a status-3 error.
common::Error FlagParseError(tvcmd::Command& cmd, const common::Error& err);

// Runs the tree on the arguments (without the program name) and returns the exit status: the
// status code of the error (2 for a plain one), with the usage printed for 3. The process keeps
// only the low 8 bits of it (1001 shows as 233).
int Execute(tvcmd::Command& root, const std::vector<std::string>& args);

// The command line that the root pre-run writes to the log file (Run sets it from the process
// arguments).
void SetCommandLine(std::string line);

// The whole process run: loggers, first-word check, tree. Returns the exit status.
int Run(int argc, char** argv);

}  // namespace tarvoctl
