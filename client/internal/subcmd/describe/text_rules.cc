/*
 * Turns byte counts, epochs and labelled values into the text that the describe commands print.
 * The decimal and binary size functions share one scaling routine and differ in base and unit
 * table, and the exact form appends the raw byte count. The line builders share a 20-column layout
 * and escape control characters in values, so callers pass raw text.
 */
#include "internal/subcmd/describe/text_rules.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "internal/tvoutput/output.h"
#include "tvshared/display_text.h"

namespace describe {
namespace {

// units needs seven entries, as e runs from 0 to 6. 1536 bytes with base 1024 give e 1 and v 1.5,
// so "1.5 KiB".
std::string size_text(uint64_t bytes, double base, const char* const units[7]) {
  char buf[64];
  if (bytes < 10) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
  }
  // The exponent by repeated division, so that 1000^e never rounds in floating point.
  const auto ibase = static_cast<uint64_t>(base);
  int e = 0;
  uint64_t scale = 1;
  for (uint64_t rest = bytes; rest >= ibase && e < 6; rest /= ibase) {
    ++e;
    scale *= ibase;
  }
  double v = static_cast<double>(bytes) / static_cast<double>(scale);
  // Rounds to a tenth before the format is chosen: 9960 bytes give 9.96, then 10, and print as "10
  // kB", not "10.0 kB".
  v = std::floor(v * 10 + 0.5) / 10;
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[e]);
  return buf;
}

}  // namespace

std::string decimal_size_text(uint64_t bytes) {
  static const char* const units[7] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return size_text(bytes, 1000, units);
}

std::string binary_size_text(uint64_t bytes) {
  static const char* const units[7] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return size_text(bytes, 1024, units);
}

std::string exact_size_text(uint64_t bytes) {
  std::string out = decimal_size_text(bytes);
  // Below 1000 the short text is already exact.
  if (bytes >= 1000) out += " (" + std::to_string(bytes) + " B)";
  return out;
}

std::string timeToString(int64_t epoch) {
  // Zero means no time is set and gives empty text, not 1970.
  if (epoch == 0) return {};
  return local_time_text(epoch);
}

std::string local_time_text(int64_t epoch) {
  const time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[96];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm) == 0) return {};
  return buf;
}

std::string label_line(const std::string& label, const std::string& value) {
  std::string line = label;
  // Only pads; a longer label is not cut.
  if (line.size() < 20) line.resize(20, ' ');
  return line + tvshared::escape_controls(value) + "\n";
}

std::string attribute_line(const std::string& key, const std::string& value) {
  return std::string(20, ' ') + tvshared::escape_controls(key) + " = " + tvshared::escape_controls(value) + "\n";
}

common::Error report(const tvcmd::Command& cmd, common::Error err) {
  tvoutput::OutputCommandResult(cmd, err);
  return err;
}

std::string trim_right(const std::string& s) {
  // The explicit length 7 keeps the trailing NUL in the set.
  size_t end = s.find_last_not_of(std::string(" \t\r\n\v\f\0", 7));
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string trim(const std::string& s) {
  const std::string ws(" \t\r\n\v\f\0", 7);
  size_t begin = s.find_first_not_of(ws);
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(ws) - begin + 1);
}

}  // namespace describe
