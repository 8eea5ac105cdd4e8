#pragma once

// Functions returning int give 0 or a negated service error (common/errors.h) unless their
// comment names another number space.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/utf.h"

// Program paths, files and processes: the getters that name every file and folder of the product
// under the program-files folder, whole-file reading and writing, zero-filling a range of a file
// or disk, running an external command with its output collected, and sleeping. No state; every
// function may be called from any thread at the same time.

// ---- program paths -----------------------------------------------------------------------------
// Each getter asks the platform for the program-files folder on every call and returns
// "<program files>/Corvalspire/..." with the host's path separator. When the folder cannot be
// named the getter logs it and returns an empty text (so no file lands anywhere unexpected).
std::string get_program_dir();        // "<program files>/Corvalspire/"
std::string get_conf_path();          // ".../Corvalspire/conf/tarvo.conf"
std::string get_server_conf_path();   // ".../Corvalspire/conf/tarvoserver.conf"
std::string get_event_db_path();      // ".../Corvalspire/conf/event.db"
std::string get_log_dir();            // ".../Corvalspire/logs/" (with the trailing separator)
std::string get_log_path();           // ".../Corvalspire/logs/tarvo_server.log"
std::string get_stdout_log_path();    // ".../Corvalspire/logs/tarvo_server.stdout.log"
std::string get_led_conf_dir();       // ".../Corvalspire/led_conf/" (with the trailing separator)
std::string get_led_vendor_path();    // ".../Corvalspire/led_conf/vendor.yaml"

// ---- files -------------------------------------------------------------------------------------
// Replaces `out` with the file's bytes (trailing blanks, tabs, CR and LF removed when `trim`).
// 0, or the negated Windows error code; a file that cannot be opened leaves `out` as it was.
[[nodiscard]] int read_file(const std::string& path, std::string& out, bool trim);

// Replaces the file's content with `data`: written to a temporary file beside it, flushed to
// disk and renamed over the old file (keeping its permissions), so that a failure at any point
// leaves the old content whole. 0, or the negated Windows error code.
[[nodiscard]] int write_file(const std::string& path, const std::string& data);

// What a caller may change about write_file; the defaults give the behaviour above.
struct WriteFileOptions {
  // Permissions of the file written, set whatever the umask and the replaced file say (the
  // temporary file is created with them, so it is never more open). Unset: those of the file
  // replaced, 0644 (under the umask) for a new file.
  std::optional<std::uint32_t> mode;
  // Called once the temporary file is written and flushed, right before the rename. A non-zero
  // result abandons the write (the temporary file is removed, the old file stays) and is returned
  // unchanged.
  std::function<int(const std::string& temp_path)> before_rename;
};
[[nodiscard]] int write_file(const std::string& path, const std::string& data, const WriteFileOptions& options);

// Writes `length` zero bytes at `offset` of a file or disk ("\\.\PhysicalDrive3" and other device
// paths go through the platform's DeviceIo). The rest of the target is left as it was: a file is
// not truncated (a shorter one grows to offset + length). 0, or the negated Windows error code.
[[nodiscard]] int write_zeros_at(const std::string& path, std::uint64_t offset, std::uint64_t length);

// ---- processes ---------------------------------------------------------------------------------
// Runs the command line (split into its program and arguments by the Windows rules for command
// lines, see split_command_line; never handed to a shell) and puts its standard output into `out`.
// 0 when the command ran, whatever its exit status; -40 when it could not be started.
[[nodiscard]] int os_exec(const std::string& command_line, std::string& out);
// As os_exec, bounded in time and with the exit status: a command still running after `limit`
// is ended and gives -110 (timed out); otherwise 0 with its exit status in `exit_status`, or -40
// when it could not be started.
[[nodiscard]] int os_exec_limited(const std::string& command_line, std::string& out, std::chrono::milliseconds limit,
                    int& exit_status);

// The arguments of a Windows command line: blanks and tabs separate arguments; double quotes
// group (and "" inside quotes is one quote); 2n backslashes before a quote give n backslashes,
// 2n+1 give n and a literal quote; other backslashes are literal. The program name (the first
// argument) ends at the next blank, or at the closing quote when it starts with one.
std::vector<std::string> split_command_line(std::string_view command_line);

// Block the calling thread on the platform's clock.
void sleep_seconds(std::int64_t seconds);
void sleep_ms(std::int64_t milliseconds);
