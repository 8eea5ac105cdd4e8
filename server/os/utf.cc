/*
 * Converts between UTF-8 and UTF-16, ignoring the code page; without a NUL, find gives npos and
 * substr keeps the whole text.
 */
#include "os/utf.h"

#include "plat/text.h"

std::u16string utf8_to_wstring(std::string_view text, std::uint32_t) {
  return plat::utf8_to_utf16(text.substr(0, text.find('\0')));
}

std::string wstring_to_utf8(std::u16string_view text, std::uint32_t) {
  return plat::utf16_to_utf8(text.substr(0, text.find(u'\0')));
}
