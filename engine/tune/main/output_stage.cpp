// Output assembly: the overlap-added grains normalised by their window
// weight, the delayed dry signal where no grain region lies, level match,
// output shaping, the high band, the repaired transients, the breath gain
// and the mix with the delayed untouched input.
#include <algorithm>
#include <cmath>

#include "engine/tune/main/core.h"
#include "engine/tune/main/ring_reads.h"

namespace zent::tune::main {

namespace {

// Keeps decaying followers from creeping on into subnormal numbers, which are slow on many
// processors.
double flush(double v) { return std::fabs(v) < 1e-30 ? 0 : v; }

// First-order high-pass y = c0 (x - x_prev) - c1 y_prev; s = {x_prev, y_prev}.
double firstOrderHighpass(const double* c, double* s, double x) {
  const double y = c[0] * (x - s[0]) - c[1] * s[1];
  s[0] = x;
  s[1] = y;
  return y;
}

}  // namespace

// Collects repaired samples into spans, for w rising from call to call. A gap of up to 8 samples
// joins the newest span: after an end at 100, 108 extends it and 109 opens another.
void TuneCore::noteRepaired(double w) {
  const int head = static_cast<int>(out.repairedHead);
  if (out.repairedCount > 0 && out.repairedEnd[head] >= w - 8) {
    out.repairedEnd[head] = w;
    return;
  }
  // The first span uses the head slot itself. Once 64 are held, a new one overwrites the oldest
  // and the count stays at 64.
  const int next = out.repairedCount > 0 ? (head + 1) % 64 : head;
  out.repairedHead = next;
  out.repairedStart[next] = out.repairedEnd[next] = w;
  out.repairedCount = std::min(out.repairedCount + 1, 64.0);
}

void TuneCore::shapeOutput(double x0, double x1, double dryL, double dryR, bool inside, double gain, double& y0,
                           double& y1) {
  // The weights ga - 1 and gb - ga sum to gb - 1, so content that both high-passes let through at
  // unity comes out times gb, and content that passes only the first comes out times ga. With both
  // gains at 1 nothing is added.
  double* st = out.shapeState;
  const double ga = out.shapeGainA, gb = out.shapeGainB;
  const double k0 = (ga - 1) * firstOrderHighpass(shapeFirst1500, st + 0, x0) +
                    (gb - ga) * firstOrderHighpass(shapeFirst3000, st + 2, x0);
  const double k1 = (ga - 1) * firstOrderHighpass(shapeFirst1500, st + 4, x1) +
                    (gb - ga) * firstOrderHighpass(shapeFirst3000, st + 6, x1);
  y0 += k0 * gain;
  y1 += k1 * gain;
  const double wet = x0 + k0 + x1 + k1, dry = dryL + dryR;
  const double w1500 = runSection(shapeHp1500, st + 8, wet), w3000 = runSection(shapeHp3000, st + 10, wet);
  const double d1500 = runSection(shapeHp1500, st + 12, dry), d3000 = runSection(shapeHp3000, st + 14, dry);
  // The filters above run on every call to keep their state continuous; energies and gains adapt
  // only inside a grain region.
  if (!inside) return;
  double* e = out.shapeEnergy;
  const double c = geometry.coef100ms;
  e[0] = flush(e[0] + (d1500 * d1500 - e[0]) * c);
  e[1] = flush(e[1] + (w1500 * w1500 - e[1]) * c);
  e[2] = flush(e[2] + (d3000 * d3000 - e[2]) * c);
  e[3] = flush(e[3] + (w3000 * w3000 - e[3]) * c);
  // The wet energy was measured with the present gain applied, so the correction multiplies that
  // gain: ga = 1.1 and an energy ratio of 0.81 give 0.99. The limits are about -1 and +1.5 dB.
  const double targetA = std::clamp(ga * std::sqrt((e[0] + 1e-8) / (e[1] + 1e-8)), 0.89, 1.19);
  const double targetB = std::clamp(gb * std::sqrt((e[2] + 1e-8) / (e[3] + 1e-8)), 0.89, 1.19);
  out.shapeGainA += (targetA - ga) * geometry.coef80ms;
  out.shapeGainB += (targetB - gb) * geometry.coef80ms;
}

void TuneCore::assembleOutput(double w, double& y0, double& y1) {
  const TuneSettings& s = settings;
  const std::size_t k = ringIndex(w, workRingMask), m = ringIndex(w, delayRingMask);
  const double weight = workRingC[k], s0 = workRingA[k], s1 = workRingB[k], tag = workTags[k] / 8192.0;
  // The slots are emptied once read, because grains add into them and the ring reuses them. Each w
  // can therefore be assembled only once.
  workRingC[k] = workRingA[k] = workRingB[k] = 0;
  workTags[k] = 0;

  double r0 = 0, r1 = 0, o0 = 0, o1 = 0;
  if (w >= 0) {
    r0 = inputRingL[m];
    r1 = inputRingR[m];
    o0 = r0;
    o1 = r1;
    if (s.engine4Plus == 1) {
      o0 = auxRing0[m];
      o1 = auxRing1[m];
      if (r0 != outAccum0[m] || r1 != outAccum1[m]) noteRepaired(w);
    }
  }

  const bool inside = (grain.regionGrains > 0 && grain.grainRegionStart <= w &&
                       (w <= grain.grainRegionEnd || grain.grainRunOn == 1)) ||
                      (grain.crossRegionStart <= w && w <= grain.crossRegionEnd);
  double g, floor, e;
  if (inside) {
    out.dryBlend = 0;
    g = 1;
    floor = 1;
    e = 0;
  } else {
    // The dry signal ramps in from 0 after a region, since every inside sample resets the blend.
    out.dryBlend = std::min(out.dryBlend + geometry.inv2_5ms, 1.0);
    g = std::min(weight, 1.0);
    floor = 1e-12;
    e = out.dryBlend;
  }

  const double x = w * geometry.invFrameHop;
  const double f = std::floor(x);
  const std::size_t fs = ringSlot(f, kFrameSlots), fs1 = ringSlot(f + 1, kFrameSlots);
  const double a0 = frames.frameTag[fs] == f ? frames.frameAmp[fs] : 1;
  // A missing frame counts as gain 1, and a missing next frame holds the current gain. At x =
  // 10.25 the gains 1 and 0.8 give 0.95.
  const double a1 = frames.frameTag[fs1] == f + 1 ? frames.frameAmp[fs1] : a0;
  const double amp = a0 + (a1 - a0) * (x - f);

  out.blockGain += (out.blockGainTarget - out.blockGain) * geometry.sampleCoef3ms;
  // The follower only approaches its target, so it is snapped to exactly 1 and, below, to 0.
  if (out.blockGainTarget == 1 && out.blockGain > 0.999999999) out.blockGain = 1;
  if (out.blockGain < 1e-30) out.blockGain = 0;

  // A zero coefficient outside the region freezes both power followers, as the level gain is
  // frozen below.
  const double c = inside ? geometry.sampleCoef50ms : 0;
  double dryL = r0, dryR = r1;
  if (s.ringFirOn == 1 && w >= 0) {
    dryL = splitRing0[m];
    dryR = splitRing1[m];
  }
  out.dryPower = flush(out.dryPower + c * (dryL * dryL + dryR * dryR - out.dryPower));
  // Overlaps above weight 1 are divided out and thinner ones are not boosted: weight 2 halves the
  // sum, weight 0.5 leaves it. Outside, g and norm are both 0.5 in that case and cancel.
  const double norm = weight > floor ? weight : 1;
  const double wet0 = g * s0 / norm, wet1 = g * s1 / norm;
  out.wetPower = flush(out.wetPower + c * (wet0 * wet0 + wet1 * wet1 - out.wetPower));
  const double ratio = std::clamp(std::sqrt((out.dryPower + 1e-8) / (out.wetPower + 1e-8)), 0.4, 2.5);
  out.levelGain += (ratio - out.levelGain) * (inside ? geometry.sampleCoef80ms : 0);
  const double level = s.shiftActive == 1 ? out.levelGain : 1;

  // With engine4Plus at 1 the linear blend becomes the smooth curve 3e² - 2e³, so 0.25 gives about
  // 0.156.
  const double dryWeight = (e + s.engine4Plus * ((3 - 2 * e) * e * e - e)) * (1 - g);
  y0 = dryWeight * o0 + wet0 * amp * level;
  y1 = dryWeight * o1 + wet1 * amp * level;
  if (s.outputShapingOn == 1) shapeOutput(wet0, wet1, dryL, dryR, inside, amp * level, y0, y1);
  if (s.ringFirOn == 1 && w >= 0) {
    const double high = tag * g / norm * amp;
    y0 += high * splitRing2[m];
    y1 += high * splitRing3[m];
  }
  if (s.engine4Plus == 1) {
    // The dry part already holds dryWeight of the difference o - r; this adds the rest, so it
    // comes through in full at any blend.
    y0 += (1 - dryWeight) * (o0 - r0);
    y1 += (1 - dryWeight) * (o1 - r1);
  }
  y0 *= out.blockGain;
  y1 *= out.blockGain;
  if (s.engine9Plus == 1) resampleStep(w, o0, o1, r0, r1, amp, y0, y1);

  if (out.mixRampLeft > 0) {
    out.mixRampLeft -= 1;
    out.mixNow += out.mixStep;
    if (out.mixRampLeft <= 0) {
      out.mixRampLeft = 0;
      // Landing on the target itself removes the rounding the steps have gathered.
      out.mixNow = s.mixTarget;
    }
  }
  y0 = static_cast<float>(o0 + out.mixNow * (y0 - o0));
  y1 = static_cast<float>(o1 + out.mixNow * (y1 - o1));
}

}  // namespace zent::tune::main
