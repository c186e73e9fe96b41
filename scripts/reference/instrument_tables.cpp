// The instruments (note engines): an index of the four keys, and each key's
// parameter table.
#include <cmath>
#include <memory>

#include "engine/instruments/track/note_engine_table.h"
#include "scripts/reference/markdown.h"
#include "scripts/reference/parameter_rows.h"
#include "scripts/reference/tables.h"

namespace zent::reference {

namespace {

// Sets the order of the index rows. printInstrument does not consult this list: it accepts any key
// whose listing is not empty.
constexpr const char* kKeys[] = {"zent-one", "zent-drums", "zent-loops", "zent-origin"};

// The engine takes the key as pointer and length. An empty result is what printInstrument reads as
// an unknown key.
std::vector<instruments::NoteEngineParameter> listed(const std::string& key) {
  return instruments::noteEngineParameters(key.data(), key.size());
}

// A whole-number parameter from 0 to 127 reads "whole, 0 to 127"; any other kind drops the first
// word.
std::string rangeText(const instruments::NoteEngineParameter& p) {
  const std::string span = number(p.low) + " to " + number(p.high);
  return p.whole ? "whole, " + span : span;
}

// The listing must agree with the engine's own lookup, name by name.
bool checkNames(const std::string& key, const std::vector<instruments::NoteEngineParameter>& list,
                std::string& error) {
  // The engine is used below without a null test, so the key must be one that createNoteEngine
  // knows. printInstrument calls this only after the key has given a listing that is not empty.
  const std::unique_ptr<instruments::NoteEngine> engine = instruments::createNoteEngine(key.data(), key.size());
  for (size_t i = 0; i < list.size(); ++i) {
    // The lookup has to return the row's own position. At position 3, a live parameter passes only
    // with 3; one that is not live passes with 3 or -1, but fails with 5.
    const int index = engine->parameterIndex(list[i].name.data(), list[i].name.size());
    // A setting fixed at prepare may be unknown to the lookup of live changes.
    if (index != static_cast<int>(i) && (list[i].live || index != -1)) {
      error = key + " lists " + list[i].name + " as parameter " + std::to_string(i) + ", its lookup says " +
              std::to_string(index);
      return false;
    }
  }
  return true;
}

}  // namespace

bool printInstrumentIndex(std::span<const std::string>, std::string& out, std::string&) {
  header(out, {"Key", "Parameters", "Moved by lanes"});
  // Each const char* is turned into a string here, as listed() and the joins below need one.
  for (const std::string key : kKeys) {
    const std::vector<instruments::NoteEngineParameter> list = listed(key);
    size_t live = 0;
    for (const instruments::NoteEngineParameter& p : list) live += p.live ? 1 : 0;
    row(out, {"[" + code(key) + "](#" + key + ")", std::to_string(list.size()), std::to_string(live)});
  }
  return true;
}

bool printInstrument(std::span<const std::string> args, std::string& out, std::string& error) {
  // Needs one argument. main compares the argument count with the table's entry before it calls
  // print.
  const std::string& key = args[0];
  const std::vector<instruments::NoteEngineParameter> list = listed(key);
  if (list.empty()) {
    error = key + " is not an instrument of this engine";
    return false;
  }
  // Runs before anything is added to out, so a listing that disagrees with the lookup prints no
  // table at all.
  if (!checkNames(key, list, error)) return false;
  std::vector<ParameterRow> rows;
  for (const instruments::NoteEngineParameter& p : list) {
    // A NaN default stands for a parameter without a set value; number() would print it as "NaN".
    const std::string initial = std::isnan(p.defaultValue) ? "unset" : number(p.defaultValue);
    // These three cells fill Default, Range and Lane. The name goes before them and Unit and Sets
    // after them in printNotedRows, which makes the six titles below; a cell added here needs a
    // title in the same place.
    rows.push_back(ParameterRow{p.name, {initial, rangeText(p), p.live ? "yes" : "no"}});
  }
  return printNotedRows(key, rows, {"Parameter", "Default", "Range", "Lane", "Unit", "Sets"}, out, error);
}

}  // namespace zent::reference
