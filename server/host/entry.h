#pragma once

// The program's entry: the standard-output redirection behind its dated banner, the mode table of
// the command line, and the main function.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class ServerMode { dispatcher, install, uninstall, version, debug, port, bad_port };

struct CommandLine {
  ServerMode mode = ServerMode::dispatcher;
  int port = 0;             // with ServerMode::port
  std::string port_text;    // the value given to -p (with bad_port)
};

// Only the first argument selects the mode, compared without regard to case. `-p` takes the
// decimal number at the start of its value, which must lie in 1..65535; another value (no leading
// digits, 0, too large) is bad_port. `-p` without a value, and anything unknown, start the
// dispatcher.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Appends "========[%Y-%m-%d.%X]========\n" to the stdout log and makes the log the process's
// standard output (fd 1). What the command line prints goes to the standard output the process
// was started with (original_stdout_fd). A log that cannot be opened, or that a running service
// holds, gets no banner, and fd 1 then goes to the null device.
// The log is held to the bounds of the service log (kLogFileSize per file, kLogFileCount rotated
// files): one already full when the program starts, and one that fills while it runs (the console
// sink checks every few lines), moves to "tarvo_server.stdout.1.log" and a new one begins.
void redirect_stdout_to_log();
// Rotates the stdout log when it holds `limit` bytes or more.
void rotate_stdout_log_if_full(uint64_t limit);
int original_stdout_fd();

// The main function: cleaner, logging, banner, one mode. Returns the process exit code.
[[nodiscard]] int server_main(const std::vector<std::string>& args);
