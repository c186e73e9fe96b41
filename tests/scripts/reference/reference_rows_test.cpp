// How the reference folds a table's parameter names into one row per
// pattern, and what it says when the rows of a pattern differ.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripts/reference/parameter_rows.h"

namespace zent::reference {
namespace {

// The expected rows are compared in order, so a case also fixes which pattern comes first.
struct Case {
  const char* what;
  std::vector<ParameterRow> rows;
  std::vector<FoldedRow> folded;
};

// One line per row: pattern, which, then the cells.
std::string text(const std::vector<FoldedRow>& rows) {
  // Flattening the rows to text lets one failed comparison show the whole table. A folded row
  // prints as "b<n>f (n = 0 to 2) | 1000", and a row with no placeholder keeps empty brackets, as
  // in "gain () | 0".
  std::string out;
  for (const FoldedRow& r : rows) {
    out += r.pattern + " (" + r.which + ")";
    for (const std::string& cell : r.cells) out += " | " + cell;
    out += "\n";
  }
  return out;
}

TEST(ReferenceRows, FoldsNumberedAndLayeredNames) {
  // Three numbers in a row shorten to "1 to 3", while a pair such as 7, 8 stays listed. Where
  // cells differ, equal values share one entry: t1 and t4 at 250 with t2 at 500 become "n = 1, 4:
  // 250; n = 2: 500".
  const Case cases[] = {
      {"numbered bands with equal cells",
       {{"b0f", {"1000"}}, {"b1f", {"1000"}}, {"b2f", {"1000"}}, {"gain", {"0"}}},
       {{"b<n>f", "n = 0 to 2", {"1000"}}, {"gain", "", {"0"}}}},
      {"a cell that differs lists each value with its numbers",
       {{"t1", {"250"}}, {"on1", {"1"}}, {"t2", {"500"}}, {"on2", {"1"}}, {"t4", {"250"}}},
       {{"t<n>", "n = 1, 2, 4", {"n = 1, 4: 250; n = 2: 500"}}, {"on<n>", "n = 1, 2", {"1"}}}},
      {"gaps and runs in the numbers",
       {{"m1", {"0"}}, {"m2", {"0"}}, {"m3", {"0"}}, {"m5", {"0"}}, {"m7", {"0"}}, {"m8", {"0"}}},
       {{"m<n>", "n = 1 to 3, 5, 7, 8", {"0"}}}},
      {"a numbered name alone keeps its name",
       {{"live32", {"0"}}, {"studio", {"0"}}},
       {{"live32", "", {"0"}}, {"studio", "", {"0"}}}},
      {"layers are the words that start dotted names",
       {{"a.gain", {"0"}}, {"b.gain", {"0"}}, {"a.on", {"1"}}, {"b.on", {"0"}}, {"gain", {"0"}}},
       {{"<layer>.gain", "layer = a, b", {"0"}}, {"<layer>.on", "layer = a, b", {"layer = a: 1; layer = b: 0"}},
        {"gain", "", {"0"}}}},
      {"a scene number and a layer in one name",
       {{"body.cutoff", {"20000"}}, {"detail.cutoff", {"20000"}}, {"s0.body.cutoff", {"unset"}},
        {"s0.detail.cutoff", {"unset"}}, {"s1.body.cutoff", {"unset"}}, {"s1.detail.cutoff", {"unset"}}},
       {{"<layer>.cutoff", "layer = body, detail", {"20000"}},
        {"s<n>.<layer>.cutoff", "n = 0, 1; layer = body, detail", {"unset"}}}},
      {"two placeholders whose cells differ stay one row each",
       {{"s0.body.gain", {"1"}}, {"s1.body.gain", {"2"}}, {"body.on", {"1"}}},
       {{"s0.body.gain", "", {"1"}}, {"s1.body.gain", "", {"2"}}, {"body.on", "", {"1"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The patterns are learned from the same rows they then fold, because whether a word counts as
    // a layer or a number folds depends on the other names in the table.
    EXPECT_EQ(text(Patterns(c.rows).fold(c.rows)), text(c.folded));
  }
}

// The looked-up name need not be in the table: a.mod12Amt is absent, yet its "a" is taken as a
// layer because a.x is there, and its 12 becomes a placeholder. The cells stay empty since only
// names are looked up here.
TEST(ReferenceRows, PatternOfANameFindsItsNote) {
  const std::vector<ParameterRow> rows = {{"p0.tune", {}}, {"p15.tune", {}}, {"a.x", {}}};
  const Patterns patterns(rows);
  EXPECT_EQ(patterns.of("p15.tune"), "p<n>.tune");
  EXPECT_EQ(patterns.of("a.mod12Amt"), "<layer>.mod<n>Amt");
  EXPECT_EQ(patterns.of("b<n>dlink"), "b<n>dlink");  // a printed pattern maps to itself
}

}  // namespace
}  // namespace zent::reference
