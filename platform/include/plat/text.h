#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers shared by the service, the client and the simulated machine: one UTF-8 decoder,
// one UTF-16 length count and one case-insensitive compare.
namespace plat {

// UTF-8 to UTF-16, the whole view (NULs included). Ill-formed input becomes U+FFFD: one for each
// stray or impossible byte and one for each cut or broken sequence, going on at the byte that broke
// it. Overlong forms, encoded surrogates (U+D800 to U+DFFF) and values beyond U+10FFFF are
// ill-formed.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8, the whole view; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// The number of UTF-16 code units utf8_to_utf16(text) gives, without building it.
std::size_t utf16_length(std::string_view text);

// Whether the bytes are well-formed UTF-8 by the rule above. The empty text is.
bool is_valid_utf8(std::string_view text);

// ASCII case folding: only 'A' to 'Z' change; other bytes, UTF-8 ones included, compare as they are.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool equals_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool contains_nocase(std::string_view haystack, std::string_view needle);  // an empty needle is contained

}  // namespace plat
