// Beat grids: measuring a trial grid against weighted onsets (capture,
// weighted least squares, a groove template, outliers, uncertainty), and
// finding the grid that best explains a list of beat times.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zent::engine::analysis {

struct Grid {
  double anchor = 0.0;  // seconds: grid beat 0
  double period = 0.0;  // seconds per beat
};

struct WeightedOnset {
  double time = 0.0;  // seconds
  double weight = 0.0;
};

struct GridFit {
  double period = 0.0;   // seconds per beat
  double anchor = 0.0;   // seconds: the grid beat nearest the first beat time
  double spread = 0.0;   // seconds: uncertainty of the period
  double errorMs = 0.0;  // RMS timing residual of the kept onsets
  double count = 0.0;    // onsets kept by the final fit
  double matched = 0.0;  // onsets captured in the last offset pass
  double share = 0.0;    // kept onsets' share of the onset weight
};

// Offset steps per beat for a period of T seconds: the fewest of 4, 8, 16,
// 32 that make a step of 0.16 s or less (4 for NaN).
int offsetSteps(double T);

// Measures `grid` on [first, last) onsets; beatTimes must not be empty.
// cycleQuarterBeats: the groove template's length in quarter beats (32 or
// 4). Empty when no grid could be measured.
void evaluateGrid(std::optional<GridFit>& out, const Grid& grid, const WeightedOnset* first,
                  const WeightedOnset* last, const std::vector<double>& beatTimes, int32_t cycleQuarterBeats);

// The best measured grid through ascending beat times: a robust line, half-
// period folding, least squares, optionally a period and phase search on
// the onsets, and the prior when given. Empty when nothing measured.
void fitBeatGrid(std::optional<GridFit>& out, const std::vector<WeightedOnset>& onsets,
                 const std::vector<double>& beatTimes, const std::optional<GridFit>& prior,
                 int32_t cycleQuarterBeats, bool refinePhase);

}  // namespace zent::engine::analysis
