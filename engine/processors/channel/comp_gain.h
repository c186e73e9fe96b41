// The compressor's gain computer: the static curve (threshold, ratio, knee,
// range, upward expansion) and the three ballistics laws that move a
// channel's gain reduction toward it, one sample at a time.
//
// Gain reduction is in dB: positive attenuates, negative (upward mode only)
// amplifies. Pure arithmetic on caller-owned records; real-time safe.
#pragma once

#include <array>
#include <cmath>

#include "engine/processors/channel/comp_lookahead.h"

namespace zent::dsp {

// The static curve.
struct CompCurve {
  double threshold = -18.0;
  double slope = 0.75;  // 1 - 1/ratio
  double knee = 6.0;
  double rangeLimit = 0.0;   // largest reduction, 0 = unlimited
  double upwardLimit = 0.0;  // largest upward gain below the threshold, 0 = none
  bool softCurve = false;    // the soft-curve model's rational knee
};

// Target gain reduction (dB) for a detector level (dB).
double compTarget(const CompCurve& curve, double level);
// compTarget of n levels, sample l taking threshold[l] as the curve's
// threshold. Branch-free, so a chunk of them costs the same whatever the
// levels do.
void compTargets(const CompCurve& curve, const double* level, const double* threshold, double* e, int n);

// Settings of the ballistics laws (poles p used as s = (s - x) p + x, alphas
// a used as s = s + (x - s) a).
struct CompLaw {
  enum Kind { Standard, Memory, Cell };
  Kind kind = Standard;
  double rate = 48000.0;
  // standard law
  double attackPole = 0.0;
  double releasePole = 0.0;
  std::array<double, 8> autoPoles{};
  bool autoRelease = false;
  int holdLength = 0;
  double programRise = 0.0;
  double programFall = 0.0;
  // memory law (program-dependent release model)
  double fastAttack = 0.0;
  double fastRelease = 0.0;
  const double* releaseTable = nullptr;  // eight alphas
  bool blend = true;
  double memoryRise = 0.0;
  double memoryFall = 0.0;
  // two-stage cell law
  double cellFastRise = 0.0;
  double cellFastFall = 0.0;
  double cellSlowRise = 0.0;
  double cellMemoryRise = 0.0;
  double cellMemoryFall = 0.0;
  double cellMemory = 1.0;  // the "cmem" amount
};

// One channel's ballistics state.
struct CompChannel {
  double g = 0.0;   // gain reduction (dB)
  double r = 0.0;   // program level of the standard law
  int hold = 0;
  double m2 = 0.0;  // memory of the memory law, 0..1
  double f = 0.0;   // cell law: fast part
  double s = 0.0;   // cell law: slow part
  double mc = 0.0;  // cell law: memory, 0..1

  bool sameAs(const CompChannel& o) const {
    return g == o.g && r == o.r && hold == o.hold && m2 == o.m2 && f == o.f && s == o.s && mc == o.mc;
  }
};

// Moves the channel toward target e by one sample; returns the new g.
double compStep(const CompLaw& law, CompChannel& channel, double e);
// compStep over n targets in order, the g after each into g.
void compSteps(const CompLaw& law, CompChannel& channel, const double* e, double* g, int n);

// One step of the two-pole smoothing of a reduction g (engine levels 2-5):
// s1 += (g - s1) alpha, s2 += (s1 - s2) alpha, both flushed to zero once g
// is 0 and both are below 1e-7.
inline void compSmoothStep(double& s1, double& s2, double g, double alpha) {
  s1 += (g - s1) * alpha;
  s2 += (s1 - s2) * alpha;
  if (g == 0.0 && std::fabs(s1) < 1e-7 && std::fabs(s2) < 1e-7) s1 = s2 = 0.0;
}
// compSteps with each g smoothed in turn, g getting s2: the law's chain and
// the smoothing's run side by side.
void compStepsSmoothed(const CompLaw& law, CompChannel& channel, double alpha, double& s1, double& s2, const double* e,
                       double* g, int n);
// compStepsSmoothed with each s2 then through a look-ahead channel's
// smoothing under the sample's step (lookAhead.smoothChunk of the chunk
// after it), g getting that: the three chains run side by side.
void compStepsSmoothedAhead(const CompLaw& law, CompChannel& channel, double alpha, double& s1, double& s2,
                            CompLookAhead& lookAhead, int lookChannel, const CompLookAhead::Step* steps,
                            const double* e, double* g, int n);

}  // namespace zent::dsp
