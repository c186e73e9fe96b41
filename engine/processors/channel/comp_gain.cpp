#include "engine/processors/channel/comp_gain.h"

#include "engine/processors/channel/comp_lookahead_step.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <emmintrin.h>

#include "engine/foundations/maths/run_wide.h"

namespace zent::dsp {
namespace {

// The curve and the ballistics select among their branches with SSE2 masks
// (every branch worked out, the one that applies kept), so that a noisy
// level costs no mispredicted jumps. Each lane does the scalar formula's
// operations in its order, so the values are those of taking the branch.
// The one-sample laws keep their value in the low lane and work on whole
// registers (the high lane, zeros, is never read), which spares the merges
// of the scalar forms.
using V = __m128d;

[[gnu::always_inline]] inline V all(double x) { return _mm_set1_pd(x); }
// yes where mask (all ones or all zeros a lane) is set, else no: in the AVX2
// form (Wide) a blend on the lanes' sign bits, in SSE2 three logic steps.
template <bool Wide>
[[gnu::always_inline]] inline V pick(V mask, V yes, V no) {
  if constexpr (Wide) {
    using Bits = int64_t __attribute__((vector_size(16)));
    using Lanes = double __attribute__((vector_size(16)));
    return reinterpret_cast<V>(reinterpret_cast<Bits>(mask) < 0 ? reinterpret_cast<Lanes>(yes)
                                                                 : reinterpret_cast<Lanes>(no));
  } else {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
  }
}
// std::min(a, b) is (b < a) ? b : a, which minpd gives with b first.
[[gnu::always_inline]] inline V minOf(V a, V b) { return _mm_min_pd(b, a); }

// The curve over four lanes: in the AVX2 copy one register, else two, each
// lane with the operations of the branch it takes, in order. The lanes pass
// by reference, which keeps them out of the two copies' calling conventions.
using Four = double __attribute__((vector_size(32)));
using FourMask = int64_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void targetsOf(const CompCurve& c, const Four& threshold, const Four& level, Four& e) {
  const Four zero = {};
  const FourMask none = {}, every = none - 1;
  const Four over = level - threshold;
  const Four slope = {c.slope, c.slope, c.slope, c.slope};
  if (c.softCurve) {
    const double k = std::max(c.knee, 2.0);
    const Four soft = slope * over * over / (Four{k, k, k, k} + over);
    e = over > zero ? soft : zero;
  } else {
    const double half = c.knee / 2.0, twice = 2.0 * c.knee;
    const Four h = {half, half, half, half};
    const Four shifted = over + h;
    const Four inKnee = slope * shifted * shifted / Four{twice, twice, twice, twice};
    const Four above = slope * over;
    const FourMask kneeUsed = (c.knee > 0.0 ? every : none) & (over < h);
    e = over <= -h ? zero : (kneeUsed != 0 ? inKnee : above);
  }
  const Four range = {c.rangeLimit, c.rangeLimit, c.rangeLimit, c.rangeLimit};
  e = ((c.rangeLimit > 0.0 ? every : none) & (e > range)) != 0 ? range : e;
  // std::min(slope (-over), upwardLimit), which takes the limit where it is less
  const Four down = slope * -over, limit = {c.upwardLimit, c.upwardLimit, c.upwardLimit, c.upwardLimit};
  const Four up = limit < down ? limit : down;
  e = ((c.upwardLimit > 0.0 ? every : none) & (over < zero)) != 0 ? e - up : e;
}

// The cell memory's target of a level: std::clamp((e - 1) / 12, 0, 1), which
// is min(max(x, 0), 1) with these operand orders.
inline __attribute__((always_inline)) V memoryTargetOf(V e) {
  return minOf(_mm_max_pd(_mm_setzero_pd(), _mm_div_pd(_mm_sub_pd(e, all(1.0)), all(12.0))), all(1.0));
}

// The two-stage cell law over n targets, its choices made with selects: the
// rise or fall of the memory and of the fast part, and the slow part's rise
// or its release by division (both worked out, one kept). The three parts
// stay in registers over the chunk (the value in the low lane, as in the
// one-sample laws), and g's flush is a mask on the way out. The memory's
// targets, off the chains, are worked out first for up to 128 samples, two
// to a register, so that their divisions leave the loop.
template <bool Wide, class Out>
[[gnu::always_inline]] inline void cellSteps(const CompLaw& law, CompChannel& channel, const double* target, int n,
                                             Out& out) {
  const V one = all(1.0), floor = all(1e-14);
  const V memoryRise = all(law.cellMemoryRise), memoryFall = all(law.cellMemoryFall);
  const V fastRise = all(law.cellFastRise), fastFall = all(law.cellFastFall), slowRise = all(law.cellSlowRise);
  const V memory = all(law.cellMemory), rate = all(law.rate);
  const V gFloor = all(1e-7), magnitude = all(-0.0);
  V mc = _mm_set_sd(channel.mc), f = _mm_set_sd(channel.f), s = _mm_set_sd(channel.s);
  V g = _mm_set_sd(channel.g);
  constexpr int kPart = 128;
  double memoryTarget[kPart];
  for (int start = 0; start < n; start += kPart) {
    const int part = std::min(kPart, n - start);
    int k = 0;
    for (; k + 2 <= part; k += 2) _mm_storeu_pd(memoryTarget + k, memoryTargetOf(_mm_loadu_pd(target + start + k)));
    if (k < part) memoryTarget[k] = _mm_cvtsd_f64(memoryTargetOf(_mm_set_sd(target[start + k])));
    for (int l = start; l < start + part; ++l) {
      const V e = _mm_set_sd(target[l]);
      const V mt = _mm_set_sd(memoryTarget[l - start]);
      mc = _mm_add_pd(mc, _mm_mul_pd(_mm_sub_pd(mt, mc), pick<Wide>(_mm_cmpgt_pd(mt, mc), memoryRise, memoryFall)));
      mc = _mm_andnot_pd(_mm_cmplt_pd(mc, floor), mc);
      const V u = _mm_add_pd(_mm_mul_pd(_mm_mul_pd(all(0.26), mc), memory), all(0.17));
      const V vf = _mm_mul_pd(_mm_sub_pd(one, u), e);
      f = _mm_add_pd(f, _mm_mul_pd(_mm_sub_pd(vf, f), pick<Wide>(_mm_cmpgt_pd(vf, f), fastRise, fastFall)));
      const V vs = _mm_mul_pd(u, e);
      const V toward = _mm_sub_pd(vs, s);
      const V release =
          _mm_add_pd(_mm_mul_pd(_mm_add_pd(all(0.46), _mm_mul_pd(_mm_mul_pd(all(1.75), mc), memory)), rate), all(0.5));
      s = _mm_add_pd(s, pick<Wide>(_mm_cmpgt_pd(vs, s), _mm_mul_pd(toward, slowRise), _mm_div_pd(toward, release)));
      f = _mm_andnot_pd(_mm_cmplt_pd(f, floor), f);
      s = _mm_andnot_pd(_mm_cmplt_pd(s, floor), s);
      g = _mm_add_sd(f, s);
      g = _mm_andnot_pd(_mm_cmplt_pd(_mm_andnot_pd(magnitude, g), gFloor), g);
      out(l, _mm_cvtsd_f64(g));
    }
  }
  channel.mc = _mm_cvtsd_f64(mc);
  channel.f = _mm_cvtsd_f64(f);
  channel.s = _mm_cvtsd_f64(s);
  channel.g = _mm_cvtsd_f64(g);
}

[[gnu::always_inline]] inline void stepStandard(const CompLaw& law, CompChannel& c, double e) {
  if (e > c.g) {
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

// The standard law without a hold or the automatic release, over n
// targets. Both moves use one selected pole, (g - e) pole + e, so the jump
// on the level stays out of the chain from one sample to the next; and the
// flushes of g and of the program level r are masks that the next sample
// applies to what it reads (a flushed value reads as +0), one logic step
// on the chain instead of a second form of each operation and its select.
// The values are those of flushing first.
template <bool Wide, class Out>
[[gnu::always_inline]] inline void plainSteps(const CompLaw& law, CompChannel& channel, const double* target, int n,
                                              Out& out) {
  const V attackPole = all(law.attackPole), releasePole = all(law.releasePole);
  const V rise = all(law.programRise), fall = all(law.programFall);
  const V gFloor = all(1e-7), rFloor = all(1e-300), zero = _mm_setzero_pd(), magnitude = all(-0.0);
  V g = _mm_set_sd(channel.g);  // flushed already, as each step leaves them
  V r = _mm_set_sd(channel.r);
  V gSmall = zero, rSmall = zero;
  for (int l = 0; l < n; ++l) {
    const V e = _mm_set_sd(target[l]);
    // g <- (g - e) pole + e, the attack pole when e > g
    const V gf = _mm_andnot_pd(gSmall, g);
    const V d = _mm_sub_pd(gf, e);
    const V attack = _mm_cmpgt_pd(e, gf);
    g = _mm_add_pd(_mm_mul_pd(d, pick<Wide>(attack, attackPole, releasePole)), e);
    // r <- r + (g - r) (rise when g > r, else fall), with g before its flush
    const V rf = _mm_andnot_pd(rSmall, r);
    const V toward = _mm_sub_pd(g, rf);
    const V rising = _mm_cmpgt_pd(g, rf);
    r = _mm_add_pd(rf, _mm_mul_pd(toward, pick<Wide>(rising, rise, fall)));
    rSmall = _mm_cmplt_pd(r, rFloor);
    gSmall = _mm_cmplt_pd(_mm_andnot_pd(magnitude, g), gFloor);
    out(l, _mm_cvtsd_f64(_mm_andnot_pd(gSmall, g)));
  }
  channel.g = _mm_cvtsd_f64(_mm_andnot_pd(gSmall, g));
  channel.r = _mm_cvtsd_f64(_mm_andnot_pd(rSmall, r));
}

// The memory law over n targets. The release alpha's index follows the
// memory m2, which moves slowly, so the loop keeps the two alphas of the
// index in use (below and above 3 dB) and takes new ones only when the
// index changes: the chain from one sample's g to the next is then the move
// alone, its jump on the level a select. The flushes of g and m2 are masks
// as in plainSteps; m2 follows g before g's flush.
template <bool Wide, class Out>
[[gnu::always_inline]] inline void memorySteps(const CompLaw& law, CompChannel& channel, const double* target, int n,
                                               Out& out) {
  // the index of x = 7 m2 + 0.5, which stays k while x lies in [k, k + 1)
  // (in [7, inf) for the last), so a sample only compares x with those
  const auto indexAt = [](double x) { return std::min(7, static_cast<int>(std::floor(x))); };
  const double* table = law.releaseTable;
  const double fastRelease = law.fastRelease;
  const bool blend = law.blend;
  int k = indexAt(7.0 * channel.m2 + 0.5);
  double from = k, to = k == 7 ? INFINITY : k + 1.0;
  V low = all(table[k]);
  V high = all(blend ? 0.5 * table[k] + 0.5 * fastRelease : fastRelease);
  const V fastAttack = all(law.fastAttack), rise = all(law.memoryRise), fall = all(law.memoryFall);
  const V three = all(3.0), one = all(1.0), twelve = all(12.0);
  const V gFloor = all(1e-7), mFloor = all(1e-300), zero = _mm_setzero_pd(), magnitude = all(-0.0);
  V g = _mm_set_sd(channel.g);  // flushed already, as each step leaves them
  V m = _mm_set_sd(channel.m2);
  V gSmall = zero, mSmall = zero;
  for (int l = 0; l < n; ++l) {
    const V e = _mm_set_sd(target[l]);
    // g <- g + (e - g) a: the fast attack when e > g, else the release
    // alpha, its blend above 3 dB
    const V gf = _mm_andnot_pd(gSmall, g);
    const V d = _mm_sub_pd(e, gf);
    const V attack = _mm_cmpgt_pd(e, gf);
    const V over = _mm_cmpgt_pd(gf, three);
    const V alpha = pick<Wide>(attack, fastAttack, pick<Wide>(over, high, low));
    g = _mm_add_pd(gf, _mm_mul_pd(d, alpha));
    // m2 <- m2 + (t - m2) (rise when g > 1, else fall), t = min(g / 12, 1)
    // when g > 1, else 0
    const V above = _mm_cmpgt_pd(g, one);
    const V t = _mm_and_pd(above, minOf(_mm_div_pd(g, twelve), one));
    const V mf = _mm_andnot_pd(mSmall, m);
    m = _mm_add_pd(mf, _mm_mul_pd(_mm_sub_pd(t, mf), pick<Wide>(above, rise, fall)));
    mSmall = _mm_cmplt_pd(m, mFloor);
    gSmall = _mm_cmplt_pd(_mm_andnot_pd(magnitude, g), gFloor);
    out(l, _mm_cvtsd_f64(_mm_andnot_pd(gSmall, g)));
    const double x = 7.0 * _mm_cvtsd_f64(_mm_andnot_pd(mSmall, m)) + 0.5;
    if (!(x >= from && x < to)) {
      k = indexAt(x);
      from = k;
      to = k == 7 ? INFINITY : k + 1.0;
      low = all(table[k]);
      high = all(blend ? 0.5 * table[k] + 0.5 * fastRelease : fastRelease);
    }
  }
  channel.g = _mm_cvtsd_f64(_mm_andnot_pd(gSmall, g));
  channel.m2 = _mm_cvtsd_f64(_mm_andnot_pd(mSmall, m));
}

template <void (*Step)(const CompLaw&, CompChannel&, double), class Out>
[[gnu::always_inline]] inline void stepsOf(const CompLaw& law, CompChannel& channel, const double* e, int n, Out& out) {
  const CompLaw settings = law;  // copies the stores to g cannot touch
  CompChannel c = channel;
  for (int l = 0; l < n; ++l) {
    Step(settings, c, e[l]);
    if (std::fabs(c.g) < 1e-7) c.g = 0.0;
    out(l, c.g);
  }
  channel = c;
}

// Where the laws' values go: into g as they are, or each through the
// smoothing with s2 into g, or s2 then through the look-ahead smoothing.
struct Store {
  double* g;
  __attribute__((always_inline)) void operator()(int l, double v) { g[l] = v; }
};
struct SmoothedStore {
  double* g;
  double alpha, s1, s2;
  __attribute__((always_inline)) void operator()(int l, double v) {
    compSmoothStep(s1, s2, v, alpha);
    g[l] = s2;
  }
};

// The look-ahead smoothing trails the law by kLag samples (its input
// stored in g meanwhile), so that a mispredicted jump of its own finds the
// law's next values worked out already.
constexpr int kLag = 8;
struct AheadStore {
  double* g;
  double alpha, s1, s2;
  const CompLookAhead& lookAhead;
  CompLookAhead::Run run;
  const CompLookAhead::Step* steps;
  __attribute__((always_inline)) void operator()(int l, double v) {
    compSmoothStep(s1, s2, v, alpha);
    g[l] = s2;
    if (l >= kLag) g[l - kLag] = lookAhead.smoothStep(run, g[l - kLag], steps[l - kLag]);
  }
};

template <bool Wide, class Out>
[[gnu::always_inline]] inline void stepsWith(const CompLaw& law, CompChannel& channel, const double* e, int n,
                                             Out& out) {
  switch (law.kind) {
    case CompLaw::Cell: cellSteps<Wide>(law, channel, e, n, out); break;
    case CompLaw::Memory: memorySteps<Wide>(law, channel, e, n, out); break;
    case CompLaw::Standard:
      if (law.autoRelease || law.holdLength > 0 || channel.hold > 0) {
        stepsOf<stepStandard>(law, channel, e, n, out);
      } else {
        plainSteps<Wide>(law, channel, e, n, out);
      }
      break;
  }
}

// The bodies of the public forms below.
[[gnu::always_inline]] inline void targetsOver(const CompCurve& curve, const double* level, const double* threshold,
                                               double* e, int n) {
  const CompCurve c = curve;  // a copy the stores to e cannot touch, so its values stay in registers
  int l = 0;
  Four t, x, out;
  for (; l + 4 <= n; l += 4) {
    std::memcpy(&t, threshold + l, sizeof t);
    std::memcpy(&x, level + l, sizeof x);
    targetsOf(c, t, x, out);
    std::memcpy(e + l, &out, sizeof out);
  }
  for (; l < n; ++l) {
    t = Four{threshold[l], threshold[l], threshold[l], threshold[l]};
    x = Four{level[l], level[l], level[l], level[l]};
    targetsOf(c, t, x, out);
    e[l] = out[0];
  }
}

template <bool Wide>
[[gnu::always_inline]] inline void stepsOver(const CompLaw& law, CompChannel& channel, const double* e, double* g,
                                             int n) {
  Store out{g};
  stepsWith<Wide>(law, channel, e, n, out);
}

template <bool Wide>
[[gnu::always_inline]] inline void smoothedStepsOver(const CompLaw& law, CompChannel& channel, double alpha,
                                                     double& s1, double& s2, const double* e, double* g, int n) {
  SmoothedStore out{g, alpha, s1, s2};
  stepsWith<Wide>(law, channel, e, n, out);
  s1 = out.s1;
  s2 = out.s2;
}

template <bool Wide>
[[gnu::always_inline]] inline void aheadStepsOver(const CompLaw& law, CompChannel& channel, double alpha, double& s1,
                                                  double& s2, CompLookAhead& lookAhead, int lookChannel,
                                                  const CompLookAhead::Step* steps, const double* e, double* g,
                                                  int n) {
  AheadStore out{g, alpha, s1, s2, lookAhead, lookAhead.runOf(lookChannel), steps};
  stepsWith<Wide>(law, channel, e, n, out);
  for (int l = std::max(0, n - kLag); l < n; ++l) g[l] = lookAhead.smoothStep(out.run, g[l], steps[l]);
  lookAhead.keep(out.run, lookChannel);
  s1 = out.s1;
  s2 = out.s2;
}

// runWide for the laws' loops, which take whether they run in the AVX2 form
// (std::true_type) or the portable one, for pick.
template <typename Loops>
void runPicking(const Loops& loops) {
  if (kernelsAvx2()) {
    runLoopsAvx2([&]() ZENT_WIDE { loops(std::true_type{}); });
  } else {
    loops(std::false_type{});
  }
}

}  // namespace

double compTarget(const CompCurve& curve, double level) {
  const Four t = {curve.threshold, curve.threshold, curve.threshold, curve.threshold};
  const Four x = {level, level, level, level};
  Four e;
  targetsOf(curve, t, x, e);
  return e[0];
}

void compTargets(const CompCurve& curve, const double* level, const double* threshold, double* e, int n) {
  runWide([&]() ZENT_WIDE { targetsOver(curve, level, threshold, e, n); });
}

double compStep(const CompLaw& law, CompChannel& channel, double e) {
  double g;
  compSteps(law, channel, &e, &g, 1);
  return g;
}

void compSteps(const CompLaw& law, CompChannel& channel, const double* e, double* g, int n) {
  runPicking([&](auto wide) ZENT_WIDE { stepsOver<decltype(wide)::value>(law, channel, e, g, n); });
}

void compStepsSmoothed(const CompLaw& law, CompChannel& channel, double alpha, double& s1, double& s2, const double* e,
                       double* g, int n) {
  runPicking([&](auto wide) ZENT_WIDE {
    smoothedStepsOver<decltype(wide)::value>(law, channel, alpha, s1, s2, e, g, n);
  });
}

void compStepsSmoothedAhead(const CompLaw& law, CompChannel& channel, double alpha, double& s1, double& s2,
                            CompLookAhead& lookAhead, int lookChannel, const CompLookAhead::Step* steps,
                            const double* e, double* g, int n) {
  runPicking([&](auto wide) ZENT_WIDE {
    aheadStepsOver<decltype(wide)::value>(law, channel, alpha, s1, s2, lookAhead, lookChannel, steps, e, g, n);
  });
}

}  // namespace zent::dsp
