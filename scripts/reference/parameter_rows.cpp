/*
 * Folds a long list of parameter names into one row per pattern and joins each row with its
 * hand-kept note. A Patterns object first reads all the rows, because whether part of a name
 * becomes <layer> depends on the other names; its fold() then groups the rows by the pattern that
 * of() gives them. printNotedRows drives the whole: it loads the notes, folds, looks up a note for
 * each folded row, and then reports patterns without a note and notes that no lookup touched. That
 * last step relies on Notes::find having marked each note it returned.
 */
#include "scripts/reference/parameter_rows.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "scripts/reference/markdown.h"

namespace zent::reference {

namespace {

// Plain comparisons work for any char value, while std::isdigit is undefined for negative ones.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The result has at least one part, even for an empty name, so callers may read parts[0] without a
// test. "a.gain" gives "a" and "gain".
std::vector<std::string> splitDots(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(name.substr(start, dot - start));
  parts.push_back(name.substr(start));
  return parts;
}

// "0 to 127", "1, 3 to 5".
std::string describeNumbers(std::vector<long> numbers) {
  // The search for runs below needs rising numbers without repeats. Repeats are normal: in a
  // pattern with two placeholders, the same number comes back for each layer.
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string text;
  for (size_t i = 0; i < numbers.size();) {
    // last moves to the end of the run that starts at i. For 1, 3, 4, 5 the first run is 1 alone
    // and the second goes from 3 to 5, giving "1, 3 to 5". A run of just two is written with a
    // comma, "1, 2", not as a range.
    size_t last = i;
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
    if (i > 0) text += ", ";
    text += std::to_string(numbers[i]);
    if (last > i) text += (last == i + 1 ? ", " : " to ") + std::to_string(numbers[last]);
    i = last + 1;
  }
  return text;
}

// "n = 0 to 15" or "layer = a, b" for the values one placeholder takes.
std::string describeValues(const std::string& placeholder, const std::vector<std::string>& values) {
  // Drops the angle brackets: "<layer>" becomes "layer".
  const std::string name = placeholder.substr(1, placeholder.size() - 2);
  if (placeholder == "<n>") {
    std::vector<long> numbers;
    // The values are digit runs cut out by Patterns::of, so std::stol finds a number in each.
    // Leading zeros are lost: "01" is listed as 1.
    for (const std::string& value : values) numbers.push_back(std::stol(value));
    return name + " = " + describeNumbers(numbers);
  }
  std::vector<std::string> distinct;
  for (const std::string& value : values) {
    // A linear search instead of a set, to keep the order in which the values first appear.
    if (std::find(distinct.begin(), distinct.end(), value) == distinct.end()) distinct.push_back(value);
  }
  std::string text = name + " = ";
  for (size_t i = 0; i < distinct.size(); ++i) text += (i > 0 ? ", " : "") + distinct[i];
  return text;
}

// The placeholders of a pattern, in order.
std::vector<std::string> placeholdersOf(const std::string& pattern) {
  // Expects a '>' after each '<', as Patterns::of writes them. The ++at steps past the '<' just
  // handled, so the same one is not found again.
  std::vector<std::string> found;
  for (size_t at = 0; (at = pattern.find('<', at)) != std::string::npos; ++at)
    found.push_back(pattern.substr(at, pattern.find('>', at) - at + 1));
  return found;
}

// The rows that share a pattern. names, values and cells run in parallel: index i is the same row
// in all three.
struct Group {
  std::string pattern;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> values;  // per row, what each placeholder stands for
  std::vector<std::vector<std::string>> cells;   // per row
};

}  // namespace

Patterns::Patterns(const std::vector<ParameterRow>& rows) {
  for (const ParameterRow& row : rows) {
    const std::vector<std::string> parts = splitDots(row.name);
    // A name without a dot says nothing about layers. In a dotted one only the first part counts,
    // and only without digits: "a.gain" makes "a" a layer, "s1.b.cutoff" adds neither "s1" nor
    // "b".
    if (parts.size() < 2) continue;
    if (std::none_of(parts[0].begin(), parts[0].end(), isDigit)) layers.insert(parts[0]);
  }
}

std::string Patterns::of(const std::string& name, std::vector<std::string>* values) const {
  std::string pattern;
  const std::vector<std::string> parts = splitDots(name);
  for (size_t p = 0; p < parts.size(); ++p) {
    const std::string& part = parts[p];
    if (p > 0) pattern += '.';
    // The last part is the parameter itself and is never taken for a layer, even if it has the
    // same name as one. With "a" as a layer, "s1.a.cutoff" becomes "s<n>.<layer>.cutoff" with the
    // values "1" and "a".
    if (p + 1 < parts.size() && layers.count(part) != 0) {
      pattern += "<layer>";
      if (values) values->push_back(part);
      continue;
    }
    for (size_t i = 0; i < part.size();) {
      if (!isDigit(part[i])) {
        pattern += part[i++];
        continue;
      }
      const size_t start = i;
      while (i < part.size() && isDigit(part[i])) ++i;
      pattern += "<n>";
      if (values) values->push_back(part.substr(start, i - start));
    }
  }
  return pattern;
}

std::vector<FoldedRow> Patterns::fold(const std::vector<ParameterRow>& rows) const {
  std::vector<Group> groups;
  std::map<std::string, size_t> groupOf;
  for (const ParameterRow& row : rows) {
    std::vector<std::string> values;
    const std::string pattern = of(row.name, &values);
    // groupOf maps a pattern to its index in groups. A new pattern gets the index that the
    // push_back below fills; a known one keeps its own. The vector holds the groups in order of
    // first appearance, which the map, sorted by pattern, would lose.
    auto [at, made] = groupOf.try_emplace(pattern, groups.size());
    if (made) groups.push_back(Group{pattern, {}, {}, {}});
    Group& group = groups[at->second];
    group.names.push_back(row.name);
    group.values.push_back(values);
    group.cells.push_back(row.cells);
  }
  std::vector<FoldedRow> folded;
  for (const Group& group : groups) {
    const size_t members = group.names.size();
    const std::vector<std::string> placeholders = placeholdersOf(group.pattern);
    bool cellsAgree = true;
    for (size_t i = 1; i < members; ++i) cellsAgree = cellsAgree && group.cells[i] == group.cells[0];
    // Rows fold when their cells agree, or when they differ but have one placeholder, so that each
    // differing cell can name its members by that value. With two placeholders and differing
    // cells, the rows stay apart under their full names.
    if (members == 1 || (!cellsAgree && placeholders.size() != 1)) {
      // Alone, or differing in a way one list cannot say: each row as it is.
      for (size_t i = 0; i < members; ++i) folded.push_back(FoldedRow{group.names[i], "", group.cells[i]});
      continue;
    }
    FoldedRow row{group.pattern, "", {}};
    for (size_t k = 0; k < placeholders.size(); ++k) {
      std::vector<std::string> taken;
      // Each placeholder is described by itself: s1.a, s2.a, s1.b and s2.b with the same ending
      // give "n = 1, 2; layer = a, b". The text does not say which combinations exist.
      for (const std::vector<std::string>& values : group.values) taken.push_back(values[k]);
      row.which += (k > 0 ? "; " : "") + describeValues(placeholders[k], taken);
    }
    // The first row sets the number of columns, so the rows of a group must have equally many
    // cells.
    for (size_t column = 0; column < group.cells[0].size(); ++column) {
      // Each distinct value with the members that have it.
      std::vector<std::string> distinct;
      std::vector<std::vector<std::string>> holders;
      for (size_t i = 0; i < members; ++i) {
        const std::string& cell = group.cells[i][column];
        const size_t at = std::find(distinct.begin(), distinct.end(), cell) - distinct.begin();
        if (at == distinct.size()) {
          distinct.push_back(cell);
          holders.emplace_back();
        }
        holders[at].push_back(group.values[i][0]);
      }
      // Cells that agree end here. Below this point the cells differ, which the test above allows
      // only with a single placeholder; that is why value 0 of each row is enough to name the
      // holders.
      if (distinct.size() == 1) {
        row.cells.push_back(distinct[0]);
        continue;
      }
      std::string text;
      // With b1 and b2 at 10 and b3 and b4 at 20, the cell reads "n = 1, 2: 10; n = 3, 4: 20".
      for (size_t d = 0; d < distinct.size(); ++d)
        text += (d > 0 ? "; " : "") + describeValues(placeholders[0], holders[d]) + ": " + distinct[d];
      row.cells.push_back(text);
    }
    folded.push_back(std::move(row));
  }
  return folded;
}

bool Notes::load(std::string& error) {
  return loadFile(std::string(ZENT_SOURCE_DIR) + "/scripts/reference/parameters.txt", error);
}

bool Notes::loadFile(const std::string& path, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  std::string line;
  std::vector<std::string> owners;
  // The count goes up for blank and comment lines too, so the number in an error matches the line
  // in the file.
  for (int number = 1; std::getline(file, line); ++number) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line[start] == '[') {
      const size_t end = line.find(']', start);
      if (end == std::string::npos) {
        error = where + "a section without its closing bracket";
        return false;
      }
      std::istringstream names(line.substr(start + 1, end - start - 1));
      // A new section replaces the owners before it. Empty brackets leave no owner, and the next
      // note line then fails.
      owners.clear();
      for (std::string owner; names >> owner;) owners.push_back(owner);
      continue;
    }
    std::istringstream fields(line);
    std::string pattern;
    std::string unit;
    // The first two words are the pattern and the unit; the rest of the line, spaces included, is
    // the meaning. "x - Some words" has the unit "-".
    fields >> pattern >> unit;
    std::string meaning;
    std::getline(fields >> std::ws, meaning);
    // Tests the unit as written, so "-" passes here and is turned into an empty unit only when
    // stored below.
    if (owners.empty() || unit.empty() || meaning.empty()) {
      error = where + "not a pattern, a unit and a meaning under a section";
      return false;
    }
    for (const std::string& owner : owners) {
      // The key is owner and pattern, so a repeat is caught even when the owner's notes are spread
      // over several sections. Notes stored before an error stay in byOwner; callers give up when
      // this returns false.
      if (!byOwner[owner].try_emplace(pattern, Note{unit == "-" ? "" : unit, meaning}).second) {
        error = where + pattern + " is noted twice for " + owner;
        return false;
      }
    }
  }
  return true;
}

