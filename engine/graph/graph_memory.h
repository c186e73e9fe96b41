// The memory a graph's tracks take, and the one refusal of a graph that
// cannot be held. Linux grants memory it does not have and kills the process
// that touches too much (foundations/memory/memory_limit.h), so every step
// that makes records for each track (the reader, the mix engine's build, the
// live engine's preparation) adds up what it will make before it makes any
// of it and compares the sum with the memory left.
//
// Threads: any; not for the audio thread (memoryRoom reads files).
#pragma once

#include <cstddef>
#include <string>

#include "engine/graph/graph.h"

namespace zent::engine {

// What one heap block of `bytes` costs: the bytes with the allocator's
// header and rounding; 0 for none.
double heapBlockBytes(double bytes);

// The bytes a copy of the track holds beside its own record: its clips,
// buses, sends, routes, inserts and stages, automation events, instrument,
// MIDI and live-input lists, each a heap block of its own, and the lane
// segments an engine makes for each automated value of the copy.
double trackHeldBytes(const Track& track);

// Whether `bytes` for the graph's `tracks` tracks fit in the smaller of the
// machine's room and the process's (machineRoom, memoryRoom); when not,
// false with "the graph's <tracks> tracks need <n> MB; there are <m> MB" in
// `error` (MB of 10^6 bytes, the need rounded up and the room down).
bool tracksFitInMemory(size_t tracks, double bytes, std::string& error);

}  // namespace zent::engine
