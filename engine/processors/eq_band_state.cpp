/*
 * Keeps the running state of one equaliser band and filters audio through it. applyBandCascade
 * picks the signal from the band's placement and hands it to runBandCascade, which runs the biquad
 * sections in place and stores their memory in filterState. Slot 0 serves the left, mid or side
 * signal and slot 1 the right, so after a change of placement slot 0 holds another signal's memory
 * until clearEqFilterStates. isBandSettled reads the same memory, the detectors and the glides to
 * tell whether the band has come to rest.
 */
#include "engine/processors/eq_band_state.h"

#include <cmath>
#include <cstring>

#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

// False for NaN, so a band with a NaN in a checked memory does not count as settled.
bool tiny(double x) { return std::fabs(x) <= 1e-20; }

// Share of the overshoot that is taken away: ratio 4 gives 0.75, ratios below 1 count as 1 and
// give 0. From 19.5 up the slope is exactly 1, a full limit.
double ratioSlopeOf(double ratio) { return ratio >= 19.5 ? 1.0 : 1.0 - 1.0 / std::fmax(ratio, 1.0); }

}  // namespace

void resetEqBandState(EqBandState& s) {
  // Has to come first, since it wipes the whole record; the lines below then set the fields whose
  // start value is not zero. It requires that EqBandState stay a plain record without owning
  // members.
  std::memset(static_cast<void*>(&s), 0, sizeof(EqBandState));
  s.slope = 3;
  s.freq.jump(eqBandFieldDefault(kEqBandFrequency));
  s.gain.jump(eqBandFieldDefault(kEqBandGain));
  s.q.jump(eqBandFieldDefault(kEqBandQ));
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

// Leaves filterState alone, so the detector can restart without a break in the filtered audio.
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
  if (s.freq.smoothed != s.freq.target || s.gain.smoothed != s.gain.target ||
      s.q.smoothed != s.q.target || s.dynamicRampCount > 0)
    return false;
  if (s.range.smoothed != s.range.target || s.threshold.smoothed != s.threshold.target ||
      s.detectorFreq.smoothed != s.detectorFreq.target)
    return false;
  if (s.dynamic && (s.autoAmount != s.autoOn || s.neighbourAmount != s.neighbourOn)) return false;
  // The band-pass memory counts only with neighbourOn at 1, and the per-channel detectors below
  // only with a link share above 0; leftovers in an unused detector do not hold the band awake.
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
  for (const auto& slot : s.filterState) {
    for (const auto& section : slot) {
      if (!tiny(section[0]) || !tiny(section[1])) return false;
    }
  }
  return true;
}

// Each section filters the output of the one before it. A section takes five numbers in the order
// b0, b1, b2, a1, a2, and two memory values carry it from call to call.
void runBandCascade(EqBandState& s, const double* coefficients, const double* increments, int slot,
                    double* signal, int start, int end, int phase, bool flush) {
  for (int k = 0; k < s.sectionCount; ++k) {
    const double* c = coefficients + 5 * k;
    const double* d = increments + 5 * k;
    double* st = s.filterState[slot][k];
    double s1 = st[0];
    double s2 = st[1];
    const bool fixed = d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0 && d[3] == 0.0 && d[4] == 0.0;
    if (fixed) {
      const double b0 = c[0], b1 = c[1], b2 = c[2], a1 = c[3], a2 = c[4];
      for (int i = start; i < end; ++i) {
        const double x = signal[i];
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        signal[i] = y;
      }
    } else {
      for (int i = start; i < end; ++i) {
        // Counts on from phase, so a glide split over several calls joins up if phase grows by the
        // samples done. With c = 1, d = 0.01 and phase = 32 the first value is 0.68.
        const double t = static_cast<double>(phase + (i - start));
        const double b0 = c[0] - d[0] * t, b1 = c[1] - d[1] * t, b2 = c[2] - d[2] * t;
        const double a1 = c[3] - d[3] * t, a2 = c[4] - d[4] * t;
        const double x = signal[i];
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        signal[i] = y;
      }
    }
    st[0] = flush ? flushTiny(s1) : s1;
    st[1] = flush ? flushTiny(s2) : s2;
  }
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
        // Only the change made by the filter is added back, so the other component stays as it
        // was. With left 1, right 0.5 and a mid gain of 2, mid goes from 0.75 to 1.5, the outputs
        // become 1.75 and 1.25, and side stays 0.25.
        scratch[i] = (left[i] + sign * right[i]) / 2.0;
        scratchCopy[i] = scratch[i];
      }
      runBandCascade(s, pc, pi, 0, scratch, start, end, phase, flush);
      for (int i = start; i < end; ++i) {
        const double difference = scratch[i] - scratchCopy[i];
        left[i] += difference;
        right[i] += sign * difference;
      }
      return;
    }
    default:
      runBandCascade(s, pc, pi, 0, left, start, end, phase, flush);
      runBandCascade(s, secondaryCoefficients, secondaryIncrements, 1, right, start, end, phase,
                     flush);
      return;
  }
}

}  // namespace zent::dsp
