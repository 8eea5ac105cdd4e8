// `delete event`: entries of the service's event log before a date, or all but the latest ones.

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "internal/subcmd/delete/batch.h"
#include "internal/tvapi/client.h"
#include "pkg/common/parse.h"

namespace del {
namespace {

// Holds only the parsed date; 0 means that no date was given. The entry count is read from the
// flag again in run.
struct State {
  int64_t epoch = 0;
};

// Keeps empty parts: "2022//20" gives three parts with an empty middle one, and an empty string
// gives one empty part.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The index runs one past the last character so that the end of the string closes the final
  // part, just as a separator would.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, since it indexes the table directly.
int days_in_month(int64_t year, int64_t month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The Unix time of 00:00:00 local time on year/month/day. A date that is not on the calendar
// (month 13, February 30) is refused rather than carried over into the next month or year.
bool local_midnight(const std::string& date, int64_t& epoch) {
  const std::vector<std::string> parts = split(date, '/');
  if (parts.size() != 3) return false;
  int64_t ymd[3] = {};
  // Parsing to 32 bits keeps the narrowing casts to int further down from losing anything.
  for (int i = 0; i < 3; ++i)
    if (common::ParseInt(parts[i], 32, ymd[i])) return false;
  const auto [year, month, day] = ymd;
  // The order matters: the month range is tested before days_in_month is called, and
  // short-circuiting keeps a month of 13 from reading past its table.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2022/05/20 becomes 122, 4, 20.
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  // A negative value makes mktime work out whether daylight saving time applies on that date; a
  // fixed 0 or 1 could shift the result by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;  // no midnight lies one second before 1970
  epoch = static_cast<int64_t>(t);
  return true;
}

common::Error pre_run(State& s, tvcmd::Command& cmd, const tvcmd::Args&) {
  s = State();
  const int32_t entries = cmd.get_int32("entries");
  // -1 is the flag's default and stands for "not given", so only values below it are refused here.
  if (entries < -1) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Argument 'max_entries' cannot be negative"));
  const std::string date = cmd.get_text("date");
  if (!date.empty()) {
    if (!local_midnight(date, s.epoch)) return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Failed to parse date: {}", date));
  } else if (entries == -1) {
    // Without a date, a count is required. A count of 0 passes, because it is the way to ask for
    // all events to be deleted.
    return tvoutput::OutputError(cmd, tvoutput::SyntaxError("Requires at least 1 argument(s)"));
  }
  return {};
}

common::Error run(const State& s, tvcmd::Command& cmd) {
  tvapi::RunStep step;
  if (common::Error e = tvapi::StartRunStep(step)) return tvoutput::OutputError(cmd, e);
  tvapi::EventDeleteRequest request;
  // Both values are sent in each case: with only a date the count is -1, with only a count the
  // epoch is 0.
  request.set_epoch(s.epoch);
  request.set_entries(cmd.get_int32("entries"));
  tvapi::Void reply;
  common::Error err = tvapi::StatusError(step.client->EventDelete(step.deadline, request, &reply));
  tvoutput::OutputCommandResult(cmd, err);
  return err;
}

const tvcmd::Registration reg("delete", [](tvcmd::Command& cmd) {
  cmd.use = "event";
  cmd.aliases = {"ev"};
  cmd.short_help = "Delete event entries";
  cmd.long_help = "Delete event entries";
  cmd.example =
      "  # Keep the latest 1000 events\n"
      "  tarvoctl delete event --entries 1000\n"
      "  # Delete the events before 2022/05/20\n"
      "  tarvoctl delete event --date 2022/05/20\n"
      "  # Delete all events\n"
      "  tarvoctl delete event --entries 0";
  cmd.flags.add_text("date", 'd', "", "Delete event entries before the date.");
  // The default must stay in step with pre_run, which takes -1 to mean that the flag is absent.
  cmd.flags.add_int32("entries", 'e', -1, "Keep the latest number of entries.");
  auto state = std::make_shared<State>();
  cmd.pre_run = [state](tvcmd::Command& c, const tvcmd::Args& args) { return pre_run(*state, c, args); };
  cmd.run = [state](tvcmd::Command& c, const tvcmd::Args&) { return run(*state, c); };
});

}  // namespace
}  // namespace del
