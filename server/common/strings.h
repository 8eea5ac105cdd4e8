#pragma once

#include <string>
#include <string_view>
#include <vector>

// Appends to `out` the pieces of `text` between any of the `delimiters`, in order, skipping empty
// pieces. When the text yields no piece (empty, or delimiters only), appends the whole text.
void split_string(std::string_view text, std::string_view delimiters, std::vector<std::string>& out);

// Removes, in place, every trailing character of `s` that is one of `chars`.
void rtrim(std::string& s, std::string_view chars);

// A copy of `s` without trailing blanks, tabs, carriage returns and line feeds.
std::string rtrimmed(std::string_view s);

// Text from a client made fit for one log line: control characters written as escapes
// (tvshared::escape_controls: \n, \r, \t, \xNN for C0 and DEL, \u00NN for C1, \xNN for a byte of no
// valid UTF-8 character), so that no text can start a line of its own or drive a terminal; text
// longer than `limit` bytes cut there (at a character boundary) with its full length noted after it.
inline constexpr std::size_t kLogTextLimit = 256;
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);
