/*
 * Turns pitch marks into one set of control values per frame: detected pitch, corrected output
 * pitch, target note, amplitude and formant factor. plan advances the shared frame counter as far
 * as the marks allow and calls planFrame once per frame, in order. planFrame finds the mark in
 * force, separates the singer's vibrato from the pitch, chooses a note, smooths the correction
 * towards it and adds noise and synthetic vibrato. Most steps are recursive filters on members, so
 * skipping or repeating a frame would change those that follow.
 */
#include "engine/tune/main/basic_frames.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune::main {

namespace {

constexpr double kTwoPi = 6.283185307179586;

double smoothstep(double x) { return x * x * (3 - 2 * x); }

// The second fmod keeps notes below zero in range: -1 gives class 11.
int pitchClass(double note) { return static_cast<int>(std::fmod(std::fmod(note, 12.0) + 12, 12.0)); }

}  // namespace

void BasicFrames::reset(double frameHop, double rate) {
  frameMarkCursor = detectedPitch = noteStartPitch = noteAge = 0;
  // Far enough back that the first frame counts as following a long gap and clears the correction
  // and target.
  lastVoicedTime = -1e15;
  voicedNow = lfoPhase = noiseFast = noiseSlow = drift[0] = drift[1] = 0;
  randomSeed = 12345;
  transitionActive = transitionStart = transitionFrom = fastPitch = movement = glidePitch = 0;
  vibrato.reset(frameHop, rate);
}

void BasicFrames::plan(FrameRings& frames, const MarkHistory& marks, LiveDetector& detector,
                       const FrameRuleSettings& s) {
  for (;;) {
    const double c = frames.frameCounter;
    const double t = c * s.frameHop;
    // With no open run, frames are planned only before runEnd. An open run may be planned up to
    // one period past its pending mark.
    if (marks.runOpen == 0 && marks.runEnd <= t) return;
    if (marks.runOpen == 1 && t >= marks.pendingMarkPos + marks.markPosOffset + marks.pendingPeriod) return;
    frames.frameCounter = c + 1;
    planFrame(c, frames, marks, detector, s);
  }
}

