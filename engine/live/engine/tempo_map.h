// The song's tempo as beats against seconds, for the arpeggiator and MIDI
// sync of the live engine. Built on the control thread at preparation.
#pragma once

#include <vector>

#include "engine/graph/records.h"

namespace zent::engine::live {

struct TempoSegment {
  double beat = 0.0;     // quarter notes from the song start
  double seconds = 0.0;  // time of that beat
  double bpm = 120.0;    // tempo at the segment start, at least 1
  double slope = 0.0;    // bpm per second over the segment; 0 for a steady tempo
};

struct TempoMap {
  std::vector<TempoSegment> segments;
};

// One segment per tempo point from beats and tempos alone (the points'
// frames are not read); a point whose `to` differs from its tempo ramps
// linearly in time up to the next point. No points: one segment at
// defaultBpm.
void buildTempoMap(TempoMap& out, const std::vector<TempoPoint>& points, double defaultBpm);

// Conversions on the device thread (binary search, no allocation). Times
// before the first segment extend it backwards at its tempo.
double beatsAtSeconds(const TempoMap& map, double seconds);
double secondsAtBeats(const TempoMap& map, double beats);
// The tempo at a time, at least 1 bpm.
double bpmAtSeconds(const TempoMap& map, double seconds);

}  // namespace zent::engine::live
