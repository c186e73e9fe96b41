/*
 * Turns tracked pitch into a corrected voice by marking the input's pulses, deciding a note and
 * pitch at every hop, and laying grains around the marks at a new spacing. markStage writes the
 * marks, hopDecisions reads them once they are settled and stores one entry per hop, and
 * synthesise uses both; consonantGrains lays evenly spaced grains without either. Running values
 * live in st, which also carries the arguments and results of helpers such as readFrameAt, so a
 * slot must be set before its helper runs. Marks and hops are numbered by growing counts that
 * index the rings.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/first/zent_tune1.h"
#include "engine/tune/kernel/grain.h"
#include "engine/tune/kernel/period.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune::first {

namespace {

constexpr int kMostMarksPerSample = 4096;
// Grains per output sample at most; only a degenerate period (far below a
// sample) comes near it.
constexpr int kMostGrainsPerSample = 4096;
constexpr double kPitchPerLog = 17.312340490667562;  // 12 / ln 2
// The same factor damps the state-variable filter and scales its band-pass output, which brings
// the gain at the centre frequency to 1.
constexpr double kSvfDamping = 1.1111111111111112;

// Expects z within 0 to 1, which the callers ensure by clamping or by range tests. The slope is
// zero at both ends, so blends start and stop without a corner.
double smoothstep(double z) { return z * z * (3 - 2 * z); }

// The second fmod brings negative notes into range: -1 gives -1 + 12 = 11.
double pitchClass(double note) { return std::fmod(std::fmod(note, 12) + 12, 12); }

}  // namespace

// Run, spacing and pulse offset come from st, so the caller sets them first. The last-of-run flag
// is cleared because the ring slot may hold an older mark's; markStage sets it when the run ends.
void ZentTune1::writeMark(double position) {
  const double m = st[kMarkCount];
  at(markPos, m) = position;
  at(markOffset, m) = st[kPulseOffset];
  at(markPeriod, m) = st[kMarkSpacing];
  at(markRun, m) = st[kRunCount];
  at(markLast, m) = 0;
  st[kMarkCount] = m + 1;
}

// Loads both filters as if this pitch had long been steady. The state-variable filter's next step
// on the same pitch is then (pitch - pitch) * g + 0 = 0, where a zero state would ring from the
// jump.
void ZentTune1::restartVibratoFilters(double pitch) {
  vibratoBandpassState[1] = vibratoBandpass.b2 * pitch;
  vibratoBandpassState[0] = vibratoBandpass.b1 * pitch + vibratoBandpass.b2 * pitch;
  st[kSvfState] = 0;
  st[kSvfState + 1] = pitch;
}

// Alternates between searching for a voiced frame that starts a run and stepping from mark to mark
// by about one period. When input is short it leaves in st[kNextMarkTime] the time to wait for and
// returns; a later call resumes from st.
void ZentTune1::markStage() {
  const double clock = st[kInputClock];
  const unsigned mask = static_cast<unsigned>(inputRingMid.size() - 1);
  int written = 0;
  while (written < kMostMarksPerSample) {
    if (st[kMarkTracking] == 0) {
      st[kLookupTime] = st[kMarkSearchTime];
      readFrameAt();
      if (st[kFrameReady] == 0) {
        st[kNextMarkTime] = st[kNextFrameTime];
        return;
      }
      if (st[kFrameVoicedAt] == 0) {
        st[kMarkSearchTime] += hopSize;
        continue;
      }
      const double p = st[kMarkSearchTime], r = st[kFramePeriodAt];
      // The window spans one period: from 1000 with a period of 100.4 it ends at 1101, and the
      // search waits for clock 1103.
      const double s = std::ceil(r) + p;
      if (clock < s + 2) {
        st[kNextMarkTime] = s + 2;
        return;
      }
      // The first mark on the strongest pre-emphasised pulse of the period.
      double v = p, strongest = -1;
      for (double k = p; k < s; ++k) {
        const double pulse = std::fabs(at(inputRingMid, k) - 0.9 * at(inputRingMid, k - 1));
        if (pulse > strongest) {
          strongest = pulse;
          v = k;
        }
      }
      // The run number must rise before writeMark copies it, and the first mark's index is the
      // count before writeMark raises it.
      st[kRunCount] += 1;
      st[kRunFirstMark] = st[kMarkCount];
      st[kPulseOffset] = 0;
      st[kMarkAt] = v;
      st[kMarkSpacing] = r;
      st[kMarkTracking] = 1;
      writeMark(v);
      ++written;
      continue;
    }
    const double p = st[kMarkAt], q = st[kMarkSpacing];
    st[kLookupTime] = p + q;
    readFrameAt();
    const bool ready = st[kFrameReady] != 0;
    // A frame that is not ready but already reads as voiced is used as it stands; the test below
    // waits for the other frames that are not ready.
    const bool u = st[kFrameVoicedAt] != 0 || !ready;
    const bool unclear = st[kFrameClarityAt] <= 0;
    if (!ready && st[kFrameVoicedAt] == 0) {
      st[kNextMarkTime] = st[kNextFrameTime];
      return;
    }
    const double e = u || unclear ? st[kFramePeriodAt] : q;
    // A frame period within 3 percent of the current spacing is ignored: at 100, a reading of 102
    // keeps 100 while 104 replaces it.
    const double expected = e / q > 0.97 && e / q < 1.03 ? q : e;
    // Input needed before tracking: with p at 1000 and both periods 100 this is 5 + 200 + 1000 + 4
    // = 1209.
    const double need = std::max(2.0, std::ceil(expected / 24)) + 2 * roundHalfUp(std::max(expected, q)) +
                        roundHalfUp(p) + 4;
    // A frame that is ready, unvoiced and without clarity ends the run at once, with no wait for
    // more input.
    const bool ends = !u && unclear;
    if (clock < need && !ends) {
      st[kNextMarkTime] = need;
      return;
    }
    bool runEnds = ends;
    if (!runEnds) {
      st[kTrackedPeriod] = expected;
      trackPeriod(inputRingMid.data(), mask, st.data(), kMarkAt, kMarkSpacing, kTrackedPeriod, 1, kTrackScore);
      // An unvoiced frame that still has some clarity needs a score of 0.9 instead of 0.3. The
      // negated comparison also ends the run on a NaN score.
      runEnds = !(st[kTrackScore] >= (u || unclear ? 0.3 : 0.9));
    }
    if (runEnds) {
      st[kMarkTracking] = 0;
      at(markLast, st[kMarkCount] - 1) = 1;
      st[kMarkSearchTime] = std::ceil(p + q);
      continue;
    }
    st[kMarkAt] = p + st[kTrackedPeriod];
    st[kMarkSpacing] = st[kTrackedPeriod];
    alignPulse(inputRingMid.data(), mask, st.data(), kMarkAt, kPulseOffset, kMarkSpacing, kPulseReach);
    writeMark(st[kMarkAt] + st[kPulseOffset]);
    ++written;
  }
}

void ZentTune1::hopDecisions() {
  for (;;) {
    const double n = st[kHopCount];
    const double time = n * hopSize;
    // A hop waits until the marks around it are settled: while tracking it must lie before the
    // expected next mark, while searching before the search position.
    const bool final = st[kMarkTracking] == 1 ? time < st[kMarkAt] + st[kPulseOffset] + st[kMarkSpacing]
                                              : time < st[kMarkSearchTime];
    if (!final) return;
    decideHop(n);
  }
}

void ZentTune1::decideHop(double n) {
  const double time = n * hopSize;
  st[kHopCount] = n + 1;
  // The last mark at or before the hop; the search only moves forward.
  const double count = st[kMarkCount];
  // At most the newest 1023 marks are searched, which keeps the search off older ring entries.
  double b = std::max({count - 1023, st[kHopMarkSearch], 0.0});
  bool found = false;
  for (double j = b; j < count && at(markPos, j) <= time; ++j) {
    b = j;
    found = true;
  }
  st[kHopMarkSearch] = b;
  double period = 0;
  bool voiced = false;
  if (found) {
    period = at(markPeriod, b);
    // A hop between two marks of one run is voiced; after a run's newest mark, voicing lasts one
    // more period.
    const bool nextInRun = b + 1 < count && at(markRun, b + 1) == at(markRun, b);
    voiced = nextInRun || time < at(markPos, b) + period;
  }

  at(hopIndex, n) = n;
  st[kLookupTime] = time;
  readFrameAt();
  at(hopScore, n) = st[kFrameReady] != 0 ? st[kFrameClarityAt] : 0;
  // Gaps of up to a quarter second keep the note and the correction, so a short break does not
  // restart the retuning.
  const bool long_ = time - st[kLastVoicedHop] > 0.25 * rate;

  if (!voiced) {
    st[kPitchFilterReady] = 0;
    if (long_) {
      st[kCorrection] = 0;
      st[kTargetNote] = -1;
    }
    at(hopVoiced, n) = 0;
    at(hopInputPitch, n) = at(hopOutputPitch, n) = 0;
    at(hopTargetNote, n) = st[kTargetNote];
    at(hopAmplitude, n) = at(hopFormant, n) = 1;
    return;
  }

  // At 48000 Hz with a reference of 440, a period of 218.18 samples is 220 Hz, so the result is 69
  // - 12 = 57.
  const double detected = maths::log(rate / (period * st[kReferenceHz])) * kPitchPerLog + 69;
  if (st[kPitchFilterReady] == 0) {
    if (long_) {
      st[kCorrection] = 0;
      st[kTargetNote] = -1;
    }
    st[kNoteAge] = 0;
    st[kFastPitch] = detected;
    // Starting at full movement lets st[kExpression] hold the correction back until the pitch has
    // settled.
    st[kMovement] = 1;
    st[kPreviousVibrato] = 0;
    st[kLastCrossing] = time;
    st[kPeakSinceCrossing] = 0;
    st[kLfoPhase] = 0;
    restartVibratoFilters(detected);
  }
  const double banded = runSection(vibratoBandpass, vibratoBandpassState.data(), detected);

  // Vibrato-locked state-variable band-pass.
  const double s = hopSize / rate;
  const double g = maths::tan(std::numbers::pi * st[kVibratoRateEstimate] * s);
  double& ic1 = st[kSvfState];
  double& ic2 = st[kSvfState + 1];
  // One step of the filter, solved for its band-pass value y. Both states must still be the
  // previous hop's here; the lines below advance them.
  const double y = ((detected - ic2) * g + ic1) / ((g + kSvfDamping) * g + 1);
  ic1 = 2 * y - ic1;
  if (std::fabs(ic1) < 1e-30) ic1 = 0;
  ic2 = 2 * (ic2 + g * y) - ic2;
  // Crossfades from the fixed band-pass at lock 0 to the tuned one at lock 1.
  double component = banded + st[kVibratoLock] * (kSvfDamping * y - banded);
  st[kVibratoComponent] = component;

  // Vibrato measurement on the band-passed pitch.
  {
    const double prev = st[kPreviousVibrato];
    st[kPreviousVibrato] = banded;
    const double amp = std::max(std::fabs(banded), st[kPeakSinceCrossing]);
    const double dt = (time - st[kLastCrossing]) / rate;
    const bool crossing = banded > 0 && prev <= 0;
    // Accepts cycles of 0.125 s to 0.263 s, that is 8 Hz down to 3.8 Hz, peaking at 0.08 semitones
    // or more.
    const bool valid = crossing && dt >= 0.125 && dt <= 0.2631578947368421 && amp >= 0.08;
    double f = valid ? 1 / dt : st[kVibratoRate];
    const double x = f / 5.8;
    // Raises the peak by what a band-pass centred on 5.8 Hz with a Q of 0.9 takes away: a factor
    // of 1 at 5.8 Hz and about 1.16 at 8 Hz.
    double d = amp * std::sqrt(0.81 * (x - 1 / x) * (x - 1 / x) + 1);
    bool consistent = true;
    if (st[kVibratoCycles] != 0) {
      // After a rate of 5 Hz, 4 to 6 Hz is consistent and a reading of 5.5 moves the rate to
      // 5.175. An inconsistent cycle replaces rate and depth outright and restarts the count at 1.
      consistent = 0.8 * st[kVibratoRate] <= f && f <= 1.2 * st[kVibratoRate];
      if (consistent) {
        f = st[kVibratoRate] + 0.35 * (f - st[kVibratoRate]);
        d = st[kVibratoDepth] + 0.35 * (d - st[kVibratoDepth]);
      }
    }
    if (valid) {
      st[kVibratoRate] = f;
      st[kLastCycleTime] = time;
      st[kVibratoDepth] = d;
      st[kVibratoCycles] = consistent ? st[kVibratoCycles] + 1 : 1;
    } else {
      const bool stale = time - st[kLastCycleTime] > 0.4 * rate;
      // An upward crossing that fails the test breaks the row of cycles, as does 0.4 s without a
      // valid one; the depth is dropped in the second case alone.
      if (crossing || stale) st[kVibratoCycles] = 0;
      if (stale) st[kVibratoDepth] = 0;
    }
    st[kPeakSinceCrossing] = crossing ? 0 : amp;
    if (crossing) st[kLastCrossing] = time;
    const bool locked = st[kVibratoCycles] >= 2;
    const double target = locked ? st[kVibratoRate] : 5.8;
    st[kVibratoRateEstimate] += (target - st[kVibratoRateEstimate]) * st[kVibratoTrackCoef];
    st[kVibratoLock] += ((locked ? 1 : 0) - st[kVibratoLock]) * st[kVibratoTrackCoef];
    if (st[kVibratoLock] <= 1e-30) st[kVibratoLock] = 0;
  }

  // Note choice on the pitch without vibrato.
  const double p = detected - component;
  double weight = 0;
  const double offset = noteOffset(p, detected, component, time, weight);
  // noteOffset takes the component by value and may zero the stored one on a note change, so it is
  // read back.
  component = st[kVibratoComponent];

  // Retune speed, transition and expression.
  const double age = st[kNoteAge];
  st[kNoteAge] = age + s;
  // Held notes retune more slowly: the extra time grows from 0.1 s to 0.4 s of note age, so at
  // 0.25 s half of st[kHumanize] * 0.4 is added.
  const double ramp = std::clamp((age + s - 0.1) / 0.3, 0.0, 1.0);
  const double retune = st[kHumanize] * 0.4 * ramp + st[kRetuneSeconds];
  const double k = retune > 0 ? maths::exp(-s / retune) : 0;
  const bool transition = st[kTransitionActive] == 1;
  double z = 1;
  if (transition) {
    z = std::clamp((time - st[kTransitionStart]) / st[kTransitionSamples], 0.0, 1.0);
    if (z >= 1) st[kTransitionActive] = 0;
  }
  const double old = st[kFastPitch];
  st[kFastPitch] += (p - old) * st[kFastPitchCoef];
  const double speed = st[kFastPitchScale] * (p - old);
  // Speeds up to 3 count as still and from 10 as fully moving; 6.5 gives 0.5.
  const double moving = std::clamp((std::fabs(speed) - 3) / 7, 0.0, 1.0);
  st[kMovement] += (smoothstep(moving) - st[kMovement]) * st[kMovementCoef];
  if (st[kMovement] <= 1e-30) st[kMovement] = 0;

  double goal = offset * weight;
  if (transition) goal = st[kTransitionFrom] + (offset * weight - st[kTransitionFrom]) * smoothstep(z);
  goal *= 1 - st[kMovement] * st[kExpression];
  // Keeps the share k of the distance to the goal: from 0 towards 0.4 with k = 0.5 gives 0.2. With
  // no retune time k is 0 and the goal is reached at once.
  double correction = k * (st[kCorrection] - goal) + goal;
  if (std::fabs(correction) < 1e-12) correction = 0;
  st[kCorrection] = correction;

  // Life: a slow random movement and two drifting values.
  const auto next = [](uint64_t seed) { return (seed * 1664525u + 1013904223u) & 0xffffffffu; };
  const uint64_t seed1 = next(static_cast<uint64_t>(st[kRandomSeed]));
  // Only seed1 is stored, so this hop's second value is the first value of the next hop.
  const uint64_t seed2 = next(seed1);
  st[kRandomSeed] = static_cast<double>(seed1);
  const double u1 = static_cast<double>(seed1) * 0x1p-31 - 1;
  const double u2 = static_cast<double>(seed2) * 0x1p-31 - 1;
  st[kNoiseFast] += (u1 - st[kNoiseFast]) * st[kNoiseFastCoef];
  st[kNoiseSlow] += (st[kNoiseFast] - st[kNoiseSlow]) * st[kNoiseSlowCoef];
  st[kDrift] += (u1 - st[kDrift]) * st[kDriftCoef];
  st[kDrift + 1] += (u2 - st[kDrift + 1]) * st[kDriftCoef];

  // The added vibrato.
  const double twoPi = 2 * std::numbers::pi;
  st[kLfoPhase] += s * (1 + 0.15 * st[kCvVary] * std::clamp(19 * st[kDrift], -1.0, 1.0)) * twoPi * st[kCvRate];
  // One subtraction is enough as long as a hop advances the phase by less than a full turn.
  if (st[kLfoPhase] >= twoPi) st[kLfoPhase] -= twoPi;
  const double swell = std::clamp((st[kNoteAge] - st[kCvDelay]) * st[kCvSwellRate], 0.0, 1.0);
  const double shape = maths::sin(st[kLfoPhase]) * smoothstep(swell);
  const double depth = st[kCvDepth] * (1 + 0.3 * st[kCvVary] * std::clamp(19 * st[kDrift + 1], -1.0, 1.0));
  at(hopAmplitude, n) = 1 + 0.16 * st[kCvAmp] * shape;
  // With st[kCvFormant] at 1 the swing is half a semitone either way, a factor of up to about
  // 1.029.
  at(hopFormant, n) = maths::powEs(2, 0.5 * st[kCvFormant] * shape / 12);

  st[kLastVoicedHop] = time;
  st[kPitchFilterReady] = 1;
  at(hopVoiced, n) = 1;
  at(hopInputPitch, n) = detected;
  at(hopTargetNote, n) = st[kTargetNote];
  // detected - component is the pitch without its own vibrato; st[kVibratoAmount] gives that
  // vibrato back, so 1 keeps it and 0 removes it.
  at(hopOutputPitch, n) = detected - component + st[kVibratoAmount] * component + correction + st[kShiftSemitones] +
                          depth * shape + (st[kNoiseFast] - st[kNoiseSlow]) * st[kLifeAmount];
}

// Returns the distance in semitones to the chosen note and, in weight, how much of it to apply. A
// pitch class in state 2 is left uncorrected, state 1 may be chosen as a target, and with no such
// class the result is 0 and the target stays.
double ZentTune1::noteOffset(double p, double detected, double component, double time, double& weight) {
  weight = 0;
  const double rounded = roundHalfUp(p);
  const auto state = [&](double note) { return noteState[static_cast<size_t>(pitchClass(note))]; };
  if (state(rounded) == 2) {
    if (st[kTargetNote] != rounded) {
      st[kTargetNote] = rounded;
      st[kNoteAge] = 0;
    }
    return 0;
  }
  double nearest = 0, distance = 0;
  bool any = false;
  for (int step = 0; step <= 12; ++step) {
    // Candidates run 0, +1, -1, +2, -2 up to +6, -6, which covers the twelve pitch classes; on
    // equal distance the earlier one wins.
    const double m = rounded + (step == 0 ? 0 : ((step + 1) / 2) * (step % 2 == 1 ? 1 : -1));
    if (state(m) != 1) continue;
    const double d = std::fabs(m - p);
    if (!any || d < distance) {
      nearest = m;
      distance = d;
      any = true;
    }
  }
  if (!any) return 0;
  const double v = st[kTargetNote];
  // The current note is kept unless the new one is nearer by more than 0.15. From note 60, a pitch
  // of 60.55 stays (0.55 against 0.45 + 0.15) and 60.6 moves to 61.
  if (v >= 0 && nearest != v && state(v) == 1 && std::fabs(v - p) <= distance + 0.15) nearest = v;

  double from = st[kGlidePitch];
  double reference = p;
  if (nearest != v) {
    if (v >= 0) {
      // The step between notes would otherwise ring through the filters as vibrato. With the
      // component zeroed, the reference below becomes the detected pitch itself.
      restartVibratoFilters(detected);
      component = 0;
      st[kVibratoComponent] = 0;
      st[kTransitionActive] = st[kTransitionSamples] > 0 ? 1 : 0;
    } else {
      // The first note after a long gap has nothing to glide from, so glide and overshoot start at
      // zero.
      from = nearest;
      st[kTransitionActive] = 0;
    }
    st[kTransitionStart] = time;
    st[kTransitionFrom] = st[kCorrection];
    st[kTargetNote] = nearest;
    st[kNoteAge] = 0;
    reference = detected - component;
  }
  st[kGlidePitch] = (from - nearest) * st[kGlideCoef] + nearest;
  // The overshoot fades as the glide pitch nears the note: from 60 to 62 at full overshoot it
  // starts at 0.15 * 2 = 0.3.
  const double offset = nearest - reference + 0.15 * st[kOvershoot] * (nearest - from);
  if (st[kFlex] <= 0) {
    weight = 1;
  } else {
    // Small offsets are corrected fully and large ones left alone. At flex 0.5, f is 0.575 and
    // full 0.345, so an offset of 0.46 gets a weight of 0.5.
    const double f = 1 - 0.85 * st[kFlex];
    const double full = 0.6 * f;
    const double e = std::fabs(offset);
    if (e <= full) {
      weight = 1;
    } else if (e >= f) {
      weight = 0;
    } else {
      weight = smoothstep((f - e) / (f - full));
    }
  }
  return offset;
}

// Reads the hop values at st[kLookupTime], interpolated between two hops. A miss clears the hit
// flag and the pitches but leaves amplitude and formant from the previous lookup.
void ZentTune1::readHopAt() {
  st[kHopHit] = st[kHopVoicedAt] = st[kHopInputPitchAt] = st[kHopOutputPitchAt] = st[kHopScoreAt] = 0;
  st[kHopTargetNoteAt] = -1;
  const double last = st[kHopCount] - 1;
  if (last < 0) return;
  const double time = st[kLookupTime];
  const double c = std::floor(time / hopSize);
  double n = c, frac = time / hopSize - c;
  // At or past the newest hop its values are held, since there is no next hop to blend with.
  if (last <= c) {
    n = last;
    frac = 0;
  }
  // The stored number shows whether the ring slot still belongs to hop n or has been reused.
  if (n < 0 || at(hopIndex, n) != n) return;
  st[kHopHit] = 1;
  st[kHopTargetNoteAt] = at(hopTargetNote, n);
  st[kHopScoreAt] = at(hopScore, n);
  const bool nextStored = at(hopIndex, n + 1) == n + 1;
  const bool nextCounts = frac > 0 && nextStored && at(hopVoiced, n + 1) == 1;
  const bool thisVoiced = at(hopVoiced, n) == 1;
  st[kHopVoicedAt] = thisVoiced || nextCounts ? 1 : 0;
  const auto pitch = [&](std::vector<double>& ring) {
    // Unvoiced hops store pitch 0, so blending happens between two voiced hops alone; 60 and 0
    // would otherwise give 30 halfway.
    if (thisVoiced && nextCounts) return at(ring, n) + (at(ring, n + 1) - at(ring, n)) * frac;
    if (nextCounts) return at(ring, n + 1);
    if (thisVoiced) return at(ring, n);
    return 0.0;
  };
  st[kHopInputPitchAt] = pitch(hopInputPitch);
  st[kHopOutputPitchAt] = pitch(hopOutputPitch);
  if (frac > 0 && nextStored) {
    st[kHopAmplitudeAt] = at(hopAmplitude, n) + (at(hopAmplitude, n + 1) - at(hopAmplitude, n)) * frac;
    st[kHopFormantAt] = at(hopFormant, n) + (at(hopFormant, n + 1) - at(hopFormant, n)) * frac;
  } else {
    st[kHopAmplitudeAt] = at(hopAmplitude, n);
    st[kHopFormantAt] = at(hopFormant, n);
  }
}

// Lays the grain described by five slots from st[kGrain]: output centre, source position, ratio,
// left and right lengths. Both callers fill them just before.
void ZentTune1::addTheGrain() {
  const auto mask = [](const std::vector<double>& ring) { return static_cast<unsigned>(ring.size() - 1); };
  addGrain(st.data(), kGrain, inputRingL.data(), inputRingR.data(), mask(inputRingL), grainBufA.data(), 0,
           grainBufB.data(), grainBufC.data(), static_cast<long>(grainBufA.size()), wetRingL.data(), wetRingR.data(),
           wetWeight.data(), mask(wetRingL), 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, -1);
}

void ZentTune1::synthesise() {
  const double t = st[kOutputTime];
  if (st[kSynthActive] == 0 && st[kRunCount] > st[kRunsStarted] && st[kMarkCount] > 0) {
    const double m0 = st[kRunFirstMark];
    const double p0 = at(markPeriod, m0), x0 = at(markPos, m0);
    // Jumps to the newest run, so a run that came and went while another was sounding is not
    // played later.
    st[kRunsStarted] = st[kRunCount];
    const double need = std::max(t + p0 + 3, 2 * p0 + x0 + 6 - st[kLatencySamples]);
    double o = m0;
    const double run = at(markRun, m0);
    while (!(o >= m0 + 2 && at(markPos, o) >= need) && o + 1 < st[kMarkCount] && at(markRun, o + 1) == run) ++o;
    const double x = at(markPos, o), y = at(markPeriod, o);
    const bool had = st[kGrainsRendered] > 0;
    // With no earlier grains the range is 1 to 0, a start after its end, which marks it as empty.
    st[kPrevRunStart] = had ? st[kFirstGrainCenter] : 1;
    st[kPrevRunEnd] = had ? st[kLastGrainCenter] : 0;
    st[kSynthActive] = 1;
    st[kSynthRun] = st[kRunCount];
    // Moves a mark that comes too early on by whole periods: from 1000 with period 100 and need
    // 1250, ceil(2.5) = 3 gives 1300.
    st[kSynthTime] = x + y * (x < need ? std::ceil((need - x) / y) : 0);
    st[kRunPulseOffset] = at(markOffset, o);
    st[kSynthSpacing] = p0;
    st[kGrainsRendered] = 0;
    st[kGrainMarkSearch] = m0;
  }
  if (st[kSynthActive] == 0) return;

  for (int grains = 0; grains < kMostGrainsPerSample && (t + 2 >= st[kSynthTime] - st[kSynthSpacing] ||
                                                         (st[kGrainsRendered] > 0 && t >= st[kLastGrainCenter]));
       ++grains) {
    // The source mark: the run's mark nearest the synthesis time among those
    // wholly in the input.
    const double target = st[kSynthTime];
    double found = -1, nearest = 0;
    for (double j = std::max(st[kMarkCount] - 1023, st[kGrainMarkSearch]); j < st[kMarkCount]; ++j) {
      const double run = at(markRun, j);
      if (run < st[kSynthRun]) continue;
      if (run > st[kSynthRun] || at(markPos, j) + at(markPeriod, j) + 4 > st[kInputClock]) break;
      const double d = std::fabs(at(markPos, j) - target);
      // Positions rise along the run, so once the distance grows the nearest mark has been passed.
      if (found >= 0 && d > nearest) break;
      found = j;
      nearest = d;
    }
    if (found < 0) {
      // No usable mark yet: a grain due within a sample is put off by one spacing, and later calls
      // try again.
      if (st[kSynthTime] - t <= 1) st[kSynthTime] += st[kSynthSpacing];
      return;
    }
    st[kGrainMarkSearch] = std::max(found - 1, 0.0);
    const double m = at(markPos, found), pm = at(markPeriod, found);
    // The run is over when tracking has left it, its last mark is the nearest, and the synthesis
    // time is more than half a period beyond. A later call can then start the next run.
    if ((st[kMarkTracking] == 0 || st[kSynthRun] != st[kRunCount]) && at(markLast, found) == 1 &&
        st[kSynthTime] > m + 0.5 * pm) {
      st[kSynthActive] = 0;
      return;
    }
    st[kLookupTime] = st[kSynthTime];
    readHopAt();
    double b;
    // Without a voiced hop the previous grain's pitch is held; a run's first grain falls back on
    // the mark's own pitch plus the shift.
    if (st[kHopVoicedAt] == 1) {
      b = st[kHopOutputPitchAt];
    } else if (st[kGrainsRendered] > 0) {
      b = st[kLastOutputPitch];
    } else {
      b = 69 + 12 * maths::log2(rate / (st[kReferenceHz] * pm)) + st[kShiftSemitones];
    }
    st[kLastOutputPitch] = b;
    // The new period stays within a factor of 2.5 of the source's: a mark period of 100 allows 40
    // to 250.
    const double period =
        std::clamp(rate / (st[kReferenceHz] * maths::powEs(2, (b - 69) / 12)), pm / 2.5, 2.5 * pm);
    double ratio = st[kFormantRatio] * st[kHopFormantAt];
    if (st[kFormantCorrection] != 1) ratio *= pm / period;
    const double centre = at(markOffset, found) + st[kSynthTime] - st[kRunPulseOffset];
    // The right half is one source period at this ratio unless that reaches 98 percent of the new
    // spacing. For a mark period of 100 and ratio 1, a spacing of 125 gives 100 and a spacing of
    // 80 gives 80.
    const double right = pm / ratio < 0.98 * period ? pm / ratio : period;
    // The left half cannot reach back before the current output time. If under one sample is left
    // the grain is dropped, but the synthesis time still moves on.
    const double left = std::min(centre - t, right);
    if (left >= 1) {
      st[kGrain] = centre;
      st[kGrain + 1] = m;
      st[kGrain + 2] = ratio;
      st[kGrain + 3] = left;
      st[kGrain + 4] = right;
      addTheGrain();
      if (st[kGrainsRendered] == 0) st[kFirstGrainCenter] = centre;
      st[kGrainsRendered] += 1;
      st[kLastGrainCenter] = centre;
      st[kLastGrainSpan] = right;
    }
    st[kSynthTime] += period;
    st[kSynthSpacing] = right;
  }
}

void ZentTune1::consonantGrains() {
  const double t = st[kOutputTime];
  const double g = st[kConsonantGrain], r = st[kConsonantRatio];
  for (int grains = 0; grains < kMostGrainsPerSample && t + 2 >= st[kConsonantTime] - g; ++grains) {
    const double c = st[kConsonantTime];
    const double clock = st[kInputClock];
    st[kGrain] = c;
    // If the input does not yet reach the grain's right end, the source is moved back: with g 100,
    // r 1, centre 1000 and clock 1050 it becomes 1050 - 104 = 946.
    st[kGrain + 1] = clock < c + g * r + 4 ? clock - (g * r + 4) : c;
    st[kGrain + 2] = r;
    // Unlike in synthesise, a late grain is laid with a left half of at least one sample and not
    // dropped, so the even spacing has no holes.
    st[kGrain + 3] = std::max(1.0, std::min(c - t, g));
    st[kGrain + 4] = g;
    addTheGrain();
    st[kConsonantTime] = c + g;
  }
}

}  // namespace zent::tune::first
