#pragma once

// Bordered tables on standard output. A command describes its rows as cells, one per column, in
// the order of its header list:
//
//   std::vector<tvoutput::TableRow> rows;
//   rows.push_back({pd.pd_id(), dg_text, pd.devpath(), ...});
//   tvoutput::PrintTable({"PD ID", "DG ID", "Device Path", ...}, rows, 40, false);
//
// Integers and floating-point values are right-aligned (floats with two decimals), booleans show
// Yes/No, lists their items joined by ", ", maps one "key = value" line per non-empty value. Control
// characters of the texts are shown escaped (tvshared::escape_controls), but for a line break in a
// text cell, which starts a new line of the cell.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tvoutput {

struct Cell {
  using Value = std::variant<int64_t, uint64_t, double, bool, std::string, std::vector<std::string>,
                             std::map<std::string, std::string>>;
  Value value;

  Cell(int v) : value(int64_t(v)) {}
  Cell(long v) : value(int64_t(v)) {}
  Cell(long long v) : value(int64_t(v)) {}
  Cell(unsigned v) : value(uint64_t(v)) {}
  Cell(unsigned long v) : value(uint64_t(v)) {}
  Cell(unsigned long long v) : value(uint64_t(v)) {}
  Cell(double v) : value(v) {}
  Cell(bool v) : value(v) {}
  Cell(const char* v) : value(std::string(v)) {}
  Cell(std::string v) : value(std::move(v)) {}
  Cell(std::vector<std::string> v) : value(std::move(v)) {}
  Cell(std::map<std::string, std::string> v) : value(std::move(v)) {}

  bool numeric() const { return value.index() <= 2; }
  // The cell's text before wrapping.
  std::string text() const;
};

using TableRow = std::vector<Cell>;

// Wraps at word boundaries so that no line passes `limit` characters (a longer word stays whole);
// a text that holds a line break is kept as it is, less one trailing line break.
std::string WrapCellText(const std::string& text, size_t limit);

// The table as text. Headers are shown upper case with "_" as blanks; with more than 3 rows the
// first header is followed by " (<rows>)". row_lines: a line between data rows as well.
std::string FormatTable(const std::vector<std::string>& headers, const std::vector<TableRow>& rows, size_t limit,
                        bool row_lines);
void PrintTable(const std::vector<std::string>& headers, const std::vector<TableRow>& rows, size_t limit,
                bool row_lines);

}  // namespace tvoutput
