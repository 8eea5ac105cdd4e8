/*
 * Lays out rows of typed cells as a bordered text table. Each cell is turned into text with its
 * control characters escaped, wrapped to the limit and split into lines; the widest line or header
 * then sets the column width. All widths must be known before the first line is drawn, so the
 * layout makes one pass to measure and a second to draw.
 */
#include "internal/tvoutput/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include "tvshared/display_text.h"

namespace tvoutput {
namespace {

// Width on the terminal: one column per UTF-8 character.
size_t display_width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(s);
  while (std::getline(in, line)) lines.push_back(line);
  // An empty text yields no line from getline, so one empty line is added and every cell has at
  // least one.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

constexpr size_t kMapValueLimit = 20;

}  // namespace

std::string Cell::text() const {
  struct Visitor {
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{:.2f}", v); }
    std::string operator()(bool v) const { return v ? "Yes" : "No"; }
    // A line break stays one (the cell shows its lines within the borders); every other control
    // character is shown escaped.
    std::string operator()(const std::string& v) const {
      std::string s;
      for (size_t begin = 0;;) {
        const size_t end = v.find('\n', begin);
        // On the last piece end is npos, and substr cuts the oversized length down to what is left
        // of the text.
        s += tvshared::escape_controls(std::string_view(v).substr(begin, end - begin));
        if (end == std::string::npos) break;
        s += '\n';
        begin = end + 1;
      }
      return s;
    }
    std::string operator()(const std::vector<std::string>& v) const {
      std::vector<std::string> items;
      for (const auto& item : v) items.push_back(tvshared::escape_controls(item));
      return fmt::format("{}", fmt::join(items, ", "));
    }
    std::string operator()(const std::map<std::string, std::string>& m) const {
      std::string s;
      for (const auto& [k, v] : m) {
        // Skipped before the separator is added, so an empty value leaves no blank line.
        if (v.empty()) continue;
        if (!s.empty()) s += "\n";
        // The limit covers the value alone, not the key before it. Once the joined text holds a
        // line break, the later wrapping in FormatTable leaves it as it is.
        s += tvshared::escape_controls(k) + " = " + WrapCellText(tvshared::escape_controls(v), kMapValueLimit);
      }
      return s;
    }
  };
  return std::visit(Visitor{}, value);
}

std::string WrapCellText(const std::string& text, size_t limit) {
  // Existing line breaks count as the intended layout, so such a text may exceed the limit.
  if (text.find('\n') != std::string::npos) {
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  if (display_width(text) <= limit) return text;
  std::vector<std::string> words;
  std::istringstream in(text);
  // Splitting on whitespace collapses runs of blanks, but only in texts too wide for the limit;
  // shorter ones were returned unchanged above.
  for (std::string w; in >> w;) words.push_back(w);
  std::string out, line;
  for (const auto& w : words) {
    if (line.empty()) {
      // The 1 is the joining blank. With limit 10, "alpha beta gamma" puts "alpha beta" (5 + 1 + 4
      // = 10) on one line and "gamma" on the next.
      line = w;
    } else if (display_width(line) + 1 + display_width(w) > limit) {
      out += line + "\n";
      line = w;
    } else {
      line += " " + w;
    }
  }
  out += line;
  return out;
}

std::string FormatTable(const std::vector<std::string>& headers, const std::vector<TableRow>& rows, size_t limit,
                        bool row_lines) {
  const size_t ncol = headers.size();
  std::vector<std::string> head(ncol);
  for (size_t c = 0; c < ncol; ++c) {
    std::string h = headers[c];
    for (char& ch : h) ch = ch == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    head[c] = h;
  }
  // Must come before the widths are measured, since the count widens the first column: four rows
  // turn "PD ID" into "PD ID (4)".
  if (rows.size() > 3 && ncol > 0) head[0] += fmt::format(" ({})", rows.size());

  // Cell lines and column widths.
  std::vector<std::vector<std::vector<std::string>>> cells(rows.size());
  std::vector<size_t> width(ncol);
  for (size_t c = 0; c < ncol; ++c) width[c] = display_width(head[c]);
  for (size_t r = 0; r < rows.size(); ++r) {
    cells[r].resize(ncol);
    for (size_t c = 0; c < ncol; ++c) {
      // A row shorter than the header list is filled up with empty cells, and cells beyond the
      // last header are not shown.
      const std::string text = c < rows[r].size() ? WrapCellText(rows[r][c].text(), limit) : "";
      cells[r][c] = split_lines(text);
      for (const auto& l : cells[r][c]) width[c] = std::max(width[c], display_width(l));
    }
  }

  std::string rule = "│";
  // The extra 2 covers the blank on either side of the cell text, which keeps the rule as wide as
  // the rows.
  for (size_t c = 0; c < ncol; ++c) rule += repeat("─", width[c] + 2) + "│";
  rule += "\n";

  auto pad = [](const std::string& s, size_t w, bool right) {
    // The subtraction is unsigned, so w must be at least the width of s. The measuring pass
    // ensures this by taking the maximum over the header and all cell lines.
    const std::string fill(w - display_width(s), ' ');
    return right ? fill + s : s + fill;
  };

  std::string out = rule + "│";
  for (size_t c = 0; c < ncol; ++c) out += " " + pad(head[c], width[c], false) + " │";
  out += "\n" + rule;
  for (size_t r = 0; r < rows.size(); ++r) {
    // The tallest cell sets the row's height; shorter cells are padded with blank lines at the
    // bottom.
    size_t height = 1;
    for (const auto& cl : cells[r]) height = std::max(height, cl.size());
    for (size_t l = 0; l < height; ++l) {
      out += "│";
      for (size_t c = 0; c < ncol; ++c) {
        const std::string& s = l < cells[r][c].size() ? cells[r][c][l] : std::string();
        // The bounds check comes first because a short row has no cell to ask here.
        const bool right = c < rows[r].size() && rows[r][c].numeric();
        out += " " + pad(s, width[c], right) + " │";
      }
      out += "\n";
    }
    // The last row is left out because the closing rule follows it anyway.
    if (row_lines && r + 1 < rows.size()) out += rule;
  }
  out += rule;
  return out;
}

void PrintTable(const std::vector<std::string>& headers, const std::vector<TableRow>& rows, size_t limit,
                bool row_lines) {
  std::cout << FormatTable(headers, rows, limit, row_lines) << std::flush;
}

}  // namespace tvoutput
