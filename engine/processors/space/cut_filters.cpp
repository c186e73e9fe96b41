/*
 * Tunes a stereo pair of high-pass and low-pass sections to the latest cut frequencies. A reading
 * either designs at once or leaves a pending bit, which redesign later turns into a glide, so read
 * has to come before redesign in a block.
 */
#include "engine/processors/space/cut_filters.h"

#include <algorithm>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/matched.h"

namespace zent::dsp {
namespace {

constexpr double kQ = 0.7071067811865476;
constexpr int kGlide = 128;
using Designer = void (*)(double*, double, double, double);

// Without glide just the targets are written; on a first reading the caller's snap then has to
// bring them into force.
void design(RampedSection (&cut)[2], Designer designer, double rate, double frequency, bool glide) {
  double c[5];
  designer(c, rate, frequency, kQ);
  for (RampedSection& s : cut) {
    std::copy(c, c + 5, s.target.begin());
    if (glide) s.start(kGlide);
  }
}

void take(RampedSection (&cut)[2], double frequency, double& last, int& designedFor, int engineClass,
          bool first, double rate, int bit, int& pending, Designer cookbook, Designer matched) {
  // A NaN in last equals nothing, so the first reading and the one after forget get past this
  // return.
  if (frequency == last && engineClass == designedFor) return;
  last = frequency;
  designedFor = engineClass;
  if (engineClass == 1 || first) {
    design(cut, engineClass == 1 ? cookbook : matched, rate, frequency, !first);
  } else {
    pending |= bit;
  }
}

}  // namespace

void CutFilters::read(double lowCut, double highCut, int engineClass, bool first, double rate) {
  take(low, lowCut, lowFrequency, lowClass, engineClass, first, rate, 1, pending, designHighPass,
       designMatchedHighPass);
  take(high, highCut, highFrequency, highClass, engineClass, first, rate, 2, pending, designLowPass,
       designMatchedLowPass);
}

void CutFilters::redesign(double rate) {
  // Without its pending bit a pair has its target rewritten but no glide started, so one already
  // running is not restarted each block.
  design(low, designMatchedHighPass, rate, lowFrequency, (pending & 1) != 0);
  design(high, designMatchedLowPass, rate, highFrequency, (pending & 2) != 0);
  pending = 0;
}

void CutFilters::snap() {
  for (RampedSection* s : {&low[0], &low[1], &high[0], &high[1]}) s->snap();
}

void CutFilters::forget() {
  lowFrequency = highFrequency = std::numeric_limits<double>::quiet_NaN();
}

bool CutFilters::settled() const {
  if (pending != 0) return false;
  for (const RampedSection* s : {&low[0], &low[1], &high[0], &high[1]}) {
    if (s->count != 0 || !s->section.quiet()) return false;
  }
  return true;
}

void CutFilters::clear() {
  for (RampedSection* s : {&low[0], &low[1], &high[0], &high[1]}) s->section.clear();
}

}  // namespace zent::dsp
