// Short bursts in a signal's linear-prediction residual: the clicks and mouth
// noise the vocal fix repairs.
//
// The residual of an order-24 predictor (per half-overlapping frame; the
// stretches after the last frame the signal fills keep that frame's
// predictor, so that the signal's end is no event) is scored against its
// local floor (a quantile of the neighbouring blocks' power); a run of scores
// at or above the threshold is one burst, its span the residual samples
// around its peak that stand edgeRatio above the floor.
// A burst is dropped when it repeats one to three pitch periods away (the
// voice's own pulses), when it is longer than maxLength, or when louder sound
// follows it (an onset). Events closer than `window` samples merge. The pitch
// lags, the residual and the scores are computed over thread ranges with the
// same bits at any thread count.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::jobs::vocal_fix {

struct ImpulseSettings {
  int32_t order = 24;
  int32_t frame = 1024;        // hop frame / 2
  double threshold = 24;
  double edgeRatio = 3;
  int32_t window = 16;         // score window; also the merge distance
  int64_t maxLength = 144;
  int32_t block = 32;
  int32_t floorBlocks = 16;
  int32_t floorGuard = 1;
  double periodicRatio = 0.5;
  int32_t periods = 3;
  double floorQuantile = 0.75;
  double onsetDb = 10;
  int64_t onsetWindow = 960;
};

struct ImpulseEvent {
  int64_t start = 0;
  int64_t end = 0;  // one past the last sample
};

// Events of `detect` in time order; `pitch` (same length; shorter reads as 0)
// gives the pitch lags. rate only bounds the lag search.
std::vector<ImpulseEvent> detectImpulses(const std::vector<double>& detect, const std::vector<double>& pitch,
                                         const ImpulseSettings& settings, double rate);

}  // namespace zent::engine::jobs::vocal_fix
