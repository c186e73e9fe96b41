/*
 * Works as a two-state loop. With no run open it walks runEnd forward one hop at a time until a
 * voiced block has enough input, then records a first mark near the strongest energy rise. With a
 * run open it predicts the next cycle from the newest mark, refines the length by period search,
 * and either records a mark or closes the run. The run state lives in MarkHistory, so a call may
 * return between steps and the next one resumes there. A step that lacks input or a block record
 * sets trackDueTime and returns before changing the run.
 */
#include "engine/tune/main/mark_tracker.h"

#include <algorithm>
#include <cmath>

#include "engine/tune/kernel/period.h"
#include "engine/tune/kernel/tables.h"
#include "engine/tune/main/ring_reads.h"

namespace zent::tune::main {

namespace {

// Indices into search, which trackPeriod and alignPulse receive as one array together with the
// slot numbers to use. The array has six entries, one per index.
enum : int { kPos = 0, kWidth, kPeriod, kScore, kOffset, kLimit };

// Shifts a phase error by whole periods into -period/2 .. period/2: with period 100 an error of
// 130 becomes 30, while 50 and -50 stay as they are.
double wrapPhase(double error, double period) {
  const double half = period / 2;
  // With a zero or negative period the loops below would never end; the negated test also turns a
  // NaN period into 0.
  if (!(period > 0)) return 0;
  while (error > half) error -= period;
  while (error < -half) error += period;
  return error;
}

}  // namespace

// Clears only the tracker's own values. The run state sits in MarkHistory and has its own reset.
void MarkTracker::reset() {
  trackDueTime = 0;
  std::fill(std::begin(search), std::end(search), 0.0);
}

// Sums squares over from, from + 1, ... below from + count, so a count of zero or less gives 0.
double MarkTracker::energy(const TrackerContext& context, double from, double count) const {
  double sum = 0;
  for (double t = from; t < from + count; t += 1) {
    const double x = context.mid[ringIndex(t, context.midMask)];
    sum += x * x;
  }
  return sum;
}

// The first s in [from, from + count) where the energy of the `width`
// samples from s rises most over the `width` samples before s.
double MarkTracker::strongestOnset(const TrackerContext& context, double from, double count, double width) const {
  const auto sq = [&](double t) {
    const double x = context.mid[ringIndex(t, context.midMask)];
    return x * x;
  };
  // Both windows are summed once here and then slid, so each further candidate costs four samples
  // instead of two full sums.
  double after = energy(context, from, width);
  double before = energy(context, from - width, width);
  // The ratio below cannot fall under about -1, so -2 lets the first candidate win.
  double best = -2, bestAt = from;
  for (double s = from; s < from + count; s += 1) {
    if (s > from) {
      // Moves both windows up one sample. With width 4 and s = 10 the later window becomes 10..13
      // (gains 13, loses 9) and the earlier one 6..9 (gains 9, loses 5).
      after += sq(s + width - 1) - sq(s - 1);
      before += sq(s - 1) - sq(s - width - 1);
    }
    // The small constant keeps silence from dividing 0 by 0; the ratio is then 0 everywhere and
    // the strict comparison returns `from`.
    const double ratio = (after - before) / (after + before + 1e-20);
    if (ratio > best) {
      best = ratio;
      bestAt = s;
    }
  }
  return bestAt;
}

// The start period goes in and the found one comes back through the same slot, so a result equal
// to the start means that the search did not move. The callers rely on that.
double MarkTracker::searchPeriod(const TrackerContext& context, double m, double d, double period, double spread,
                                 double& score) {
  search[kPos] = m;
  search[kWidth] = d;
  search[kPeriod] = period;
  trackPeriod(context.mid, context.midMask, search, kPos, kWidth, kPeriod, spread, kScore);
  score = search[kScore];
  return search[kPeriod];
}

// Each pass either skips a hop, opens a run, adds a mark or closes the run. At the step bound
// trackDueTime is left as it was, and the next call goes on from the stored run state.
void MarkTracker::trackMarks(MarkHistory& marks, LiveDetector& detector, const TrackerContext& context) {
  const double avail = context.inputClock - context.markLag;
  const double engine = context.engine;
  for (int stepCount = 0; stepCount < 4096; ++stepCount) {
    if (marks.runOpen == 0) {
      detector.queryTime = marks.runEnd;
      detector.readBlockRecord();
      if (detector.blockReady == 0) {
        trackDueTime = detector.blockDueTime;
        return;
      }
      if (detector.queryVoiced == 0) {
        marks.runEnd += context.frameHop;
        continue;
      }
      const double p = detector.queryPeriod;
      const double cycle = std::ceil(p);
      // The energy test and onset search read no further than runEnd + cycle - 1, so this wait
      // covers both. With runEnd 1000 and p = 200.4 the cycle is 201 and the input must reach
      // 1203.
      const double need = marks.runEnd + cycle + 2;
      if (avail < need) {
        trackDueTime = need;
        return;
      }
      // Passes over a start whose period lies within 3% of the longest one (low voice setting), or
      // whose first cycle has under 1% of the energy, 20 dB down, of the newest cycle available.
      const bool skip =
          (context.lowVoice4Plus == 1 && p > 0.97 * context.longestPeriod) ||
          (engine >= 3 && energy(context, marks.runEnd, cycle) < 0.01 * energy(context, avail - cycle, cycle));
      if (skip) {
        marks.runEnd += context.frameHop;
        continue;
      }
      // A quarter cycle, but at least 2 samples; both branches give 2 at p = 8.
      const double width = p >= 8 ? std::floor(p / 4) : 2;
      const double onset = strongestOnset(context, marks.runEnd - width, cycle, width);
      marks.segmentId += 1;
      // Must be read before recordMark appends, so that it is the index of the run's first mark.
      marks.segmentStart = marks.markCount;
      marks.markPosOffset = 0;
      // The mark sits 5% of a period after the onset, 10 samples for p = 200. The realignment
      // further down aims at the same point.
      marks.pendingMarkPos = onset + roundHalfUp(0.05 * p);
      marks.pendingPeriod = p;
      marks.runOpen = 1;
      marks.recordMark();
      continue;
    }

    const double d = marks.pendingPeriod, m = marks.pendingMarkPos;
    const double n = m + d;
    detector.queryTime = n;
    detector.readBlockRecord();
    const bool voiced = detector.queryVoiced == 1, ready = detector.blockReady == 1;
    const double blockPeriod = detector.queryPeriod, clarity = detector.queryClarity;
    // The run goes on with its own period when the block shows a peak but is not voiced. It also
    // does so while the block is not ready: from engine 5 on at once, in engines 3 and 4 only if
    // the block is due later than latencySamples + n.
    const bool keepOwn =
        (ready && clarity > 0 && !voiced) || (!ready && !voiced && clarity > 0 && engine >= 3 &&
                                              (engine >= 5 || context.latencySamples + n < detector.blockDueTime));
    const double e = keepOwn ? d : blockPeriod;
    // A detector period within 3% of the last one counts as unchanged: with d = 200, 204 gives 200
    // but 210 is taken.
    const double dv = (e / d > 0.97 && e / d < 1.03) ? d : e;

    const bool twoMarks = marks.markCount - 2 >= marks.segmentStart;
    const double dq = twoMarks ? marks.markPeriod[marks.slot(marks.markCount - 2)] : 0;
    // Carries the last change of period on by the same ratio, limited to 6%: 200 then 204 predicts
    // 208.08, while 200 then 220 predicts 233.2.
    double r = twoMarks && dq > 0 ? d / dq : 1;
    r = std::clamp(r, 1 / 1.06, 1.06);
    const double dm = d * r;

    double need, dt;
    if (engine < 3) {
      dt = std::max(dv, d);
      need = std::max(std::ceil(dv / 24), 2.0) + 2 * roundHalfUp(std::max(dv, d)) + roundHalfUp(m) + 4;
    } else {
      dt = std::max(dv, d);
      if (engine >= 4) dt = std::max(dt, dm);
      double dl = std::ceil(dv / 24);
      if (engine >= 4) dl = std::max(dl, std::ceil(2 * dm / 24));
      dl = std::max(dl, 2.0);
      const double dh = std::ceil(std::fabs(marks.markPosOffset)) + std::floor(dt / 3) + 2;
      const double shortNeed = dl + roundHalfUp(m) + roundHalfUp(dt) + std::max(std::ceil(dt / 2), dh) + 4;
      const double longNeed = dl + roundHalfUp(m) + roundHalfUp(dt) + std::floor(dt / 2) + std::floor(dt / 4) + 4;
      // The run has two marks and none of its grains is rendered yet, so those marks may still be
      // moved. The longer wait leaves half plus a quarter cycle of input after the new mark for
      // the onset search. With dt = dv = 200 and no offset in engine 3 it asks for m + 363 instead
      // of m + 313.
      const bool thirdUnrendered = marks.markCount == marks.segmentStart + 2 &&
                                   (context.grainSegment != marks.segmentId || context.regionGrains == 0);
      need = thirdUnrendered ? std::max(shortNeed, longNeed) : shortNeed;
    }

    if (!ready && !voiced && !keepOwn) {
      trackDueTime = detector.blockDueTime;
      return;
    }
    // Ending the run reads no audio, so this case does not wait for `need`.
    const bool end = ready && clarity == 0 && !voiced;
    if (avail < need && !end) {
      trackDueTime = need;
      return;
    }

    bool closeRun = end;
    double a = d;
    if (!end) {
      double score;
      a = searchPeriod(context, m, d, dv, 1, score);
      bool trend = false;
      if (engine >= 4) {
        const double spread = (r > 0.995 && r < 1.005 && a != dv) ? 0 : 2;
        double score2;
        // The second search starts from the extrapolated period. Its result counts only if it
        // moved off that start and either stays within d / 24 of the last period or changes in the
        // same direction as before: 200, 204, 207 gives 4 * 3 > 0.
        const double a2 = searchPeriod(context, m, d, dm, spread, score2);
        const bool continuesTrend = twoMarks && (d - dq) * (a2 - d) > 0;
        const bool counts = a2 != dm && (std::fabs(a2 - d) <= d / 24 || continuesTrend);
        if (!counts) score2 = -2;
        // A first search that stayed on its start gives way to a counted second result even if
        // that one scores lower; -2 marks a discarded result.
        if ((a == dv && score2 > -2) || score2 > score) {
          a = a2;
          score = score2;
          trend = continuesTrend;
        }
      }
      // A voiced block vouches for the period, so a weak score is enough; without it the search
      // must nearly prove the cycle, a little less strictly when the trend goes on.
      const double threshold = (voiced && !keepOwn) ? 0.3 : (trend ? 0.7 : 0.9);
      if (!(score >= threshold)) {
        if (engine < 3) {
          closeRun = true;
        } else {
          const double lastPlain = marks.lastPlainPeriod;
          // Tries two cycles as one. If the last mark is already over 1.5 plain periods long it is
          // taken as doubled: with lastPlain 100 and d = 200 the search starts at 200, not 400.
          const double ad = 2 * ((lastPlain > 0 && 1.5 * lastPlain < d) ? d / 2 : dv);
          const double doubledNeed =
              std::max(std::ceil(ad / 24), 2.0) + roundHalfUp(dt) + roundHalfUp(m) + roundHalfUp(ad) + 4;
          if (avail < doubledNeed) {
            trackDueTime = doubledNeed;
            return;
          }
          double score3;
          const double a3 = searchPeriod(context, m, d, ad, 1, score3);
          const double lastKind = marks.markKind[marks.slot(marks.markCount - 1)];
          const bool sameRunBefore = twoMarks && marks.markSegment[marks.slot(marks.markCount - 2)] == marks.segmentId;
          const bool steady = sameRunBefore && dq > 0 && d / dq >= 0.97 && d / dq <= 1.03;
          // A doubled period needs a strong score and a history that supports it: the last mark
          // was doubled too, or the last two periods agree within 3%.
          if (score3 >= 0.9 && (lastKind == 2 || steady)) {
            a = a3;
            marks.pendingKind = 2;
          } else if (ready && voiced && lastPlain > 0 && blockPeriod / lastPlain >= 0.85 &&
                     blockPeriod / lastPlain <= 1.15) {
            // With no usable search result the detector's period stands in, provided it is within
            // 15% of the last plain one, about 170 to 230 for 200.
            a = dv;
            marks.pendingKind = 1;
          } else {
            closeRun = true;
          }
        }
      }
      if (!closeRun && context.engine4Plus == 1) {
        const double lastKind = marks.markKind[marks.slot(marks.markCount - 1)];
        const double lastPlain = marks.lastPlainPeriod;
        const bool countsAsTwo =
            lastKind == 2 && lastPlain > 0 && a / (2 * lastPlain) > 0.85 && a / (2 * lastPlain) < 1.15;
        const double kind = (marks.pendingKind == 0 && countsAsTwo) ? 2 : marks.pendingKind;
        // A doubled mark may exceed the longest period; a plain one ends the run.
        bool breaks = kind == 0 && a > context.longestPeriod;
        if (!breaks && twoMarks && marks.markSegment[marks.slot(marks.markCount - 2)] == marks.segmentId) {
          const double de = dq;
          const double change = d / de - 1, next = a / d - 1;
          const bool sameTrend = std::fabs(change) > 0.04 && change * next > 0;
          // Breaks on a jump that neither continues a trend nor returns to the earlier period,
          // among marks of one kind. 200, 200, 214 breaks; 200, 210, 222 is a trend and 200, 212,
          // 200 comes back, so both go on.
          breaks = std::fabs(next) > 0.015 && !sameTrend && std::fabs(de * a / (d * d) - 1) > 0.06 &&
                   std::fabs(a / de - 1) > 0.04 && marks.markKind[marks.slot(marks.markCount - 1)] == kind &&
                   marks.markKind[marks.slot(marks.markCount - 2)] == kind;
        }
        if (breaks) {
          closeRun = true;
        } else if (engine >= 3 && marks.pendingKind == 0 && countsAsTwo) {
          marks.pendingKind = 2;
        }
      }
    }

    if (closeRun) {
      marks.runOpen = 0;
      marks.markBreak[marks.slot(marks.markCount - 1)] = 1;
      marks.runEnd = std::ceil(m + d);
      // pendingKind may have been set above, and recordMark, which would clear it, is not reached
      // on this path.
      marks.pendingKind = 0;
      continue;
    }

    const double next = m + a;
    const double width = a < 8 ? 2 : std::floor(a / 4);
    const double half = std::floor(a / 2);
    const double centre = roundHalfUp(next);
    const bool plain = marks.pendingKind == 0 && marks.markKind[marks.slot(marks.markCount - 1)] == 0;
    const bool third = marks.markCount == marks.segmentStart + 2 &&
                       (context.grainSegment != marks.segmentId || context.regionGrains == 0);
    const bool wanted = (engine < 3 && std::fabs(a - d) > 0.03 * d) || third;
    // Lacking input here only skips the realignment; the mark is still recorded.
    if (avail >= centre + half + width + 1 && plain && wanted) {
      const double onset = strongestOnset(context, centre - half, 2 * half + 1, width);
      // Distance from the present mark to 5% past the measured onset. With a = 200, next = 1000,
      // no offset and an onset at 994 the target is 1004 and the error +4.
      const double error = wrapPhase(roundHalfUp(0.05 * a) + onset - next - marks.markPosOffset, a);
      marks.markPosOffset += error;
      if (engine >= 3 && third) {
        // The first two marks take the same shift, so the whole run keeps one phase.
        for (double i = marks.segmentStart; i < marks.segmentStart + 2; i += 1) {
          marks.markPos[marks.slot(i)] += error;
          marks.markOffset[marks.slot(i)] += error;
        }
      }
    }
    // The position is kept without the offset, which recordMark adds; storing the sum would count
    // it twice.
    marks.pendingMarkPos = next;
    marks.pendingPeriod = a;
    search[kPos] = next;
    search[kOffset] = marks.markPosOffset;
    search[kPeriod] = a;
    search[kLimit] = context.alignLimit;
    alignPulse(context.mid, context.midMask, search, kPos, kOffset, kPeriod, kLimit);
    marks.markPosOffset = search[kOffset];
    marks.recordMark();
  }
}

}  // namespace zent::tune::main
