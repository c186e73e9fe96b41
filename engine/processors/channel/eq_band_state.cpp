/*
 * Sets up, clears and tests the state of one equaliser band, and runs its biquad sections over
 * audio in place. Filter memory lives in the band state, one slot per channel, and is loaded into
 * locals for a block and written back after it, so consecutive blocks join without a break.
 * Coefficients are passed in as start values with per-sample increments. Placement decides whether
 * one channel, a mid or side signal, or both channels side by side go through the sections.
 */
#include "engine/processors/channel/eq_band_state.h"

#include <cmath>
#include <cstring>

#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

bool tiny(double x) { return std::fabs(x) <= 1e-20; }

// Slope of gain reduction above the threshold: a ratio of 4 gives 1 - 1/4 = 0.75. Ratios below 1
// are raised to 1 and give 0, and from 19.5 upwards the result jumps to a full 1.0, as for a
// limiter.
double ratioSlopeOf(double ratio) { return ratio >= 19.5 ? 1.0 : 1.0 - 1.0 / std::fmax(ratio, 1.0); }

}  // namespace

void resetEqBandState(EqBandState& s) {
  // Must come first, since it would wipe the defaults set below. Fields not named afterwards rely
  // on it for their zero.
  std::memset(static_cast<void*>(&s), 0, sizeof(EqBandState));
  s.slope = 3;
  s.freq.jump(eqBandFieldDefault(kEqBandFrequency));
  s.gain.jump(eqBandFieldDefault(kEqBandGain));
  s.q.jump(eqBandFieldDefault(kEqBandQ));
  // Frequency and Q ramp by multiplication, so their neutral step is 1. Gain ramps by addition and
  // keeps the 0 from the memset.
  s.freq.step = s.q.step = 1.0;
  s.range.jump(eqBandFieldDefault(kEqBandDynamicRange));
  s.threshold.jump(eqBandFieldDefault(kEqBandDynamicThreshold));
  s.detectorFreq.jump(eqBandFieldDefault(kEqBandDetectorFrequency));
  s.detectorFreq.step = 1.0;
  s.knee.target = s.knee.ramped = eqBandFieldDefault(kEqBandKnee);
  s.ratioSlope.target = s.ratioSlope.ramped = ratioSlopeOf(eqBandFieldDefault(kEqBandRatio));
  s.linkShare.target = s.linkShare.ramped = 0.0;
  s.meterLevelDb = -180.0;
  s.designRecord = defaultEqBand();
}

void clearEqFilterStates(EqBandState& s) {
  std::memset(s.filterState, 0, sizeof(s.filterState));
}

void clearEqDetector(EqBandState& s) {
  s.envelope = 0.0;
  s.bandPassEnvelope = 0.0;
  s.bandPassState[0] = s.bandPassState[1] = 0.0;
  s.detectorState[0] = s.detectorState[1] = 0.0;
  s.channelEnvelope[0] = s.channelEnvelope[1] = 0.0;
  std::memset(s.channelDetectorState, 0, sizeof(s.channelDetectorState));
}

bool isBandSettled(const EqBandState& s) {
  if (s.fading || s.forceDesign || s.crossfadePending) return false;
  // The comparison is exact: a smoothed value that is merely close to its target still counts as
  // moving.
  if (s.freq.smoothed != s.freq.target || s.gain.smoothed != s.gain.target ||
      s.q.smoothed != s.q.target || s.dynamicRampCount > 0)
    return false;
  if (s.range.smoothed != s.range.target || s.threshold.smoothed != s.threshold.target ||
      s.detectorFreq.smoothed != s.detectorFreq.target)
    return false;
  if (s.dynamic && (s.autoAmount != s.autoOn || s.neighbourAmount != s.neighbourOn)) return false;
  // The band-pass states matter only while the neighbour mode is on; otherwise leftovers there do
  // not hold the band back.
  if (s.neighbourOn == 1 &&
      !(tiny(s.bandPassEnvelope) && tiny(s.bandPassState[0]) && tiny(s.bandPassState[1])))
    return false;
  if (!(tiny(s.envelope) && tiny(s.detectorState[0]) && tiny(s.detectorState[1]))) return false;
  if (s.linkShare.ramped > 0.0) {
    if (!tiny(s.channelEnvelope[0]) || !tiny(s.channelEnvelope[1])) return false;
    for (const auto& pair : s.channelDetectorState) {
      if (!tiny(pair[0]) || !tiny(pair[1])) return false;
    }
  }
  // Covers both slots and the full section capacity, not just sectionCount, so a ringing remainder
  // in a section no longer in use also keeps the band unsettled.
  for (const auto& slot : s.filterState) {
    for (const auto& section : slot) {
      if (!tiny(section[0]) || !tiny(section[1])) return false;
    }
  }
  return true;
}

namespace {

// One channel's view of a band for the kernel: coefficients, increments and
// the state slot.
struct Lane {
  // Five values per section, in the order b0, b1, b2, a1, a2; the increments use the same layout.
  const double* coefficients;
  const double* increments;
  double* signal;
  int slot;
};

// One section of one lane in registers (transposed direct form II).
struct Section {
  double b0, b1, b2, a1, a2;  // at the start of the range
  double d0, d1, d2, d3, d4;  // increments per sample
  double s1, s2;
  double* state;

