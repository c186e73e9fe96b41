// The first stage of the tempo reading: normalised and rectified band
// curves, the autocorrelation of their sum, a harmonic comb over the beat
// lags and the candidate periods grouped into octave families.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

struct LagScore {
  double lag = 0.0;  // frames
  double score = 0.0;
};

// The curves every later stage reads (N frames each).
struct TempoCurves {
  std::vector<double> low, mid, high;  // band flux per bin, mean 1 when positive
  std::vector<double> sumPulse, lowMidPulse, accentPulse, highPulse;
  std::vector<double> accentCurve;  // 0.5 low + mid, not rectified
  double framesPerMinute = 0.0;
  int64_t minLag = 0;  // 220 per minute
  int64_t maxLag = 0;  // 50 per minute
};
TempoCurves makeTempoCurves(const TempoFrames& tf);

struct PeriodCandidates {
  double clarity = 0.0;
  std::vector<LagScore> families;  // best first
  double familyMargin = 100.0;
  bool familyAmbiguous = false;
  double bestLag = 0.0;
};

// The candidates of the curves' periodicity; empty when the recording has
// none (no autocorrelation energy or no comb peak). progress (may be empty)
// hears 0.4 and 0.45.
std::optional<PeriodCandidates> readPeriodCandidates(const TempoCurves& curves,
                                                     const std::function<void(double)>& progress);

// The candidate lags: the first three peaks' lags (`peaks` best first), then
// the best one over 2/3, 3/4, 4/3 and 3/2 where inside minLag..maxLag.
std::vector<double> candidateLags(const std::vector<LagScore>& peaks, int64_t minLag, int64_t maxLag);

// How far the best family beats the second: 100 for fewer than two,
// otherwise their score ratio (second floored at 1e-12) capped at 100.
double familyMarginOf(const std::vector<LagScore>& families);

// Candidates grouped into families: a candidate within 3 % of 1/4, 1/2, 1, 2
// or 4 times a retained one is dropped. `sorted` best first.
std::vector<LagScore> lagFamilies(const std::vector<LagScore>& sorted);

}  // namespace zent::engine::analysis
