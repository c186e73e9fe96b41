// The step pattern of a pulse layer: steps of a fraction of a beat, odd steps
// delayed by the swing, each set step sounding by a seeded chance while the
// voice's key is held.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/instruments/origin/origin_layer.h"

namespace zent::instruments::origin {

// Frames since the voice started.
struct PulseClock {
  int64_t counter = 0;
  int64_t nextStep = 0;
  int64_t gateEnd = 0;
};

// Step length in frames: 1, 1/2, 1/4, 1/3 or 1/6 beat (rate clamped to 0..4).
inline double pulseStepFrames(int rate, double bpm, double sampleRate) {
  constexpr double kBeats[5] = {1.0, 1.0 / 2, 1.0 / 4, 1.0 / 3, 1.0 / 6};
  return kBeats[std::clamp(rate, 0, 4)] * 60.0 / bpm * sampleRate;
}

// The chance draw of step `counter`, in [0, 1).
constexpr double pulseDraw(uint32_t seed, uint32_t counter, uint32_t layer, uint32_t serial) {
  uint32_t x = (seed * 0x27D4EB2Du) ^ (counter * 0x9E3779B1u) ^ layer ^ (serial * 0x165667B1u);
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  return static_cast<double>((x >> 8) ^ (x >> 24)) * 0x1p-24;
}

// Runs the steps due at or before frame `upTo`. A step that sounds sets the
// gate end and calls fire() (the clock's nextStep is then its frame).
template <class Fire>
void advancePulse(PulseClock& clock, const LayerState& layer, uint32_t layerIndex, uint32_t seed, uint32_t serial,
                  bool gatedOrHeld, double stepFrames, int64_t upTo, Fire&& fire) {
  if (!(stepFrames > 0.0) || layer.steps < 1) return;
  while (clock.nextStep <= upTo) {
    const int64_t step = clock.counter % layer.steps;
    if ((layer.pattern >> step) & 1) {
      const double r = pulseDraw(seed, static_cast<uint32_t>(clock.counter), layerIndex, serial);
      if ((r < layer.chance || layer.chance >= 1.0) && gatedOrHeld) {
        clock.gateEnd = clock.nextStep + std::llround(std::max(layer.gate, 0.05) * stepFrames);
        fire();
      }
    }
    const int64_t c = ++clock.counter;
    clock.nextStep = std::llround(static_cast<double>(c) * stepFrames + (c % 2 != 0 ? layer.swing * stepFrames * 0.5 : 0.0));
  }
}

}  // namespace zent::instruments::origin
