#include "engine/analysis/tempo_reading.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/analysis/es_math.h"
#include "engine/analysis/tempo/aligned_beats.h"
#include "engine/analysis/tempo/head.h"
#include "engine/analysis/tempo/local_tempo.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/reading_verdict.h"
#include "engine/analysis/tempo/steady_grid.h"
#include "engine/analysis/tempo/tempo_change.h"

namespace zent::engine::analysis {
namespace {

void report(const std::function<void(double)>& progress, double value) {
  if (progress) progress(value);
}

// The results that end the reading early: "short" or "none", with the head,
// the length, the rate, a clarity and (for "none" after the beats) the beat
// times.
TempoReading earlyResult(const char* verdict, double clarity, const Head& head, double seconds, double rate,
                         std::vector<double> beats = {}) {
  TempoReading r;
  r.verdict = verdict;
  r.period.clarity = clarity;
  r.steadiness.changeAt = r.steadiness.before = r.steadiness.after = NAN;
  r.beats = std::move(beats);
  r.firstSound = head.firstSound;
  r.silentHead = head.silentHead;
  r.seconds = seconds;
  r.rate = rate;
  return r;
}

}  // namespace

TempoReading readTempo(const TempoFrames& tf, const std::vector<Transient>& transients, double rate,
                       const std::vector<float>& mono, const std::function<void(double)>& progress) {
  const double seconds = esMin(static_cast<double>(mono.size()) / rate, 600);
  const Head head = readHead(mono, rate);
  if (!(seconds >= 8)) return earlyResult("short", 0, head, seconds, rate);

  const TempoCurves curves = makeTempoCurves(tf);
  const std::optional<PeriodCandidates> candidates = readPeriodCandidates(curves, progress);
  if (!candidates) return earlyResult("none", 0, head, seconds, rate);
  report(progress, 0.5);

  const int64_t N = tf.frameCount;
  const AlignedBeats beats = trackAlignedBeats(candidates->bestLag, curves.framesPerMinute, curves.accentPulse, N);
  report(progress, 0.6);
  if (beats.beatFrames.size() < 8) return earlyResult("short", candidates->clarity, head, seconds, rate);

  SteadyInputs inputs;
  inputs.beatFrames = &beats.beatFrames;
  inputs.beatLag = beats.beatLag;
  inputs.curves = &curves;
  inputs.clarity = candidates->clarity;
  inputs.N = N;
  inputs.hop = tf.hop;
  inputs.transients = &transients;
  inputs.rate = rate;
  inputs.seconds = seconds;
  SteadyGrid grid;
  if (!readSteadyGrid(inputs, grid, progress))
    return earlyResult("none", candidates->clarity, head, seconds, rate, grid.beatTimes);
  report(progress, 0.8);
  checkSteadyGrid(grid);

  const LocalTempi local = readLocalTempo(grid);
  ChangeInputs changeInputs;
  changeInputs.local = &local;
  changeInputs.grid = &grid;
  changeInputs.beatFrames = &beats.beatFrames;
  changeInputs.beatLag = beats.beatLag;
  changeInputs.curves = &curves;
  changeInputs.transients = &transients;
  changeInputs.rate = rate;
  changeInputs.N = N;
  changeInputs.hop = tf.hop;
  const TempoChange change = findTempoChange(changeInputs);
  report(progress, 0.85);
  VerdictInputs verdictInputs;
  verdictInputs.rmsMs = grid.fit->errorMs;
  verdictInputs.matchedBeats = grid.matchedBeats;
  verdictInputs.steadyBeats = static_cast<double>(grid.steadyBeatTimes.size());
  verdictInputs.maxGridErrorMs = grid.maxGridErrorMs;
  verdictInputs.spread = local.spread;
  verdictInputs.relativeUncertainty = local.relativeUncertainty;
  verdictInputs.changeFound = change.found;
  const Verdict verdict = classifyReading(verdictInputs);
  // The bar, octave and downbeat stages that would follow are not in this
  // build.
  (void)verdict;
  throw std::runtime_error("this build does not finish the tempo reading of a steady recording");
}

}  // namespace zent::engine::analysis
