/*
 * Turns command arguments into numbers, ID lists and names, checks attributes and values against a
 * table, and picks completion candidates. The ID parsers build on each other: a single number or
 * range, then a comma list, then several arguments with duplicates removed. Functions that return
 * an Error write their output only on success, so a caller's value survives a refusal. The
 * argument checks instead return a message, empty when the input is accepted. The completion
 * functions share a prefix filter and the removal of words already on the line.
 */
#include "pkg/common/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <set>

#include "tvshared/display_text.h"

namespace common {
namespace {

const std::regex& plain_range_form() {
  static const std::regex re("^([0-9]+)-([0-9]+)$");
  return re;
}
// Checks only the shape, numbers and ranges joined by commas without blanks; bounds and the order
// within a range are left to the expansion.
const std::regex& id_list_form() {
  static const std::regex re("^([0-9]+|[0-9]+-[0-9]+)(,([0-9]+|[0-9]+-[0-9]+))*$");
  return re;
}
// The form of a table value that stands for bounds, such as "0...31", with three literal dots.
const std::regex& bounded_id_form() {
  static const std::regex re("^([0-9]+)\\.\\.\\.([0-9]+)$");
  return re;
}

// A decimal integer with an optional sign, the whole text. Error text names the input.
Error parse_int64(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checked up front because from_chars stops quietly at the first character that is no digit and
  // would take "12x" as 12.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error::plain(fmt::format("parsing \"{}\": invalid syntax", text));
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 2^63 is allowed as a magnitude only after a minus sign.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (ec != std::errc() || magnitude > limit)
    return Error::plain(fmt::format("parsing \"{}\": value out of range", text));
  // Negated as an unsigned value, since 2^63 has no positive int64_t form and negating it as
  // signed would overflow.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

// Digits only, as an unsigned value no larger than `max`.
bool parse_unsigned(std::string_view digits, uint64_t max, uint64_t& out) {
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // `out` is already written when a value above `max` is refused, so callers must test the result
  // before using it.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size() && out <= max;
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> digit_runs(const std::string& s) {
  static const std::regex run("[0-9]+");
  std::vector<std::string> runs;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), run); it != std::sregex_iterator(); ++it)
    runs.push_back(it->str());
  return runs;
}

template <class T>
void add_unique(std::vector<T>& out, std::set<T>& seen, T id) {
  // insert reports whether the ID is new, so the vector keeps the order of first appearance.
  if (seen.insert(id).second) out.push_back(id);
}

}  // namespace

Error ParseInt(std::string_view text, int bits, int64_t& out) {
  int64_t n = 0;
  if (Error e = parse_int64(text, n)) return e;
  // For 8 bits the range is -128 to 127. At 64 the shift below would overflow, and parse_int64 has
  // already applied that range. `bits` must be at least 1.
  if (bits < 64) {
    const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
    if (n < -hi - 1 || n > hi) return Error::plain(fmt::format("parsing \"{}\": value out of range", text));
  }
  out = n;
  return {};
}

