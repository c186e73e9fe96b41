// Whether a recording changes tempo once, where and between which tempi:
// first two flat plateaus of the local tempo curve, else an unsteady region
// with a grid of its own that explains its onsets better than the global
// one; the change is then placed on the transients between the two grids.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/analysis/tempo/local_tempo.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/steady_grid.h"

namespace zent::engine::analysis {

struct UnsteadyRegion {
  int64_t lo = 0;
  int64_t hi = 0;  // exclusive
  bool atStart = false;
};

struct TempoChange {
  bool found = false;
  bool fromRegion = false;
  double changeAt = 0.0;  // seconds; NaN when not found
  double beforeBpm = 0.0;
  double afterBpm = 0.0;
  UnsteadyRegion region;
  std::vector<double> regionBeats;
  double regionPeriod = 0.0;  // seconds, before folding
};

struct PlateauChange {
  bool found = false;
  double changeAt = 0.0;
  double beforeBpm = 0.0;
  double afterBpm = 0.0;
};

// Two flat plateaus (range under 0.3 % each) more than 2 % apart, the
// largest relative difference winning; up to three windows between them.
PlateauChange findPlateauChange(const std::vector<LocalTempo>& locals);

// The change placed on the transients within 32 global periods of changeAt:
// the split that leaves most strength on the nearer grid on each side, then
// the after-grid beat nearest it.
double refineChange(double changeAt, const std::vector<Transient>& transients, double rate, double period,
                    double periodB, double anchorB, double periodA, double anchorA);

struct ChangeInputs {
  const LocalTempi* local = nullptr;
  const SteadyGrid* grid = nullptr;
  const std::vector<int64_t>* beatFrames = nullptr;
  double beatLag = 0.0;
  const TempoCurves* curves = nullptr;
  const std::vector<Transient>* transients = nullptr;
  double rate = 0.0;
  int64_t N = 0;
  double hop = 0.0;
};

TempoChange findTempoChange(const ChangeInputs& in);

}  // namespace zent::engine::analysis
