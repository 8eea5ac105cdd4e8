// Text rules that the describe, list and interactive commands share: byte sizes in powers of 1000 and 1024,
// times, label lines and lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/tvcmd/command.h"
#include "pkg/common/error.h"

namespace describe {

// The row character limit of a table that wraps no cell.
inline constexpr size_t kNoRowLimit = SIZE_MAX;

// "12 B", "3.8 TB", "480 GB": base 1000, one decimal below 10.
std::string decimal_size_text(uint64_t bytes);
// The same rule in base 1024 ("KiB", "MiB", ...).
std::string binary_size_text(uint64_t bytes);
// The decimal size text followed by " (<bytes> B)" from 1000 bytes on.
std::string exact_size_text(uint64_t bytes);

// "" for 0; otherwise "YYYY-MM-DD hh:mm:ss +hhmm ZONE" in local time.
std::string timeToString(int64_t epoch);
// The same text for every epoch, 0 included (1970-01-01 in the local zone).
std::string local_time_text(int64_t epoch);

// The label left-aligned in 20 characters, then the value and a line end. Control characters of
// the value (and of an attribute's key) are shown escaped, as tvshared::escape_controls writes them.
std::string label_line(const std::string& label, const std::string& value);
// 20 blanks, key, " = ", value and a line end.
std::string attribute_line(const std::string& key, const std::string& value);

// "[0 1 2]", "[]" when empty.
template <typename T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(items[i]);
  }
  return out + "]";
}

// Prints the result line (and the JSON envelope) of a refused or failed command and returns the error.
common::Error report(const tvcmd::Command& cmd, common::Error err);

// A text without its trailing blanks (spaces, tabs, line ends, NULs).
std::string trim_right(const std::string& s);
// A text without white space on either side.
std::string trim(const std::string& s);

}  // namespace describe