std::string FormatList(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

Error RangedAtoi(std::string_view text, uint32_t min, uint32_t max, uint32_t& out) {
  int64_t n = 0;
  if (Error e = parse_int64(text, n)) return e;
  // Compared as signed 64-bit values, so "-1" counts as below `min` instead of turning into a
  // large unsigned number.
  if (n < static_cast<int64_t>(min) || n > static_cast<int64_t>(max))
    return GeneralError(fmt::format("Out of range: Min={}, Max={}, Input={}", min, max, n));
  out = static_cast<uint32_t>(n);
  return {};
}

// Appends to `out` rather than replacing it. "-5" is no range, as the form needs digits before the
// dash; it goes on as a negative number and falls below `min`.
Error ExpandRangeId(std::string_view text, uint32_t min, uint32_t max, IdList& out) {
  const std::string s(text);
  std::smatch m;
  if (std::regex_match(s, m, plain_range_form())) {
    uint64_t start = 0, end = 0;
    // Both ends are checked before anything is expanded, so a huge or descending range such as
    // "7-5" is refused without adding IDs.
    if (parse_unsigned(m.str(1), UINT32_MAX, start) && parse_unsigned(m.str(2), UINT32_MAX, end) &&
        start <= end && start >= min && end <= max) {
      // The 64-bit counter lets the loop end when `end` is UINT32_MAX; a 32-bit one would wrap to
      // 0.
      for (uint64_t id = start; id <= end; ++id) out.push_back(static_cast<uint32_t>(id));
      return {};
    }
    return GeneralError(fmt::format("Invalid ID range: Min={}, Max={}, Input={}", min, max, text));
  }
  uint32_t id = 0;
  if (Error e = RangedAtoi(text, min, max, id)) return e;
  out.push_back(id);
  return {};
}

// Expands "0,3-5" to 0 3 4 5 and keeps duplicates. An empty piece, as in "1,,2" or after a
// trailing comma, fails as invalid syntax and refuses the whole text.
Error ExpandRangeIdList(std::string_view text, uint32_t min, uint32_t max, IdList& out) {
  IdList ids;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (Error e = ExpandRangeId(piece, min, max, ids)) return e;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.insert(out.end(), ids.begin(), ids.end());
  return {};
}

// Replaces `out`, unlike the single-text forms, and drops duplicates across arguments: "3-5" and
// "4,1" give 3 4 5 1.
Error ExpandRangeIdListArgs(const std::vector<std::string>& args, uint32_t min, uint32_t max, IdList& out) {
  IdList all;
  for (const auto& a : args)
    if (Error e = ExpandRangeIdList(a, min, max, all)) return e;
  IdList unique;
  std::set<uint32_t> seen;
  for (uint32_t id : all) add_unique(unique, seen, id);
  out = std::move(unique);
  return {};
}

Error ParseRangedStr2Uint32(const std::vector<std::string>& args, std::vector<uint32_t>& out) {
  static const std::regex joined("[0-9]+-[0-9]+");
  std::vector<uint32_t> ids;
  std::set<uint32_t> seen;
  for (const auto& a : args) {
    if (std::regex_search(a, joined)) {
      const auto runs = digit_runs(a);
      uint64_t start = 0, end = 0;
      // The cap on `end` limits how many IDs one argument can expand to. A descending range passes
      // and adds nothing, because the loop below does not run. The error text is the refused
      // argument itself.
      if (runs.size() != 2 || !parse_unsigned(runs[0], UINT32_MAX, start) ||
          !parse_unsigned(runs[1], UINT32_MAX, end) || (start <= end && end > kMaxRangeId))
        return Error::plain(a);
      for (uint64_t id = start; id <= end; ++id) add_unique(ids, seen, static_cast<uint32_t>(id));
      continue;
    }
    uint64_t id = 0;
    if (!has_digit(a) || !parse_unsigned(a, UINT32_MAX, id)) return Error::plain(a);
    add_unique(ids, seen, static_cast<uint32_t>(id));
  }
  out = std::move(ids);
  return {};
}

// Takes negative single IDs, but ranges only between non-negative ones: in "-3-5" the search finds
// "3-5", then the match on the whole text fails and refuses it.
Error ParseRangedStr2Int32(const std::vector<std::string>& args, std::vector<int32_t>& out) {
  static const std::regex joined("[0-9]+-[0-9]+");
  std::vector<int32_t> ids;
  std::set<int32_t> seen;
  for (const auto& a : args) {
    if (std::regex_search(a, joined)) {
      std::smatch m;
      uint64_t start = 0, end = 0;
      if (!std::regex_match(a, m, plain_range_form()) || !parse_unsigned(m.str(1), INT32_MAX, start) ||
          !parse_unsigned(m.str(2), INT32_MAX, end) || (start <= end && end > kMaxRangeId))
        return Error::plain(a);
      for (uint64_t id = start; id <= end; ++id) add_unique(ids, seen, static_cast<int32_t>(id));
      continue;
    }
    int64_t id = 0;
    // has_digit comes first and rules out an empty argument, so reading a[0] is valid. A leading
    // plus is refused here although parse_int64 accepts it.
    if (!has_digit(a) || parse_int64(a, id) || a[0] == '+' || id < INT32_MIN || id > INT32_MAX)
      return Error::plain(a);
    add_unique(ids, seen, static_cast<int32_t>(id));
  }
  out = std::move(ids);
  return {};
}

// Spreads a prefixed list into names: with prefix "pd", "pd0,2-3" becomes pd0 pd2 pd3. The first
// prefix followed by an ID list decides, so an ID out of bounds is an error even if later prefixes
// remain. Numbers are rewritten in decimal, so "pd007" comes back as pd7.
Error ExpandRangeArg(const std::vector<std::string>& prefixes, std::string_view text, uint32_t min,
                     uint32_t max, std::vector<std::string>& out) {
  const std::string s(text);
  for (const auto& prefix : prefixes) {
    if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::regex_match(s.substr(prefix.size()), id_list_form())) continue;
    // The leading non-digit part and the list behind it.
    const size_t first_digit = s.find_first_of("0123456789");
    const std::string list = s.substr(first_digit);
    IdList ids;
    if (Error e = ExpandRangeIdList(list, min, max, ids)) return e;
    std::vector<std::string> names;
    for (uint32_t id : ids) names.push_back(s.substr(0, first_digit) + std::to_string(id));
    out = std::move(names);
    return {};
  }
  // Text that fits no prefix with a list is passed on unchanged and unchecked, as the only name.
  out = {s};
  return {};
}

// Reports the first text that starts with none of the prefixes; an empty list of texts is
// accepted.
std::string CheckValidPrefix(const std::vector<std::string>& prefixes, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    const bool ok = std::any_of(prefixes.begin(), prefixes.end(),
                                [&](const std::string& p) { return t.compare(0, p.size(), p) == 0; });
    if (!ok) return fmt::format("Invalid prefix: {} (Expects: {})", tvshared::escape_controls(t), FormatList(prefixes));
  }
  return "";
}

