// Parameter rows as the reference prints them: numbered and layered names
// folded into one row per pattern, and the hand-kept notes (unit and
// meaning) that go with each pattern.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zent::reference {

// One parameter, already written as the cells its table shows (default,
// range and so on), in the owner's index order.
struct ParameterRow {
  std::string name;
  std::vector<std::string> cells;
};

// A folded row: the name as a pattern ("b<n>f", "<layer>.gain",
// "s<n>.<layer>.cutoff"), which values its placeholders take ("n = 0 to
// 127", "layer = a, b, c, d"), and the cells. A cell whose value differs
// between the rows of a one-placeholder pattern lists each value with its
// members ("n = 1: 250; n = 2: 500").
struct FoldedRow {
  std::string pattern;
  std::string which;  // empty for a name that stands alone
  std::vector<std::string> cells;
};

// The patterns of one owner's names. A run of digits is the placeholder
// <n>; a dot-separated part without digits that also starts a dotted name
// (a layer: "a" of "a.gain", "body" of "body.gain") is <layer>.
class Patterns {
 public:
  explicit Patterns(const std::vector<ParameterRow>& rows);
  // The name's pattern; `values` (when given) receives what each
  // placeholder stands for, in order.
  std::string of(const std::string& name, std::vector<std::string>* values = nullptr) const;
  std::vector<FoldedRow> fold(const std::vector<ParameterRow>& rows) const;

 private:
  std::set<std::string> layers;
};

// Unit and meaning of one parameter pattern, from the notes file.
struct Note {
  std::string unit;
  std::string meaning;
  bool used = false;
};

// The notes file (scripts/reference/parameters.txt): sections "[owner ...]"
// (the notes under it belong to each owner named), then one line per
// parameter pattern: the pattern, the unit ("-" for none) and the meaning,
// separated by runs of spaces; '#' starts a comment line. An owner may have
// several sections.
class Notes {
 public:
  // The parameters' notes file; loadFile reads another file of the same form.
  bool load(std::string& error);
  bool loadFile(const std::string& path, std::string& error);
  // The note of a pattern of an owner, marked used; null when there is none.
  Note* find(const std::string& owner, const std::string& pattern);
  // The owner's notes that no row used, as "owner pattern" lines.
  std::vector<std::string> unused(const std::string& owner) const;

 private:
  std::map<std::string, std::map<std::string, Note>> byOwner;
};

// The folded rows of one owner with a unit and a meaning column from the
// notes, appended to out under the given titles (the rows' cells first,
// then "Unit" and "Sets"). Fails naming every pattern without a note and
// every note without a parameter.
bool printNotedRows(const std::string& owner, const std::vector<ParameterRow>& rows,
                    std::initializer_list<std::string_view> titles, std::string& out, std::string& error);

}  // namespace zent::reference
