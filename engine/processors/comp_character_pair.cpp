// The anti-aliased shaper of both channels side by side: lane 0 of every
// SSE2 register is channel 0 (up4_), lane 1 channel 1 (up4Right_). Each lane
// does exactly the operations of shapeInOrder in the same order; where that
// branches on a sample's values, both sides are worked out and the lane
// takes its own. The library tanh is called once per lane. The polynomial
// shaper's terms that need no earlier output are worked out first, in AVX2
// across samples; only the even-order memory then runs sample by sample.
// Called only when the processor has AVX2 (shapeBoth checks).
#include <immintrin.h>

#include <cmath>

#include "engine/processors/comp_character.h"

namespace zent::dsp {
namespace {

using V = __m128d;

constexpr int kRingMask = 255;

V all(double x) { return _mm_set1_pd(x); }
V ringPair(const double* a, const double* b, int ia, int ib) {
  return _mm_setr_pd(a[ia & kRingMask], b[ib & kRingMask]);
}
double low(V x) { return _mm_cvtsd_f64(x); }
double high(V x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }
double flushed(double h) { return std::fabs(h) < 1e-30 ? 0.0 : h; }

// The polynomial shaper's terms that depend on the shaped signal only, not
// on earlier outputs, for count samples (a multiple of 4), four samples per
// AVX2 register: v[i] the gained sample (v[-1] the one before), j0 and j1 the
// antiderivative differences, e0 and e1 the even-order terms (with Even).
// Both sides of every branch of the per-sample code are worked out and each
// lane takes its own.
struct Terms {
  double* j0;
  double* j1;
  double* e0;
  double* e1;
};

using W = __m256d;

__attribute__((target("avx2"))) inline W wide(double x) { return _mm256_set1_pd(x); }
// v < -256 ? -256 : 256 < v ? 256 : v
__attribute__((target("avx2"))) inline W clampWide(W v) {
  const W lo = wide(-256.0), hi = wide(256.0);
  return _mm256_blendv_pd(_mm256_blendv_pd(v, hi, _mm256_cmp_pd(hi, v, _CMP_LT_OQ)), lo,
                          _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
}
__attribute__((target("avx2"))) inline W absWide(W x) { return _mm256_andnot_pd(wide(-0.0), x); }
// x x |x| / 3 and x x x |x| / 4 (a quarter is exact, as the division is)
__attribute__((target("avx2"))) inline W qWide(W x) {
  return _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(x, x), absWide(x)), wide(3.0));
}
__attribute__((target("avx2"))) inline W pWide(W x) {
  return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(x, x), x), absWide(x)), wide(0.25));
}
// [previous lane 3, now lanes 0-2]: the values of the samples one earlier.
__attribute__((target("avx2"))) inline W oneEarlier(W now, W previous) {
  return _mm256_blend_pd(_mm256_permute4x64_pd(now, _MM_SHUFFLE(2, 1, 0, 3)),
                         _mm256_permute4x64_pd(previous, _MM_SHUFFLE(2, 1, 0, 3)), 0b0001);
}

