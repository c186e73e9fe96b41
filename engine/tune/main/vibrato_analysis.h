// The vibrato analysis of a sung pitch, one value per control frame: a fixed
// 5.8 Hz band-pass and a state-variable band-pass tuned to the measured
// vibrato rate give the vibrato component; upward zero crossings of the
// band-passed pitch measure the rate and depth of each cycle. Shared by the
// basic frame rules and the frame planner. No allocation.
#pragma once

#include "engine/tune/processor/tune_biquad.h"

namespace zent::tune::main {

struct VibratoAnalysis {
  BiquadCoeffs bandpass{};  // 5.8 Hz, Q 0.9, at the frame rate
  double bandState[2]{};
  double svfState[2]{};
  double vibratoBand = 0, vibratoComponent = 0, vibratoLock = 0, vibratoRateEstimate = 5.8;
  double vibratoRate = 0, vibratoDepth = 0, vibratoCycles = 0, previousVibrato = 0;
  double lastCrossing = 0, peakSinceCrossing = 0, lastCycleTime = 0;

  // Designs the band-pass for frames of `frameHop` samples at `rate` and
  // clears the state.
  void reset(double frameHop, double rate);
  // A voiced stretch starts at pitch m at time t: both filters at rest on m.
  void restart(double m, double t);
  // Both filters at rest on m; the cycle measurement goes on.
  void restartFilters(double m);
  // One frame of pitch m at time t (samples); frameSeconds = frameHop / rate,
  // trackCoef = 1 - exp(-frameSeconds / 0.2), minRate the slowest vibrato
  // counted (Hz). Returns the vibrato component.
  double step(double m, double t, double frameSeconds, double rate, double trackCoef, double minRate);
};

}  // namespace zent::tune::main
