// Reading the beat at half, the same or double tempo: per factor (and per
// phase at half tempo) a candidate beat list, eight features of how the
// music sits on it, and a fixed linear score.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine::analysis {

struct OnsetPeaks {
  std::vector<double> positions;  // frames, ascending
  std::vector<double> values;
};

struct OctaveCandidate {
  double factor = 0.0;
  double bpm = 0.0;
  std::vector<double> beats;
  double subdivision = 0.0;  // 0, 1, 2, 4 or 8
  double backbeat = 0.0;
  double runShare = 0.0;
  double loudShare = 0.0;
  std::vector<double> features;  // f0..f7
  double score = 0.0;
  int32_t phase = 0;
};

struct OctaveInputs {
  const std::vector<double>* beats = nullptr;
  int64_t downbeatIndex = 0;
  bool barKnown = false;
  std::function<bool(double)> accept;
  const OnsetPeaks* peaks = nullptr;
  double beatPeriod = 0.0;  // seconds
  double rate = 0.0;
  const std::vector<double>* curveM = nullptr;  // mid-band flux
  const std::vector<double>* curveR = nullptr;  // attack rise, dB
  const std::vector<double>* curveL = nullptr;  // low-band flux
  int32_t hop = 0;
};

void scoreTempoOctaves(std::vector<OctaveCandidate>& out, const OctaveInputs& in);

// Per factor the best-scoring candidate (the first of equals), in the order
// the factors first appear.
void keepBestPerFactor(std::vector<OctaveCandidate>& out, const OctaveCandidate* first, const OctaveCandidate* last);

// The subdivision from the peak weight on the beat and at halves, quarters
// and eighths between beats.
double subdivisionOf(double on, double half, double quarter, double eighth);

// The share of gaps (at most 1.3 Z frames) that belong to runs of at least
// two short (< 0.18 Z), even gaps.
double runShareOf(const std::vector<double>& gaps, double Z);

}  // namespace zent::engine::analysis
