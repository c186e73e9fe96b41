/*
 * Compares a name, given as pointer and length, with a fixed list of engine names by exact bytes,
 * so the text needs no terminating zero, case matters and a null pointer matches nothing.
 */
#include "engine/instruments/note_engine.h"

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

std::unique_ptr<NoteEngine> createNoteEngine(const char* name, size_t length) {
  if (!hasNoteEngine(name, length)) return nullptr;
  // Each engine's class joins here as it is built.
  return nullptr;
}

}  // namespace zent::instruments
