/*
 * Command lines are only written to a log and reported as done, while argument vectors are really
 * started as child processes whose standard output is collected. Both kinds of request consult the
 * injected faults first. A captured run then has to pass the world's list of missing programs
 * before the free spawn function starts it, reads its pipe and reaps it. The object holds nothing
 * but references to the world and the faults, so the log file is the only record of past command
 * lines.
 */
#include "sim/process_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "sim/report.h"

extern char** environ;

namespace sim {

// Reads the pipe until it closes and reaps the child afterwards, so a program that writes more
// than a pipe can hold does not stall. When nothing could be started, failure and error say why
// and there is no child to wait for.
plat::CapturedRun spawn_captured(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit) {
  plat::CapturedRun run;
  if (argv.empty() || argv[0].empty()) {
    run.failure = plat::RunFailure::launch;
    run.error = plat::kErrorFileNotFound;
    return run;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.failure = plat::RunFailure::pipe;
    run.error = plat::win_error_from_errno(errno);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 does not inherit close-on-exec, so it stays open in the program while
  // the two original pipe ends close there.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The program starts with no signal blocked, whatever this thread blocks (the console signals
  // are blocked outside the signal thread).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  // With a limit the program leads a process group of its own, so that it can be ended with
  // whatever it started.
  if (limit) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid the group id, which the kill(-pid) calls below depend on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the caller's strings, which have to stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is closed by now; if it stayed open, the read loop would never see the
  // end of the output. The spawn call returns its error number directly, so rc is translated and
  // not errno.
  if (rc != 0) {
    ::close(fds[0]);
    run.failure = plat::RunFailure::launch;
    run.error = plat::win_error_from_errno(rc);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  char buf[4096];
  for (;;) {
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      // Waits in slices of at most one second: with 2500 ms left the polls last up to 1000, 1000
      // and about 500 ms. Once no time is left poll is skipped and the result is 0, which also
      // catches a program that never stops writing.
      const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000))) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        // A slice may end before the deadline, and a remainder under one millisecond is cut to 0,
        // so the clock is asked again before anything is killed.
        if (std::chrono::steady_clock::now() < deadline) continue;
        ::kill(-pid, SIGKILL);
        run.timed_out = true;
        break;
      }
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that every copy of the write end is closed, including those held by
    // processes the program started.
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (limit && !run.timed_out) {
    // The output closed; the program itself may still run (it closed its standard output).
    int status = 0;
    for (;;) {
      // WNOHANG keeps the deadline in force here; a blocking wait could outlast it. Once the child
      // is reaped the function returns, as its pid must not be waited for again.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
      }
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        run.timed_out = true;
        break;
      }
      ::usleep(1000);
    }
  }
  int status = 0;
  // Reached without a limit or after a kill; the wait blocks until the child is gone, so no zombie
  // remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = run.timed_out ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return run;
}

ProcessSim::ProcessSim(WorldStore& world, Faults& faults) : world_(world), faults_(faults) {}

int ProcessSim::run_command_line(std::string_view command_line) {
  try {
    // The number of an injected error becomes the return value, and nothing is logged then.
    if (auto hit = faults_.check("process.run_command_line", command_line); hit && hit->error != 0) {
      return static_cast<int>(hit->error);
    }
    const int fd = ::open(command_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ::flock(fd, LOCK_EX);
    std::string line(command_line);
    for (char& c : line) {
      // Line breaks become spaces so that one command stays one entry for recorded_commands:
      // "a\nb" is logged as "a b".
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
  } catch (const std::exception& e) {
    report_sim_error(e);
    return -1;
  }
}

std::vector<std::string> ProcessSim::recorded_commands() const {
  std::vector<std::string> lines;
  std::ifstream in(command_log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

plat::CapturedRun ProcessSim::run_captured(const std::vector<std::string>& argv) {
  return run_checked(argv, std::nullopt);
}

plat::CapturedRun ProcessSim::run_captured_for(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return run_checked(argv, limit);
}

plat::CapturedRun ProcessSim::run_checked(const std::vector<std::string>& argv,
                                          std::optional<std::chrono::milliseconds> limit) {
  plat::CapturedRun run;
  try {
    const std::string program = argv.empty() ? std::string() : argv[0];
    if (auto hit = faults_.check("process.run_captured", program); hit && hit->error != 0) {
      run.failure = plat::RunFailure::launch;
      run.error = static_cast<plat::WinError>(hit->error);
      return run;
    }
    // Both kinds of slash count as separators: "C:\bin\DmSetup.EXE" gives "DmSetup.EXE", then
    // "DmSetup", which matches "dmsetup" because case is ignored.
    std::string base = program.substr(program.find_last_of("/\\") == std::string::npos ? 0 : program.find_last_of("/\\") + 1);
    if (base.size() > 4 && equals_nocase(base.substr(base.size() - 4), ".exe")) base.resize(base.size() - 4);
    auto w = world_.snapshot();
    // The default list applies only when the key is absent; an empty array in the world means that
    // no program is missing.
    const Json missing = w->value("process", Json::object()).value("missing_programs", Json::array({"dmsetup"}));
    for (const auto& m : missing) {
      if (m.is_string() && equals_nocase(m.get<std::string>(), base)) {
        run.failure = plat::RunFailure::launch;
        run.error = plat::kErrorFileNotFound;
        return run;
      }
    }
  } catch (const std::exception& e) {
    report_sim_error(e);
    run.failure = plat::RunFailure::launch;
    run.error = plat::kErrorGenFailure;
    return run;
  }
  return spawn_captured(argv, limit);
}

}  // namespace sim