// Bounds such as "0...31" accept an ID list, so "3,5-7" is valid when each ID lies within them.
// Other table values need an exact match, letter case included.
bool IsValidVal(std::string_view value, std::string_view valid) {
  const std::string v(valid);
  std::smatch m;
  if (std::regex_match(v, m, bounded_id_form())) {
    const std::string val(value);
    uint64_t lo = 0, hi = 0;
    // The shape is tested before the expansion because the number parser would also take a sign,
    // as in "+3".
    if (!std::regex_match(val, id_list_form()) || !parse_unsigned(m.str(1), UINT32_MAX, lo) ||
        !parse_unsigned(m.str(2), UINT32_MAX, hi))
      return false;
    IdList ids;
    return !ExpandRangeIdList(val, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), ids);
  }
  return value == valid;
}

// Expects the attribute and its value as the first two texts; with fewer, at() throws, so the
// argument count has to be checked beforehand.
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& texts) {
  const std::string& attr = texts.at(0);
  const std::string& value = texts.at(1);
  auto it = table.find(attr);
  if (it == table.end()) {
    std::vector<std::string> names;
    for (const auto& [name, values] : table) names.push_back(name);
    return fmt::format("Unknown attribute: {} (Expects: {})", tvshared::escape_controls(attr), FormatList(names));
  }
  for (const auto& valid : it->second)
    if (IsValidVal(value, valid)) return "";
  // `attr` needs no escaping here because it equals a key of the table; the value is still raw
  // input.
  return fmt::format("Invalid {} value: {} (Expects: {})", attr, tvshared::escape_controls(value), FormatList(it->second));
}

std::string GenerateValidAttrStr(const AttrTable& table) {
  std::string s = "\n<Attribute> <Value>:";
  for (const auto& [attr, values] : table) {
    s += "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i == 0)
        s += "  " + attr + ": " + values[i] + "\n";
      else
        s += std::string(attr.size() + 4, ' ') + values[i] + "\n";
    }
  }
  return s;
}

std::string MinArgs(const std::vector<std::string>& args, int n) {
  return static_cast<int>(args.size()) >= n ? "" : fmt::format("Requires at least {} argument(s)", n);
}

std::string ExactArgs(const std::vector<std::string>& args, int n) {
  return static_cast<int>(args.size()) == n ? "" : fmt::format("Requires exactly {} argument(s)", n);
}

bool IsValidGUID(std::string_view text) { return tvshared::is_drive_identifier(text); }

std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates, std::string_view typed) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (std::string_view(c).starts_with(typed)) out.push_back(c);
  return out;
}

// Works on its own copy and does not keep the order: removing a from a b c d leaves d b c.
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates, const std::vector<std::string>& args) {
  const std::set<std::string> present(args.begin(), args.end());
  for (size_t i = 0; i < candidates.size();) {
    if (present.count(candidates[i])) {
      // The last element fills the gap, and `i` stays put so that this element is tested too.
      candidates[i] = candidates.back();
      candidates.pop_back();
    } else {
      ++i;
    }
  }
  return candidates;
}

// The number of finished arguments picks the stage: none completes attribute names, one completes
// the values of that attribute, more complete nothing. An unknown attribute also yields no
// candidates.
Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args, std::string_view typed) {
  Completion c;
  if (args.empty()) {
    for (const auto& [name, values] : table)
      if (std::string_view(name).starts_with(typed)) c.candidates.push_back(name);
    return c;
  }
  if (args.size() == 1) {
    auto it = table.find(args[0]);
    if (it != table.end()) {
      if (typed.empty()) {
        c.candidates = it->second;
      } else {
        c.candidates = GetAllMatchedPrefix(it->second, typed);
        c.directive = CompDirective::no_space;
      }
    }
  }
  return c;
}

// Swaps the ID placeholders for the given IDs: "<PD_ID>", "all" with IDs 0 and 1 becomes all 0 1.
// An empty ID list just removes the placeholder. The IDs must not themselves be placeholder texts,
// since added values are visited as well and the loop might not end.
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids, const std::vector<std::string>& pd_ids) {
  for (auto& [name, values] : table) {
    for (size_t i = 0; i < values.size();) {
      const std::vector<std::string>* ids = values[i] == "<DG_ID>" ? &dg_ids : values[i] == "<PD_ID>" ? &pd_ids : nullptr;
      if (!ids) {
        ++i;
        continue;
      }
      // The last value moves into this slot and is examined next, so the index does not advance.
      values[i] = values.back();
      values.pop_back();
      values.insert(values.end(), ids->begin(), ids->end());
    }
  }
}

Completion CompleteRemaining(const std::vector<std::string>& candidates, const std::vector<std::string>& on_line,
                             std::string_view typed) {
  const std::vector<std::string> left = RemoveExistArgs(candidates, on_line);
  // The directive depends on how many candidates remain before the typed prefix is applied: of a b
  // c with a and b on the line, one is left and no_space is set, whatever was typed.
  return {GetAllMatchedPrefix(left, typed), left.size() < 2 ? CompDirective::no_space : CompDirective::no_file_comp};
}

Completion CompleteFrom(const std::vector<std::string>& candidates, std::string_view typed) {
  return {GetAllMatchedPrefix(candidates, typed), CompDirective::no_file_comp};
}

}  // namespace common
