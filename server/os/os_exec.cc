// Running an external command with its standard output collected.
#include "common/errors.h"
#include "common/logger.h"
#include "os/paths.h"
#include "plat/platform.h"

// Splits a command line into program name and arguments, with backslash and quote rules for the
// arguments only. A blank or empty line gives an empty list.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  while (i < n && blank(i)) ++i;
  if (i >= n) return args;

  // The program name: up to the closing quote, or to the next blank; no backslash rules.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') program += line[i++];
    if (i < n) ++i;  // the closing quote
  }
  // Text directly after the closing quote still belongs to the name, so "a b"c gives a b c without
  // the second blank.
  while (i < n && !blank(i)) {
    if (line[i] != '"') program += line[i];
    ++i;
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      // Backslashes matter only before a quote: each pair becomes one, and an odd one left over
      // makes the quote literal. Three backslashes and a quote give one backslash and a quote
      // character; two leave the quote to open or close quoting. Elsewhere they are kept as
      // written.
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {  // "" inside quotes: one literal quote
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    // Pushed even when empty, so "" passes an empty argument; an unclosed quote runs to the end of
    // the line.
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {
// Logs why a run did not start. True when it started.
bool started(const plat::CapturedRun& run, const std::string& command_line) {
  if (run.failure == plat::RunFailure::pipe) {
    service_logger()->error("Create stdout pipe pair failed.({})\n", run.error);
    return false;
  }
  if (run.failure != plat::RunFailure::none) {
    service_logger()->debug("os_exec ({})\n", command_line);
    service_logger()->error("os_exec launch failed. ({})\n", run.error);
    return false;
  }
  return true;
}
}  // namespace

// Returns 0 once the program has run, whatever its exit status; out is unchanged when it could not
// start.
int os_exec(const std::string& command_line, std::string& out) {
  const std::vector<std::string> argv = split_command_line(command_line);
  plat::CapturedRun run = plat::process().run_captured(argv);
  if (!started(run, command_line)) return kErrNotRun;
  out = std::move(run.output);
  return 0;
}

int os_exec_limited(const std::string& command_line, std::string& out, std::chrono::milliseconds limit,
                    int& exit_status) {
  const std::vector<std::string> argv = split_command_line(command_line);
  plat::CapturedRun run = plat::process().run_captured_for(argv, limit);
  // Stays -1 unless the program ended by itself within the limit.
  exit_status = -1;
  if (!started(run, command_line)) return kErrNotRun;
  // Taken before the timeout check, so a caller that gets kErrTimedOut still has the output
  // collected so far.
  out = std::move(run.output);
  if (run.timed_out) {
    service_logger()->error("os_exec ({}) still running after {} ms, ended", command_line, limit.count());
    return kErrTimedOut;
  }
  exit_status = run.exit_status;
  return 0;
}
