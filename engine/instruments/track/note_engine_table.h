// The four note engines by name: the one place that knows every engine's
// class, above the engines' folders.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/instruments/note_engine.h"

namespace zent::instruments {

// Every parameter of one of the four engines, in index order; empty for any
// other name. For listings, not for the audio thread.
std::vector<NoteEngineParameter> noteEngineParameters(const char* name, size_t length);

// A new engine for one of the four names (byte-exact), null for any other
// name or for an engine this build does not have yet.
std::unique_ptr<NoteEngine> createNoteEngine(const char* name, size_t length);

}  // namespace zent::instruments
