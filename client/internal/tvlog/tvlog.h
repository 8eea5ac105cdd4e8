#pragma once

// The client's logging: a coloured console logger on the standard error stream, a file logger
// on "<program files>/Corvalspire/logs/tarvoctl.log" rotated by size, and a combined logger that
// writes to both. Each destination has its own level switch (both info at first).
//
// File lines:    [2024-05-01 13:45:10.123] [INFO] tarvoctl[4242] tarvoctl list pd
// Console lines: <ESC>[32m[INFO]<ESC>[0m message

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvlog {

enum class Level : int { debug = -1, info = 0, warn = 1, error = 2, dpanic = 3, panic = 4, fatal = 5 };

// "[INFO]" and the like; levels without a text of their own as "[", the upper-case name padded
// to 5 characters, "]".
std::string LevelText(int level);
int LevelColor(int level);
// The level text in its colour: "\33[%dm%s\33[0m".
std::string ColoredLevelText(int level);

struct Options {
  std::string path;                                // empty: the product's log file
  uint64_t max_size = 100ull * 1024 * 1024;        // bytes; the file rotates before passing it
  int max_backups = 7;                             // old files kept
  std::function<int64_t()> now_ms;                 // UTC milliseconds for the names of old files;
                                                   // empty: the system clock
};

// The product's log file: "<program files>/Corvalspire/logs/tarvoctl.log".
std::string DefaultLogPath();

// Makes the three loggers and the two level switches (both info). Called first by the entry.
void New();
void New(const Options& options);
// Flushes the loggers.
void Free();

spdlog::logger& Console();
spdlog::logger& File();
spdlog::logger& Combined();

// The level switches.
void SetConsoleLogLvl(Level level);
void SetFileLogLvl(Level level);
Level ConsoleLogLvl();
Level FileLogLvl();

// One info line to the file logger; always written (the client's record of what was run).
template <class... A>
void FileInfof(fmt::format_string<A...> f, A&&... a) {
  File().info(fmt::format(f, std::forward<A>(a)...));
}

// The name of an old file for a rotation at `unix_ms` (UTC): "tarvoctl-2024-05-01T13-45-10.123.log".
std::string BackupName(const std::string& path, int64_t unix_ms);

}  // namespace tvlog
