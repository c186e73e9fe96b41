// The names of the note engines an instrument may play, as the graph reader
// accepts them; the instruments make an engine for each of these names.
#pragma once

#include <cstddef>

namespace zent::instruments {

// True exactly for "zent-origin", "zent-drums", "zent-loops" and "zent-one"
// (byte-exact; names need not be terminated). Any thread.
bool hasNoteEngine(const char* name, size_t length);

}  // namespace zent::instruments
