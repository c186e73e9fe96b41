// The frame planner of engines 3 and up, first half: the frame step, the
// pitch jitter of the marks, the look-ahead estimates, the note tracker,
// median, slope, settling, vibrato analysis and the glide test of the
// planned frame. The decision half is planner_decision.cpp.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/core.h"
#include "engine/tune/main/planner_decision.h"

namespace zent::tune::main {

namespace {

EstimateContext estimateContext(const TuneCore& core, double aheadMode) {
  EstimateContext context;
  context.pitchOrigin = core.settings.pitchOrigin;
  context.windowSpan = core.geometry.windowSpan;
  context.windowMarksMax = core.settings.windowMarksMax;
  context.engine5Plus = core.settings.engine5Plus;
  context.engine12Plus = core.settings.engine12Plus;
  context.aheadMode = aheadMode;
  return context;
}

// The cursor only moves forward, so the frames asked with one cursor must rise. Each call
// overwrites the est* results in the mark history. A voiced estimate that is kinded is stored as
// not voiced.
void estimateInto(TuneCore& core, double k, double& cursor, double aheadMode) {
  MarkHistory& marks = core.marks;
  marks.estimatePitchAt(k * core.geometry.frameHop, cursor, estimateContext(core, aheadMode));
  core.planner.ahead.write(k, marks.estVoiced == 1 && marks.estKinded == 0, marks.estState, marks.estPitchNear);
}

// Jitter of the marks' log periods (second difference), per mark of a run.
void markJitter(TuneCore& core) {
  PlannerState& p = core.planner;
  const MarkHistory& marks = core.marks;
  const double n = marks.markCount;
  // Each mark is examined once. The start stays at 3 or above and within the newest 1020 marks, so
  // that k - 3 exists and its ring slot is not yet overwritten.
  for (double k = std::max({p.lastExamined + 1, n - 1020, 3.0}); k <= n - 1; ++k) {
    const double seg = marks.markSegment[marks.slot(k)];
    if (marks.markSegment[marks.slot(k - 1)] != seg || marks.markSegment[marks.slot(k - 2)] != seg ||
        marks.markSegment[marks.slot(k - 3)] != seg) {
      continue;
    }
    const double l0 = marks.markLogPeriod[marks.slot(k)], l1 = marks.markLogPeriod[marks.slot(k - 1)],
                 l2 = marks.markLogPeriod[marks.slot(k - 2)];
    // An even glide cancels out: pitches 60, 60.1, 60.2 give 0, while 60, 60.3, 60 give 0.6,
    // capped to 0.4.
    const double d = std::min(0.4, std::fabs(2 * l1 - l0 - l2) * kSemitonesPerLog);
    // The decay follows the mark's length, which makes the smoothing time 0.15 s at any pitch: at
    // 48000 Hz a period of 240 keeps exp(-240 / 7200), about 97%, of the old value.
    p.pitchJitter = d + (p.pitchJitter - d) * maths::exp(-marks.markPeriod[marks.slot(k)] / (0.15 * core.geometry.rate));
    if (!(p.pitchJitter > 1e-30)) p.pitchJitter = 0;
  }
  p.lastExamined = std::max(p.lastExamined, n - 1);
}

// The edit values of frame f for the tracker (the rule of the edit in force).
void trackerFrameEdit(const DecodedNotes& notes, double time, double& midi, bool& leave, double& chord,
                      double& nextChord, double& voice) {
  // -1 stands for no value, and it remains if there are no edits.
  midi = -1;
  leave = false;
  chord = nextChord = voice = -1;
  if (notes.editCount <= 0) return;
  // Only the newest 256 edits are still in the ring. The search runs back from the newest to the
  // first one at or before `time`, and falls back on the oldest kept.
  const double oldest = std::max(0.0, notes.editCount - 256);
  double pick = oldest;
  for (double i = notes.editCount - 1; i >= oldest; --i) {
    if (notes.editTime[static_cast<std::size_t>(static_cast<int64_t>(i) & 255)] <= time) {
      pick = i;
      break;
    }
  }
  const auto s = static_cast<std::size_t>(static_cast<int64_t>(pick) & 255);
  midi = notes.midiOn == 1 ? notes.editMidiNote[s] : -1;
  leave = notes.leaveOn == 1 && notes.editEdited[s] == 1;
  chord = notes.editChord[s];
  nextChord = notes.editChordNext[s];
  voice = notes.editVoice[s];
}

// Steps the note tracker from where it stopped through the look-ahead, then has it settle frame c.
void runTracker(TuneCore& core, double c) {
  PlannerState& p = core.planner;
  NoteTracker& tr = p.tracker;
  const TuneSettings& s = core.settings;
  const double hop = core.geometry.frameHop;
  const double ahead = std::min(s.lookAheadFrames, kTrackerMaxAhead);
  const double end = c + ahead;
  // A tracker that stands outside c .. end + 1 has lost touch with the planned frame, after a jump
  // for instance, and begins again at c.
  if (tr.trackerNext > end + 1 || tr.trackerNext < c) tr.restartAt(c);
  ChordContext context{s.offNoteWeight, s.songFollowAmount, s.proLevel};
  const double e8 = core.geometry.frames8ms;
  for (double f = tr.trackerNext; f <= end; ++f) {
    // Frame c is always stepped. Later ones go in only while their estimate has state 2, because
    // planFrame may still re-estimate the others.
    if (f > c && (f >= p.ahead.aheadLimit || !p.ahead.usable(f) || p.ahead.state(f) != 2)) break;
    double midi, chord, nextChord, voice;
    bool leave;
    trackerFrameEdit(core.notes, f * hop - hop, midi, leave, chord, nextChord, voice);
    // A nonzero singer shift overrides the edit's voice value, where 100 means no offset and 120
    // gives 0.1; -1, no value, gives 0.
    const double offset = s.singerShift != 0 ? s.singerShift : voice >= 0 ? (voice * 0.5 - 50) * 0.01 : 0;
    chordClassWeights(core.notes, context, tr.trackerStates.data(), tr.trackerWeights.data(), chord, nextChord,
                      p.exemptNow);
    if (s.proLevel >= 2)
      for (double& w : tr.trackerWeights) w *= 0.5;
    TrackerFrame frame;
    frame.usable = p.ahead.usableVoiced(f);
    frame.pitch = p.ahead.pitch(f) + (s.conformOn == 1 ? s.transposeSemitones : 0) - offset;
    // Semitones per second over 8 ms, or 0 when the earlier frame has no voiced pitch.
    frame.slope = p.ahead.usableVoiced(f - e8) ? (p.ahead.pitch(f) - p.ahead.pitch(f - e8)) / 0.008 : 0;
    frame.midiNote = midi;
    frame.leave = leave;
    tr.step(f, frame, core.notes, s.proLevel);
  }
  // Comes after the steps, so that the choice for c can draw on the frames beyond it.
  tr.backtrack(c);
}

// Mean of the medians of frames k, k-1, k-2 (planned, voiced).
bool threeFrameMean(const AheadRings& r, double k, double& mean) {
  // One frame that is not voiced and usable fails the whole mean, and the output is then left
  // untouched.
  double sum = 0;
  for (double j = k; j > k - 3; --j) {
    if (!r.usableVoiced(j)) return false;
    sum += r.median(j);
  }
  mean = sum / 3;
  return true;
}

// Detects a pitch that has just arrived at a new level: steady over the last 8 ms, but moved at
// least 0.75 semitone from 40 ms ago. The means go into facts even when no settling is found.
void settleTest(TuneCore& core, double c, double t, FrameFacts& facts) {
  PlannerState& p = core.planner;
  const TuneSettings& s = core.settings;
  const double e8 = core.geometry.frames8ms;
  // At 48000 Hz and a hop of 64 this is 30 frames; the minimum of 1 keeps the compared frames
  // apart.
  const double f40 = std::max(1.0, roundHalfUp(0.04 * core.geometry.rate / core.geometry.frameHop));
  double mc = 0, m8 = 0, m40 = 0;
  facts.meansValid = threeFrameMean(p.ahead, c, mc) && threeFrameMean(p.ahead, c - e8, m8);
  facts.means[0] = mc;
  facts.means[1] = m8;
  if (!facts.meansValid || !threeFrameMean(p.ahead, c - f40, m40)) return;
  facts.means[2] = m40;
  if (std::fabs(mc - m8) > 0.12 || std::fabs(mc - m40) < 0.75) return;
  const bool recent = p.settleTime > 0 && t - p.settleTime < 0.25 * core.geometry.rate;
  bool steadyBefore = true;
  // The old level must have been held as well, checked at three earlier points, 8 ms apart. A
  // settling within the last 0.25 s waives this.
  for (int j = 1; j <= 3 && steadyBefore; ++j) {
    double mj = 0;
    steadyBefore = threeFrameMean(p.ahead, c - f40 - j * e8, mj) && std::fabs(mj - m40) <= 0.12;
  }
  if (!steadyBefore && !recent) return;
  if (p.noteAge >= 0.25) return;
  const bool allowed = s.engine12Plus == 1 ||
                       (s.pitchShift == 0 && s.formantRatio == 1 && s.proLevel >= 1 && p.chordActive == 1);
  if (!allowed) return;
  // Repeated hits belong to one settling, so the start stays while settleTime moves on.
  if (!recent) p.settleStart = t;
  p.settleTime = t;
}

// Least-squares line through the steady pitch of the recent frames.
void glideTest(TuneCore& core, double c, double t, double wasVoiced) {
  PlannerState& p = core.planner;
  const FrameRings& frames = core.frames;
  const double hop = core.geometry.frameHop, rate = core.geometry.rate, T = hop / rate;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  // Walks back until a frame is unvoiced, overwritten in the ring or older than the present voiced
  // stretch. Frame c is exempt from the check; planFrame has just filled in its slot.
  for (double k = c; k > c - core.geometry.frames40msMin6; --k) {
    const std::size_t slot = ringSlot(k, kFrameSlots);
    if (k != c && (k < 0 || frames.frameTag[slot] != k || frames.frameVoiced[slot] != 1 ||
                   k * hop < p.stretchStart)) {
      break;
    }
    // Counting x from c keeps the sums small however long the stream runs.
    const double x = k - c, y = frames.frameSteadyPitch[slot];
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
  }
  const double spread = sxx - sx * sx / std::max(n, 1.0);
  p.glideValid = 0;
  bool significant = false;
  if (n >= 6 && spread > 0) {
    const double slope = (sxy - sx * sy / n) / spread;
    const double intercept = (sy - slope * sx) / n;
    // The squared error of the line, expanded into the sums so that no second pass is needed.
    // Rounding could take it just below zero, hence the max.
    const double residual = std::max(0.0, syy - 2 * intercept * sy - 2 * slope * sxy + n * intercept * intercept +
                                              2 * slope * intercept * sx + slope * slope * sxx);
    const double variance = residual / (n - 2);
    // Neighbouring frames share marks and are not independent, so the variance is scaled by the
    // frames that two windows or two periods cover. The slope must then exceed four standard
    // errors.
    const double span = std::max(1.0, std::max(2 * core.geometry.windowSpan, 2 * core.marks.pendingPeriod) / hop);
    significant = std::fabs(slope) > 4 * std::sqrt(span * variance / spread);
    // From semitones per frame to semitones per second: with a hop of 64 at 48000 Hz, 0.01 per
    // frame is 7.5.
    p.glideSlope = slope / T;
    p.glideValid = 1;
  }
  // -1 means that this stretch has no verdict yet.
  const double previous = wasVoiced == 1 ? p.glideFlag : -1;
  const bool recent = t - p.glideSince < 0.06 * rate;
  const double candidate = p.glideValid == 1 && std::fabs(p.glideSlope) > 6.5 && significant ? 1 : 0;
  bool take = false;
  if (previous >= 0) {
    // A standing verdict flips only after 60 ms, which prevents chatter around the limit.
    take = p.glideValid == 1 && candidate != previous && !recent;
  } else {
    // The first verdict is taken as soon as a line fits, except that a slope of 3 or more that
    // does not yet count as a glide waits out the first 60 ms.
    take = p.glideValid == 1 && !(candidate == 0 && std::fabs(p.glideSlope) >= 3 && recent);
  }
  if (take) {
    p.glideFlag = candidate;
    p.glideSince = t;
  } else {
    p.glideFlag = previous;
    // Sets the 60 ms running from the first frame of the stretch.
    if (wasVoiced != 1) p.glideSince = t;
  }
}

}  // namespace

// Plans at most one frame. False means that the marks do not reach far enough and nothing has
// advanced; true covers unvoiced frames too.
bool planFrame(TuneCore& core, bool force) {
  PlannerState& p = core.planner;
  FrameRings& frames = core.frames;
  const MarkHistory& marks = core.marks;
  const TuneSettings& s = core.settings;
  const TuneGeometry& g = core.geometry;
  const double hop = g.frameHop;
  const double c = frames.frameCounter;
  const double t = c * hop;
  const double period = marks.pendingPeriod;

  // Step: how far the marks allow planning.
  double limit = marks.runEnd, slack = 0;
  p.aheadMode = 0;
  if (marks.runOpen == 1) {
    // An open run is trusted up to the predicted end of its next cycle, a closed one only to
    // runEnd.
    limit = marks.pendingMarkPos + marks.markPosOffset + period;
    slack = s.currentMode != 2 ? s.analysisDelay : (s.engine5Plus == 1 ? period : 0);
    // A forced call in mode 2 may plan up to two periods past the limit, on an estimate made in
    // ahead mode.
    if (force && s.currentMode == 2 && t < limit + 2 * period) p.aheadMode = 1;
  }
  // Unforced, the slack must fit as well: with limit 10000 and slack 500 a frame at 9472 is
  // planned, one at 9536 waits.
  if ((limit <= t && p.aheadMode == 0) || !(force || t + slack < limit)) {
    p.aheadMode = 0;
    return false;
  }
  frames.frameCounter = c + 1;

  markJitter(core);

  // Look-ahead estimates up to the slack.
  const double h = std::min(limit - t - 1, slack);
  // In ahead mode h can be negative, which puts last before c and skips the look-ahead.
  const double last = c + std::floor(h / hop);
  double k = c + 1;
  while (k <= last && k < p.ahead.aheadLimit && p.ahead.usable(k) && p.ahead.state(k) == 2) k += 1;
  // A copy, so that looking ahead does not move the planned frame's own cursor past c.
  core.aheadCursor = core.frameCursor;
  for (; k <= last; ++k) {
    estimateInto(core, k, core.aheadCursor, 0);
    p.ahead.aheadLimit = std::max(p.ahead.aheadLimit, k + 1);
  }
  // Frame c is estimated after the look-ahead, because the code below reads the est* results and
  // they must belong to c.
  estimateInto(core, c, core.frameCursor, p.aheadMode);
  p.aheadMode = 0;
  p.ahead.aheadLimit = std::max(p.ahead.aheadLimit, c + 1);

  if (s.decodeOn == 1) runTracker(core, c);

  // Frame record.
  const std::size_t slot = ringSlot(c, kFrameSlots);
  frames.frameTag[slot] = c;
  core.detector.queryTime = t;
  core.detector.readBlockRecord();
  const double clarity = core.detector.queryClarity;
  frames.frameClarity[slot] = clarity;
  if (marks.estVoiced != 1) {
    writeUnvoicedFrame(core, c, t, clarity);
    return true;
  }
  // Taken before the decision half runs, so it still tells whether the previous frame was voiced.
  const double wasVoiced = p.voicedNow;
  if (wasVoiced != 1) p.stretchStart = t;

  // Median and slope.
  p.medianPitch = framesMedian(p.ahead, c);
  // Stored before settleTest, which reads the median of c back from this ring.
  p.ahead.frameMedian512[static_cast<std::size_t>(AheadRings::slot(c))] = p.medianPitch;
  const FrameSlope slope = frameSlope(p.ahead, c, marks.estState, g.frames8ms, 0.008);
  p.pitchSlope = slope.slope;
  p.slopeKnown = slope.known ? 1 : 0;
  p.penaltyOff = s.currentMode != 2 && s.decodeOn != 1 && s.proLevel >= 5 &&
                         (!slope.known || std::fabs(p.pitchSlope) > 6) && (s.offNoteWeight <= 0 || p.chordActive == 1)
                     ? 1
                     : 0;

  FrameFacts facts;
  facts.c = c;
  facts.t = t;
  facts.clarity = clarity;
  facts.detected = marks.estPitch;
  settleTest(core, c, t, facts);

  // Vibrato analysis of the median.
  const double m = p.medianPitch;
  if (wasVoiced != 1) p.vibrato.restart(m, t);
  const double minRate = s.effective21Plus == 1 && p.slowVibrato == 1 ? 3.2 : 3.8;
  p.vibrato.step(m, t, hop / g.rate, g.rate, g.frameCoef200msA, minRate);
  // The glide test fits its line to this pitch without vibrato, so it has to be written first.
  frames.frameSteadyPitch[slot] = m - p.vibrato.vibratoComponent;
  frames.frameVibrato[slot] = p.vibrato.vibratoComponent;
  frames.frameVoiced[slot] = 1;  // counted by the glide test now; the decision rewrites the frame
  glideTest(core, c, t, wasVoiced);

  decideVoicedFrame(core, facts);
  return true;
}

}  // namespace zent::tune::main
