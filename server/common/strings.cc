/*
 * Works on text held in memory: cuts it into pieces, trims its end, and shortens and escapes it
 * for the log. The functions share no state; rtrimmed is rtrim applied to a copy.
 */
#include "common/strings.h"

#include "tvshared/display_text.h"

void split_string(std::string_view text, std::string_view delimiters, std::vector<std::string>& out) {
  bool found = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    found = true;
    pos = end;
  }
  // Tested by a flag of this call, not by out.empty(), since out may already hold pieces from
  // earlier calls.
  if (!found) out.emplace_back(text);
}

void rtrim(std::string& s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  s.erase(last == std::string::npos ? 0 : last + 1);
}

std::string rtrimmed(std::string_view s) {
  std::string copy(s);
  rtrim(copy, " \t\r\n");
  return copy;
}

std::string log_text(std::string_view text, std::size_t limit) {
  std::string_view shown = text;
  if (shown.size() > limit) {
    std::size_t cut = limit;
    // Not inside a multi-byte character: back up over its continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown = text.substr(0, cut);
  }
  // Escaping comes after the cut, so limit counts raw bytes and the result can be longer.
  std::string out = tvshared::escape_controls(shown);
  if (shown.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}
