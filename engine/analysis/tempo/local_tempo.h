// How the tempo moves inside the steady parts: 16-beat windows every four
// beats along each run of steady beats, each refitted around the global grid,
// the curve smoothed by a three-point median, its extremes and spread.
#pragma once

#include <vector>

#include "engine/analysis/tempo/steady_grid.h"

namespace zent::engine::analysis {

struct LocalTempo {
  double time = 0.0;         // seconds, the window's centre
  double bpm = 0.0;          // smoothed
  double uncertainty = 0.0;  // beats per minute
  double count = 0.0;        // onsets the window fit kept
};

struct LocalTempi {
  std::vector<LocalTempo> locals;
  double localMin = 0.0;  // beats per minute at the beat tempo
  double localMax = 0.0;
  double spread = 0.0;  // (max - min) / median
  double relativeUncertainty = 0.0;
};

// The three-point median smoothing of the bpm values (at least 3 of them).
void smoothLocalTempi(std::vector<LocalTempo>& locals);

// Extremes, spread and relative uncertainty of smoothed locals; with none,
// the global grid tempo 60 / period.
LocalTempi summariseLocalTempi(std::vector<LocalTempo> locals, double period);

LocalTempi readLocalTempo(const SteadyGrid& grid);

}  // namespace zent::engine::analysis
