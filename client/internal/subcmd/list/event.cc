// list event: the service's events as lines made from the catalogue's message templates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/subcmd/describe/text_rules.h"
#include "internal/tvapi/client.h"
#include "internal/tvcmd/command.h"
#include "internal/tvoutput/result.h"
#include "internal/tvutils/tvutils.h"
#include "tarvoapi_public.pb.h"
#include "tvshared/display_text.h"

namespace {

using tvoutput::Json;

struct EventInfo {
  uint64_t Id = 0;
  uint64_t Epoch = 0;
  std::string Severity;
  uint64_t MessageVersion = 0;
  uint64_t EventType = 0;
  std::string Message;  // the whole printed line
};

void to_json(Json& j, const EventInfo& e) {
  j = Json{{"Id", e.Id},
           {"Epoch", e.Epoch},
           {"Severity", e.Severity},
           {"MessageVersion", e.MessageVersion},
           {"EventType", e.EventType},
           {"Message", e.Message}};
}

void PrintListEventResult(const tvcmd::Command&, const std::vector<EventInfo>& events) {
  if (events.empty()) {
    std::cerr << "No events can be listed\n" << std::flush;
    return;
  }
  std::string out;
  for (const auto& e : events) out += e.Message + "\n";
  std::cout << out << std::flush;
}

std::string severity_name(int severity) {
  switch (severity) {
    case tvapi::EVS_INFO: return "INFO";
    case tvapi::EVS_WARN: return "WARNING";
    case tvapi::EVS_ERROR: return "ERROR";
    case tvapi::EVS_CRITICAL: return "CRITICAL";
    case tvapi::EVS_FATAL: return "FATAL";
    default: return "UNKNOWN";
  }
}

// One event as one line: "[time][SEVERITY] message", the time in the machine's zone. Line breaks
// inside a message become blanks, so that every event stays one line, and the other control
// characters of the drive or client texts it quotes are shown escaped.
std::string ProcessMessage(const tvapi::EventInfo& ev, const tvutils::TarvoEventMap& templates) {
  const std::map<std::string, std::string> keys(ev.event_keys().begin(), ev.event_keys().end());
  std::string message;
  if (ev.event_type() != 0) {
    auto t = templates.find(std::to_string(ev.event_type()));
    if (t != templates.end()) {
      auto m = t->second.messages.find(std::to_string(ev.message_version()));
      if (m != t->second.messages.end()) message = tvutils::ParseAndReplace(m->second, keys);
    }
  } else if (auto d = keys.find("detail"); d != keys.end()) {
    message = d->second;
  }
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  return fmt::format("[{}][{}] {}", describe::local_time_text(static_cast<int64_t>(ev.epoch())),
                     severity_name(ev.severity()), tvshared::escape_controls(message));
}

// ---- --output: the named file receives standard output once the command has succeeded -----------

// Standard output (and standard error, until the outcome is known) of the rest of the run is held
// back. begin() only checks that the path can be written; commit() then opens the path itself for
// writing (created with owner read and write permission when missing, truncated) and writes what
// was held back into it. A refused or failed command so never touches the file, and whatever the
// path names receives the output: a file, the file a link names, a FIFO, a terminal, /dev/stdout.
class OutputFile {
 public:
  ~OutputFile() { discard(); }

  // Checks that the path can be written (without opening it) and starts holding output back.
  common::Error begin(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return open_error(path, EISDIR);
      if (::access(path.c_str(), W_OK) != 0) return open_error(path, errno);
    } else if (errno == ENOENT) {
      std::string dir = std::filesystem::path(path).parent_path().string();
      if (dir.empty()) dir = ".";
      if (::access(dir.c_str(), W_OK | X_OK) != 0) return open_error(path, errno);
    } else {
      return open_error(path, errno);
    }
    path_ = path;
    held_out_.str({});
    held_err_.str({});
    saved_out_ = std::cout.rdbuf(held_out_.rdbuf());
    saved_err_ = std::cerr.rdbuf(held_err_.rdbuf());
    active_ = true;
    return {};
  }

  // Writes what was held back from standard output into the file; standard error gets its lines.
  common::Error commit() {
    if (!active_) return {};
    restore();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return open_error(path_, errno);
    const std::string data = held_out_.str();
    common::Error err;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = write_error(errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Only a file on a disk has anything to flush; a FIFO or a device has taken the bytes already.
    struct stat st {};
    if (!err && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) err = write_error(errno);
    if (::close(fd) != 0 && !err) err = write_error(errno);
    if (err) return err;
    std::cerr << held_err_.str() << std::flush;
    return {};
  }

  // Drops what was held back and leaves the file as it was; standard error is replayed.
  void discard() {
    if (!active_) return;
    restore();
    std::cerr << held_err_.str() << std::flush;
  }

 private:
  void restore() {
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
    active_ = false;
  }
  common::Error open_error(const std::string& path, int e) const {
    return common::Error::plain(fmt::format("open {}: {}", path, std::strerror(e)));
  }
  common::Error write_error(int e) const {
    return common::Error::plain(fmt::format("write {}: {}", path_, std::strerror(e)));
  }

  bool active_ = false;
  std::string path_;
  std::ostringstream held_out_, held_err_;
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_err_ = nullptr;
};

// ---- the command ------------------------------------------------------------------------------------

struct EventListOptions {
  uint64_t StartTime = 0;
  uint64_t EndTime = 0;
  tvapi::EventSeverity Severity = tvapi::EVS_ALL;
};
EventListOptions g_opts;
OutputFile* g_output = nullptr;

bool parse_severity(std::string text, tvapi::EventSeverity& out) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.empty()) out = tvapi::EVS_ALL;
  else if (text == "info") out = tvapi::EVS_INFO;
  else if (text == "warn" || text == "warning") out = tvapi::EVS_WARN;
  else if (text == "error") out = tvapi::EVS_ERROR;
  else if (text == "critical") out = tvapi::EVS_CRITICAL;
  else if (text == "fatal") out = tvapi::EVS_FATAL;
  else return false;
  return true;
}

