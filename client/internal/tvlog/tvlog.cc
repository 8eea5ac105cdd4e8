/*
 * Sends log messages to standard error, to a log file that is rotated by size, or to both. Three
 * spdlog loggers share two sinks, so a level set on a sink also holds for the combined logger; the
 * loggers themselves let everything through. All of them are made together by New, either called
 * explicitly with options or on the first use of an accessor with the defaults. The file is opened
 * only when the first message reaches its sink, and trouble with it is reported on standard error
 * instead of to the caller.
 */
#include "internal/tvlog/tvlog.h"

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "plat/platform.h"

namespace fs = std::filesystem;

namespace tvlog {
namespace {

// The numbers leave a gap at 3 and 4, which no spdlog level maps to; LevelText still has names for
// them. Trace is folded into debug, and "off" falls to 0.
int from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return -1;
    case spdlog::level::info: return 0;
    case spdlog::level::warn: return 1;
    case spdlog::level::err: return 2;
    case spdlog::level::critical: return 5;
    default: return 0;
  }
}

// Whatever is above error ends up as critical, the highest level spdlog has for messages.
spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

// Converts by number, so Level's enumerators have to carry the values that from_spdlog returns.
Level from_spdlog_level(spdlog::level::level_enum l) { return static_cast<Level>(from_spdlog(l)); }

// The payload is a view without a guaranteed terminating null, hence the copy by length.
std::string payload_text(const spdlog::details::log_msg& msg) { return std::string(msg.payload.data(), msg.payload.size()); }

// Console: coloured level text, a blank, the message.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The line is built here and not by the sink's formatter, so a pattern set on the sink has no
    // effect.
    const std::string line = ColoredLevelText(from_spdlog(msg.level)) + " " + payload_text(msg) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// The log file: time, level text, logger name, message; rotated by size into time-stamped files.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(Options o) : opt_(std::move(o)) {}
  ~RotatingFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  // Runs with the base sink's mutex held, so the helpers below use file_, size_ and failed_
  // without locking.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = format_line(msg);
    if (!open_if_needed()) return;
    // Rotates before the write, so a file stays within the limit: with max_size 100 and 90 bytes
    // written, a line of 10 still fits and one of 11 rotates. An empty file is not rotated, so a
    // line longer than the limit is written whole.
    if (size_ > 0 && size_ + line.size() > opt_.max_size) rotate();
    // rotate() leaves file_ null when the new file cannot be opened.
    if (!file_) return;
    // Flushing each line hands it to the system at once, so it is not lost in the stdio buffer if
    // the process dies.
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
      report("write " + opt_.path);
      return;
    }
    size_ += line.size();
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  std::string format_line(const spdlog::details::log_msg& msg) const {
    const auto t = std::chrono::system_clock::to_time_t(msg.time);
    // The remainder of the milliseconds is padded to three digits: 7 is written as ".007". The
    // stamp is in local time, unlike the one in BackupName.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("[{}.{:03}] {} {} {}\n", stamp, ms, LevelText(from_spdlog(msg.level)),
                       std::string(msg.logger_name.data(), msg.logger_name.size()), payload_text(msg));
  }

  bool open_if_needed() {
    if (file_) return true;
    // One failed open is final for this sink: later messages are dropped without another attempt
    // or report.
    if (failed_) return false;
    std::error_code ec;
    // An error here is ignored because fopen then fails and is reported.
    fs::create_directories(fs::path(opt_.path).parent_path(), ec);
    file_ = std::fopen(opt_.path.c_str(), "ab");
    if (!file_) {
      failed_ = true;
      report("open " + opt_.path);
      return false;
    }
    // The file is opened for appending, so what earlier runs left in it counts towards the limit.
    struct stat st {};
    size_ = fstat(fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  // Needs an open file_. If the rename fails, the old file is reopened and appended to, and its
  // size makes the next line try again.
  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    const int64_t now_ms = opt_.now_ms ? opt_.now_ms()
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch()).count();
    std::error_code ec;
    fs::rename(opt_.path, BackupName(opt_.path, now_ms), ec);
    if (ec) report("rotate " + opt_.path);
    remove_old_backups();
    size_ = 0;
    open_if_needed();
  }

  void remove_old_backups() {
    const fs::path p(opt_.path);
    const std::string stem = p.stem().string() + "-";
    const std::string ext = p.extension().string();
    std::vector<fs::path> old;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      // The "-" in stem keeps the live file out of the list. The length test comes first so that
      // the subtraction below cannot wrap.
      if (name.size() > stem.size() + ext.size() && name.rfind(stem, 0) == 0 &&
          name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        old.push_back(e.path());
    }
    std::sort(old.begin(), old.end());  // the time stamps sort by time
    const size_t keep = static_cast<size_t>(std::max(opt_.max_backups, 0));
    // With 5 backups and 3 to keep, indexes 0 and 1 are removed. A max_backups of 0 or less
    // removes them all, including the one just made. Adding keep to i avoids an unsigned wrap when
    // there are fewer files than that.
    for (size_t i = 0; i + keep < old.size(); ++i) fs::remove(old[i], ec);
  }

  // Writes straight to standard error: logging through the file sink from here would wait for the
  // mutex already held.
  void report(const std::string& what) {
    const std::string line = fmt::format("tarvoctl: log file: {}: {}\n", what, std::strerror(errno));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  Options opt_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  bool failed_ = false;
};

