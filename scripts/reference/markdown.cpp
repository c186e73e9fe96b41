/*
 * Builds Markdown table text by appending to a string that the caller owns. Both row() overloads
 * go through writeRow, the one place where cells are escaped, and header() uses row() for its
 * titles.
 */
#include "scripts/reference/markdown.h"

#include <cmath>
#include <charconv>

namespace zent::reference {

std::string code(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string number(double x) {
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (std::isnan(x)) return "NaN";
  // Negative zero also compares equal to 0, so it prints as "0" and not "-0".
  if (x == 0) return "0";
  char text[40];
  const auto end = std::to_chars(text, text + sizeof text, x).ptr;
  return std::string(text, end);
}

void header(std::string& out, std::initializer_list<std::string_view> titles) {
  row(out, titles);
  out += '|';
  // One "---|" per title after the opening '|', so two titles give "|---|---|".
  for (size_t i = 0; i < titles.size(); ++i) out += "---|";
  out += '\n';
}

namespace {

// A template so that string_view lists and string vectors share one body.
template <typename Cells>
void writeRow(std::string& out, const Cells& cells) {
  out += '|';
  for (std::string_view cell : cells) {
    out += ' ';
    for (char c : cell) {
      // A bare '|' would start a new cell and shift the rest of the row.
      if (c == '|') out += '\\';
      out += c;
    }
    out += " |";
  }
  out += '\n';
}

}  // namespace

void row(std::string& out, std::initializer_list<std::string_view> cells) { writeRow(out, cells); }
void row(std::string& out, const std::vector<std::string>& cells) { writeRow(out, cells); }

}  // namespace zent::reference
