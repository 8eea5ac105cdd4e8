#pragma once

// The program's version: its text, the packed 64-bit form kept in the configuration's tarvo_ver,
// and the product-line text of the version call.

#include <cstdint>
#include <string>
#include <string_view>

// major << 40 | minor << 32 | patch << 16 | build. Packed versions compare as numbers.
// A field beyond its limit (major, minor < 256; patch, build < 65536) is a programming error:
// it is logged as a failed check and the process ends with exit code 999.
uint64_t pack_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build", each in decimal, e.g. "1.2.2-65535".
std::string version_to_string(uint64_t packed);

// The version text of this build ("major.minor.patch[suffix]-build[anything]").
std::string_view program_version_text();

// Parses a version text of that form; a build number above 65535 is logged and clamped.
// The packed version, or -1 when the text does not have the form.
int64_t parse_version_text(std::string_view text);

// The packed version of the running program, or -1.
int64_t parse_running_version();

// The product-line text reported by the version call.
std::string_view product_line_name();

// The largest version whose configurations the running-version upgrade corrects: 1.2.2-65535.
inline constexpr uint64_t kLastUncorrectedVersion = 0x1020002FFFFull;
