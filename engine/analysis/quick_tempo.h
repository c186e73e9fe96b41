// The quick tempo: the onset curve detrended and autocorrelated, each lag
// from 220 down to 50 beats per minute scored with a preference around 120
// and support from its second and fourth multiples, the winner refined on a
// multiple of itself.
#pragma once

#include <vector>

namespace zent::engine::analysis {

struct QuickTempo {
  double bpm = 0.0;         // 0: no estimate
  double confidence = 0.0;  // 0..1
  long lag = 0;             // the winning lag in frames, 0 for none
  long multiple = 0;        // the multiple of it the estimate was refined on
};

// The lags scored, in frames: floor(fpm / 220) to ceil(fpm / 50), fpm being
// frames per minute.
struct LagRange {
  long first = 0;
  long last = 0;
};
LagRange quickTempoLags(double rate, int hop);

// onsetCurve: one value per hop at rate / hop frames per second. No estimate
// for a curve shorter than two seconds or without energy.
QuickTempo autocorrelationTempo(const std::vector<double>& onsetCurve, double rate, int hop);

}  // namespace zent::engine::analysis
