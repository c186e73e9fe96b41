// Where and how one grain of a granular voice plays, and the wait before the
// next: the geometry of a grain from the layer, the voice's modulation and its
// random state.
#pragma once

#include <cstdint>

#include "engine/instruments/origin/origin_layer.h"

namespace zent::instruments::origin {

// What the voice's modulation contributes to a grain.
struct GrainModulation {
  double semitones = 0.0;  // bend × range + note pitch + pitch modulation + per-note pitch + octave shift
  double scanPhase = 0.0;
  double positionOffset = 0.0, sprayOffset = 0.0;
  double texture = 0.5;  // the texture macro, 0..1
  double densityFactor = 1.0, lengthFactor = 1.0;
};

struct GrainPlan {
  double ratio = 1.0;       // read speed
  double frames = 0.0;      // grain length F in output frames
  int64_t start = 0, end = 0;  // source span
  double left = 0.0, right = 0.0;
};

// Draws three values from `random` (pitch jitter, position, pan).
GrainPlan planGrain(const LayerState& layer, const GrainModulation& m, uint32_t& random, double rate);

// Frames until the next grain; draws one value from `random`.
double grainInterval(const LayerState& layer, double texture, double densityFactor, uint32_t& random, double rate);

}  // namespace zent::instruments::origin
