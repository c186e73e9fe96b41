// The frame planner of engines 3 and up, second half: note decision,
// correction, vibrato and the frame's ring values.
//
// Rules the planner chooses itself (short, in one place each):
//   - gate (the voice-led blend toward fast retuning) is 0; the slide factor
//     of tau is 1; humanize's h is 0;
//   - the blocking weight b of the correction smoothing is 0, the polish
//     reduction f is 0 and the onset drift term z is 0 (no drift setting);
//   - the deviation weight d of the amount is 0;
//   - fadeState (1 at rest, when the grain spacing follows the marks' own
//     periods) falls to 0 with a 15 ms step while a voiced frame has a
//     target it corrects to, and rises back the same way otherwise;
//   - the slow vibrato lags count while two or more consistent cycles slower
//     than 4.6 Hz are measured (the regularity test);
//   - targetCode: 0 no target, 1 a target note, 2 a note left as sung,
//     4 a note named by the edit in force, 5 a note chosen by the tracker.
#include "engine/tune/main/planner_decision.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/main/core.h"

namespace zent::tune::main {

namespace {

// Turns the analysed pitch of one frame into a target note, a smoothed correction and the output
// pitch, and writes them into the frame rings. A voiced frame first reads the edit in force and
// refreshes the chord weights, then queries the allowed notes, decides whether to switch, and
// moves the correction toward the chosen note. Vibrato, noise and late smoothing are added last.
// An unvoiced frame writes neutral values and, after a long enough gap, forgets the note. Planner
// state carries over between calls, so frames must be handled in time order.
constexpr double kTwoPi = 6.283185307179586;

// Expects x within 0 to 1, which the callers ensure. The slope is zero at both ends, so blends
// start and stop without a corner.
double smoothstep(double x) { return x * x * (3 - 2 * x); }
double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// One step of the shared generator: the next state in 0 .. 2^32 - 1.
double nextSeed(double seed) { return std::fmod(seed * 1664525 + 1013904223, 4294967296.0); }

// Takes a phase from 0 up to 2 pi and returns -1 to 1. The shapes start from zero at phase 0, so
// added vibrato does not begin with a step.
double shapeOf(double phase, double shape) {
  const double x = phase / kTwoPi;
  const double sine = maths::sin(phase);
  switch (static_cast<int>(shape)) {
    case 1:
      return x < 0.25 ? 4 * x : x >= 0.75 ? 4 * x - 4 : 2 - 4 * x;
    case 2:
      // Flattens the peaks of the sine: 0.5 becomes 3.5 / 4 = 0.875, while 1 stays 1.
      return 7 * sine / (6 * std::fabs(sine) + 1);
    case 3: {
      // Rises for 85 percent of the cycle and falls for the rest. The offset 0.425 is half the
      // rise, which puts the zero crossing at phase 0.
      const double y = std::fmod(x + 0.425, 1.0);
      return y < 0.85 ? 2 * y / 0.85 - 1 : 1 - 2 * (y - 0.85) / 0.15;
    }
    default:
      return sine;
  }
}

// Song follow: the chord weights follow the edit in force.
void songFollow(TuneCore& core, double t) {
  PlannerState& p = core.planner;
  const TuneSettings& s = core.settings;
  if (s.proLevel < 1) return;
  // The exemption lasts a quarter of a second after settleTime; times here are in samples.
  p.exemptNow = s.runExemptOn == 1 && p.settleTime > 0 && t - p.settleTime < 0.25 * core.geometry.rate ? 1 : 0;
  // The weights are rebuilt only when a chord or the exemption changes, so the used values must be
  // updated together with them.
  if (p.editChordNow == p.usedChord && p.editChordNextNow == p.usedChordNext && p.exemptNow == p.usedExempt) return;
  p.usedChord = p.editChordNow;
  p.usedChordNext = p.editChordNextNow;
  p.usedExempt = p.exemptNow;
  const ChordContext context{s.offNoteWeight, s.songFollowAmount, s.proLevel};
  p.chordActive = chordClassWeights(core.notes, context, core.notes.effectiveNotes.data(),
                                    core.notes.noteWeights.data(), p.editChordNow, p.editChordNextNow, p.exemptNow)
                      ? 1
                      : 0;
}

NoteQuery ask(const TuneCore& core, double query) {
  const PlannerState& p = core.planner;
  NoteQuery q;
  q.noteQuery = query;
  q.tuningOffset = p.tuningOffset;
  q.penaltyOff = p.penaltyOff;
  q.editLeaveNow = p.editLeaveNow;
  nearestAllowedNote(core.notes, core.settings.proLevel, q);
  return q;
}

// Vibrato presence from the autocorrelation of the vibrato component at the
// lags of one cycle; returns the weight of the voice's own vibrato.
double vibratoPresence(TuneCore& core, double t, double u) {
  PlannerState& p = core.planner;
  const TuneSettings& s = core.settings;
  const TuneGeometry& g = core.geometry;
  const double coef = g.frameCoef200msA;
  const double x = p.vibrato.vibratoComponent;
  const auto pos = static_cast<int64_t>(p.historyPos);
  // The new value is stored before the lags are read, and the masks require a power-of-two slot
  // count.
  p.vibratoHistory[static_cast<std::size_t>(pos & (kVibratoHistorySlots - 1))] = x;
  p.historyPos = static_cast<double>((pos + 1) & (kVibratoHistorySlots - 1));
  p.vibratoEnergy += (x * x - p.vibratoEnergy) * coef;
  // Written as a negated comparison so that a NaN is cleared too, not just a vanishing value.
  if (!(p.vibratoEnergy > 1e-30)) p.vibratoEnergy = 0;
  const int lags = s.effective21Plus == 1 ? kVibratoLags : 8;
  // The slow lags only count for a regular slow vibrato.
  const bool regularSlow = p.vibrato.vibratoCycles >= 2 && p.vibrato.vibratoRate < 4.6;
  double best = 0;
  int bestLag = 0;
  for (int k = 0; k < lags; ++k) {
    // The limit keeps a long lag from wrapping round the ring onto the value just written.
    const int lag = std::min(k < 8 ? g.vibratoPeriods[static_cast<std::size_t>(k)]
                                   : g.vibratoPeriods13[static_cast<std::size_t>(k)],
                             kVibratoHistorySlots - 1);
    const double y = p.vibratoHistory[static_cast<std::size_t>((pos - lag) & (kVibratoHistorySlots - 1))];
    p.lagCross[static_cast<std::size_t>(k)] += (x * y - p.lagCross[static_cast<std::size_t>(k)]) * coef;
    p.lagEnergy[static_cast<std::size_t>(k)] += (y * y - p.lagEnergy[static_cast<std::size_t>(k)]) * coef;
    const double product = p.vibratoEnergy * p.lagEnergy[static_cast<std::size_t>(k)];
    const double corr = product > 1e-12 ? p.lagCross[static_cast<std::size_t>(k)] / std::sqrt(product) : 0;
    // Skipping comes after the averages are updated, so the slow lags are already warmed up when
    // they begin to count.
    if (k >= 8 && !regularSlow) continue;
    if (corr > best) {
      best = corr;
      bestLag = k;
    }
  }
  p.vibratoCorrelation = best;
  // Presence starts at a correlation of 0.7 and holds down to 0.5, which prevents flicker between
  // the two. Twice the mean square of a sine is its squared amplitude, so the energy test asks for
  // at least 0.1 semitones.
  const bool present = ((p.vibratoPresent == 1 && best >= 0.5) || best >= 0.7) && 2 * p.vibratoEnergy >= 0.01;
  if (present && p.vibratoPresent != 1) p.presentSince = t;
  p.vibratoPresent = present ? 1 : 0;
  p.slowVibrato = present && bestLag >= 8 ? 1 : 0;
  p.vibratoPresence += ((present ? 1 : 0) - p.vibratoPresence) * g.frameCoef80ms;
  if (present && t - p.presentSince >= 0.3 * g.rate) p.lastLongPresence = t;
  // For one second after a vibrato that lasted 0.3 seconds the weight is 1. Otherwise it starts
  // from a floor that shrinks with unsteadiness: with u at 0 and presence at 0.5 it is 0.35 + 0.65
  // * 0.5 = 0.675.
  const double a = t - p.lastLongPresence < g.rate ? 1 : 0.35 * (1 - u);
  return a + (1 - a) * p.vibratoPresence;
}

// The allowed-note band around the reference pitch r: the excess of offset o
// beyond the nearest allowed notes below and above (within 7 semitones).
double bandExcess(const DecodedNotes& notes, double r, double o) {
  double above = 1e9, below = -1e9;
  // With r at 60.4 and notes 60 and 62 allowed, the band runs from -0.4 to 1.6. An offset of 2
  // then exceeds it by 0.4, and an offset of 0.5 by nothing.
  const double up = std::ceil(r), down = std::floor(r);
  for (int j = 0; j <= 7; ++j) {
    if (above == 1e9 && noteAllowed(notes, up + j)) above = up + j - r;
    if (below == -1e9 && noteAllowed(notes, down - j)) below = down - j - r;
  }
  // Without an allowed note on both sides there is no band, and no excess is reported.
  if (above == 1e9 || below == -1e9) return 0;
  return o > above ? o - above : o < below ? o - below : 0;
}

}  // namespace

// Sets the edit fields and the tuning offset that songFollow and ask read, so it must run before
// them. Without edits the fields keep their "none" values.
void readEditInForce(TuneCore& core, double t) {
  PlannerState& p = core.planner;
  const DecodedNotes& n = core.notes;
  p.editNoteNow = -1;
  p.editLeaveNow = 0;
  p.editChordNow = p.editChordNextNow = p.editVoiceNow = -1;
  if (core.settings.engine4Plus == 1 && n.editCount > 0) {
    // The edit ring holds 256 entries, so after 300 edits the oldest one still readable is number
    // 44.
    const double oldest = std::max(0.0, n.editCount - 256);
    // Falls back to the oldest entry when no edit has started yet.
    double pick = oldest;
    for (double i = n.editCount - 1; i >= oldest; --i) {
      // An edit takes effect one frame hop after its time. Searching from the newest and stopping
      // at the first match relies on edits being stored in time order.
      if (n.editTime[static_cast<std::size_t>(static_cast<int64_t>(i) & 255)] <= t - core.geometry.frameHop) {
        pick = i;
        break;
      }
    }
    const auto s = static_cast<std::size_t>(static_cast<int64_t>(pick) & 255);
    p.editNoteNow = n.midiOn == 1 ? n.editMidiNote[s] : -1;
    p.editLeaveNow = n.leaveOn == 1 && n.editEdited[s] == 1 ? 1 : 0;
    p.editChordNow = n.editChord[s];
    p.editChordNextNow = n.editChordNext[s];
    p.editVoiceNow = n.editVoice[s];
  }
  const double singer = core.settings.singerShift;
  // A nonzero singer shift wins over the edit's voice value. That value counts half cents around
  // 100, so 200 gives 0.5 semitones and 100 gives 0.
  p.tuningOffset = singer != 0 ? singer : p.editVoiceNow >= 0 ? (p.editVoiceNow * 0.5 - 50) * 0.01 : 0;
}

void writeUnvoicedFrame(TuneCore& core, double c, double t, double clarity) {
  (void)clarity;
  PlannerState& p = core.planner;
  FrameRings& frames = core.frames;
  // Gaps of up to a quarter of a second keep the note and correction, so a short consonant does
  // not restart them.
  if (t - p.lastVoicedTime > 0.25 * core.geometry.rate) {
    frames.correction = 0;
    frames.targetNote = -1;
    p.fadeState = 1;
  }
  // Makes the next voiced frame count as the start of a stretch.
  p.voicedNow = 0;
  const std::size_t slot = ringSlot(c, kFrameSlots);
  frames.frameVoiced[slot] = 0;
  frames.frameDetected[slot] = frames.frameOutput[slot] = 0;
  frames.frameTarget[slot] = frames.targetNote;
  frames.frameAmp[slot] = frames.frameFormant[slot] = 1;
  frames.frameState[slot] = 0;
  frames.frameBandExcess[slot] = frames.frameMidiEdit[slot] = frames.frameAmount[slot] = 0;
  frames.frameUnfaded[slot] = 1 - p.fadeState;
  frames.frameSteadyPitch[slot] = frames.frameVibrato[slot] = 0;
}

// Expects the median, vibrato and tracker results for this frame to be in place already. Until the
// switch is made, target is the note of the previous frame; afterwards U is the note in force.
void decideVoicedFrame(TuneCore& core, const FrameFacts& facts) {
  PlannerState& p = core.planner;
  FrameRings& frames = core.frames;
  const TuneSettings& s = core.settings;
  const TuneGeometry& g = core.geometry;
  const DecodedNotes& notes = core.notes;
  const double c = facts.c, t = facts.t;
  const double T = g.frameHop / g.rate;

  // A voiced stretch after a long gap starts from nothing.
  const bool stretchStarts = p.voicedNow != 1;
  const double gap = (t - p.lastVoicedTime) / g.rate;
  if (stretchStarts) {
    if (gap > 0.25) {
      frames.correction = 0;
      frames.targetNote = -1;
    }
    p.fastPitch = p.medianPitch - p.vibrato.vibratoComponent;
    // Begins as if the pitch were moving, so the expression setting holds back the correction at
    // an onset.
    p.movement = 1;
    p.lfoPhase = 0;
    // The leftover smoothing offset keeps fading through a short gap: 20 ms of silence leaves
    // about 37 percent of it.
    p.smoothE2 = gap <= 0.25 ? p.smoothE2 * maths::exp(-gap / 0.02) : 0;
  }

  readEditInForce(core, t);
  songFollow(core, t);

  // Note queries.
  const double tc = s.conformOn == 1 ? s.transposeSemitones : 0;
  const double comp = p.vibrato.vibratoComponent;
  const double p0 = p.medianPitch - comp;
  const double plain = p0 + tc;
  // q1 asks with the vibrato removed and q2 with it left in. Later steps compare or choose between
  // the queries.
  const NoteQuery q1 = ask(core, plain);
  const NoteQuery q2 = ask(core, p.medianPitch + tc);
  p.pitchSmooth += (plain - p.pitchSmooth) * g.pitchSmoothCoef;
  const double target = frames.targetNote;
  const bool smoothingAllowed = s.engine11Plus != 1 || p.slopePeak < 40;
  // Smoothing applies only near the held note and fades in with its age: none at 0.08 seconds,
  // half at 0.14, full at 0.2. A new note is therefore judged on the unsmoothed pitch.
  const double smoothWeight = (smoothingAllowed ? 1 : 0) * (target >= 0 && std::fabs(target - plain) <= 0.8 ? 1 : 0) *
                              clamp01((p.noteAge - 0.08) / 0.12) * s.engine8Plus;
  const NoteQuery q3 = ask(core, plain + (p.pitchSmooth - plain) * smoothWeight);
  const NoteQuery q4 = ask(core, facts.means[0] + tc);
  // Shortly after the pitch settles, two agreeing means are a better guide than the running
  // values, unless vibrato was already under way.
  const bool justSettled = p.settleTime > 0 && t - p.settleTime < 0.08 * g.rate && facts.meansValid &&
                           std::fabs(facts.means[0] - facts.means[1]) <= 0.25 && q2.bestNote >= 0 &&
                           q4.bestNote >= 0 && p.vibrato.vibratoCycles < 2 &&
                           (p.vibratoPresent != 1 || p.settleTime < p.presentSince);
  NoteQuery chosen = justSettled ? q4 : s.engine8Plus == 1 ? q3 : q1;
  // Whether the note is left as sung comes from q1, whichever query supplies the candidate.
  const bool hold = q1.holdNote == 1;

  // Unsteadiness.
  const double j0 = s.engine8Plus == 1 && target >= 0 && std::fabs(chosen.bestNote - target) <= 2 && smoothingAllowed
                        ? 0.1
                        : 0.15;
  // The cap at 0.84 keeps the divisor below at 0.01 or more.
  const double clarityRef = std::min(s.clarityThreshold, 0.84);
  // The worse of jitter and clarity decides. With j0 at 0.15, a jitter of 0.2 gives 0.5.
  const double u = std::max(clamp01((p.pitchJitter - j0) / (0.25 - j0)),
                            clamp01((0.85 - facts.clarity) / (0.85 - clarityRef)));
  // Jumps to a new peak at once and then decays. The smoothing test above has already used the
  // previous frame's value.
  p.slopePeak = std::max(std::fabs(p.pitchSlope), p.slopePeak * g.slopeDecay);
  // Despite its name, this is 1 while the slope peak is below 40 and 0 during quick movement.
  const double fast = p.slopePeak < 40 ? 1 : 0;
  const double fastAlways = s.engine11Plus == 1 ? fast : 1;

  // Switching the note.
  double candidate = chosen.bestNote;
  double candidateCost = chosen.bestNoteCost;
  const bool trackerOn = s.decodeOn == 1 && s.proLevel >= 3;
  const double tracked = p.tracker.trackedNote;
  bool fromTracker = false;
  // The tracker's note is taken only when the unsmoothed query agrees with it, so the search ahead
  // cannot impose a note the current pitch does not support.
  if (trackerOn && tracked >= 0 && tracked != target && tracked == q2.bestNote && noteAllowed(notes, tracked)) {
    candidate = tracked;
    candidateCost = q2.bestNoteCost;
    chosen = q2;
    fromTracker = true;
  }
  if (candidate >= 0 && candidate != target) {
    // The age runs on while the candidate differs from the target, even if the candidate itself
    // changes.
    p.candidateAge += T;
  } else {
    p.candidateAge = 0;
  }
  // The margin a candidate must win by. A steady note older than 0.12 seconds needs 0.15 + 0.25 =
  // 0.4 with engine8Plus at 1 and no vibrato. Returning to the previous note within 0.12 seconds
  // costs 0.3 more, which damps flipping back and forth.
  const double thr = justSettled ? 0.05
                                 : 0.15 + 0.2 * u + 0.4 * p.vibrato.vibratoDepth * fast +
                                       0.25 * s.engine8Plus * clamp01(p.noteAge / 0.08) * fast +
                                       0.3 * s.engine8Plus * fastAlways * (candidate == p.previousTarget ? 1 : 0) *
                                           (p.noteAge < 0.12 ? 1 : 0);
  double next = target;
  if (candidate >= 0 && candidate != target) {
    // With no target, or one that is no longer allowed, the candidate needs no margin.
    bool change = target < 0 || !noteAllowed(notes, target);
    if (!change) {
      const int k = pitchClassOf(target);
      const bool outside = s.offNoteWeight > 0 && p.chordActive != 1 && notes.noteStates[static_cast<std::size_t>(k)] != 1;
      const double w = p.exemptNow == 1 || p.penaltyOff == 1 || outside ? 0 : notes.noteWeights[static_cast<std::size_t>(k)];
      const double distance =
          std::fabs(notes.centsOffset[static_cast<std::size_t>(k)] + target - (chosen.noteQuery - p.tuningOffset)) + w;
      // With a candidate cost of 0.2 and a margin of 0.4, a distance of 0.8 switches and one of
      // 0.55 does not. With engine8Plus at 1, a candidate that persists for 50 ms switches
      // regardless.
      change = candidateCost + thr < distance || (s.engine8Plus == 1 && p.candidateAge >= 0.05);
    }
    // When the tracker still names the current note, the frames ahead must also show the candidate
    // being held, which filters out brief excursions.
    if (change && trackerOn && tracked == target) {
      HeldSpans spans{g.frames150ms, g.frames40msA};
      const double pitch = candidate + notes.centsOffset[static_cast<std::size_t>(pitchClassOf(candidate))];
      change = isNoteHeld(p.ahead, spans, c, pitch, g.frames20msA, g.frames50ms, -1, tc - p.tuningOffset).held;
    }
    if (change) next = candidate;
  }
  const bool midiEdit = p.editNoteNow >= 0;
  // An edit's MIDI note overrides the choice without any margin, unless the note is left as sung.
  if (midiEdit && !hold) next = p.editNoteNow;
  if (next != target) {
    p.transitionActive = target >= 0 && s.transitionSamples > 0 ? 1 : 0;
    p.transitionStart = t;
    // Keeps the correction at the moment of the switch, so the transition starts from where the
    // output already is.
    p.transitionFrom = frames.correction;
    if (target < 0 || p.noteAge >= 0.06 || p.ownSpan < s.transitionSamples) {
      // Three tenths of the ending note's length, so quick passages get short transitions: 0.5
      // seconds at a rate of 48000 gives 7200 samples. It must be computed before noteAge is
      // cleared.
      p.ownSpan = std::max(0.3 * p.noteAge * g.rate, 1.0);
    }
    // With no earlier note there is nothing to glide from, so the overshoot term starts at zero.
    if (target < 0) p.glidePitch = next;
    p.previousTarget = target;
    p.pitchSmooth = plain;
    p.candidateAge = 0;
    frames.targetNote = next;
    p.noteAge = 0;
  }
  p.noteAge += T;
  const double U = frames.targetNote;
  p.targetCode = U < 0 ? 0 : hold ? 2 : midiEdit ? 4 : fromTracker ? 5 : 1;

  // Vibrato presence and the weight of the voice's own vibrato.
  double ownWeight = 1, compression = 1;
  if (s.engine8Plus == 1) {
    ownWeight = vibratoPresence(core, t, u);
    const double A = s.vibWidthOn == 1 ? std::sqrt(2 * p.vibratoEnergy) : 0;
    // Amplitude above 0.45 semitones is reduced to 40 percent of its excess: 0.95 becomes 0.65, a
    // factor of about 0.68.
    if (A > 0.45) compression = (0.45 + 0.4 * (A - 0.45)) / A;
  }

  // Correction toward the target.
  double goal = 0;
  if (U >= 0 && !hold) {
    const double previousGlide = p.glidePitch;
    p.glidePitch = (p.glidePitch - U) * g.frameDecay80ms + U;
    // The distance from the sung pitch to the tuned note, plus an overshoot that dies away as the
    // glide catches up. A step up of 2 semitones at full overshoot first adds 0.3.
    const double e = notes.centsOffset[static_cast<std::size_t>(pitchClassOf(U))] + U + p.tuningOffset +
                     0.15 * s.overshootAmount * (U - previousGlide) - plain;
    double w = 1;
    if (s.flexAmount > 0) {
      // Errors beyond F are left alone and those within 60 percent of it are fully corrected. At a
      // flex of 0.5, F is 0.575 and full correction ends at 0.345.
      const double F = 1 - 0.85 * s.flexAmount, full = 0.6 * F, a = std::fabs(e);
      w = a <= full ? 1 : a >= F ? 0 : smoothstep((F - a) / (F - full));
    }
    goal = e * w;
  }
  if (p.transitionActive == 1) {
    double span = s.transitionSamples;
    if (s.engine12Plus == 1) span = std::min(span, p.ownSpan);
    const double z = span > 0 ? clamp01((t - p.transitionStart) / span) : 1;
    // Blends the goal, not the correction itself, so the retune smoothing below still applies on
    // top.
    goal = p.transitionFrom + (goal - p.transitionFrom) * smoothstep(z);
    if (z >= 1) p.transitionActive = 0;
  }
  const double oldFast = p.fastPitch;
  p.fastPitch += (p0 - p.fastPitch) * g.frameCoef12ms;
  const double y = clamp01((std::fabs(g.frameConst83 * (p.fastPitch - oldFast)) - 3) / 7);
  p.movement += (smoothstep(y) - p.movement) * g.frameCoef8ms;
  if (!(p.movement > 1e-30)) p.movement = 0;
  double movement = p.movement;
  if (s.engine5Plus == 1) {
    // A negative flag means no verdict, and the last glide value is kept.
    if (p.glideFlag >= 0) p.glideMovement += (p.glideFlag - p.glideMovement) * g.frameCoef8ms;
    // Between a jitter of 0.11 and 0.15 the measure shifts from the fast pitch slope to the glide
    // value.
    movement += (p.glideMovement - movement) * clamp01((p.pitchJitter - 0.11) / 0.04);
  }
  goal *= 1 - s.expressionAmount * movement;
  const double ramp = clamp01((p.noteAge - 0.1) / 0.3);
  // Humanize lengthens the retune time only on sustained notes: nothing before 0.1 seconds, up to
  // 0.4 seconds extra from a note age of 0.4.
  const double tau = s.humanizeAmount * 0.4 * ramp + s.retuneSeconds;
  // A retune time of 0 gives a factor of 0, so the correction lands on the goal within this frame
  // and nothing is divided by zero.
  const double kRetune = tau > 0 ? maths::exp(-T / tau) : 0;
  frames.correction = kRetune * (frames.correction - goal) + goal;
  if (std::fabs(frames.correction) < 1e-12) frames.correction = 0;

  // Added vibrato and "life" noise.
  p.randomSeed = nextSeed(p.randomSeed);
  // The factor is 2 to the power -31, which maps the generator's range to -1 up to just below 1.
  const double r1 = p.randomSeed * 4.656612873077393e-10 - 1;
  // Looks one state ahead without storing it, so r2 equals the r1 of the next voiced frame.
  const double r2 = nextSeed(p.randomSeed) * 4.656612873077393e-10 - 1;
  p.noiseFast += (r1 - p.noiseFast) * g.frameCoef40Hz;
  p.noiseSlow += (p.noiseFast - p.noiseSlow) * g.frameCoef8Hz;
  p.drift[0] += (r1 - p.drift[0]) * g.frameCoefHalfHz;
  p.drift[1] += (r2 - p.drift[1]) * g.frameCoefHalfHz;
  const double w1 = std::clamp(19 * p.drift[0], -1.0, 1.0), w2 = std::clamp(19 * p.drift[1], -1.0, 1.0);
  p.lfoPhase += T * (1 + s.cvVaryAmount * 0.15 * w1) * s.cvRateHz * kTwoPi;
  // One subtraction is enough as long as a frame advances the phase by less than a full cycle.
  if (p.lfoPhase >= kTwoPi) p.lfoPhase -= kTwoPi;
  const double envelope = smoothstep(clamp01((p.noteAge - s.cvDelaySeconds) * s.cvSwellRate));
  const double shape = shapeOf(p.lfoPhase, s.cvShape);
  double v = shape * envelope;
  if (s.proLevel >= 4) {
    // The envelope rises at once but falls gradually, so a new note does not cut the added vibrato
    // off abruptly.
    p.lfoEnvelope = envelope >= p.lfoEnvelope ? envelope : p.lfoEnvelope + (envelope - p.lfoEnvelope) * g.frameCoef50msB;
    // Added vibrato gives way to the singer's own. With a depth setting of 0.4 it is full up to a
    // sung depth of 0.1 and gone at 0.3.
    const double gateGoal =
        s.cvDepthAmount > 0 ? 1 - smoothstep(clamp01((p.vibrato.vibratoDepth - s.cvDepthAmount / 4) / (s.cvDepthAmount / 2)))
                            : 1;
    p.addedVibratoGate += (gateGoal - p.addedVibratoGate) * g.frameCoef50msB;
    v = shape * p.lfoEnvelope * p.addedVibratoGate;
  }
  if (hold) v = 0;
  const double noise = hold ? 0 : (p.noiseFast - p.noiseSlow) * s.lifeAmount;

  // Smoothing of the correction late in a note.
  const auto cslot = static_cast<std::size_t>(static_cast<int64_t>(c) & (kCorrectionSlots - 1));
  p.correctionRing[cslot] = frames.correction;
  // For the first 0.2 seconds the average restarts with each frame, so the pull toward a new note
  // does not leak into it.
  if (p.noteAge <= T / 2 + 0.2) {
    p.correctionSum = frames.correction;
    p.correctionCount = 1;
  } else {
    p.correctionSum += frames.correction;
    p.correctionCount += 1;
    if (p.correctionCount > g.frames120ms) {
      // Removes the value that leaves the window, so the sum covers the latest frames120ms
      // corrections without being added up again.
      p.correctionSum -= p.correctionRing[static_cast<std::size_t>(static_cast<int64_t>(c - g.frames120ms) &
                                                                   (kCorrectionSlots - 1))];
      p.correctionCount = g.frames120ms;
    }
    if (std::fabs(p.correctionSum) < 1e-12) p.correctionSum = 0;
  }
  const double sRamp = clamp01((p.noteAge - 0.23) / 0.08);
  const double aRetune = clamp01((s.retuneSeconds - 0.003) / 0.007) * std::min(s.vibratoAmount, 1.0);
  const double r = s.effectiveEngine >= 25 && !midiEdit && !hold ? 1 : 0;
  const double wanted = aRetune * smoothstep(sRamp) * r;
  const double previousW = p.smoothWeight, previousE1 = p.smoothE1;
  // The weight can rise from 0 to 1 in 40 ms at the fastest but may fall at once; smoothE2 covers
  // the fall.
  p.smoothWeight = std::min(wanted, previousW + 2 * T / 0.08);
  // Added to the output, this moves the correction toward its recent average by the current
  // weight.
  p.smoothE1 = p.smoothWeight * (p.correctionSum / p.correctionCount - frames.correction);
  if (std::fabs(p.smoothE1) < 1e-12) p.smoothE1 = 0;
  // Hands over the share of the offset that the falling weight would drop, to fade with a 20 ms
  // time constant instead of stepping. A fall from 0.8 to 0.4 hands over half.
  if (p.smoothWeight < previousW && previousW > 0) p.smoothE2 += (1 - p.smoothWeight / previousW) * previousE1;
  p.smoothE2 *= maths::exp(-T / 0.02);
  if (hold) p.smoothE2 = 0;

  // Fade of the planned spacing.
  const double fadeGoal = U >= 0 && !hold ? 0 : 1;
  p.fadeState += (fadeGoal - p.fadeState) * g.frameCoef15ms;
  // The one-step approach never quite reaches its ends, so values close to them are snapped.
  if (p.fadeState < 1e-6) p.fadeState = 0;
  if (p.fadeState > 0.999999) p.fadeState = 1;

  // The output pitch.
  p.vibratoScale += ((p.vibrato.vibratoDepth <= 0.75 || s.vibWidthOn != 1 ? 1 : 0) - p.vibratoScale) * g.frameCoef60ms;
  if (p.vibratoScale < 1e-6) p.vibratoScale = 0;
  if (p.vibratoScale > 0.999999) p.vibratoScale = 1;
  const double V = s.engine8Plus == 1 ? comp * ownWeight * compression : comp;
  // With the scale at 1, an amount of 0 removes the voice's own vibrato and 1 leaves it as sung.
  // When the scale falls to 0, which happens for wide vibrato with vibWidthOn set, it is kept
  // unchanged.
  const double keep = 1 + (s.vibratoAmount - 1) * p.vibratoScale;
  const double added = v * (1 + 0.3 * s.cvVaryAmount * w2) * s.cvDepthAmount;
  const std::size_t slot = ringSlot(c, kFrameSlots);
  const double detected = facts.detected;
  // A note left as sung gets the pitch shift and nothing else. Otherwise the vibrato part is taken
  // out and put back scaled before the corrections are added.
  frames.frameOutput[slot] = hold ? detected + s.pitchShift
                                  : detected - V + V * keep + frames.correction + p.smoothE1 + p.smoothE2 + noise +
                                        s.pitchShift + added;
  frames.frameVoiced[slot] = 1;
  frames.frameDetected[slot] = detected;
  frames.frameTarget[slot] = U;
  frames.frameAmp[slot] = 1 + s.cvAmpAmount * 0.16 * v;
  // Turns semitones into a ratio; full vibrato at an amount of 1 shifts by half a semitone.
  frames.frameFormant[slot] = maths::powEs(2, s.cvFormantAmount * 0.5 * v / 12);
  frames.frameState[slot] = hold ? 1 : 0;
  // Reported as 0 for an edit's MIDI note, which may deliberately lie outside the allowed notes.
  frames.frameBandExcess[slot] = midiEdit ? 0 : bandExcess(notes, plain - p.tuningOffset, frames.correction);
  frames.frameMidiEdit[slot] = midiEdit ? 1 : 0;
  frames.frameUnfaded[slot] = 1 - p.fadeState;
  // Nonzero only late in a note, fading in between 0.25 and 0.35 seconds, and reduced by vibrato
  // or by active correction.
  frames.frameAmount[slot] =
      (1 - p.vibratoPresence) * s.engine12Plus * p.fadeState * clamp01((p.noteAge - 0.25) / 0.1);
  // Written last, because the gap at the top is measured from the previous voiced frame.
  p.lastVoicedTime = t;
  p.voicedNow = 1;
}

}  // namespace zent::tune::main
