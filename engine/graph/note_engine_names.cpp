/*
 * Matches a given name against a fixed table of engines by length and bytes, so a prefix or a
 * counted terminator makes it unknown.
 */
#include "engine/graph/note_engine_names.h"

#include <string_view>

namespace zent::instruments {

namespace {

constexpr std::string_view kNoteEngines[] = {"zent-origin", "zent-drums", "zent-loops", "zent-one"};

}  // namespace

bool hasNoteEngine(const char* name, size_t length) {
  if (name == nullptr) return false;
  const std::string_view key(name, length);
  for (std::string_view engine : kNoteEngines) {
    if (key == engine) return true;
  }
  return false;
}

}  // namespace zent::instruments
