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