// Uses the maps' find and not [], so that asking for an unknown owner does not create an empty
// entry.
Note* Notes::find(const std::string& owner, const std::string& pattern) {
  const auto notes = byOwner.find(owner);
  if (notes == byOwner.end()) return nullptr;
  const auto note = notes->second.find(pattern);
  if (note == notes->second.end()) return nullptr;
  note->second.used = true;
  return &note->second;
}

// Returns the patterns alone, without the owner, in the map's sorted order. An unknown owner gives
// an empty list.
std::vector<std::string> Notes::unused(const std::string& owner) const {
  std::vector<std::string> left;
  const auto notes = byOwner.find(owner);
  if (notes == byOwner.end()) return left;
  for (const auto& [pattern, note] : notes->second) {
    if (!note.used) left.push_back(pattern);
  }
  return left;
}

bool printNotedRows(const std::string& owner, const std::vector<ParameterRow>& rows,
                    std::initializer_list<std::string_view> titles, std::string& out, std::string& error) {
  Notes notes;
  if (!notes.load(error)) return false;
  const Patterns patterns(rows);
  header(out, titles);
  std::string missing;
  for (const FoldedRow& folded : patterns.fold(rows)) {
    // The pattern goes through of() again because a row that did not fold carries its full name:
    // "b1f" has to look for the note of "b<n>f". A folded pattern has no digits left in "<n>" and
    // comes out unchanged. Several unfolded rows can share one note this way.
    const Note* note = notes.find(owner, patterns.of(folded.pattern));
    if (!note) missing += (missing.empty() ? "" : ", ") + folded.pattern;
    std::vector<std::string> cells{code(folded.pattern) + (folded.which.empty() ? "" : " (" + folded.which + ")")};
    cells.insert(cells.end(), folded.cells.begin(), folded.cells.end());
    // An empty cell means the note says "-"; a "?" means there is no note.
    cells.push_back(note ? note->unit : "?");
    cells.push_back(note ? note->meaning : "?");
    row(out, cells);
  }
  std::string stale;
  for (const std::string& left : notes.unused(owner)) stale += (stale.empty() ? "" : ", ") + left;
  if (missing.empty() && stale.empty()) return true;
  error = "scripts/reference/parameters.txt, [" + owner + "]:";
  if (!missing.empty()) error += " no note for " + missing + ";";
  if (!stale.empty()) error += " a note for no parameter: " + stale + ";";
  // At least one of the two lists was added, so this removes its closing ';'.
  error.pop_back();
  return false;
}

}  // namespace zent::reference
