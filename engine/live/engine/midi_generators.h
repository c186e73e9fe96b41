// The live engine's two MIDI generators with their per-block event room.
#pragma once

#include <array>

#include "engine/live/engine/arpeggiator.h"
#include "engine/live/engine/note_repeat.h"

namespace zent::engine::live {

struct MidiGenerators {
  Arpeggiators arps;
  NoteRepeatTable repeat;
  std::array<ArpEvent, kArpEventsPerBlock> arpEvents{};
  std::array<RepeatEvent, kRepeatEventsPerBlock> repeatEvents{};
};

}  // namespace zent::engine::live
