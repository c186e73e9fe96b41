/*
 * Keeps a ring of pitch marks grouped into segments and derives a pitch for a given time from
 * them. The caller fills the pending fields and calls recordMark, which adds one mark and advances
 * markCount. estimatePitchAt finds the mark at or before the time and interpolates between
 * averaged windows of its segment, or carries the pitch on from the last marks by a fitted line.
 * Its results are left in the est fields.
 */
#include "engine/tune/main/mark_history.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"

namespace zent::tune::main {

// size must be a power of two. Negative indices wrap from the end, so -1 of 512 is slot 511.
// Values too large for int64_t are reduced by a multiple of 2^32 first, since the cast would be
// undefined; that leaves the low bits, and so the slot, unchanged.
std::size_t ringSlot(double index, int size) {
  if (!std::isfinite(index)) return 0;
  if (std::fabs(index) >= 9.2e18) index = std::fmod(index, 4294967296.0);
  return static_cast<std::size_t>(static_cast<int64_t>(index) & static_cast<int64_t>(size - 1));
}

void MarkHistory::allocate() {
  for (auto* ring : {&markPos, &markPeriod, &markSegment, &markOffset, &markLogPeriod}) ring->assign(kMarkSlots, 0.0);
  markBreak.assign(kMarkSlots, 0);
  markKind.assign(kMarkSlots, 0);
  reset();
}

void MarkHistory::reset() {
  std::fill(markBreak.begin(), markBreak.end(), 0);
  std::fill(markKind.begin(), markKind.end(), 0);
  // Positions and periods are not cleared; a count of zero keeps estimatePitchAt from reading
  // them.
  markCount = 0;
  runOpen = runEnd = pendingMarkPos = pendingPeriod = segmentId = segmentStart = markPosOffset = 0;
  pendingKind = lastPlainPeriod = 0;
  estVoiced = estPitch = estState = estPeriod = estKinded = estPitchNear = 0;
  windowCentre = windowValue = 0;
}

void MarkHistory::recordMark() {
  const std::size_t s = slot(markCount);
  markPos[s] = pendingMarkPos + markPosOffset;
  markOffset[s] = markPosOffset;
  markPeriod[s] = pendingPeriod;
  // The second mark of a segment, if plain, repeats the first one's log period, so a segment opens
  // on a level pitch.
  if (markCount == segmentStart + 1 && pendingKind == 0) {
    markLogPeriod[s] = markLogPeriod[slot(segmentStart)];
  } else {
    // Kind 2 enters the log at half its period: 400 counts as 200, an octave higher. markPeriod
    // keeps the full 400. The period must be above zero.
    markLogPeriod[s] = maths::log(pendingPeriod * (pendingKind == 2 ? 0.5 : 1.0));
  }
  markKind[s] = static_cast<uint8_t>(pendingKind);
  markSegment[s] = segmentId;
  markBreak[s] = 0;
  markCount += 1;
  if (pendingKind == 0) lastPlainPeriod = pendingPeriod;
  // The kind applies to one mark, so it must be set again before the next special one.
  pendingKind = 0;
}

// Needs a count of at least 1, because missing entries copy the one before them.
void MarkHistory::windowPitch(double first, double count, const EstimateContext& context) {
  windowCentre = (centre(first) + centre(first + count - 1)) / 2;
  double x[4];
  for (int k = 0; k < 4; ++k) x[k] = k < count ? markLogPeriod[slot(first + k)] : x[k - 1];
  double r;
  if (count <= 1) {
    r = x[0];
  } else if (count == 2) {
    r = (x[0] + x[1]) / 2;
  } else if (count >= 4) {
    // The mean of the middle two of four, which drops the extremes: 1, 9, 3, 4 gives 3.5.
    r = (std::max(std::min(x[0], x[1]), std::min(x[2], x[3])) + std::min(std::max(x[0], x[1]), std::max(x[2], x[3]))) /
        2;
  } else {
    // Works out as the smaller of x[2] and the larger of the first two, so a falling run yields
    // its last value. The step below eases that towards the middle value as the total fall grows
    // from 0.02 to 0.04; a fall of 0.03 lands halfway.
    r = std::min(std::max(std::min(x[0], x[1]), x[2]), std::min(std::max(x[0], x[1]), x[2]));
    if (context.engine12Plus == 1 && x[0] > x[1] && x[1] > x[2]) {
      const double w = std::clamp((x[0] - x[2] - 0.02) / 0.02, 0.0, 1.0);
      r += (x[1] - r) * w * w * (3 - 2 * w);
    }
  }
  windowValue = context.pitchOrigin - kSemitonesPerLog * r;
}

void MarkHistory::estimatePitchAt(double t, double& cursor, const EstimateContext& context) {
  const double n = markCount;
  const double first0 = std::max(n - 1023, 0.0);
  // The cursor moves forward only, so times passed with the same cursor must not go backwards.
  double c = std::max(first0, cursor);
  while (c + 1 < n && markPos[slot(c + 1)] <= t) c += 1;
  cursor = c;

  estVoiced = estState = estKinded = 0;
  if (c >= n || t < markPos[slot(c)]) return;

  const double seg = markSegment[slot(c)];
  const bool cont = c + 1 < n && markSegment[slot(c + 1)] == seg;
  const bool openEnd = context.aheadMode == 1 && runOpen == 1 && seg == segmentId && c == n - 1;
  if (cont) {
    estVoiced = 1;
    estKinded = (markKind[slot(c)] != 0 || markKind[slot(c + 1)] != 0) ? 1 : 0;
  } else {
    // The last mark of a segment stays valid for one period, or for longer while its run is still
    // open in ahead mode.
    if (!(t < markPos[slot(c)] + markPeriod[slot(c)]) && !openEnd) return;
    estVoiced = 1;
    estKinded = markKind[slot(c)] != 0 ? 1 : 0;
  }

  double f = c;
  for (int k = 0; k < 6 && f - 1 >= first0 && markSegment[slot(f - 1)] == seg; ++k) f -= 1;
  double g = c;
  for (int k = 0; k < 7 && g + 1 < n && markSegment[slot(g + 1)] == seg; ++k) g += 1;

  estPeriod = c + 1 <= g ? markPeriod[slot(c + 1)] : markPeriod[slot(c)];
  estPitch = estPitchNear = pitchOf(c, context.pitchOrigin);
  if (g == f) return;

  const double q = std::floor(context.windowSpan / estPeriod);
  const double mStart = q < 1 ? 1 : std::min(context.windowMarksMax, q);
  // Starts with as many marks as fit the span, 3 for a span of 1000 and a period of 300, and
  // narrows until two neighbouring windows enclose t.
  for (double m = mStart; m >= 1; m -= 1) {
    double u = c + 1 - std::floor((m - 1) / 2);
    const auto windowCentreAt = [&](double at) { return (centre(at) + centre(at + m - 1)) / 2; };
    for (int k = 0; k < 4; ++k) {
      if (t < windowCentreAt(u) && u > f + 1) u -= 1;
    }
    for (int k = 0; k < 4; ++k) {
      if (u + m <= g && t >= windowCentreAt(u + 1)) u += 1;
    }
    if (u >= f + 1 && u + m <= g) {
      windowPitch(u, m, context);
      // Copied out because the next windowPitch call overwrites both fields.
      const double b = windowCentre, p1 = windowValue;
      if (t >= b) {
        windowPitch(u + 1, m, context);
        const double cc = windowCentre, p2 = windowValue;
        if (t < cc) {
          // A quarter of the way from 60 to 61 gives 60.25. The two tests on t guarantee that cc
          // exceeds b, so the division is sound.
          estPitch = estPitchNear = p1 + (p2 - p1) * (t - b) / (cc - b);
          estState = 2;
          return;
        }
      }
    }
  }

  estPitch = estPitchNear = pitchOf(f + 1, context.pitchOrigin);
  if (t <= centre(f + 1)) return;

  const double u = centre(g);
  const double reach = markPeriod[slot(g)] * (context.aheadMode == 1 ? 2.5 : 1.5);
  // Limits how far past the last centre the line may be carried.
  const double v = t < u ? 0 : std::min(t - u, reach);
  int d = static_cast<int>(std::min(4.0, g - f));
  const auto jumpInto = [&](double i) {
    return std::fabs(markLogPeriod[slot(i)] - markLogPeriod[slot(i - 1)]) * kSemitonesPerLog > 1;
  };
  // A jump of more than a semitone cuts the fit down to the marks after it, so the slope does not
  // run across two notes.
  if (jumpInto(g) && d > 1) {
    d = 1;
  } else if (d > 2 && jumpInto(g - 1)) {
    d = 2;
  } else if (d > 3 && jumpInto(g - 2)) {
    d = 3;
  }
  double slope = 0, intercept = pitchOf(g, context.pitchOrigin);
  if (d >= 2) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int k = 0; k < d; ++k) {
      const double i = g - d + 1 + k;
      // Times are relative to the last centre, which makes the intercept the fitted pitch there.
      const double x = centre(i) - u, y = pitchOf(i, context.pitchOrigin);
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double denominator = d * sxx - sx * sx;
    if (denominator > 0) {
      slope = (d * sxy - sx * sy) / denominator;
      intercept = (sy - slope * sx) / d;
    }
  }
  const bool closed = markBreak[slot(g)] == 1;
  estState = d >= 2 && !closed ? 1 : 0;
  if (closed) {
    estPitch = estPitchNear = intercept;
  } else {
    // The drift is limited to one semitone either way. estPitchNear looks ahead one period at
    // most, or not at all when engine5Plus is 1.
    estPitch = intercept + std::clamp(slope * v, -1.0, 1.0);
    estPitchNear =
        intercept + std::clamp(slope * std::min((1 - context.engine5Plus) * markPeriod[slot(g)], v), -1.0, 1.0);
  }
}

}  // namespace zent::tune::main
