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

// Text from a client made fit for one log line: control characters (below 0x20, and 0x7F) written
// as \n, \r, \t or \xNN, so that no text can start a line of its own; text longer than `limit`
// bytes cut there (at a character boundary) with its full length noted after it.
inline constexpr std::size_t kLogTextLimit = 256;
std::string log_text(std::string_view text, std::size_t limit = kLogTextLimit);
