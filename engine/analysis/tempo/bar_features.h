// Small measurements for the bar, metre and head stages: the chroma between
// two times, how much one of four bar positions stands out, how much the
// strongest position of a 3- or 4-cycle stands out, and a level in dB.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

struct FrameGeometry {
  int32_t frames = 0;  // N
  double rate = 0.0;
  int32_t hop = 0;
};

using Chroma = std::array<double, 12>;

// The per-frame chroma of frames [frame(t0), frame(t1)), normalised.
void chromaBetween(const FrameGeometry& g, const TempoFrames& tf, Chroma& out, double t0, double t1);

// (N + 1) rows of 12 running sums of the per-frame chroma.
std::vector<double> cumulativeChroma(const TempoFrames& tf);

// The same from the running sums, the frames taken two earlier.
void cumulativeChromaBetween(const FrameGeometry& g, const std::vector<double>& table, Chroma& out, double t0,
                             double t1);

// Mean of the four positions (i - phase) mod 4 = 0 less the mean of the
// other twelve.
double barPositionContrast(const double* v16, int32_t phase);

// The largest mean of the positions i mod period less the mean of the means
// (NaN values skipped).
double cycleAccent(const std::vector<double>& values, int64_t period);

// 10 log10 of the mean square of mono over [t0, t1) s (at least one sample).
double levelDb(const float* first, const float* last, double rate, double t0, double t1);

}  // namespace zent::engine::analysis
