/*
 * Runs tarvoctl for client tests either inside the test process, with std::cout and std::cerr
 * redirected into strings, or as a spawned child whose output passes through two temporary files.
 * Both ways first set the simulated machine's environment variables, which the child then receives
 * through the copied environment. The in-process run shares global state with the test, such as
 * output format, port, command line and connect timeout, so it resets the first three before
 * building the command tree and puts the stream buffers back on success and on an exception.
 */
#include "tvtest/client_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "cmd/tarvoctl/root.h"
#include "internal/tvapi/client.h"
#include "internal/tvlog/tvlog.h"
#include "internal/tvoutput/output.h"
#include "tarvo_test/temp_dir.h"
#include "tvshared/default_port.h"

extern char** environ;

namespace tvtest {
namespace fs = std::filesystem;

std::string EnsureClientTestMachine() {
  // Removed when the test program ends.
  static const tarvo_test::TempDir machine_dir("tarvoctl-test");
  // This initializer runs on the first call only. It reads machine_dir, so that static has to be
  // declared before it.
  static const std::string program_files = [] {
    const fs::path& dir = machine_dir.path();
    fs::create_directories(dir / "sim");
    fs::create_directories(dir / "programfiles");
    setenv("TARVO_SIM_DIR", (dir / "sim").c_str(), 1);
    setenv("TARVO_PROGRAM_FILES", (dir / "programfiles").c_str(), 1);
    return (dir / "programfiles").string();
  }();
  return program_files;
}

// The old value is copied in the initializer list, before the body overwrites the shared timeout.
NothingListens::NothingListens() : saved_(tvapi::timeouts().connect) { tvapi::timeouts().connect = kConnect; }
NothingListens::~NothingListens() { tvapi::timeouts().connect = saved_; }

RunResult RunTarvoctl(const std::vector<std::string>& args) {
  EnsureClientTestMachine();
  tvoutput::SetOutputFormat("default");
  (void)tvapi::SetPort(tvshared::kDefaultPort);
  // {"version"} gives "tarvoctl version"; an empty list gives "tarvoctl" without a trailing space.
  tarvoctl::SetCommandLine(fmt::format("tarvoctl{}{}", args.empty() ? "" : " ", fmt::join(args, " ")));

  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  RunResult r;
  try {
    auto root = tarvoctl::BuildRootCommand();
    // When the first-word check returns false, nothing is executed and the status is 0.
    r.status = tarvoctl::CheckFirstArg(*root, args) ? tarvoctl::Execute(*root, args) : 0;
  } catch (...) {
    // Without this, std::cout would keep pointing at a buffer destroyed during unwinding.
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    throw;
  }
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  tvlog::Free();
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::string TarvoctlProgram() { return TARVOCTL_BIN; }

RunResult RunTarvoctlProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  EnsureClientTestMachine();
  // The names depend on the pid alone, so runs within one test process must follow one another.
  const fs::path out_file = fs::temp_directory_path() / fmt::format("tarvoctl-out-{}", getpid());
  const fs::path err_file = fs::temp_directory_path() / fmt::format("tarvoctl-err-{}", getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_store = {TARVOCTL_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_store, which must not change until the spawn.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so the caller's value wins for a repeated name.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_store;
  for (const auto& [k, v] : vars) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, TARVOCTL_BIN, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot run ") + TARVOCTL_BIN);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  // A child ended by a signal has no exit status and yields -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(out_file);
  r.err = slurp(err_file);
  std::error_code ec;
  fs::remove(out_file, ec);
  fs::remove(err_file, ec);
  return r;
}

}  // namespace tvtest