struct Loggers {
  std::shared_ptr<spdlog::sinks::sink> console_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::shared_ptr<spdlog::logger> console, file, combined;
};

// Built on the first call, so it is ready even for code that logs during static initialisation.
Loggers& loggers() {
  static Loggers l;
  return l;
}

void ensure() {
  if (!loggers().console) New();
}

}  // namespace

std::string LevelText(int level) {
  switch (level) {
    case -1: return "[DEBUG]";
    case 0: return "[INFO]";
    case 1: return "[WARN]";
    case 2: return "[ERROR]";
    case 5: return "[FATAL]";
    default: break;
  }
  std::string name = level == 3 ? "DPANIC" : level == 4 ? "PANIC" : fmt::format("LEVEL({})", level);
  if (name.size() < 5) name.resize(5, ' ');
  return "[" + name + "]";
}

int LevelColor(int level) {
  switch (level) {
    case -1: return 35;
    case 0: return 32;
    case 1: return 33;
    default: return 31;
  }
}

// Level 1 gives "[WARN]" in yellow; the closing reset leaves the message after it uncoloured.
std::string ColoredLevelText(int level) { return fmt::format("\33[{}m{}\33[0m", LevelColor(level), LevelText(level)); }

std::string DefaultLogPath() {
  std::string base;
  // Without a base directory the path starts at the root.
  if (plat::program_files_dir(base) != 0) base.clear();
  return base + "/Corvalspire/logs/tarvoctl.log";
}

// The stamp is in UTC with fixed-width fields, so sorting by name is sorting by time.
// remove_old_backups relies on this and on the stem, "-" and extension; change them together.
std::string BackupName(const std::string& path, int64_t unix_ms) {
  const std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
  const fs::path p(path);
  const std::string name = fmt::format("{}-{}.{:03}{}", p.stem().string(), stamp, unix_ms % 1000, p.extension().string());
  return (p.parent_path() / name).string();
}

void New() { New(Options{}); }

// A second call replaces all sinks and loggers, so a reference taken from Console(), File() or
// Combined() earlier must not be used afterwards.
void New(const Options& options) {
  Options o = options;
  if (o.path.empty()) o.path = DefaultLogPath();
  Loggers& l = loggers();
  const std::string name = fmt::format("tarvoctl[{}]", static_cast<long>(getpid()));
  l.console_sink = std::make_shared<ConsoleSink>();
  l.file_sink = std::make_shared<RotatingFileSink>(o);
  l.console_sink->set_level(spdlog::level::info);
  l.file_sink->set_level(spdlog::level::info);
  l.console = std::make_shared<spdlog::logger>(name, l.console_sink);
  l.file = std::make_shared<spdlog::logger>(name, l.file_sink);
  l.combined = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{l.console_sink, l.file_sink});
  // A new spdlog logger starts at info and would drop debug messages before a sink lowered to
  // debug saw them.
  for (auto* lg : {&l.console, &l.file, &l.combined}) (*lg)->set_level(spdlog::level::trace);
}

// Only flushes; the loggers stay usable, and none are created if there were none.
void Free() {
  Loggers& l = loggers();
  for (auto* lg : {&l.console, &l.file, &l.combined})
    if (*lg) (*lg)->flush();
}

spdlog::logger& Console() {
  ensure();
  return *loggers().console;
}
spdlog::logger& File() {
  ensure();
  return *loggers().file;
}
spdlog::logger& Combined() {
  ensure();
  return *loggers().combined;
}

void SetConsoleLogLvl(Level level) {
  ensure();
  loggers().console_sink->set_level(to_spdlog(level));
}
void SetFileLogLvl(Level level) {
  ensure();
  loggers().file_sink->set_level(to_spdlog(level));
}
Level ConsoleLogLvl() {
  ensure();
  return from_spdlog_level(loggers().console_sink->level());
}
Level FileLogLvl() {
  ensure();
  return from_spdlog_level(loggers().file_sink->level());
}

}  // namespace tvlog
