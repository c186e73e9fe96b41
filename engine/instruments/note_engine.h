// The registry of note engines: the instruments that play notes by key.
#pragma once

#include <cstddef>

namespace zent::instruments {

// True exactly for "zent-origin", "zent-drums", "zent-loops" and "zent-one"
// (byte-exact; names need not be terminated). Any thread.
bool hasNoteEngine(const char* name, size_t length);

}  // namespace zent::instruments
