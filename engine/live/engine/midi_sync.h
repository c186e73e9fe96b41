// What the engine needs to send MIDI clock and time code: which of the two
// run, the time code frame rate, and the tempo map the clock follows. Set up
// at preparation; the block path only reads it.
#pragma once

#include <cstdint>

#include "engine/graph/graph.h"
#include "engine/live/engine/tempo_map.h"

namespace zent::engine::live {

struct MidiSyncSetup {
  bool clockOn = false;
  bool timeCodeOn = false;
  double frameRate = 25.0;
  int32_t rate = 48000;
  double quarterFramesPerSecond = 100.0;  // four per frame; 29.97 drop frame counts 30000/1001 x 4
  double samplesPerQuarterFrame = 480.0;
  int32_t jumpThreshold = 12000;          // a quarter second of frames
  TempoMap tempo;
};

// From the graph's sync settings, rate and tempo points (allocates).
void setUpMidiSync(MidiSyncSetup& out, const Graph& graph);

}  // namespace zent::engine::live
