#pragma once

// Running tarvoctl from a client test, in the test process (fresh command tree, standard output
// and standard error captured) or as its own process (the real exit status).
//
// Every client test runs on a machine of its own: EnsureClientTestMachine points the simulated
// machine and the program-files folder at a temporary directory (once per test program, removed
// when it ends) and shortens the connect and ping deadlines so that a missing service is noticed
// at once.

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tvtest {

struct RunResult {
  int status = 0;   // in process: the full status code; as a process: what the system kept
  std::string out;  // standard output
  std::string err;  // standard error
};

// The temporary program-files folder ("<dir>/Corvalspire/..." below it).
std::string EnsureClientTestMachine();

// As the process would run it: first-word check, then the tree. Global settings (format, port)
// are put back to their defaults first.
RunResult RunTarvoctl(const std::vector<std::string>& args);

// The tarvoctl program itself; `env` is added to the environment.
RunResult RunTarvoctlProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// The path of the tarvoctl program that RunTarvoctlProcess runs.
std::string TarvoctlProgram();

}  // namespace tvtest
