// Markdown pieces shared by the reference tables.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zent::reference {

// `text`, as a name the user types.
std::string code(std::string_view text);

// The shortest text that reads back as x (std::to_chars); infinities as
// "-inf" and "inf".
std::string number(double x);

// A table's heading row and its separator line.
void header(std::string& out, std::initializer_list<std::string_view> titles);

// One table row; a '|' inside a cell is escaped.
void row(std::string& out, std::initializer_list<std::string_view> cells);
void row(std::string& out, const std::vector<std::string>& cells);

}  // namespace zent::reference
