// The grain scheduler: pitch-synchronous overlap-add of grains cut around
// the analysis marks, one per synthesis mark, placed where the planned
// output pitch asks, plus the 2.5 ms grains of consonants.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/grain.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/core.h"
#include "engine/tune/main/ring_reads.h"

namespace zent::tune::main {

namespace {

// Entries of grain.block whose positions are passed to addGrain: the mark's period, a value from 0
// to 1, and the gain.
constexpr int kSplit = 5, kDc = 6, kGain = 7;
// Bounds the loops that plan frames and place grains, so one call ends even if its times stop
// advancing.
constexpr int kMostGrainsPerSample = 4096;

// Brings e into -period / 2 up to but not including period / 2: with a period of 100, 70 becomes
// -30 and 50 becomes -50. A useless period or a non-finite e gives 0, so no correction follows
// from it.
double wrapPhase(double e, double period) {
  if (!(period > 0) || !std::isfinite(e)) return 0;
  const double half = period / 2;
  e -= std::floor((e + half) / period) * period;
  return e;
}

// One step of a second-order Butterworth low-pass at f (cycles per sample,
// at most 0.45), bilinear with pre-warping; s holds its two states.
double lowpassStep(double* s, double f, double x) {
  const double k = maths::tan(3.141592653589793 * std::min(f, 0.45));
  const double norm = 1 / (1 + 1.4142135623730951 * k + k * k);
  const double b0 = k * k * norm, b1 = 2 * b0, b2 = b0;
  const double a1 = 2 * (k * k - 1) * norm, a2 = (1 - 1.4142135623730951 * k + k * k) * norm;
  // The output has to be formed first, and s[0] has to take the old s[1] before that is
  // overwritten. The coefficients may change from step to step, as the caller's f follows the
  // grain spacing.
  const double y = b0 * x + s[0];
  s[0] = b1 * x - a1 * y + s[1];
  s[1] = b2 * x - a2 * y;
  return y;
}

}  // namespace

// Starting comes before placing, so a run that starts in this call can place its first grain in
// the same call. A grain's left reach is cut at w, so w is the earliest output time still written.
void TuneCore::scheduleGrains(double w) {
  if (grain.grainRunOn == 0) startRun(w);
  if (grain.grainRunOn == 1) placeGrains(w);
  if (grain.consonantGrainOn == 1) placeConsonantGrains(w);
}

// Plans frames until the next one would lie beyond upTo, or until planFrame refuses. Callers add
// one hop to the time they will read, so the successor that readFrameAt blends with is planned
// too.
double TuneCore::readPlannerFrames(double upTo) {
  for (int k = 0; k < kMostGrainsPerSample && frames.frameCounter * geometry.frameHop <= upTo; ++k) {
    if (!planFrame(*this, true)) break;
  }
  return upTo;
}

// nextGrain on the first whole period of mark k at or after `from`.
void TuneCore::alignStart(double k, double from) {
  const std::size_t s = marks.slot(k);
  const double pos = marks.markPos[s], period = marks.markPeriod[s];
  double next = pos;
  // With a mark at 1000, a period of 100 and from = 1250, ceil(2.5) = 3 periods give 1300.
  if (period > 0 && from > pos) next = pos + std::ceil((from - pos) / period) * period;
  grain.nextGrain = next;
  // Later grains are shifted by how far their own mark's offset has moved from this base.
  grain.grainOffsetBase = marks.markOffset[s];
}

// Opens the newest run of marks: finds the earliest time for a first grain, picks the mark to
// align it to, and from engine 3 may leave the run dry when the planned frame asks for no change.
// A dry run keeps its deferMode, and later calls pass it to dryRunStarts.
void TuneCore::startRun(double w) {
  const TuneSettings& s = settings;
  const double engine = s.engine;
  // A run left dry is looked at again while it is the open run.
  if (grain.deferMode != 0 && grain.lastStartedSegment == marks.segmentId && marks.runOpen == 1 &&
      (engine >= 3 || grain.deferMode == 2)) {
    if (dryRunStarts(w)) grain.grainRunOn = 1;
    return;
  }
  // Segment numbers have to rise, since a run is started only once, when its number exceeds the
  // last one started.
  if (!(marks.segmentId > grain.lastStartedSegment) || marks.markCount <= 0) return;
  const double first = marks.segmentStart;
  const double p0 = marks.markPeriod[marks.slot(first)], m0 = marks.markPos[marks.slot(first)];
  bool isolated = false;
  if (engine >= 3) {
    if (first == 0) {
      isolated = true;
    } else {
      const std::size_t before = marks.slot(first - 1);
      // The silence between the end of the previous mark's cycle and this run's first mark.
      const double gap = m0 - (marks.markPos[before] + marks.markPeriod[before]);
      // At 48 kHz with a period of 200, a gap above 480 samples isolates the run from engine 4,
      // and above 1440 before that.
      isolated = gap > (s.engine4Plus == 1 ? std::max(2 * p0, 0.01 * geometry.rate) : 0.03 * geometry.rate);
    }
    // An isolated run with only one or two marks waits while there is time. lastStartedSegment is
    // still unchanged here, so the next call tries again.
    if (w < m0 - std::ceil(p0 / 4) - 4 && marks.runOpen == 1 && marks.markCount - first <= 2 && isolated) return;
  }
  grain.lastStartedSegment = marks.segmentId;
  grain.grainSegment = marks.segmentId;
  // An isolated run may start earlier: with a period of 200 at w + 53 instead of w + 203.
  double t = w + p0 + 3 - (isolated ? p0 - std::ceil(p0 / 4) : 0);
  const double bound = (isolated && s.lowVoice4Plus == 1) ? m0 + p0 + std::ceil(p0 / 4) + 14 - s.latencySamples
                                                          : m0 + 2 * p0 + 6 - s.latencySamples;
  t = std::max(t, bound);

  double k = isolated ? first : first + 2;
  const double lastOfRun = [&] {
    double i = first;
    while (i + 1 < marks.markCount && marks.markSegment[marks.slot(i + 1)] == marks.segmentId) i += 1;
    return i;
  }();
  // A run with fewer than three marks falls back to its last one. The loop then moves on to the
  // first mark at or after t, if there is one.
  k = std::min(k, lastOfRun);
  while (k < lastOfRun && marks.markPos[marks.slot(k)] < t) k += 1;
  alignStart(k, t);
  grain.grainPeriod = p0;
  grain.grainMarkCursor = first;
  if (grain.regionGrains > 0) {
    // The region of the run before is kept under the crossRegion names before its grain count is
    // cleared.
    grain.crossRegionStart = grain.grainRegionStart;
    grain.crossRegionEnd = grain.grainRegionEnd;
  } else {
    // A start after the end stands for an empty region.
    grain.crossRegionStart = 1;
    grain.crossRegionEnd = 0;
  }
  grain.regionGrains = 0;
  // The spacing filters must not carry the last run's state into this one.
  grain.lowpass8[0] = grain.lowpass8[1] = grain.lowpass30[0] = grain.lowpass30[1] = 0;
  grain.holdArmed = 0;

  if (engine < 3) {
    grain.grainRunOn = 1;
    grain.deferMode = 0;
    return;
  }
  readPlannerFrames(t + geometry.frameHop);
  frames.readFrameAt(t, geometry.frameHop, look);
  const bool unshifted = s.pitchShift == 0 && s.formantRatio == 1;
  const bool held = look.lookState == 1;
  const bool uncorrected = s.engine7Plus == 1 && s.currentMode == 2 && look.lookVoiced == 1 &&
                           look.lookOutput == look.lookDetected && look.lookFormant == 1;
  // With no shift asked for, a held frame, or from engine 7 in mode 2 a voiced frame whose output
  // equals its detected pitch, needs no grains. grainRunOn stays 0, and the mode records which
  // case it was.
  if (unshifted && (held || uncorrected)) {
    grain.deferMode = held ? 1 : 3;
    return;
  }
  grain.deferMode = 0;
  grain.grainRunOn = 1;
}

// Decides whether a run left dry now needs grains and, if so, aligns the first one much as
// startRun does. Returning false leaves the state of the run as it was, to be asked again.
bool TuneCore::dryRunStarts(double w) {
  const TuneSettings& s = settings;
  const double t = w + marks.pendingPeriod + 3;
  bool start;
  if (s.engine >= 3) {
    readPlannerFrames(t + geometry.frameHop);
    if (grain.deferMode == 3) {
      // After an uncorrected start the newest mark is looked at, not the coming output time.
      frames.readFrameAt(marks.markPos[marks.slot(marks.markCount - 1)], geometry.frameHop, look);
    } else {
      frames.readFrameAt(t, geometry.frameHop, look);
    }
    // Only mode 3 tolerates a small correction, up to 0.03 semitones at a ramp of 1. Otherwise a
    // tiny retune would start the grains.
    const double tolerance = grain.deferMode == 3 ? 0.03 * s.retuneRamp : 0;
    const bool held = look.lookState == 1;
    const bool uncorrected = std::fabs(look.lookOutput - look.lookDetected) <= tolerance && look.lookFormant == 1;
    const bool shifted = s.pitchShift != 0 || s.formantRatio != 1;
    start = look.lookVoiced == 1 && ((!held && !uncorrected) || shifted);
  } else {
    frames.readFrameAt(t, geometry.frameHop, look);
    start = look.lookVoiced == 1;
  }
  if (!start) return false;
  double k = marks.segmentStart + 2;
  const double last = marks.markCount - 1;
  k = std::min(k, last);
  while (k < last && marks.markPos[marks.slot(k)] < t) k += 1;
  alignStart(k, t);
  grain.grainMarkCursor = marks.segmentStart;
  grain.grainSegment = marks.segmentId;
  // Leaving a held run arms a one-time offset that cancels the correction on the first frame no
  // longer held; placeGrains then lets it fade.
  grain.holdArmed = grain.deferMode == 1 ? s.engine24Plus : 0;
  grain.deferMode = 0;
  return true;
}

// Each pass takes the grain due at nextGrain, chooses a source mark, works out the distance to the
// next grain and adds the grain to the work rings. It returns when nothing is due or no mark has
// its input yet, and a later call resumes from the same fields.
void TuneCore::placeGrains(double w) {
  const TuneSettings& s = settings;
  const double engine = s.engine;
  const double rate = geometry.rate, hop = geometry.frameHop;
  for (int guardCount = 0; guardCount < kMostGrainsPerSample; ++guardCount) {
    const double y = grain.nextGrain;
    double e = 0;
    if (engine >= 3) {
      const double next = grain.grainMarkCursor + 1;
      if (next < marks.markCount && marks.markSegment[marks.slot(next)] == grain.grainSegment) {
        e = marks.markOffset[marks.slot(next)] - grain.grainOffsetBase;
      }
    }
    // The last right reach serves as the estimate of this grain's left reach. Once w has come to
    // the last grain's centre, the next one is due in any case.
    const bool due = w + 2 >= y + e - grain.grainPeriod || (grain.regionGrains > 0 && w >= grain.grainRegionEnd);
    if (!due) return;

    // 1. The run's mark nearest to Y whose input is complete.
    const double oldest = std::max(marks.markCount - 1023, 0.0);
    double best = -1, bestDistance = 0, stoppedAt = -1;
    for (double i = std::max(grain.grainMarkCursor, oldest); i < marks.markCount; i += 1) {
      const std::size_t si = marks.slot(i);
      // Marks of older segments are skipped until the run is found; the first foreign mark after
      // it ends the search.
      if (marks.markSegment[si] != grain.grainSegment) {
        if (best >= 0) break;
        continue;
      }
      double period = marks.markPeriod[si];
      if (s.engine5Plus == 1 && i + 1 < marks.markCount) period = std::max(period, marks.markPeriod[marks.slot(i + 1)]);
      // A mark counts only when the input reaches a full period past it plus the room needed by
      // the interpolation and, from engine 4, the ring filter and the mark lag.
      double margin = period * (engine >= 4 ? 1 / 0.98 : 1) + 4;
      if (engine >= 4) margin += s.ringFirOn * s.ringFirHalf + s.markLag + 10;
      if (inputClock < marks.markPos[si] + margin) break;
      const double distance = std::fabs(marks.markPos[si] - y);
      // Marks are in time order, so the first growing distance ends the search. A tie goes to the
      // later mark: for y = 1150, the marks at 1100 and 1200 are equally near and 1200 is chosen.
      if (best < 0 || distance <= bestDistance) {
        best = i;
        bestDistance = distance;
      } else {
        stoppedAt = i;
        break;
      }
    }
    if (best < 0) {
      // With the output about to arrive and no mark ready, this position is given up and the next
      // is a period later. Otherwise the grain simply waits.
      if (y - w <= 1) grain.nextGrain += grain.grainPeriod;
      return;
    }

    // 2. Near the last grain's mark.
    double c = best;
    if (grain.regionGrains > 0) {
      const double limit = stoppedAt >= 0 ? stoppedAt : best;
      // The mark after the last one used, taken only if the search above found its input complete.
      const double a = grain.grainMark + 1;
      if (a >= oldest && a < marks.markCount && marks.markSegment[marks.slot(a)] == grain.grainSegment && a <= limit) {
        // Inside the planner's retune-smoothing window the next mark is kept more readily.
        const double posA = marks.markPos[marks.slot(a)];
        const bool smoothing = s.smoothRetune == 1 && posA >= planner.smoothStart &&
                               (planner.smoothOpen == 1 || posA <= planner.smoothEnd);
        const double reach = smoothing ? 1.0 : 0.8;
        if (s.engine5Plus == 1 && std::fabs(posA - y) <= reach * marks.markPeriod[marks.slot(a)]) c = a;
        // While shifting up, no mark is skipped.
        if (grain.shiftSign == 1 && c > a) c = a;
      }
      if ((grain.shiftSign == 1 || grain.shiftSign == -1) && marks.runOpen == 1 &&
          marks.segmentId == grain.grainSegment && marks.markBreak[marks.slot(c)] == 0 && c == marks.markCount - 1 &&
          c - 1 >= oldest && marks.markSegment[marks.slot(c - 1)] == grain.grainSegment &&
          c - 1 >= grain.grainMark + (grain.shiftSign == -1 ? 1 : 0)) {
        // The newest mark of an open run has no successor yet, so the one before it is used.
        // Shifting up may repeat the last grain's mark this way; shifting down may not.
        c -= 1;
      }
    }
    // One mark back, so the next search can choose this mark or its predecessor again.
    grain.grainMarkCursor = std::max(c - 1, 0.0);
    const std::size_t sc = marks.slot(c);
    const double p = marks.markPeriod[sc], markPos = marks.markPos[sc];

    // 3. The end of a closed run.
    if (marks.markBreak[sc] == 1 && (marks.runOpen == 0 || marks.segmentId != grain.grainSegment) &&
        y > markPos + p / 2) {
      // regionGrains and the region's ends are left alone, because startRun copies them when the
      // next run opens.
      grain.grainRunOn = 0;
      return;
    }

    // 4. Frames.
    const double lookTime = (s.engine5Plus == 1 && s.currentMode == 2) ? markPos : y;
    const bool nextInRun = c + 1 < marks.markCount && marks.markSegment[marks.slot(c + 1)] == grain.grainSegment;
    const double nextPeriod = nextInRun ? marks.markPeriod[marks.slot(c + 1)] : p;
    if (engine >= 3) {
      // Plans as far as the look-up half a spacing ahead may need: for p = 200 and a shift of -12,
      // 2^(13/12) / 2 periods are about 212 samples.
      const double reach = std::max(p, p * maths::powEs(2, (1 - s.pitchShift) / 12)) / 2;
      readPlannerFrames(lookTime + reach + hop);
    }
    // Copied from the last look-up because the amp and formant values are kept when no frame is
    // found.
    FrameLook ahead = look;
    frames.readFrameAt(markPos + nextPeriod / 2, hop, ahead);
    FrameLook earlier = look;
    frames.readFrameAt(lookTime - 2 * hop, hop, earlier);
    frames.readFrameAt(lookTime, hop, look);

    // 5. Spacing.
    const bool firstOfRegion = grain.regionGrains == 0;
    double o;
    if (look.lookVoiced == 1) {
      o = look.lookOutput;
    } else if (firstOfRegion) {
      // With no voiced frame and no earlier grain, the pitch comes from the mark's own period.
      // Later unvoiced grains repeat the last pitch instead.
      o = 69 + kSemitonesPerLog * maths::log(rate / (s.referenceHz * p)) + s.pitchShift;
    } else {
      o = grain.prevOutPitch;
    }
    // Engine 24: holding the last correction over a held frame.
    if (s.engine24Plus == 1 && look.lookVoiced == 1 && s.pitchShift == 0 && s.formantRatio == 1) {
      const double correctionNow = look.lookOutput - look.lookDetected;
      if (look.lookState == 1 && grain.regionGrains > 0 && grain.holdActive == 0 &&
          std::fabs(grain.holdRef - correctionNow) > 0.03) {
        // Entering a held frame with a jump in correction keeps the old amount at first: with 0.4
        // before and 0 now, the shift is 0.4 semitones.
        grain.holdShift = grain.holdRef - correctionNow;
      } else if (grain.holdArmed == 1 && look.lookState != 1) {
        grain.holdShift = -correctionNow;
        grain.holdArmed = 0;
      } else if (grain.holdActive == 1) {
        // Fades by a time constant of 12 ms, scaled by the period: at 48 kHz a period of 200
        // leaves 0.71 of it per grain.
        grain.holdShift *= maths::exp(-p / (0.012 * rate));
      } else {
        grain.holdShift = 0;
      }
      grain.holdActive = std::fabs(grain.holdShift) > 0.03 ? 1 : 0;
      // Refreshed at each voiced grain here, so the next comparison is with the grain just before.
      grain.holdRef = correctionNow;
    }
    // A glide planned through the look-ahead is extrapolated to the grain.
    if (s.hopAligned == 1 && s.engine5Plus == 1 && s.currentMode == 2 && planner.glideFlag == 1 &&
        look.lookVoiced == 1 && earlier.lookVoiced == 1 && look.lookTarget == earlier.lookTarget) {
      const double dOut = look.lookOutput - earlier.lookOutput, dDet = look.lookDetected - earlier.lookDetected;
      // Applied only when the output moves like the detected pitch. With a hop of 64, a rise of
      // 0.2 over two hops and y 64 samples past the mark, 0.1 semitones are added; the limit is
      // half a semitone.
      if (std::fabs(dOut - dDet) <= std::fabs(dDet) / 2) o += std::clamp((y - markPos) * dOut / (2 * hop), -0.5, 0.5);
    }
    o += grain.holdShift;
    bool runEndFade = false;
    if (s.engine24Plus == 1 && look.lookVoiced == 1 && s.pitchShift == 0 && s.formantRatio == 1) {
      double lastMark = c;
      while (lastMark + 1 < marks.markCount && marks.markSegment[marks.slot(lastMark + 1)] == grain.grainSegment) {
        lastMark += 1;
      }
      const double lastPos = marks.markPos[marks.slot(lastMark)];
      if (marks.markBreak[marks.slot(lastMark)] == 1 && lastPos - y < 0.06 * rate) {
        // The correction is whole 60 ms before the run's last mark and gone at 25 ms, so the
        // grains end at the detected pitch.
        const double weight = std::clamp((lastPos - y - 0.025 * rate) / (0.035 * rate), 0.0, 1.0);
        o = look.lookDetected + (o - look.lookDetected) * weight;
        runEndFade = true;
      }
    }
    grain.prevOutPitch = o;
    // At 48 kHz with a reference of 440 Hz, note 69 gives 109.1 samples and note 81 half that.
    double e0 = rate / (s.referenceHz * maths::powEs(2, (o - 69) / 12));
    // The period of a mark of kind 2 spans two cycles, so its spacing does too.
    if (engine >= 3 && marks.markKind[sc] == 2) e0 *= 2;
    // How far the grain would land from its source position, wrapped to within half a period.
    const double phaseError = wrapPhase(marks.markOffset[sc] - grain.grainOffsetBase + y - markPos, p);
    bool locked = false;
    if (engine >= 3 && look.lookVoiced == 1) {
      double m = 0.02;
      if (s.engine5Plus == 1) m = (s.engine12Plus == 1 && s.engine12Ramp * look.lookUnfaded > 0) ? 0.006 : 0.03;
      locked = std::fabs(o - look.lookDetected) < m;
      // A locked grain is drawn back into phase by a quarter of the error, at most 0.12 % of the
      // period, which is 0.24 samples for 200.
      if (locked) e0 -= std::clamp(phaseError / 4, -0.0012 * p, 0.0012 * p);
    }
    double spacing = std::clamp(e0, p / 2.5, 2.5 * p);
    double b = 0;
    double shift = 0;
    if (engine >= 3) {
      // The shift is taken halfway to the next mark, in the middle of the cycle this spacing
      // covers.
      shift = ahead.lookVoiced == 1 ? ahead.lookOutput - ahead.lookDetected : o - look.lookDetected;
    }
    if (s.engine5Plus == 1) {
      const double q = locked ? 1 : maths::powEs(2, shift / 12);
      const double g = (s.engine12Plus == 1 && s.engine12Ramp * look.lookUnfaded > 0) ? 0.0012 * p : 0.003 * p;
      // The next cycle's own length divided by the pitch ratio: 200 samples an octave up give 100.
      const double n = std::clamp(nextPeriod / q - (locked ? std::clamp(phaseError, -g, g) : 0), p / 2.5, 2.5 * p);
      b = look.lookVoiced * (s.engine12Plus == 1 ? look.lookUnfaded * s.engine12Ramp : s.retuneRampBelow8);
      // Both filters step once per grain, so 8 Hz and 30 Hz are turned into cycles per grain: 8 Hz
      // at a spacing of 200 and 48 kHz is 0.033.
      const double l8 = lowpassStep(grain.lowpass8, 8 * spacing / rate, n / spacing - 1);
      const double l30 = lowpassStep(grain.lowpass30, 30 * spacing / rate, q - 1);
      const double cNext = nextInRun ? 1 : 0;
      spacing = spacing + b * (n - spacing) +
                (cNext * l8 + l30) * s.engine12Ramp * look.lookAmount * look.lookVoiced * spacing;
    }
    // Near held frames or a run's end, half the phase error is removed per grain, up to 4 % of the
    // period, to prepare the return to the dry signal.
    if (grain.holdGate == 1) spacing -= std::clamp(phaseError / 2, -0.04 * p, 0.04 * p);
    grain.shiftSign = 0;
    // Read in the next pass, when step 2 chooses the mark.
    if (s.engine12Plus == 1 && !locked && b > 0) grain.shiftSign = shift > 0 ? 1 : -1;

    if (engine >= 3) {
      FrameLook mid = look;
      frames.readFrameAt(lookTime + spacing / 2, hop, mid);
      if (mid.lookState == 1 || runEndFade) {
        grain.holdGate = 1;
        grain.holdGateTime = y;
      }
      const bool noCorrection = s.engine5Plus == 1 && s.currentMode == 2 && s.engine7Plus == 1 &&
                                look.lookOutput == look.lookDetected && mid.lookOutput == mid.lookDetected;
      const bool heldFrame = look.lookState == 1 && grain.holdActive == 0;
      if (s.engine24Plus == 1 && (heldFrame || noCorrection)) {
        const double whole = std::fabs(wrapPhase(phaseError, p));
        // The change to dry waits until the phase is within 2 % of a period, 4 samples for 200. It
        // is forced once the gate has gone 25 ms without being renewed.
        if (whole <= 0.02 * p || y - grain.holdGateTime > 0.025 * rate || grain.holdGate == 0) {
          grain.grainRunOn = 0;
          // Lets startRun look at this same run again while it stays open.
          grain.deferMode = heldFrame ? 1 : 3;
          grain.holdRef = grain.holdShift = grain.holdActive = grain.holdArmed = grain.holdGate = 0;
          grain.holdGateTime = 0;
          return;
        }
      }
    }

    // 6. The grain.
    double* block = grain.block;
    // Without formant correction the source is read faster as the spacing shrinks: p = 200 at a
    // spacing of 100 gives a scale of 2, and the formants move with the pitch.
    const double scale =
        s.formantCorrectOn == 1 ? s.formantRatio * look.lookFormant : p / spacing * s.formantRatio * look.lookFormant;
    const double at = y + marks.markOffset[sc] - grain.grainOffsetBase;
    const double cycle = p / scale;
    // The reach is one cycle of the scaled source, unless that comes within 2 % of the spacing or
    // exceeds it; then it is the spacing itself.
    double f = cycle < 0.98 * spacing ? cycle : spacing;
    if (s.engine5Plus == 1 && grain.regionGrains > 0) {
      const double distance = at - grain.grainRegionEnd;
      f = std::min(f, cycle < 0.98 * distance ? cycle : distance);
    }
    block[kGrainAt] = at;
    block[kGrainSource] = markPos;
    block[kGrainScale] = scale;
    // Output before w is no longer written, so a late grain loses part of its left side.
    block[kGrainLeft] = std::min(f, at - w);
    double right = f, r = cycle;
    if (s.engine5Plus == 1) {
      r = nextPeriod / scale;
      right = r < 0.98 * spacing ? r : spacing;
    }
    block[kGrainRight] = right;
    block[kSplit] = p;
    block[kDc] = 1;
    if (locked && s.engine5Plus == 1) {
      // 0 when both sides span a full cycle, 1 once the shorter side is at or below 95 %; 98 %
      // gives 0.4.
      block[kDc] = std::clamp((1 - std::min(block[kGrainLeft] / cycle, right / r)) / 0.05, 0.0, 1.0);
    }
    // A grain with less than one sample of left reach is dropped, yet the mark and nextGrain still
    // advance below.
    const bool placed = block[kGrainLeft] >= 1;
    if (placed) {
      // 7. The kind of grain.
      const double sourceStart = markPos - std::max(1.0, scale) * block[kGrainLeft] - 8;
      int type;
      if (s.ringFirOn == 1 && sourceStart >= s.ringFirStart) {
        type = 5;
      } else if (engine >= 4) {
        type = (s.splitOn == 1 && scale != 1 && sourceStart >= s.splitStart + geometry.span4ms) ? 4 : 2;
      } else {
        type = 0;
      }
      // Needs the grain's position and source, so it comes after those entries are set.
      block[kGain] = (s.engine11Plus == 1 && s.currentMode != 2) ? levelGuard() : 1;
      addCurrentGrain(type);
      // 8. The region.
      if (grain.regionGrains == 0) grain.grainRegionStart = at;
      grain.grainRegionEnd = at;
      grain.lastGrainSpan = right;
      grain.regionGrains += 1;
    }
    grain.grainMark = c;
    grain.nextGrain = y + spacing;
    grain.grainPeriod = right;
  }
}

void TuneCore::addCurrentGrain(int type) {
  double* kernel = type == 3 ? grainTable32.data() : grainTable.data();
  const bool banded = type >= 4;
  addGrain(grain.block, 0, inputRingL.data(), inputRingR.data(), delayRingMask, grainBufA.data(), 0, grainBufB.data(),
           grainBufC.data(), static_cast<long>(grainBufC.size()), workRingA.data(), workRingB.data(), workRingC.data(),
           workRingMask, type, kernel, banded ? splitRing0.data() : nullptr, banded ? splitRing1.data() : nullptr,
           type == 4 ? splitRing2.data() : nullptr, type == 4 ? splitRing3.data() : nullptr, kSplit, kDc, kGain);
  if (type != 5) return;
  // The unshifted high band is added by the output stage with the same window.
  const double at = grain.block[kGrainAt];
  // The whole output samples the grain covers, both ends included. The window in grainBufC is read
  // from g0 on, so the count has to match its layout.
  const double g0 = std::ceil(at - grain.block[kGrainLeft]), g1 = std::floor(at + grain.block[kGrainRight]);
  const long n = static_cast<long>(std::max(0.0, g1 - g0 + 1));
  if (n > static_cast<long>(grainBufC.size())) return;
  for (long i = 0; i < n; ++i) {
    const double window = grainBufC[static_cast<std::size_t>(i)];
    if (window == 0) continue;
    uint16_t& tag = workTags[static_cast<std::size_t>(static_cast<int64_t>(g0) + i) & workRingMask];
    // Overlapping windows add up in steps of 1/8192. A full window adds 8192, and the sum stops at
    // 65535 rather than wrap.
    tag = static_cast<uint16_t>(std::min(65535.0, tag + roundHalfUp(window * 8192)));
  }
}

// The level guard: a grain taken from a louder place than where it lands is
// turned down.
double TuneCore::levelGuard() const {
  const double p = marks.markPeriod[marks.slot(grain.grainMark)];
  const double h = std::max(roundHalfUp(p / 2), 8.0);
  const auto energy = [&](double from) {
    double s1 = 0, s2 = 0, sum = 0;
    const double lead = geometry.span1kHz12;
    // The two one-poles start from zero, so they run in before `from`, and only then does the
    // energy count.
    for (double t = from - lead; t < from + 2 * h; t += 1) {
      const std::size_t m = ringIndex(t, delayRingMask);
      const double x = (static_cast<double>(auxRing0[m]) + auxRing1[m]) / 2;
      s1 += (x - s1) * geometry.coef1kHz;
      s2 += (s1 - s2) * geometry.coef1kHz;
      if (t >= from) sum += s2 * s2;
    }
    return sum;
  };
  const double at = grain.block[kGrainAt], source = grain.block[kGrainSource];
  // The window around the landing place is moved back if needed so that it ends within the input
  // received so far.
  const double eo = energy(std::min(roundHalfUp(at + h), inputClock - 1) - 2 * h);
  const double es = energy(roundHalfUp(source - h));
  // An input four times stronger in energy at the source gives 0.53. The factor allows about half
  // a decibel before anything is turned down, and the small constants avoid dividing by zero in
  // silence.
  return std::min(1.0, 1.0593 * std::sqrt((eo + 1e-12) / (es + 1e-12)));
}

// Places grains at a fixed distance with equal reach on both sides, without marks or planned
// frames.
void TuneCore::placeConsonantGrains(double w) {
  const TuneSettings& s = settings;
  const double span = geometry.span2_5ms;
  for (int k = 0; k < kMostGrainsPerSample && grain.consonantGrainOn == 1 && w + 2 >= grain.nextConsonantGrain - span;
       ++k) {
    const double y = grain.nextConsonantGrain;
    const double margin = span * s.consonantRatio + (s.engine >= 4 ? 18 : (s.engine >= 3 ? 10 : 4)) + s.markLag;
    double* block = grain.block;
    block[kGrainAt] = y;
    // If the input past y is not complete yet, the source moves back to the latest point whose
    // input is.
    block[kGrainSource] = inputClock < y + margin ? inputClock - margin : y;
    block[kGrainScale] = s.consonantRatio;
    block[kGrainLeft] = std::max(1.0, std::min(y - w, span));
    block[kGrainRight] = span;
    // The block is shared with the pitched grains, so a gain left by the level guard has to be
    // replaced.
    block[kGain] = 1;
    addCurrentGrain(s.engine >= 4 ? 3 : (s.engine >= 3 ? 1 : 0));
    grain.nextConsonantGrain = y + span;
  }
}

}  // namespace zent::tune::main
