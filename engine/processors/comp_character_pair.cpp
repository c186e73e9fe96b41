// The anti-aliased shaper of both channels side by side: lane 0 of every
// SSE2 register is channel 0 (up4_), lane 1 channel 1 (up4Right_). Each lane
// does exactly the operations of shapeInOrder in the same order; where that
// branches on a sample's values, both sides are worked out and the lane
// takes its own. The library tanh is called once per lane.
#include <emmintrin.h>

#include <cmath>

#include "engine/processors/comp_character.h"

namespace zent::dsp {
namespace {

using V = __m128d;

constexpr int kRingMask = 255;

V pick(V mask, V yes, V no) { return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no)); }
V all(double x) { return _mm_set1_pd(x); }
V absOf(V x) { return _mm_andnot_pd(_mm_set1_pd(-0.0), x); }
// std::clamp(v, lo, hi): v < lo ? lo : hi < v ? hi : v.
V clampOf(V v, V lo, V hi) { return pick(_mm_cmplt_pd(v, lo), lo, pick(_mm_cmplt_pd(hi, v), hi, v)); }
// The antiderivatives x x |x| / 3 and x x x |x| / 4.
V q(V x) { return _mm_div_pd(_mm_mul_pd(_mm_mul_pd(x, x), absOf(x)), all(3.0)); }
V p(V x) { return _mm_div_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(x, x), x), absOf(x)), all(4.0)); }
V ringPair(const double* a, const double* b, int ia, int ib) {
  return _mm_setr_pd(a[ia & kRingMask], b[ib & kRingMask]);
}
double low(V x) { return _mm_cvtsd_f64(x); }
double high(V x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
double flushed(double h) { return std::fabs(h) < 1e-30 ? 0.0 : h; }

}  // namespace

void CompCharacter::shapeInOrderPair(const CompShaper& shaper, const CompRings& left, const CompRings& right,
                                     int n) {
  Channel& a = channels_[0];
  Channel& b = channels_[1];
  double* ua = up4_.data();
  double* ub = up4Right_.data();
  int r = rotation_;
  V slots[4];
  for (int k = 0; k < 4; ++k) slots[k] = _mm_setr_pd(a.slots[k], b.slots[k]);
  const V alpha = all(shaper.evenAlpha);
  V h = _mm_setr_pd(a.h, b.h);
  if (shaper.tanh) {
    for (int i = 0; i < 4 * n; ++i) {
      const int ia = left.start + (i + 2) / 4, ib = right.start + (i + 2) / 4;
      const V dr = ringPair(left.drive, right.drive, ia, ib);
      const V arg = _mm_mul_pd(_mm_mul_pd(_mm_setr_pd(ua[i], ub[i]), dr), ringPair(left.gain, right.gain, ia, ib));
      const V t = _mm_div_pd(_mm_setr_pd(std::tanh(low(arg)), std::tanh(high(arg))), dr);
      V y = t;
      if (shaper.tanhEven) {
        const V qv = _mm_div_pd(_mm_mul_pd(_mm_mul_pd(_mm_mul_pd(dr, dr), t), t), all(24.0));
        h = _mm_add_pd(h, _mm_mul_pd(_mm_sub_pd(qv, h), alpha));
        y = _mm_add_pd(_mm_sub_pd(qv, h), t);
      }
      ua[i] = low(slots[r]);
      ub[i] = high(slots[r]);
      slots[r] = y;
      r = (r + 1) & 3;
    }
    if (shaper.tanhEven) {
      a.h = flushed(low(h));
      b.h = flushed(high(h));
    }
  } else {
    V vPrev = _mm_setr_pd(a.vPrev, b.vPrev);
    V oPrev = _mm_setr_pd(a.oPrev, b.oPrev);
    V bPrev = _mm_setr_pd(a.bPrev, b.bPrev);
    const bool even = shaper.evenAmount > 0.0;
    const V e = all(shaper.evenAmount);
    const V zero = _mm_setzero_pd();
    for (int i = 0; i < 4 * n; ++i) {
      const int ia = left.start + (i + 2) / 4, ib = right.start + (i + 2) / 4;
      const V v = _mm_mul_pd(_mm_setr_pd(ua[i], ub[i]), ringPair(left.gain, right.gain, ia, ib));
      const V f = clampOf(vPrev, all(-256.0), all(256.0));
      const V x = clampOf(v, all(-256.0), all(256.0));
      const V same = _mm_or_pd(_mm_and_pd(_mm_cmpge_pd(f, zero), _mm_cmpge_pd(x, zero)),
                               _mm_and_pd(_mm_cmple_pd(f, zero), _mm_cmple_pd(x, zero)));
      const V ff = _mm_mul_pd(f, f);
      // f f + f x + x x and f f + 2 f x + 3 x x
      const V sum0 = _mm_add_pd(_mm_add_pd(ff, _mm_mul_pd(f, x)), _mm_mul_pd(x, x));
      const V sum1 = _mm_add_pd(_mm_add_pd(ff, _mm_mul_pd(_mm_mul_pd(all(2.0), f), x)),
                                _mm_mul_pd(_mm_mul_pd(all(3.0), x), x));
      const V s = pick(_mm_cmplt_pd(_mm_add_pd(f, x), zero), all(-1.0), all(1.0));
      const V j0same = _mm_div_pd(_mm_mul_pd(s, sum0), all(3.0));
      const V j1same = _mm_div_pd(_mm_mul_pd(s, sum1), all(12.0));
      const V d = _mm_sub_pd(x, f);
      const V dq = _mm_sub_pd(q(x), q(f));
      const V j0mixed = _mm_div_pd(dq, d);
      const V j1mixed = _mm_div_pd(_mm_sub_pd(_mm_sub_pd(p(x), p(f)), _mm_mul_pd(f, dq)), _mm_mul_pd(d, d));
      const V j0 = pick(same, j0same, j0mixed);
      const V j1 = pick(same, j1same, j1mixed);
      V k = _mm_sub_pd(_mm_add_pd(oPrev, j0), j1);
      if (even) {
        const V e0 = _mm_div_pd(sum0, all(3.0));
        const V e1 = _mm_div_pd(sum1, all(12.0));
        const V lq = _mm_mul_pd(e, _mm_sub_pd(_mm_add_pd(bPrev, e0), e1));
        h = _mm_add_pd(h, _mm_mul_pd(_mm_sub_pd(lq, h), alpha));
        k = _mm_add_pd(k, _mm_sub_pd(lq, h));
        bPrev = e1;
      }
      const V y = _mm_add_pd(vPrev, _mm_mul_pd(k, ringPair(left.coef, right.coef, ia, ib)));
      ua[i] = low(slots[r]);
      ub[i] = high(slots[r]);
      slots[(r + 3) & 3] = y;
      r = (r + 1) & 3;
      oPrev = j1;
      vPrev = v;
    }
    a.oPrev = low(oPrev);
    b.oPrev = high(oPrev);
    a.vPrev = low(vPrev);
    b.vPrev = high(vPrev);
    if (even) {
      a.bPrev = low(bPrev);
      b.bPrev = high(bPrev);
      a.h = flushed(low(h));
      b.h = flushed(high(h));
    }
  }
  for (int k = 0; k < 4; ++k) {
    a.slots[k] = low(slots[k]);
    b.slots[k] = high(slots[k]);
  }
}

}  // namespace zent::dsp
