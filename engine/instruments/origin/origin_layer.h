// The per-layer state of zent-origin derived from a layer's 62 values: the
// sound it plays, its region and slices, envelope coefficients, and the span
// a voice plays from it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/instruments/note_engine.h"

namespace zent::instruments::origin {

constexpr int kMaxSlices = 16;
constexpr int64_t kMinRegionFrames = 32;  // also the closest two slice marks may be
constexpr int64_t kMinLoopFrames = 64;

struct LayerState {
  bool on = false, mute = false, solo = false, loop = false, reverse = false, pulse = false;
  int mode = 0, tone = 0, sample = -1, root = 60, keyLo = 0, keyHi = 127, slices = 8, rate = 2, steps = 16,
      pattern = 65535, filterType = 0;
  double pitchOffset = 0.0;  // semitones
  double attack = 0.0, decayCoefficient = 0.0, sustain = 0.0, release = 0.0, releaseCoefficient = 0.0;  // s, or 0..1
  double resonance = 0.0, envAmount = 0.0, velocitySensitivity = 0.0;
  double regionStart = 0.0, regionEnd = 1.0, loopStart = 0.0, loopEnd = 1.0, crossfade = 0.0;  // fractions, s
  double grain = 0.0, density = 0.0, position = 0.0, spray = 0.0, spread = 0.0, jitter = 0.0;  // s, per s, cents
  double gate = 0.0, swing = 0.0, chance = 0.0;  // fractions
  double beats = 0.0, drive = 0.0, scan = 0.0;
  // The sound: a samples-list entry, or the built-in tone's frames 0..frames.
  bool builtInTone = true;
  int32_t source = 0;
  int64_t soundStart = 0, soundEnd = 0;
  // The region's frames, and the slice boundaries first = b[0] < ... < b[sliceCount] = last.
  int64_t first = 0, last = 0;
  int sliceCount = 1;
  int64_t boundaries[kMaxSlices + 1] = {};

  bool regionEmpty() const { return first >= last; }
};

// Recomputes `layer` from the layer's 62 values. `toneFrames` is the frame
// count of the layer's built-in tone (0 when it was not fetched).
void deriveLayer(LayerState& layer, const double* values, const std::vector<EngineSample>& samples, int64_t toneFrames,
                 double rate);

// The slice a key plays: the distance from the root, modulo the slice count.
int sliceForKey(int key, int root, int count);

// Speed that fits the region to `beats` at `bpm`, within 1/8..8; 1 without beats.
double beatStretch(const LayerState& layer, double bpm, double rate);

// What one playback of a voice reads: slice `slice` (no loop) in slice mode,
// otherwise the region, looped when the layer loops and is not a pulse layer
// and the loop spans at least 64 frames.
struct PlaySpan {
  int64_t start = 0, end = 0;
  bool loop = false;
  int64_t loopStart = 0, loopEnd = 0, fade = 0;
};
PlaySpan playSpan(const LayerState& layer, int slice, double rate);

}  // namespace zent::instruments::origin
