/*
 * Turns onset frames, picked transients and the signal into one TempoReading by running the stages
 * in a fixed order, each fed by records made before it. Curves give period candidates, the best
 * lag drives the beat tracker, and the tracked beats give a steady grid. Local tempi, a tempo
 * change and the verdict follow from the grid, then bar position, octave, downbeat and meter. Four
 * early exits return "short" or "none" with the fields known by then. The input structs point at
 * locals of readTempo, which must stay in place while a stage runs.
 */
#include "engine/analysis/tempo_reading.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/base/progress.h"
#include "engine/analysis/tempo/aligned_beats.h"
#include "engine/analysis/tempo/bar_position.h"
#include "engine/analysis/tempo/downbeat.h"
#include "engine/analysis/tempo/head.h"
#include "engine/analysis/tempo/local_tempo.h"
#include "engine/analysis/tempo/octave_choice.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/reading_verdict.h"
#include "engine/analysis/tempo/steady_grid.h"
#include "engine/analysis/tempo/tempo_change.h"

namespace zent::engine::analysis {
namespace {

// The results that end the reading early: "short" or "none", with the head,
// the length, the rate, a clarity and (for "none" after the beats) the beat
// times.
TempoReading earlyResult(const char* verdict, double clarity, const Head& head, double seconds, double rate,
                         std::vector<double> beats = {}) {
  TempoReading r;
  r.verdict = verdict;
  r.period.clarity = clarity;
  // NAN stands for "no value" in all three; a 0 would pass for a real position or tempo.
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
  // The length is capped at 600 s, and the capped value is what the later stages and the result
  // see: 40 minutes of signal count as 600.
  const double seconds = esMin(static_cast<double>(mono.size()) / rate, 600);
  // Read before the length test, so that even a "short" result carries the first sound and the
  // silent head.
  const Head head = readHead(mono, rate);
  // Written as a negated comparison so that a NaN length also ends here; exactly 8 s, such as
  // 384000 samples at 48000 Hz, goes on.
  if (!(seconds >= 8)) return earlyResult("short", 0, head, seconds, rate);

  const TempoCurves curves = makeTempoCurves(tf);
  const std::optional<PeriodCandidates> candidates = readPeriodCandidates(curves, progress);
  if (!candidates) return earlyResult("none", 0, head, seconds, rate);
  report(progress, 0.5);

  const int64_t N = tf.frameCount;
  const AlignedBeats beats = trackAlignedBeats(candidates->bestLag, curves.framesPerMinute, curves.accentPulse, N);
  report(progress, 0.6);
  // A recording that is long enough still reads "short" with fewer than 8 tracked beats, but now
  // the candidates' clarity is known and goes along.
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
  // The grid's beat times are returned even when no steady grid was found. Past this point
  // grid.fit is dereferenced without a test, so success has to mean that a fit is present.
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
  // The change search comes before the verdict because changeFound is one of the verdict's inputs;
  // the verdict in turn feeds the bar and downbeat stages.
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

  BarInputs barInputs;
  barInputs.frames = &tf;
  barInputs.rate = rate;
  barInputs.seconds = seconds;
  barInputs.curves = &curves;
  barInputs.beatTimes = &grid.beatTimes;
  barInputs.steady = insideRanges(&grid.steadyRanges);
  barInputs.period = grid.fit->period;
  barInputs.anchor = grid.fit->anchor;
  barInputs.steadyVerdict = verdict.steady;
  barInputs.firstSound = head.firstSound;
  const BarReading bar = readBarPosition(barInputs);

  OctaveInputsAll octaveInputs;
  octaveInputs.curves = &curves;
  octaveInputs.beatLag = beats.beatLag;
  octaveInputs.beatFrames = &beats.beatFrames;
  octaveInputs.grid = &grid;
  octaveInputs.frames = &tf;
  octaveInputs.rate = rate;
  octaveInputs.seconds = seconds;
  // The octave choice works from the bar reading's rise, shifted beats and downbeat index, so it
  // cannot move ahead of readBarPosition.
  octaveInputs.rise = &bar.rise;
  octaveInputs.shiftedBeats = &bar.shiftedBeats;
  octaveInputs.downbeatIndex = bar.downbeatIndex;
  octaveInputs.change = &change;
  octaveInputs.local = &local;
  const OctaveReading octave = chooseOctave(octaveInputs, progress);

  DownbeatInputs downbeatInputs;
  downbeatInputs.mono = &mono;
  downbeatInputs.rate = rate;
  downbeatInputs.firstSound = head.firstSound;
  downbeatInputs.silentHead = head.silentHead;
  downbeatInputs.period = grid.fit->period;
  downbeatInputs.steadyVerdict = verdict.steady;
  downbeatInputs.bar = &bar;
  downbeatInputs.chosen = &octave.chosen;
  downbeatInputs.slowerPhase = octave.slowerPhase;
  const Downbeat downbeat = placeDownbeat(downbeatInputs);

  const FrameGeometry geometry{tf.frameCount, rate, tf.hop};
  // The meter is read from the bar reading's shifted beats, not from the beats of the chosen
  // octave.
  const int32_t beatsPerBar = readMeter(bar.shiftedBeats, head.firstSound, seconds, geometry, tf);
  report(progress, 0.95);
  const std::vector<OctaveChoice> choices = offerChoices(octave, *candidates, seconds, *grid.fit);

  TempoReading r;
  r.verdict = verdict.verdict;
  r.style = verdict.style;
  r.bpm = octave.bpm;
  r.uncertainty = octave.uncertainty;
  // The first choice supplies the headline values without a size test, which relies on an empty
  // list having ended in the exception the header names.
  r.offered = choices[0].offered;
  r.gridErrorMs = choices[0].gridErrorMs;
  r.firstBeat = bar.anchor;
  r.period.confidence =
      periodConfidence(candidates->clarity, candidates->familyMargin, verdict.onGrid, grid.fit->errorMs);
  r.period.clarity = candidates->clarity;
  r.period.familyMargin = candidates->familyMargin;
  r.period.familyAmbiguous = candidates->familyAmbiguous;
  r.octave.confidence = octave.confidence;
  r.octave.ambiguous = octave.ambiguous;
  r.octave.halfTime = octave.halfTime;
  r.octave.reason = octave.reason;
  r.octave.choices = choices;
  r.downbeat = downbeat;
  // Set after the whole downbeat record is copied; the other way round, the copy would overwrite
  // the meter.
  r.downbeat.beatsPerBar = beatsPerBar;
  r.steadiness.rmsMs = grid.fit->errorMs;
  r.steadiness.onGrid = verdict.onGrid;
  r.steadiness.spread = local.spread;
  r.steadiness.maxGridErrorMs = grid.maxGridErrorMs;
  r.steadiness.localMin = octave.localMin;
  r.steadiness.localMax = octave.localMax;
  r.steadiness.changeAt = change.changeAt;
  // Taken from the octave reading, like localMin and localMax, while changeAt comes straight from
  // the change search, which ran before an octave was chosen.
  r.steadiness.before = octave.before;
  r.steadiness.after = octave.after;
  r.steadiness.ownOctave = octave.ownOctave;
  r.firstSound = head.firstSound;
  r.silentHead = head.silentHead;
  r.headSilentToDownbeat = downbeat.headSilentToDownbeat;
  r.beats = octave.chosen.beats;
  r.seconds = seconds;
  r.rate = rate;
  return r;
}

}  // namespace zent::engine::analysis
