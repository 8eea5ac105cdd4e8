/*
 * Converts a written size to whole bytes with integers only, so no floating-point rounding enters
 * the result. The text is split into a leading number and a unit; the number's form is checked
 * first, then the unit is looked up as a multiplier. Whole part and fraction are scaled separately
 * in 128 bits and added, with the 2^64 limit tested after each stage. A refusal carries no value,
 * only a text quoting the input.
 */
#include "pkg/common/byte_size.h"

#include <array>
#include <cctype>
#include <utility>

namespace common {
namespace {

using u128 = unsigned __int128;

// Digits kept of a fraction: more cannot change the whole bytes of any value below 2^64.
constexpr std::size_t kFractionDigits = 20;

struct Unit {
  std::string_view name;
  std::uint64_t base;
  int power;
};
// Names must be lower case, because the lookup lowers only the typed unit.
constexpr std::array<Unit, 26> kUnits{{
    {"", 1, 0},      {"b", 1, 0},
    {"k", 1000, 1},  {"kb", 1000, 1},  {"m", 1000, 2},  {"mb", 1000, 2},  {"g", 1000, 3},
    {"gb", 1000, 3}, {"t", 1000, 4},   {"tb", 1000, 4}, {"p", 1000, 5},   {"pb", 1000, 5},
    {"e", 1000, 6},  {"eb", 1000, 6},
    {"ki", 1024, 1}, {"kib", 1024, 1}, {"mi", 1024, 2}, {"mib", 1024, 2}, {"gi", 1024, 3},
    {"gib", 1024, 3}, {"ti", 1024, 4}, {"tib", 1024, 4}, {"pi", 1024, 5}, {"pib", 1024, 5},
    {"ei", 1024, 6}, {"eib", 1024, 6},
}};

std::optional<std::uint64_t> unit_multiplier(std::string unit) {
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& u : kUnits) {
    if (u.name == unit) {
      std::uint64_t m = 1;
      // The largest product is 1024^6 = 2^60, which fits in 64 bits.
      for (int i = 0; i < u.power; ++i) m *= u.base;
      return m;
    }
  }
  return std::nullopt;
}

// Commas of the whole part must group it in threes: 1,500 and 12,345,678, not 1,5 or 15,00.
bool valid_grouping(std::string_view whole) {
  if (whole.find(',') == std::string_view::npos) return true;
  std::size_t group = 0;
  bool first = true;
  // Runs one step past the end so that the last group is checked like one closed by a comma:
  // "1,500," is refused for its empty last group.
  for (std::size_t i = 0; i <= whole.size(); ++i) {
    if (i == whole.size() || whole[i] == ',') {
      if (first ? (group < 1 || group > 3) : group != 3) return false;
      first = false;
      group = 0;
    } else {
      ++group;
    }
  }
  return true;
}

ByteSize refuse(std::string why) { return ByteSize{std::nullopt, std::move(why)}; }

}  // namespace

ByteSize ParseByteSize(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::size_t end = 0;
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' || text[end] == ',')) ++end;
  // A sign is not part of the number, so "-5" leaves it empty and is refused as an invalid size.
  const std::string_view number = text.substr(0, end);
  std::string_view rest = text.substr(end);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);

  const auto dot = number.find('.');
  const std::string_view whole = number.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  const bool has_digit = number.find_first_of("0123456789") != std::string_view::npos;
  const bool one_dot = fraction.find('.') == std::string_view::npos;
  // Digits on one side of the dot are enough: ".5k" and "5." pass, while "." and "1.2.3" do not.
  if (!has_digit || !one_dot || fraction.find(',') != std::string_view::npos || !valid_grouping(whole)) {
    return refuse("invalid size " + quoted);
  }
  const auto multiplier = unit_multiplier(std::string(rest));
  if (!multiplier) return refuse("unknown size unit in " + quoted);

  constexpr u128 kLimit = static_cast<u128>(1) << 64;
  u128 whole_value = 0;
  for (const char c : whole) {
    if (c == ',') continue;
    whole_value = whole_value * 10 + static_cast<unsigned>(c - '0');
    // Tested at each digit, so a very long number is refused before the 128-bit value can wrap.
    if (whole_value >= kLimit) return refuse("size too large " + quoted);
  }
  u128 total = whole_value * *multiplier;
  if (total >= kLimit) return refuse("size too large " + quoted);

  u128 numerator = 0;
  u128 denominator = 1;
  // The cap also keeps the arithmetic in range: a numerator below 10^20 times at most 2^60 stays
  // under 2^128.
  for (std::size_t i = 0; i < fraction.size() && i < kFractionDigits; ++i) {
    numerator = numerator * 10 + static_cast<unsigned>(fraction[i] - '0');
    denominator *= 10;
  }
  // Multiplying before dividing keeps the part below one unit: for "1.5k", 5 * 1000 / 10 adds 500
  // to 1000. The division truncates, so "0.3ki" gives 307.
  total += numerator * *multiplier / denominator;
  // The fraction alone can cross the limit: 18e fits, 18.5e does not.
  if (total >= kLimit) return refuse("size too large " + quoted);
  return ByteSize{static_cast<std::uint64_t>(total), {}};
}

}  // namespace common