// "yyyy-MM-dd hh:mm:ss" in UTC; a date or time that does not exist is refused.
bool parse_utc(const std::string& text, uint64_t& out) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return false;
  const struct tm asked = tm;
  const time_t t = timegm(&tm);
  if (t < 0 || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
      tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
    return false;
  out = static_cast<uint64_t>(t);
  return true;
}

uint64_t one_year_ago(time_t now) {
  struct tm tm {};
  gmtime_r(&now, &tm);
  tm.tm_year -= 1;
  const time_t t = timegm(&tm);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

common::Error pre_run(tvcmd::Command& cmd, const tvcmd::Args& args) {
  if (!args.empty()) return describe::report(cmd, tvoutput::SyntaxError("Requires no argument"));
  g_opts = EventListOptions();
  g_output = nullptr;
  const std::string severity = cmd.get_text("severity");
  if (!parse_severity(severity, g_opts.Severity))
    return describe::report(cmd, tvoutput::SyntaxError("Unknown severity: {}", tvshared::escape_controls(severity)));
  const time_t now = time(nullptr);
  g_opts.StartTime = one_year_ago(now);
  g_opts.EndTime = static_cast<uint64_t>(now);
  for (const char* flag : {"start-time", "end-time"}) {
    if (!cmd.changed(flag)) continue;
    const std::string text = cmd.get_text(flag);
    uint64_t& slot = std::string_view(flag) == "start-time" ? g_opts.StartTime : g_opts.EndTime;
    if (!parse_utc(text, slot))
      return describe::report(cmd,
                              tvoutput::SyntaxError("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed", text));
  }
  // Only now that every check has passed is the output file touched.
  if (cmd.changed("output")) {
    static OutputFile file;
    if (common::Error e = file.begin(cmd.get_text("output"))) return describe::report(cmd, e);
    g_output = &file;
  }
  return {};
}

// The outcome of a run that failed: the file stays as it was.
common::Error fail(tvcmd::Command& cmd, common::Error e) {
  if (g_output) g_output->discard();
  return describe::report(cmd, e);
}

common::Error run(tvcmd::Command& cmd, const tvcmd::Args&) {
  tvutils::TarvoEventMap templates;
  if (common::Error e = tvutils::GetEventL10nMap(templates)) {
    if (g_output) g_output->discard();
    std::cerr << "Get Event List failed: " << e.message() << std::flush;
    return describe::report(cmd, e);
  }
  tvapi::RunStep step;
  tvapi::EventListRequest req;
  req.set_starttime(g_opts.StartTime);
  req.set_endtime(g_opts.EndTime);
  req.set_severity(g_opts.Severity);
  tvapi::EventListReply reply;
  common::Error e = tvapi::StartRunStep(step);
  if (!e) e = tvapi::StatusError(step.client->EventList(step.deadline, req, &reply));
  if (e) return fail(cmd, e);

  std::vector<EventInfo> events;
  for (const auto& ev : reply.event_list())
    events.push_back({ev.id(), ev.epoch(), severity_name(ev.severity()), ev.message_version(), ev.event_type(),
                      ProcessMessage(ev, templates)});
  std::stable_sort(events.begin(), events.end(), [](const EventInfo& a, const EventInfo& b) {
    return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
  });
  tvoutput::OutputCommandResult(cmd, common::Error(), events, PrintListEventResult);
  if (g_output) {
    if (common::Error w = g_output->commit()) return describe::report(cmd, w);
  }
  return {};
}

const tvcmd::Registration reg("list", [](tvcmd::Command& cmd) {
  cmd.use = "event";
  cmd.aliases = {"ev"};
  cmd.short_help = "List events";
  cmd.long_help = "List events.";
  cmd.example =
      "  # List the events of the last year\n"
      "  tarvoctl list ev\n"
      "  # List the critical events of May 2024 (UTC) into a file\n"
      "  tarvoctl list ev -s critical --start-time \"2024-05-01 00:00:00\" --end-time \"2024-06-01 00:00:00\" -o events.txt";
  cmd.flags.add_text("severity", 's', "",
                     "Filter events by severity, severity levels: Fatal, Critical, Error, Warning, Info");
  cmd.flags.add_text("start-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd.flags.add_text("end-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd.flags.add_text("output", 'o', "", "Output to a file");
  cmd.pre_run = pre_run;
  cmd.run = run;
});

}  // namespace