void BasicFrames::planFrame(double c, FrameRings& frames, const MarkHistory& marks, LiveDetector& detector,
                            const FrameRuleSettings& s) {
  const double t = c * s.frameHop;
  const double n = marks.markCount;
  // The cursor resumes from the previous frame, but jumps forward if it has fallen behind the last
  // 1023 marks.
  double cursor = std::max({frameMarkCursor, n - 1023, 0.0});
  while (cursor + 1 < n && marks.markPos[marks.slot(cursor + 1)] <= t) cursor += 1;
  frameMarkCursor = cursor;
  bool voiced = false;
  double period = 0;
  if (cursor < n && marks.markPos[marks.slot(cursor)] <= t) {
    const double seg = marks.markSegment[marks.slot(cursor)];
    const bool next = cursor + 1 < n && marks.markSegment[marks.slot(cursor + 1)] == seg;
    // The last mark of a segment holds for one period of its own; between two marks of the same
    // segment the frame is voiced whatever the spacing.
    voiced = next || t < marks.markPos[marks.slot(cursor)] + marks.markPeriod[marks.slot(cursor)];
    double first = cursor;
    for (int k = 0; k < 2 && first - 1 >= std::max(n - 1023, 0.0) && marks.markSegment[marks.slot(first - 1)] == seg;
         ++k) {
      first -= 1;
    }
    // On the run's first two marks the first mark's period counts.
    const bool early = cursor - first < 2 && (first - 1 < 0 || marks.markSegment[marks.slot(first - 1)] != seg);
    // For a segment starting at mark 10, cursors 10 and 11 use mark 10's period and cursor 12 uses
    // its own.
    period = marks.markPeriod[marks.slot(early ? first : cursor)];
  }
  // Zero, negative and NaN periods all end here, before the division and logarithm below.
  if (!(period > 0)) voiced = false;

  const std::size_t slot = ringSlot(c, kFrameSlots);
  frames.frameTag[slot] = c;
  // The query time must be set before the read, and the clarity taken after it.
  detector.queryTime = t;
  detector.readBlockRecord();
  frames.frameClarity[slot] = detector.queryClarity;
  frames.frameState[slot] = 0;
  frames.frameUnfaded[slot] = 1;
  frames.frameAmount[slot] = 0;

  if (!voiced) {
    voicedNow = 0;
    // A gap of up to a quarter of a second keeps the note and correction, so a short consonant
    // does not restart the tuning.
    if (t - lastVoicedTime > 0.25 * s.rate) {
      frames.correction = 0;
      frames.targetNote = -1;
    }
    frames.frameVoiced[slot] = 0;
    frames.frameDetected[slot] = 0;
    frames.frameOutput[slot] = 0;
    frames.frameTarget[slot] = frames.targetNote;
    frames.frameAmp[slot] = 1;
    frames.frameFormant[slot] = 1;
    return;
  }

  const double y = 69 + kSemitonesPerLog * maths::log(s.rate / (period * s.referenceHz));
  detectedPitch = y;
  // First voiced frame after an unvoiced one. fastPitch starts at the pitch itself so that the
  // onset is not measured as a slide, while movement starts at 1 and lets expressionAmount hold
  // the correction back at first.
  if (voicedNow == 0) {
    if (t - lastVoicedTime > 0.25 * s.rate) {
      frames.correction = 0;
      frames.targetNote = -1;
    }
    noteStartPitch = y;
    noteAge = 0;
    fastPitch = y;
    movement = 1;
    lfoPhase = 0;
    vibrato.restart(y, t);
  }
  const double frameSeconds = s.frameHop / s.rate;
  // v is the singer's own vibrato. Notes are chosen from the centre without it, so a wide vibrato
  // does not flip the target; the output adds it back scaled.
  const double v = vibrato.step(y, t, frameSeconds, s.rate, s.frameCoef200msA, 3.8);
  const double centre = y - v;

  // Note choice.
  const double z = centre + s.conformOn * s.transposeSemitones;
  const double k0 = roundHalfUp(z);
  const auto state = [&](double note) { return s.noteStates[pitchClass(note)]; };
  bool hasGoal = false;
  double glideStart = glidePitch;
  // A note left as sung sets no goal, so goal stays 0 and any earlier correction fades out.
  if (state(k0) == 2) {
    if (k0 != frames.targetNote) {
      frames.targetNote = k0;
      noteAge = 0;
    }
  } else {
    double candidate = -1, distance = 0;
    for (int k = 0; k <= 12; ++k) {
      // Visits k0, +1, -1, +2, -2 up to +6, -6. The strict comparison keeps the first of two
      // equals, so z = 61 between targets 60 and 62 picks 62.
      const double note = k0 + ((k & 1) ? (k + 1) / 2 : -(k / 2));
      if (state(note) != 1) continue;
      const double dist = std::fabs(note - z);
      if (candidate < 0 || dist < distance) {
        candidate = note;
        distance = dist;
      }
    }
    if (candidate >= 0) {
      hasGoal = true;
      const double current = frames.targetNote;
      // The current note is kept until another is nearer by more than 0.15 semitone. Between 60
      // and 61, z = 60.55 stays on 60 (0.55 against 0.45 + 0.15), while z = 60.6 moves to 61.
      if (current >= 0 && state(current) == 1 && std::fabs(current - z) <= distance + 0.15) candidate = current;
      if (candidate != current) {
        if (current >= 0) {
          noteStartPitch = y;
          // The filters restart at the new pitch so that the step between notes is not taken for
          // vibrato.
          vibrato.restartFilters(y);
          vibrato.vibratoComponent = 0;
          glideStart = glidePitch;
          transitionActive = s.transitionSamples > 0 ? 1 : 0;
        } else {
          // With no note to come from, the glide starts on the target, so there is no overshoot or
          // transition.
          glideStart = candidate;
          transitionActive = 0;
        }
        transitionStart = t;
        transitionFrom = frames.correction;
        frames.targetNote = candidate;
        noteAge = 0;
      }
    }
  }

  double goal = 0;
  if (hasGoal) {
    const double e = frames.targetNote;
    // Overshoot aims past the note by 15% of the remaining glide: from 60 to 62 at amount 1 it
    // first aims at 62.3. glidePitch then closes on the note, so the excess dies away.
    const double g = e + 0.15 * s.overshootAmount * (e - glideStart) - z;
    glidePitch = e + (glideStart - e) * s.frameDecay80ms;
    double weight = 1;
    if (s.flexAmount > 0) {
      // At flexAmount 1, f is 0.15: errors up to 0.09 semitone are corrected in full, those from
      // 0.15 not at all, with a smooth fade between.
      const double f = 1 - 0.85 * s.flexAmount;
      const double a = std::fabs(g);
      weight = a <= 0.6 * f ? 1 : (a >= f ? 0 : smoothstep((f - a) / (0.4 * f)));
    }
    goal = weight * g;
  }

  noteAge += frameSeconds;
  // Held notes are corrected more slowly: the extra time grows from noteAge 0.1 to 0.4 s, so 0.25
  // s at humanizeAmount 1 adds 0.2 s. When tau is 0, k is 0 and the correction lands on its goal
  // at once.
  const double tau = s.retuneSeconds + 0.4 * s.humanizeAmount * std::clamp((noteAge - 0.1) / 0.3, 0.0, 1.0);
  const double k = tau > 0 ? maths::exp(-frameSeconds / tau) : 0;

  if (transitionActive == 1) {
    const double q = std::clamp((t - transitionStart) / s.transitionSamples, 0.0, 1.0);
    // Blends from the correction in force at the note change, so the pitch leaves without a jump.
    goal = transitionFrom + (goal - transitionFrom) * smoothstep(q);
    if (q >= 1) transitionActive = 0;
  }

  const double oldFast = fastPitch;
  fastPitch += (centre - fastPitch) * s.frameCoef12ms;
  // Measured against fastPitch before its update. Scaled speeds from 3 to 10 map to 0..1, and fast
  // slides thus weaken the correction by expressionAmount.
  const double slide = std::clamp((std::fabs(s.frameConst83 * (centre - oldFast)) - 3) / 7, 0.0, 1.0);
  movement += (smoothstep(slide) - movement) * s.frameCoef8ms;
  if (std::fabs(movement) < 1e-30) movement = 0;
  goal *= 1 - movement * s.expressionAmount;

  frames.correction = goal + k * (frames.correction - goal);
  if (std::fabs(frames.correction) < 1e-12) frames.correction = 0;

  // Noise and the added vibrato.
  randomSeed = std::fmod(randomSeed * 1664525 + 1013904223, 4294967296.0);
  // The seed is a whole number below 2^32 and its product stays below 2^53, so doubles hold it
  // exactly. The factor is 2^-31, giving values from -1 up to 1.
  const double r1 = randomSeed * 4.656612873077393e-10 - 1;
  const double r2 = std::fmod(randomSeed * 1664525 + 1013904223, 4294967296.0) * 4.656612873077393e-10 - 1;
  noiseFast += (r1 - noiseFast) * s.frameCoef40Hz;
  noiseSlow += (noiseFast - noiseSlow) * s.frameCoef8Hz;
  drift[0] += (r1 - drift[0]) * s.frameCoefHalfHz;
  drift[1] += (r2 - drift[1]) * s.frameCoefHalfHz;
  const double w1 = std::clamp(19 * drift[0], -1.0, 1.0), w2 = std::clamp(19 * drift[1], -1.0, 1.0);
  lfoPhase += frameSeconds * (1 + 0.15 * s.cvVaryAmount * w1) * kTwoPi * s.cvRateHz;
  if (lfoPhase >= kTwoPi) lfoPhase -= kTwoPi;
  // noteAge restarts with each new note, so the added vibrato waits and swells again, while its
  // phase runs on until voicing breaks.
  const double envelope = std::clamp((noteAge - s.cvDelaySeconds) * s.cvSwellRate, 0.0, 1.0);
  const double lfo = maths::sin(lfoPhase) * smoothstep(envelope);
  const double depth = s.cvDepthAmount * (1 + 0.3 * s.cvVaryAmount * w2);

  lastVoicedTime = t;
  voicedNow = 1;
  frames.frameVoiced[slot] = 1;
  frames.frameDetected[slot] = y;
  // y - v is the centre; a vibratoAmount of 1 restores the natural vibrato and 0 flattens it. The
  // difference of the two noise filters removes slow wander from the added noise.
  frames.frameOutput[slot] = y - v + frames.correction + v * s.vibratoAmount + s.pitchShift + depth * lfo +
                             (noiseFast - noiseSlow) * s.lifeAmount;
  frames.frameTarget[slot] = frames.targetNote;
  frames.frameAmp[slot] = 1 + 0.16 * s.cvAmpAmount * lfo;
  // At amount 1 the formant moves by at most half a semitone, a factor of about 1.029.
  frames.frameFormant[slot] = maths::powEs(2, 0.5 * s.cvFormantAmount * lfo / 12);
}

}  // namespace zent::tune::main
