/*
 * Works out how much gain reduction a compressor wants for a level and moves a channel's reduction
 * towards it sample by sample. compTarget keeps no state; its result is meant as the e of
 * compStep, which hands it to the ballistics chosen by law.kind. Those keep their state in the
 * CompChannel passed in and share its field g, the reduction in force.
 */
#include "engine/processors/comp_gain.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {

double compTarget(const CompCurve& curve, double level) {
  const double over = level - curve.threshold;
  double e = 0.0;
  if (curve.softCurve) {
    // At slope 0.5, knee 6 and 6 over the threshold this gives 0.5 * 36 / 12 = 1.5, half of the
    // straight line's 3.
    if (over > 0.0) e = curve.slope * over * over / (std::max(curve.knee, 2.0) + over);
  } else {
    const double h = curve.knee / 2.0;
    if (over <= -h) {
      e = 0.0;
    } else if (curve.knee > 0.0 && over < h) {
      // Meets both neighbours: 0 at over = -h and slope * h at over = h.
      e = curve.slope * (over + h) * (over + h) / (2.0 * curve.knee);
    } else {
      e = curve.slope * over;
    }
  }
  if (curve.rangeLimit > 0.0 && e > curve.rangeLimit) e = curve.rangeLimit;
  // Can turn e negative, which means a boost.
  if (curve.upwardLimit > 0.0 && over < 0.0) e -= std::min(curve.slope * -over, curve.upwardLimit);
  return e;
}

namespace {

void stepCell(const CompLaw& law, CompChannel& c, double e) {
  const double mt = std::clamp((e - 1.0) / 12.0, 0.0, 1.0);
  c.mc += (mt - c.mc) * (mt > c.mc ? law.cellMemoryRise : law.cellMemoryFall);
  if (c.mc < 1e-14) c.mc = 0.0;
  const double u = 0.26 * c.mc * law.cellMemory + 0.17;
  // The fast and slow targets add up to e, so g settles there.
  const double vf = (1.0 - u) * e;
  c.f += (vf - c.f) * (vf > c.f ? law.cellFastRise : law.cellFastFall);
  const double vs = u * e;
  if (vs > c.s) {
    c.s += (vs - c.s) * law.cellSlowRise;
  } else {
    c.s += (vs - c.s) / ((0.46 + 1.75 * c.mc * law.cellMemory) * law.rate + 0.5);
  }
  if (c.f < 1e-14) c.f = 0.0;
  if (c.s < 1e-14) c.s = 0.0;
  c.g = c.f + c.s;
}

void stepMemory(const CompLaw& law, CompChannel& c, double e) {
  if (e > c.g) {
    c.g += (e - c.g) * law.fastAttack;
  } else {
    // m2 stays within 0 to 1, so 0.5 picks entry 4.
    const int k = std::min(7, static_cast<int>(std::floor(7.0 * c.m2 + 0.5)));
    double a = law.releaseTable[k];
    if (c.g > 3.0) a = law.blend ? 0.5 * a + 0.5 * law.fastRelease : law.fastRelease;
    c.g += (e - c.g) * a;
  }
  const double target = c.g > 1.0 ? std::min(c.g / 12.0, 1.0) : 0.0;
  c.m2 += (target - c.m2) * (c.g > 1.0 ? law.memoryRise : law.memoryFall);
  if (c.m2 < 1e-300) c.m2 = 0.0;
}

void stepStandard(const CompLaw& law, CompChannel& c, double e) {
  if (e > c.g) {
    // Each attack sample rearms the hold.
    c.hold = law.holdLength;
    c.g = (c.g - e) * law.attackPole + e;
  } else if (c.hold >= 1) {
    --c.hold;
  } else {
    const double pole =
        law.autoRelease ? law.autoPoles[std::min(7, static_cast<int>(std::floor(0.7 * c.r)))] : law.releasePole;
    c.g = (c.g - e) * pole + e;
  }
  c.r += (c.g - c.r) * (c.g > c.r ? law.programRise : law.programFall);
  if (c.r < 1e-300) c.r = 0.0;
}

}  // namespace

double compStep(const CompLaw& law, CompChannel& channel, double e) {
  switch (law.kind) {
    case CompLaw::Cell: stepCell(law, channel, e); break;
    case CompLaw::Memory: stepMemory(law, channel, e); break;
    case CompLaw::Standard: stepStandard(law, channel, e); break;
  }
  if (std::fabs(channel.g) < 1e-7) channel.g = 0.0;
  return channel.g;
}

}  // namespace zent::dsp
