#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Text conversion between UTF-8 and UTF-16 (the wide strings of the Windows interfaces), on the
// platform's one decoder (plat/text.h, which also has the validity check and the length count).
inline constexpr std::uint32_t kCpUtf8 = 65001;  // the UTF-8 code page, the only one the system uses

// Converts up to the first NUL; invalid UTF-8 becomes U+FFFD; the empty text gives an empty string.
// Every code page is read as UTF-8 (this host's multibyte encoding).
std::u16string utf8_to_wstring(std::string_view text, std::uint32_t code_page = kCpUtf8);

// Converts up to the first NUL; an unpaired surrogate becomes U+FFFD.
std::string wstring_to_utf8(std::u16string_view text, std::uint32_t code_page = kCpUtf8);