// Each lane divides its own branch's numerator by its own branch's
// denominator: one division gives what dividing both and choosing gives.
// q and p of a sample are worked out once and reused as the next sample's.
template <bool Even>
__attribute__((target("avx2"))) void termsAvx2(const double* v, int count, const Terms& t) {
  const W zero = _mm256_setzero_pd();
  const W first = clampWide(wide(v[-1]));
  W xPrevious = first, qPrevious = qWide(first), pPrevious = pWide(first);
  for (int i = 0; i < count; i += 4) {
    const W x = clampWide(_mm256_loadu_pd(v + i));
    const W f = oneEarlier(x, xPrevious);
    const W qx = qWide(x), px = pWide(x);
    const W qf = oneEarlier(qx, qPrevious), pf = oneEarlier(px, pPrevious);
    xPrevious = x;
    qPrevious = qx;
    pPrevious = px;
    const W same = _mm256_or_pd(
        _mm256_and_pd(_mm256_cmp_pd(f, zero, _CMP_GE_OQ), _mm256_cmp_pd(x, zero, _CMP_GE_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(f, zero, _CMP_LE_OQ), _mm256_cmp_pd(x, zero, _CMP_LE_OQ)));
    const W ff = _mm256_mul_pd(f, f);
    // f f + f x + x x and f f + 2 f x + 3 x x
    const W sum0 = _mm256_add_pd(_mm256_add_pd(ff, _mm256_mul_pd(f, x)), _mm256_mul_pd(x, x));
    const W sum1 = _mm256_add_pd(_mm256_add_pd(ff, _mm256_mul_pd(_mm256_mul_pd(wide(2.0), f), x)),
                                 _mm256_mul_pd(_mm256_mul_pd(wide(3.0), x), x));
    const W s = _mm256_blendv_pd(wide(1.0), wide(-1.0), _mm256_cmp_pd(_mm256_add_pd(f, x), zero, _CMP_LT_OQ));
    const W d = _mm256_sub_pd(x, f);
    const W dq = _mm256_sub_pd(qx, qf);
    const W j0 = _mm256_div_pd(_mm256_blendv_pd(dq, _mm256_mul_pd(s, sum0), same),
                               _mm256_blendv_pd(d, wide(3.0), same));
    const W j1 = _mm256_div_pd(
        _mm256_blendv_pd(_mm256_sub_pd(_mm256_sub_pd(px, pf), _mm256_mul_pd(f, dq)), _mm256_mul_pd(s, sum1), same),
        _mm256_blendv_pd(_mm256_mul_pd(d, d), wide(12.0), same));
    _mm256_storeu_pd(t.j0 + i, j0);
    _mm256_storeu_pd(t.j1 + i, j1);
    if (Even) {
      _mm256_storeu_pd(t.e0 + i, _mm256_div_pd(sum0, wide(3.0)));
      _mm256_storeu_pd(t.e1 + i, _mm256_div_pd(sum1, wide(12.0)));
    }
  }
}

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
    const bool even = shaper.evenAmount > 0.0;
    // Pass 1: the gained samples and the terms of each channel.
    const int count = 4 * n;
    const int stride = 4 * kChunk + 1;
    Terms terms[2];
    for (int c = 0; c < 2; ++c) {
      double* base = terms_.data() + c * 5 * stride;
      double* v = base + 1;
      const CompRings& rings = c == 0 ? left : right;
      const double* u = c == 0 ? ua : ub;
      v[-1] = c == 0 ? a.vPrev : b.vPrev;
      for (int i = 0; i < count; ++i) v[i] = u[i] * rings.gain[(rings.start + (i + 2) / 4) & kRingMask];
      terms[c] = Terms{base + stride, base + 2 * stride, base + 3 * stride, base + 4 * stride};
      if (even) {
        termsAvx2<true>(v, count, terms[c]);
      } else {
        termsAvx2<false>(v, count, terms[c]);
      }
    }
    const double* va = terms_.data() + 1;
    const double* vb = terms_.data() + 5 * stride + 1;
    // Pass 2: the outputs, whose even-order memory runs from sample to sample.
    V vPrev = _mm_setr_pd(a.vPrev, b.vPrev);
    V oPrev = _mm_setr_pd(a.oPrev, b.oPrev);
    V bPrev = _mm_setr_pd(a.bPrev, b.bPrev);
    const V e = all(shaper.evenAmount);
    for (int i = 0; i < count; ++i) {
      const int ia = left.start + (i + 2) / 4, ib = right.start + (i + 2) / 4;
      const V v = _mm_setr_pd(va[i], vb[i]);
      const V j1 = _mm_setr_pd(terms[0].j1[i], terms[1].j1[i]);
      V k = _mm_sub_pd(_mm_add_pd(oPrev, _mm_setr_pd(terms[0].j0[i], terms[1].j0[i])), j1);
      if (even) {
        const V e1 = _mm_setr_pd(terms[0].e1[i], terms[1].e1[i]);
        const V lq = _mm_mul_pd(e, _mm_sub_pd(_mm_add_pd(bPrev, _mm_setr_pd(terms[0].e0[i], terms[1].e0[i])), e1));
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