  // Copies the stored states into locals, so changes reach the band only through store().
  Section(EqBandState& s, const Lane& lane, int k)
      : b0(lane.coefficients[5 * k]), b1(lane.coefficients[5 * k + 1]),
        b2(lane.coefficients[5 * k + 2]), a1(lane.coefficients[5 * k + 3]),
        a2(lane.coefficients[5 * k + 4]), d0(lane.increments[5 * k]),
        d1(lane.increments[5 * k + 1]), d2(lane.increments[5 * k + 2]),
        d3(lane.increments[5 * k + 3]), d4(lane.increments[5 * k + 4]),
        s1(s.filterState[lane.slot][k][0]), s2(s.filterState[lane.slot][k][1]),
        state(s.filterState[lane.slot][k]) {}

  bool fixed() const { return d0 == 0.0 && d1 == 0.0 && d2 == 0.0 && d3 == 0.0 && d4 == 0.0; }

  double run(double x) {
    // The order matters: y needs the old s1, and the new s1 needs the old s2, so s2 is updated
    // last.
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }

  // Coefficients value - increment * t.
  double runAt(double x, double t) {
    // With b0 = 1.0 and d0 = 0.01, the sample at t = 5 uses 0.95. A positive increment therefore
    // lowers the coefficient.
    const double y = (b0 - d0 * t) * x + s1;
    s1 = (b1 - d1 * t) * x - (a1 - d3 * t) * y + s2;
    s2 = (b2 - d2 * t) * x - (a2 - d4 * t) * y;
    return y;
  }

  void store(bool flush) {
    state[0] = flush ? flushTiny(s1) : s1;
    state[1] = flush ? flushTiny(s2) : s2;
  }
};

void runOne(EqBandState& s, const Lane& lane, int start, int end, int phase, bool flush) {
  double* x = lane.signal;
  // Each section finishes the whole range before the next starts, and its output in x is the next
  // one's input.
  for (int k = 0; k < s.sectionCount; ++k) {
    Section f(s, lane, k);
    if (f.fixed()) {
      for (int i = start; i < end; ++i) x[i] = f.run(x[i]);
    } else {
      // The offset counts from start, not from the buffer's beginning: with start 32 and phase 4,
      // sample 34 uses t = 6.
      for (int i = start; i < end; ++i) x[i] = f.runAt(x[i], phase + (i - start));
    }
    f.store(flush);
  }
}

// Two independent lanes side by side: the same results as one after the
// other, in about half the time.
void runPair(EqBandState& s, const Lane& a, const Lane& b, int start, int end, int phase,
             bool flush) {
  double* x = a.signal;
  double* y = b.signal;
  for (int k = 0; k < s.sectionCount; ++k) {
    // The lanes need different slots and separate signals. With a shared slot, both would load the
    // same states and the second store would overwrite the first.
    Section f(s, a, k);
    Section g(s, b, k);
    // If only one lane is changing, both take the interpolating loop; zero increments leave the
    // other lane's coefficients as they are.
    if (f.fixed() && g.fixed()) {
      for (int i = start; i < end; ++i) {
        x[i] = f.run(x[i]);
        y[i] = g.run(y[i]);
      }
    } else {
      for (int i = start; i < end; ++i) {
        const double t = phase + (i - start);
        x[i] = f.runAt(x[i], t);
        y[i] = g.runAt(y[i], t);
      }
    }
    f.store(flush);
    g.store(flush);
  }
}

}  // namespace

void runBandCascade(EqBandState& s, const double* coefficients, const double* increments, int slot,
                    double* signal, int start, int end, int phase, bool flush) {
  runOne(s, Lane{coefficients, increments, signal, slot}, start, end, phase, flush);
}

void applyBandCascade(EqBandState& s, double* left, double* right, int start, int end, int phase,
                      bool flush, const double* secondaryCoefficients,
                      const double* secondaryIncrements, double* scratch, double* scratchCopy) {
  const double* pc = s.primary.active;
  const double* pi = s.primary.increment;
  switch (s.placement) {
    case kEqLeft:
      runBandCascade(s, pc, pi, 0, left, start, end, phase, flush);
      return;
    case kEqRight:
      runBandCascade(s, pc, pi, 1, right, start, end, phase, flush);
      return;
    case kEqMid:
    case kEqSide: {
      const double sign = s.placement == kEqMid ? 1.0 : -1.0;
      for (int i = start; i < end; ++i) {
        scratch[i] = (left[i] + sign * right[i]) / 2.0;
        // The cascade overwrites scratch, so the dry signal is kept to work out what the filter
        // changed.
        scratchCopy[i] = scratch[i];
      }
      // Slot 0 also serves the left and stereo placements, so its states belong to whichever
      // placement ran last.
      runBandCascade(s, pc, pi, 0, scratch, start, end, phase, flush);
      for (int i = start; i < end; ++i) {
        // Adding only the change leaves the other component untouched. For mid, left 1.0 and right
        // 0.5 give 0.75; if the filter returns 1.5, the difference 0.75 makes them 1.75 and 1.25,
        // and the side stays 0.25.
        const double difference = scratch[i] - scratchCopy[i];
        left[i] += difference;
        right[i] += sign * difference;
      }
      return;
    }
    default: {
      // Any placement value not handled above also lands here. Only this case reads the secondary
      // arguments.
      runPair(s, Lane{pc, pi, left, 0}, Lane{secondaryCoefficients, secondaryIncrements, right, 1},
              start, end, phase, flush);
      return;
    }
  }
}

}  // namespace zent::dsp
