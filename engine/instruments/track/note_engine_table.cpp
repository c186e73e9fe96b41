/*
 * Maps an engine name to a new engine object or to that engine's parameter list. Both functions
 * turn away names that hasNoteEngine refuses, then pick the class by comparing the name's bytes.
 */
#include "engine/instruments/track/note_engine_table.h"

#include <string_view>

#include "engine/graph/note_engine_names.h"
#include "engine/instruments/drums/zent_drums.h"
#include "engine/instruments/loops/zent_loops.h"
#include "engine/instruments/one/zent_one.h"
#include "engine/instruments/origin/zent_origin.h"

namespace zent::instruments {

std::unique_ptr<NoteEngine> createNoteEngine(const char* name, size_t length) {
  if (!hasNoteEngine(name, length)) return nullptr;
  const std::string_view key(name, length);
  // Each engine's class joins here as it is built.
  if (key == "zent-loops") return std::make_unique<ZentLoops>();
  if (key == "zent-one") return std::make_unique<ZentOne>();
  if (key == "zent-drums") return std::make_unique<ZentDrums>();
  if (key == "zent-origin") return std::make_unique<ZentOrigin>();
  return nullptr;
}

std::vector<NoteEngineParameter> noteEngineParameters(const char* name, size_t length) {
  if (!hasNoteEngine(name, length)) return {};
  const std::string_view key(name, length);
  if (key == "zent-loops") return ZentLoops::listParameters();
  if (key == "zent-one") return ZentOne::listParameters();
  if (key == "zent-drums") return ZentDrums::listParameters();
  // There is no comparison here: the name has passed hasNoteEngine and is none of the three above.
  // A further name accepted by hasNoteEngine would also get this list until it had a line of its
  // own.
  return ZentOrigin::listParameters();
}

}  // namespace zent::instruments
