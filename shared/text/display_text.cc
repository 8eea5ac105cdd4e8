/*
 * Decodes text one UTF-8 character at a time, either to rewrite it for display or to judge it as a
 * drive identifier. escape_controls and is_drive_identifier both advance by the length utf8_char
 * reports and treat 0 as an invalid byte: the first escapes it and goes on, the second rejects the
 * whole text.
 */
#include "tvshared/display_text.h"

#include <cstdint>

namespace tvshared {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The length of the valid UTF-8 character at the start of `s` and its code point; 0 when the
// bytes there are no valid character (a stray continuation byte, a cut or overlong sequence, a
// surrogate or a value above U+10FFFF).
std::size_t utf8_char(std::string_view s, std::uint32_t& cp) {
  // The caller must pass at least one byte; both loops below do so by testing the index first.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this many bytes; the check after the loop uses it
    // to refuse overlong forms.
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Bytes C0 80 decode to 0, below the two-byte minimum of 0x80, so they are refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_char(text.substr(i), cp);
    if (n == 0) {
      // Just one byte is consumed, so decoding resumes right behind it: E2 41 becomes \xe2
      // followed by a plain A.
      append_hex_byte(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex_byte(out, static_cast<unsigned char>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool is_drive_identifier(std::string_view text) {
  if (!(text.starts_with("nqn.") || text.starts_with("t10.") || text.starts_with("naa."))) return false;
  if (text.size() > kMaxDriveIdLength) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_char(text.substr(i), cp);
    // n is tested first because cp may hold a partial value when decoding fails.
    if (n == 0 || is_control(cp)) return false;
    i += n;
  }
  return true;
}

}  // namespace tvshared
