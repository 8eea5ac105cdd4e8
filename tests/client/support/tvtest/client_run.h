#pragma once

// Running tarvoctl from a client test, in the test process (fresh command tree, standard output
// and standard error captured) or as its own process (the real exit status).
//
// Every client test runs on a machine of its own: EnsureClientTestMachine points the simulated
// machine and the program-files folder at a temporary directory (once per test program, removed
// when it ends). The connect deadline stays the product's 3 s (a loaded machine may take long to
// connect to a test's fake service); a test that connects where nothing listens shortens it with
// NothingListens.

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

// For the life of the object the in-process client's connect deadline is 300 ms: the test connects
// where nothing listens, and a missing service is noticed without waiting the product's 3 s.
class NothingListens {
 public:
  NothingListens();
  ~NothingListens();
  NothingListens(const NothingListens&) = delete;
  NothingListens& operator=(const NothingListens&) = delete;

  static constexpr std::chrono::milliseconds kConnect{300};

 private:
  std::chrono::milliseconds saved_;
};

// As the process would run it: first-word check, then the tree. Global settings (format, port)
// are put back to their defaults first.
RunResult RunTarvoctl(const std::vector<std::string>& args);

// The tarvoctl program itself; `env` is added to the environment.
RunResult RunTarvoctlProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// The path of the tarvoctl program that RunTarvoctlProcess runs.
std::string TarvoctlProgram();

}  // namespace tvtest
