/*
 * Measures a band's level sample by sample and turns it into a gain change in dB. runEqDetector
 * advances the filters, envelopes and long-term power held in EqBandState; computeEqDynamicGain
 * then reads them as the last detector sample left them and writes only the two meter fields.
 * flushEqDetector clears values that have decayed to almost nothing.
 */
#include "engine/processors/channel/eq_dynamic.h"

#include <algorithm>
#include <cmath>

#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

// Coefficients are b0 b1 b2 a1 a2 with a0 taken as 1. st[0] must be updated first, because it
// needs the st[1] of the previous sample.
double biquad(const double* c, double* st, double x) {
  const double y = c[0] * x + st[0];
  st[0] = c[1] * x - c[3] * y + st[1];
  st[1] = c[2] * x - c[4] * y;
  return y;
}

// attack and release are the share of the distance kept per sample: from 0 towards 1 with 0.9, the
// envelope moves to 0.1.
void follow(double& envelope, double magnitude, double attack, double release) {
  const double c = envelope < magnitude ? attack : release;
  envelope = magnitude + (envelope - magnitude) * c;
}

double flushEnvelope(double x) { return std::fabs(x) < 1e-20 ? 0.0 : x; }

// Gain change in dB for a detected level.
double gainLaw(const EqBandState& s, double level, bool ratioLaw) {
  const double range = s.range.smoothed;
  const double over = s.mode == 0 ? level - s.threshold.smoothed : s.threshold.smoothed - level;
  if (ratioLaw) {
    const double knee = s.knee.ramped;
    const double k = knee / 2.0;
    double v;
    if (over <= -k) {
      v = 0.0;
    } else if (over >= k) {
      v = over;
    } else {
      // The parabola joins both neighbours: with knee 6, over = -3 gives 0 and over = 3 gives 36 /
      // 12 = 3. A knee of 0 leaves nothing between the two tests above, so it is not divided by.
      v = (over + k) * (over + k) / (2.0 * knee);
    }
    v *= s.ratioSlope.ramped;
    return range < 0.0 ? -std::min(v, -range) : std::min(v, range);
  }
  const double p = std::clamp(over / 10.0, 0.0, 1.0);
  return range * p * p * (3.0 - 2.0 * p);
}

}  // namespace

void runEqDetector(EqBandState& s, const EqDetectorConstants& k, const double* left,
                   const double* right, int start, int end) {
  const bool neighbourhood = s.neighbourOn == 1 || s.neighbourAmount > 0.0;
  for (int i = start; i < end; ++i) {
    const double kl = left[i];
    const double kr = right[i];
    double x;
    switch (s.placement) {
      case kEqLeft: x = kl; break;
      case kEqRight: x = kr; break;
      case kEqSide: x = (kl - kr) / 2.0; break;
      default: x = (kl + kr) / 2.0; break;
    }
    const double y = biquad(s.detector, s.detectorState, x);
    follow(s.envelope, std::fabs(y), s.attack, s.release);
    const double p = y * y;
    // Exactly 0 means no history, at first or after a flush, so the power starts at this sample
    // instead of climbing slowly from 0.
    if (s.longTermPower == 0.0) {
      s.longTermPower = p;
    } else {
      const double c = s.longTermPower < p ? k.longRise : k.longFall;
      s.longTermPower = p + (s.longTermPower - p) * c;
    }
    if (neighbourhood) {
      const double z = biquad(s.bandPass, s.bandPassState, x);
      follow(s.bandPassEnvelope, std::fabs(z), s.attack, s.release);
    }
    // These run even while the channels are linked, so the envelopes are current once linkShare
    // leaves 0.
    const double yl = biquad(s.detector, s.channelDetectorState[0], kl);
    const double yr = biquad(s.detector, s.channelDetectorState[1], kr);
    follow(s.channelEnvelope[0], std::fabs(yl), s.attack, s.release);
    follow(s.channelEnvelope[1], std::fabs(yr), s.attack, s.release);
  }
}

void flushEqDetector(EqBandState& s) {
  s.envelope = flushEnvelope(s.envelope);
  s.bandPassEnvelope = flushEnvelope(s.bandPassEnvelope);
  s.channelEnvelope[0] = flushEnvelope(s.channelEnvelope[0]);
  s.channelEnvelope[1] = flushEnvelope(s.channelEnvelope[1]);
  s.longTermPower = flushTiny(s.longTermPower);
  for (double& v : s.detectorState) v = flushTiny(v);
  for (double& v : s.bandPassState) v = flushTiny(v);
  for (auto& pair : s.channelDetectorState) {
    for (double& v : pair) v = flushTiny(v);
  }
}

EqDynamicGain computeEqDynamicGain(EqBandState& s, bool ratioLaw) {
  double offset = 0.0;
  if (s.autoAmount > 0.0) {
    double m = std::max(10.0 * std::log10(s.longTermPower + 1e-30), -70.0);
    if (s.neighbourAmount > 0.0) {
      const double b = s.bandPassEnvelope;
      const double e = s.envelope;
      // The band's own power is taken out of the wide one; 5% of the wide power stays as a floor,
      // since the difference can be negative.
      const double nb = std::max(
          10.0 * std::log10(std::max(0.05 * b * b, b * b - e * e) + 1e-18) - s.bandwidthCorrection,
          -70.0);
      m += (nb - m) * s.neighbourAmount;
    }
    // Moves the long-term level to -30 dB: with m = -50 and autoAmount 1, the offset is +20 dB.
    offset = (-30.0 - m) * s.autoAmount;
  }
  const double level = 20.0 * std::log10(s.envelope + 1e-9) + offset;
  s.meterLevelDb = level;
  const double g = gainLaw(s, level, ratioLaw);
  const double f = s.linkShare.ramped;
  EqDynamicGain out{g, g};
  if (f != 0.0) {
    const double gl = gainLaw(s, 20.0 * std::log10(s.channelEnvelope[0] + 1e-9) + offset, ratioLaw);
    const double gr = gainLaw(s, 20.0 * std::log10(s.channelEnvelope[1] + 1e-9) + offset, ratioLaw);
    out.left = g * (1.0 - f) + f * gl;
    out.right = g * (1.0 - f) + f * gr;
  }
  s.meterGainDb = out.right * out.right > out.left * out.left ? out.right : out.left;
  return out;
}

}  // namespace zent::dsp
