/*
 * Places beats on the accent curve for a given period. trackAlignedBeats folds the lag, has
 * trackBeats lay out the beats, sums the accents found at four quarter-beat offsets and moves the
 * beats to the offset that chooseQuarterShift picks.
 */
#include "engine/analysis/tempo/aligned_beats.h"

#include <algorithm>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/beat_tracker.h"

namespace zent::engine::analysis {

// Halves, then doubles: at 6000 frames per minute the range is about 38.6 to 77.1, so 120 becomes
// 60. bestLag must be above zero, since doubling zero never reaches the lower bound.
double foldBeatLag(double bestLag, double framesPerMinute) {
  const double hi = (framesPerMinute / 110) * 1.4142135623730951;
  double lag = bestLag;
  while (lag > hi) lag = lag * 0.5;
  const double lo = (framesPerMinute / 110) / 1.4142135623730951;
  while (lag < lo) lag = lag + lag;
  return lag;
}

// A later offset must beat the current choice by 10%, which favours staying put: 10, 10.5, 12, 13
// gives 2, as 13 is under 13.2.
int chooseQuarterShift(const double E[4]) {
  int idx = E[0] * 1.1 < E[1] ? 1 : 0;
  if (E[2] > E[idx] * 1.1) idx = 2;
  if (E[3] > E[idx] * 1.1) idx = 3;
  return idx;
}

AlignedBeats trackAlignedBeats(double bestLag, double framesPerMinute, const std::vector<double>& accentPulse,
                               int64_t N) {
  AlignedBeats out;
  out.beatLag = foldBeatLag(bestLag, framesPerMinute);
  trackBeats(out.beatFrames, accentPulse, 0, static_cast<int64_t>(accentPulse.size()), out.beatLag);

  const double last = static_cast<double>(accentPulse.size()) - 1;
  const double lag = out.beatLag;
  const double offsets[4] = {esRound(lag * 0.0 * 0.25), esRound(lag * 0.25), esRound((lag + lag) * 0.25),
                             esRound(lag * 3.0 * 0.25)};
  double E[4] = {0.0, 0.0, 0.0, 0.0};
  for (int m = 0; m < 4; ++m) {
    for (int64_t b : out.beatFrames) {
      const double c = esRound(static_cast<double>(b) + offsets[m]);
      double top = 0.0;
      // Tolerates two frames either side; a window wholly past the curve adds 0.
      for (double j = esMax(0, c - 2); j <= esMin(last, c + 2); j += 1)
        top = esMax(top, accentPulse[static_cast<size_t>(j)]);
      E[m] += top;
    }
  }
  const int idx = chooseQuarterShift(E);
  if (idx != 0) {
    const int64_t s = static_cast<int64_t>(esRound(idx * lag * 0.25));
    std::vector<int64_t> shifted;
    for (int64_t b : out.beatFrames)
      if (b + s < N) shifted.push_back(b + s);
    out.beatFrames = std::move(shifted);
  }
  return out;
}

}  // namespace zent::engine::analysis
