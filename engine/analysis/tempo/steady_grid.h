// The third stage of the tempo reading: which 16-beat stretches are steady,
// their time ranges, the transients inside them weighted by their low-band
// share, the global beat grid fitted to them, and how well the steady beats
// sit on it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/analysis/tempo/curve_stats.h"
#include "engine/analysis/tempo/grid_fit.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

struct SteadyGrid {
  std::vector<double> transientTimes;  // seconds, those before `seconds`
  std::vector<uint8_t> steadyFlags;    // per beat
  double unsteadyFrames = 0.0;
  std::vector<double> beatTimes;
  std::vector<double> steadyBeatTimes;
  TimeRanges steadyRanges;
  std::vector<WeightedOnset> weightedOnsets;
  std::optional<GridFit> fit;
  double matchedBeats = 0.0;
  double onGrid = 0.0;  // set with the verdict
  double maxGridErrorMs = 0.0;
  std::vector<std::vector<double>> runs;  // beat times of each run of steady beats
};

struct SteadyInputs {
  const std::vector<int64_t>* beatFrames = nullptr;
  double beatLag = 0.0;
  const TempoCurves* curves = nullptr;
  double clarity = 0.0;
  int64_t N = 0;
  double hop = 0.0;
  const std::vector<Transient>* transients = nullptr;
  double rate = 0.0;
  double seconds = 0.0;
};

// Periodic strength of a window at lag x: its lagged correlation at a
// quarter, a half, one, two and four times x, weighted 0.5, 1, 1, 1, 1.5.
double periodicStrength(const LagWindow& window, double x);

// The distance from t to the nearest of the ascending times (+infinity for
// none).
double nearestDistance(const std::vector<double>& times, double t);

// Marks the steady beats and fits the grid (steps up to the acceptance).
// progress (may be empty) hears 0.7. Answers whether the grid is accepted.
bool readSteadyGrid(const SteadyInputs& in, SteadyGrid& out, const std::function<void(double)>& progress);

// The grid is accepted with a fit, a clarity of 1.8 or more and at least
// 40 % of the beat span steady.
bool steadyGridAccepted(bool fitted, double clarity, double unsteadyFrames, double beatSpan);

// The steady beats against the accepted grid: matched beats and the largest
// error; then the runs of steady beats.
void checkSteadyGrid(SteadyGrid& grid);

}  // namespace zent::engine::analysis
