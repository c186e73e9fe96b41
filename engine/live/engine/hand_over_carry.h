// What a graph take-over carries from the engine that played into the one
// that takes over, on the device thread before either runs its block: MIDI
// clock and time code positions, held MIDI-out notes (released when their
// route is gone), instruments, note repeat, arpeggiators, slot selections,
// processor state and the event counters. Neither allocates nor locks.
#pragma once

#include "engine/live/engine/live_engine.h"

namespace zent::engine::live {

void carryHandOver(LiveEngine& next, LiveEngine& previous);

}  // namespace zent::engine::live
