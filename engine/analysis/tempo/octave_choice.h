// The tempo octave the reading reports: loud evidence (high-band peaks,
// beat levels, loud ranges), the candidates at half, the same and double
// tempo, the choice with its half-time and both-fit rules, the own octave of
// a tempo-change region, and the offered choices.
#pragma once

#include <string>
#include <vector>

#include "engine/analysis/tempo/local_tempo.h"
#include "engine/analysis/tempo/octave_candidates.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/steady_grid.h"
#include "engine/analysis/tempo/tempo_change.h"

namespace zent::engine::analysis {

struct OctaveInputsAll {
  const TempoCurves* curves = nullptr;
  double beatLag = 0.0;
  const std::vector<int64_t>* beatFrames = nullptr;
  const SteadyGrid* grid = nullptr;
  const TempoFrames* frames = nullptr;
  double rate = 0.0;
  double seconds = 0.0;
  const std::vector<double>* rise = nullptr;
  const std::vector<double>* shiftedBeats = nullptr;
  int64_t downbeatIndex = 0;
  const TempoChange* change = nullptr;
  const LocalTempi* local = nullptr;
};

struct OctaveReading {
  OctaveCandidate chosen;
  std::vector<OctaveCandidate> candidates;
  bool slowerPhase = false;
  double confidence = 0.0;
  bool ambiguous = false;
  bool halfTime = false;
  std::string reason;
  double ownBpm = 0.0;  // NaN for none
  double bpm = 0.0;
  double uncertainty = 0.0;
  double localMin = 0.0, localMax = 0.0;
  double before = 0.0, after = 0.0;
  std::string ownOctave;
};

// The peaks of the high-band pulse above a tenth of its 98th percentile.
OnsetPeaks loudPeaks(const std::vector<double>& highPulse);

// Throws std::runtime_error("the tempo reading has no choice to offer") when
// no candidate can be scored. progress (may be empty) hears 0.88 and 0.9.
OctaveReading chooseOctave(const OctaveInputsAll& in, const std::function<void(double)>& progress);

// The choice itself from scored candidates (steps after the scoring).
void pickOctave(OctaveReading& r);

// "detected" and the related choices; a three-halves or two-thirds one when
// the period families are close. Throws as chooseOctave when none.
std::vector<OctaveChoice> offerChoices(const OctaveReading& r, const PeriodCandidates& periods, double seconds,
                                       const GridFit& fit);

}  // namespace zent::engine::analysis
