#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// A byte size as administrators write it: a decimal number (a fraction allowed, commas only as
// thousands grouping of the whole part, as 1,500), optional blanks, and a unit, case ignored:
// none or "b" (bytes); "k", "kb", "m", "mb", "g", "gb", "t", "tb", "p", "pb", "e", "eb" (powers of
// 1000); "ki", "kib", "mi", "mib", "gi", "gib", "ti", "tib", "pi", "pib", "ei", "eib" (powers of
// 1024). The value is truncated to whole bytes and must stay below 2^64.
struct ByteSize {
  std::optional<std::uint64_t> bytes;
  std::string error;  // why the text was refused, naming it
};
ByteSize ParseByteSize(std::string_view text);

}  // namespace common
