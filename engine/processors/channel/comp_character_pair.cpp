// Both channels' shapers side by side. The 4x samples of the two channels
// are interleaved (channel 0 in even positions, channel 1 in odd ones), so
// one AVX2 register holds two samples of both channels. Each value goes
// through exactly the operations of shapeHalves or shapeInOrder in the same
// order; where those branch on a sample's values, both sides are worked out
// and the lane takes its own. The anti-aliased tanh is the vector facade's
// kernel register by register beside the even-order memory
// (comp_shapers_avx2.cpp, comp_shapers_avx512.cpp) where the kernels use
// fused multiply-add, else a pass of tanhBlock over the whole interleaved
// chunk: the facade's bits either way. Only the even-order memory runs from
// sample to sample, both channels in the two lanes of an SSE2 register.
// Called only when the processor has AVX2 (shapeBoth checks).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/maths/vector_maths.h"
#include "engine/processors/channel/comp_character.h"
#include "engine/processors/channel/comp_shapers_avx2.h"
#include "engine/processors/channel/comp_shapers_avx512.h"

namespace zent::dsp {
namespace {

constexpr int kRingMask = 255;
// Interleaved work arrays: room for the 4x chunk, four samples before it
// and two after.
constexpr int kStride = 2 * (4 * CompCharacter::kChunk + 6);
// Ring value pairs, one per input sample and one more.
constexpr int kPairs = 2 * (CompCharacter::kChunk + 1);

using V = __m128d;
using W = __m256d;

double flushed(double h) { return std::fabs(h) < 1e-30 ? 0.0 : h; }

__attribute__((target("avx2"))) inline W wide(double x) { return _mm256_set1_pd(x); }
__attribute__((target("avx2"))) inline W load(const double* p) { return _mm256_loadu_pd(p); }
__attribute__((target("avx2"))) inline void store(double* p, W x) { _mm256_storeu_pd(p, x); }
// The ring values (pairsOf) of interleaved values i to i + 3 for i a
// multiple of 4 (two 4x samples of one input sample).
__attribute__((target("avx2"))) inline W pairAt(const double* pair) {
  return _mm256_broadcast_pd(reinterpret_cast<const V*>(pair));
}
__attribute__((target("avx2"))) inline W at(const double* pairs, int i) { return pairAt(pairs + 2 * ((i + 4) >> 3)); }

// l0 r0 l1 r1 and l2 r2 l3 r3 of two registers l and r.
struct Interleaved {
  W first, second;
};
__attribute__((target("avx2"))) inline Interleaved interleave(W l, W r) {
  const W low = _mm256_unpacklo_pd(l, r), high = _mm256_unpackhi_pd(l, r);  // l0 r0 l2 r2, l1 r1 l3 r3
  return {_mm256_permute2f128_pd(low, high, 0x20), _mm256_permute2f128_pd(low, high, 0x31)};
}

// out[2m + c] = the ring value of channel c for input sample m, m in
// [0, count / 4]: in runs that wrap neither ring, four of each at a time.
__attribute__((target("avx2"))) void pairsOf(const CompRings& left, const CompRings& right,
                                             const double* CompRings::*ring, int count, double* out) {
  const double* a = left.*ring;
  const double* b = right.*ring;
  const int n = count / 4 + 1;
  for (int m = 0; m < n;) {
    const int from = (left.start + m) & kRingMask, fromRight = (right.start + m) & kRingMask;
    const int end = m + std::min({n - m, kRingMask + 1 - from, kRingMask + 1 - fromRight});
    const double* x = a + from - m;
    const double* y = b + fromRight - m;
    for (; m + 4 <= end; m += 4) {
      const Interleaved v = interleave(load(x + m), load(y + m));
      store(out + 2 * m, v.first);
      store(out + 2 * m + 4, v.second);
    }
    for (; m < end; ++m) {
      out[2 * m] = x[m];
      out[2 * m + 1] = y[m];
    }
  }
}

// x[2s + c] = channel c's 4x sample s (a, b) times the ring value it uses
// (pairs), and then times the one of then when given, count a multiple of 4.
template <bool Then>
__attribute__((target("avx2"))) void gainedBy(const double* a, const double* b, const double* pairs,
                                              const double* then, int count, double* x) {
  // at(pairs, 2 s) and at(pairs, 2 s + 4) are the pairs at s / 2 and s / 2 + 2
  for (int s = 0; s < count; s += 4, pairs += 2, then += Then ? 2 : 0) {
    const Interleaved v = interleave(load(a + s), load(b + s));
    W first = _mm256_mul_pd(v.first, pairAt(pairs)), second = _mm256_mul_pd(v.second, pairAt(pairs + 2));
    if (Then) {
      first = _mm256_mul_pd(first, pairAt(then));
      second = _mm256_mul_pd(second, pairAt(then + 2));
    }
    store(x + 2 * s, first);
    store(x + 2 * s + 4, second);
  }
}
__attribute__((target("avx2"))) void gained(const double* a, const double* b, const double* pairs,
                                            const double* then, int count, double* x) {
  if (then != nullptr) {
    gainedBy<true>(a, b, pairs, then, count, x);
  } else {
    gainedBy<false>(a, b, pairs, then, count, x);
  }
}
// v < -256 ? -256 : 256 < v ? 256 : v, NaN kept: max(a, b) is a > b ? a : b
// and min(a, b) a < b ? a : b, lane by lane.
__attribute__((target("avx2"))) inline W clampWide(W v) {
  return _mm256_max_pd(wide(-256.0), _mm256_min_pd(wide(256.0), v));
}
__attribute__((target("avx2"))) inline W absWide(W x) { return _mm256_andnot_pd(wide(-0.0), x); }
// x x |x| / 3 and x x x |x| / 4 (a quarter is exact, as the division is)
__attribute__((target("avx2"))) inline W qWide(W x) {
  return _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(x, x), absWide(x)), wide(3.0));
}
__attribute__((target("avx2"))) inline W pWide(W x) {
  return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(x, x), x), absWide(x)), wide(0.25));
}
// The values of the sample one earlier: [previous lanes 2-3, now lanes 0-1].
__attribute__((target("avx2"))) inline W oneEarlier(W now, W previous) {
  return _mm256_permute2f128_pd(previous, now, 0x21);
}
// A register whose upper lanes (the last sample) are the two of pair.
__attribute__((target("avx2"))) inline W last(const double* pair) { return _mm256_setr_pd(0.0, 0.0, pair[0], pair[1]); }

// One register of the polynomial shaper's terms (see polynomialShaper): k
// without the even-order memory's part, and e1 before + e0 - e1 (lq before
// its product by even).
struct PolynomialTerms {
  W k, lq;
};

// x (clamped), q, p, j1 and e1 of the register before, carried to the next
// one.
struct PolynomialCarry {
  W x, q, p, j1, e1;
};

// The terms of the register at v + i. Where a sample and the one before
// have one sign (nearly always at 4x), j0 = s (f f + f x + x x) / 3 = s e0
// and j1 = s e1: a sign commutes with the division's rounding. s is -1
// where f + x < 0 (the values are finite there), else 1, so s times a value
// is the value with its sign bit flipped where f + x < 0 (1 times a NaN
// keeps it as it is). Where the sign changes the quotients take q and p of
// both samples; those of f are the ones the register before worked out for
// its x. Every register works out both forms and each lane takes its own,
// as the branch of shapeInOrder would (a lane whose form it is not may
// divide by zero; the result is dropped): a branch on the sign changes
// mispredicts on most registers that have one.
__attribute__((target("avx2"), always_inline)) inline PolynomialTerms polynomialTerms(const double* v, int i,
                                                                                     PolynomialCarry& carry) {
  const W zero = _mm256_setzero_pd();
  const W x = clampWide(load(v + i));
  const W f = oneEarlier(x, carry.x);  // the clamped samples before
  const W same = _mm256_or_pd(
      _mm256_and_pd(_mm256_cmp_pd(f, zero, _CMP_GE_OQ), _mm256_cmp_pd(x, zero, _CMP_GE_OQ)),
      _mm256_and_pd(_mm256_cmp_pd(f, zero, _CMP_LE_OQ), _mm256_cmp_pd(x, zero, _CMP_LE_OQ)));
  const W ff = _mm256_mul_pd(f, f);
  const W xx = _mm256_mul_pd(x, x);
  // f f + f x + x x and f f + 2 f x + 3 x x
  const W sum0 = _mm256_add_pd(_mm256_add_pd(ff, _mm256_mul_pd(f, x)), xx);
  const W sum1 = _mm256_add_pd(_mm256_add_pd(ff, _mm256_mul_pd(_mm256_mul_pd(wide(2.0), f), x)),
                               _mm256_mul_pd(_mm256_mul_pd(wide(3.0), x), x));
  const W e0 = _mm256_div_pd(sum0, wide(3.0));
  const W e1 = _mm256_div_pd(sum1, wide(12.0));
  // The sign bit where f + x < 0: s times a value is this xor the value.
  const W s = _mm256_and_pd(_mm256_cmp_pd(_mm256_add_pd(f, x), zero, _CMP_LT_OQ), wide(-0.0));
  const W qx = qWide(x), px = pWide(x);
  const W qf = oneEarlier(qx, carry.q), pf = oneEarlier(px, carry.p);
  const W d = _mm256_sub_pd(x, f);
  const W dq = _mm256_sub_pd(qx, qf);
  const W j0 = _mm256_blendv_pd(_mm256_div_pd(dq, d), _mm256_xor_pd(s, e0), same);
  // 0 where d d underflows, as in shapeInOrder
  const W dd = _mm256_mul_pd(d, d);
  const W quotient = _mm256_andnot_pd(_mm256_cmp_pd(dd, zero, _CMP_EQ_OQ),
                                      _mm256_div_pd(_mm256_sub_pd(_mm256_sub_pd(px, pf), _mm256_mul_pd(f, dq)), dd));
  const W j1 = _mm256_blendv_pd(quotient, _mm256_xor_pd(s, e1), same);
  const PolynomialTerms terms{_mm256_sub_pd(_mm256_add_pd(oneEarlier(j1, carry.j1), j0), j1),
                              _mm256_sub_pd(_mm256_add_pd(oneEarlier(e1, carry.e1), e0), e1)};
  carry = {x, qx, px, j1, e1};
  return terms;
}

// The polynomial shaper over count interleaved gained samples v (v[-2],
// v[-1]: the samples before), with coef as pairsOf gives it:
// j0 and j1 are the antiderivative differences, k = j1 before + j0 - j1
// and, with Even, lq = even * (e1 before + e0 - e1), h += (lq - h) alpha
// from sample to sample and k += lq - h; y = v before + k coef.
//
// The terms of each register are worked out one register ahead of their
// use, so that the serial memory and y of one register overlap the
// divisions of the next. j1Last and e1Last carry the last sample's terms of
// both channels in and out.
template <bool Even>
__attribute__((target("avx2"))) void polynomialShaper(const double* v, const double* coef, int count, double even,
                                                      double alpha, double* h, double* j1Last, double* e1Last,
                                                      double* y) {
  const W before = clampWide(last(v - 2));
  PolynomialCarry carry{before, qWide(before), pWide(before), last(j1Last), last(e1Last)};
  V memory = _mm_loadu_pd(h);
  const V pole = _mm_set1_pd(alpha);
  PolynomialTerms terms = polynomialTerms(v, 0, carry);
  for (int i = 0; i < 2 * count; i += 4) {
    PolynomialTerms next = terms;
    if (i + 4 < 2 * count) next = polynomialTerms(v, i + 4, carry);
    const W vBefore = load(v + i - 2);
    const W c = at(coef, i);
    if (Even) {
      const W lq = _mm256_mul_pd(wide(even), terms.lq);
      const V lq0 = _mm256_castpd256_pd128(lq), lq1 = _mm256_extractf128_pd(lq, 1);
      const V h0 = _mm_add_pd(memory, _mm_mul_pd(_mm_sub_pd(lq0, memory), pole));
      const V h1 = _mm_add_pd(h0, _mm_mul_pd(_mm_sub_pd(lq1, h0), pole));
      memory = h1;
      const W kh = _mm256_add_pd(terms.k, _mm256_sub_pd(lq, _mm256_set_m128d(h1, h0)));
      store(y + i, _mm256_add_pd(vBefore, _mm256_mul_pd(kh, c)));
    } else {
      store(y + i, _mm256_add_pd(vBefore, _mm256_mul_pd(terms.k, c)));
    }
    terms = next;
  }
  _mm_storeu_pd(h, memory);
  _mm_storeu_pd(j1Last, _mm256_extractf128_pd(carry.j1, 1));
  _mm_storeu_pd(e1Last, _mm256_extractf128_pd(carry.e1, 1));
}

// y = t = tanh(arg) / drive and, with Even, qv = drive drive t t / 24,
// h += (qv - h) alpha from sample to sample and y = qv - h + t: the
// quotients a register (two samples of both channels) at a time, the
// memory sample by sample. arg is overwritten.
template <bool Even>
__attribute__((target("avx2"))) void tanhShaper(double* arg, const double* drive, int count, double alpha, double* h,
                                                double* y) {
  maths::tanhBlock(arg, 2 * count, arg);
  V memory = _mm_loadu_pd(h);
  const V pole = _mm_set1_pd(alpha);
  for (int i = 0; i < 2 * count; i += 4) {
    const W dr = at(drive, i);
    const W t = _mm256_div_pd(load(arg + i), dr);
    if (Even) {
      const W qv = _mm256_div_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(dr, dr), t), t), wide(24.0));
      const V h0 = _mm_add_pd(memory, _mm_mul_pd(_mm_sub_pd(_mm256_castpd256_pd128(qv), memory), pole));
      const V h1 = _mm_add_pd(h0, _mm_mul_pd(_mm_sub_pd(_mm256_extractf128_pd(qv, 1), h0), pole));
      memory = h1;
      store(y + i, _mm256_add_pd(_mm256_sub_pd(qv, _mm256_set_m128d(h1, h0)), t));
    } else {
      store(y + i, t);
    }
  }
  _mm_storeu_pd(h, memory);
}

// The plain shapers, value by value: tanh(x drive) / drive gain (tanhs
// holds the tanh of x drive) or, with v = x gain, v + coef v |v|.
__attribute__((target("avx2"))) void tanhPlain(const double* tanhs, const double* drive, const double* gain,
                                               int count, double* y) {
  for (int i = 0; i < 2 * count; i += 4) {
    store(y + i, _mm256_mul_pd(_mm256_div_pd(load(tanhs + i), at(drive, i)), at(gain, i)));
  }
}

__attribute__((target("avx2"))) void polynomialPlain(const double* v, const double* coef, int count, double* y) {
  for (int i = 0; i < 2 * count; i += 4) {
    const W x = load(v + i);
    store(y + i, _mm256_add_pd(x, _mm256_mul_pd(_mm256_mul_pd(at(coef, i), x), absWide(x))));
  }
}

// The 4x phases of both channels from interleaved samples (channel c's
// sample s at from[2s + c]): filtered_c[i] is sample 2i and delayed_c[i]
// sample 2i + 1, for i < count; four of each by a 4 x 4 transposition.
__attribute__((target("avx2"))) void splitBoth(const double* from, int count, double* filtered0, double* delayed0,
                                               double* filtered1, double* delayed1) {
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const W p0 = load(from + 4 * i), p1 = load(from + 4 * i + 4);
    const W p2 = load(from + 4 * i + 8), p3 = load(from + 4 * i + 12);
    // samples 0 2 1 3 of channel 0 (first01) and of channel 1 (second01)
    const W first01 = _mm256_unpacklo_pd(p0, p1), second01 = _mm256_unpackhi_pd(p0, p1);
    const W first23 = _mm256_unpacklo_pd(p2, p3), second23 = _mm256_unpackhi_pd(p2, p3);
    store(filtered0 + i, _mm256_permute2f128_pd(first01, first23, 0x20));
    store(delayed0 + i, _mm256_permute2f128_pd(first01, first23, 0x31));
    store(filtered1 + i, _mm256_permute2f128_pd(second01, second23, 0x20));
    store(delayed1 + i, _mm256_permute2f128_pd(second01, second23, 0x31));
  }
  for (; i < count; ++i) {
    filtered0[i] = from[4 * i];
    filtered1[i] = from[4 * i + 1];
    delayed0[i] = from[4 * i + 2];
    delayed1[i] = from[4 * i + 3];
  }
}

// The same phases in runs of s = count / 4 for the one-pass down: lane q of
// vector i (four doubles at filtered_c + Step i) is channel c's filtered
// sample i + s q, and so for delayed_c; one 4 x 4 transposition gives all
// four.
template <int Step>
__attribute__((target("avx2"))) void splitRuns(const double* from, int count, double* filtered0, double* delayed0,
                                               double* filtered1, double* delayed1) {
  const int s = count / 4;
  for (int i = 0; i < s; ++i) {
    // filtered 0, filtered 1, delayed 0, delayed 1 of samples i + s q
    const W r0 = load(from + 4 * i), r1 = load(from + 4 * (i + s));
    const W r2 = load(from + 4 * (i + 2 * s)), r3 = load(from + 4 * (i + 3 * s));
    const W first01 = _mm256_unpacklo_pd(r0, r1), second01 = _mm256_unpackhi_pd(r0, r1);
    const W first23 = _mm256_unpacklo_pd(r2, r3), second23 = _mm256_unpackhi_pd(r2, r3);
    _mm256_store_pd(filtered0 + Step * i, _mm256_permute2f128_pd(first01, first23, 0x20));
    _mm256_store_pd(delayed0 + Step * i, _mm256_permute2f128_pd(first01, first23, 0x31));
    _mm256_store_pd(filtered1 + Step * i, _mm256_permute2f128_pd(second01, second23, 0x20));
    _mm256_store_pd(delayed1 + Step * i, _mm256_permute2f128_pd(second01, second23, 0x31));
  }
}

// CompCharacter::Deinterleave, four pairs a step.
__attribute__((target("avx2"))) void deinterleaveWide(const double* pairs, int n, double* first, double* second) {
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const W a = load(pairs + 2 * k), b = load(pairs + 2 * k + 4);  // f0 s0 f1 s1, f2 s2 f3 s3
    store(first + k, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
    store(second + k, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
  }
  for (; k < n; ++k) {
    first[k] = pairs[2 * k];
    second[k] = pairs[2 * k + 1];
  }
}

}  // namespace

void CompCharacter::shapePair(const CompShaper& shaper, const CompRings& left, const CompRings& right,
                              const double* inLeft, const double* inRight, int n, double* outLeft, double* outRight) {
  Channel& a = channels_[0];
  Channel& b = channels_[1];
  const int count = 4 * n;
  const bool wide = kernelsUse(kFeatureAvx2 | kFeatureFma | kFeatureAvx512f);
  double* x = pair_.data() + 8;  // interleaved 4x samples, two values before
  // The shaped samples; the anti-aliased forms put the four carried
  // samples first. Sample i of the split comes from out sample i + shift.
  double* out = x + kStride;
  double* y = out + 8;
  double* pairs0 = out + kStride;  // ring values, as pairsOf gives them
  double* pairs1 = pairs0 + kPairs;
  // The tanh's drive and gain, or the polynomial's gain and coefficient;
  // x is the 4x samples times the first.
  pairsOf(left, right, shaper.tanh ? &CompRings::drive : &CompRings::gain, count, pairs0);
  pairsOf(left, right, shaper.tanh ? &CompRings::gain : &CompRings::coef, count, pairs1);
  // the anti-aliased tanh's argument is the 4x sample times the drive, then
  // times the gain
  const double* then = shaper.tanh && shaper.antialiased ? pairs1 : nullptr;
  if (!a.stages[0].upsampleThroughBoth(a.stages[1], b.stages[0], b.stages[1], inLeft, inRight, n, pairs0, then, x,
                                       lines_.data(), lines_.data() + kLine)) {
    a.stages[0].upsampleThrough(a.stages[1], inLeft, n, up4_.data(), up2_.data(), lines_.data(), scratchOut_.data());
    b.stages[0].upsampleThrough(b.stages[1], inRight, n, up4Right_.data(), up2_.data(), lines_.data(),
                                scratchOut_.data());
    gained(up4_.data(), up4Right_.data(), pairs0, then, count, x);
  }
  int shift = 0;
  if (!shaper.antialiased) {
    if (shaper.tanh) {
      maths::tanhBlock(x, 2 * count, x);
      tanhPlain(x, pairs0, pairs1, count, out);
    } else {
      polynomialPlain(x, pairs1, count, out);
    }
  } else {
    // The tanh delays by four 4x samples, the polynomial's antiderivative
    // form by three more after its own one: slot k is out sample k for the
    // tanh, out sample k + 1 (slot 3 the spent out sample 0) for the
    // polynomial.
    const int rotate = shaper.tanh ? 0 : 1;
    shift = rotate;
    for (int k = 0; k < 4; ++k) {
      out[2 * ((k + rotate) & 3)] = a.slots[k];
      out[2 * ((k + rotate) & 3) + 1] = b.slots[k];
    }
    if (shaper.tanh && (wide || maths::vectorMathsAvx2())) {
      double memory[2] = {a.h, b.h};
      (wide ? tanhShaperAvx512 : tanhShaperAvx2)(x, pairs0, count, shaper.tanhEven, shaper.evenAlpha, memory, y);
      if (shaper.tanhEven) {
        a.h = flushed(memory[0]);
        b.h = flushed(memory[1]);
      }
    } else if (shaper.tanh) {
      double memory[2] = {a.h, b.h};
      if (shaper.tanhEven) {
        tanhShaper<true>(x, pairs0, count, shaper.evenAlpha, memory, y);
        a.h = flushed(memory[0]);
        b.h = flushed(memory[1]);
      } else {
        tanhShaper<false>(x, pairs0, count, shaper.evenAlpha, memory, y);
      }
    } else {
      x[-2] = a.vPrev;
      x[-1] = b.vPrev;
      double j1Last[2] = {a.oPrev, b.oPrev}, e1Last[2] = {a.bPrev, b.bPrev}, memory[2] = {a.h, b.h};
      const double even = shaper.evenAmount;
      if (even > 0.0) {
        polynomialShaper<true>(x, pairs1, count, even, shaper.evenAlpha, memory, j1Last, e1Last, y);
        a.bPrev = e1Last[0];
        b.bPrev = e1Last[1];
        a.h = flushed(memory[0]);
        b.h = flushed(memory[1]);
      } else {
        polynomialShaper<false>(x, pairs1, count, even, shaper.evenAlpha, memory, j1Last, e1Last, y);
      }
      a.oPrev = j1Last[0];
      b.oPrev = j1Last[1];
      a.vPrev = x[2 * count - 2];
      b.vPrev = x[2 * count - 1];
    }
    for (int k = 0; k < 4; ++k) {
      a.slots[k] = out[2 * (count + ((k + rotate) & 3))];
      b.slots[k] = out[2 * (count + ((k + rotate) & 3)) + 1];
    }
  }
  const double* shaped = out + 2 * shift;
  // Each phase after room for its stage's history, 64-byte aligned.
  const auto address = reinterpret_cast<std::uintptr_t>(runs_.data());
  double* runs = runs_.data() + ((64 - address % 64) % 64) / sizeof(double);
  if (a.stages[1].downsampleThroughBothTakes(a.stages[0], n)) {
    // Both channels' runs side by side.
    const int room = 2 * kRuns - 4 * n;
    double* filtered = runs + room;
    double* delayed = runs + 2 * kRuns + room;
    splitRuns<8>(shaped, 2 * n, filtered, delayed, filtered + 4, delayed + 4);
    a.stages[1].downsampleThroughBoth(a.stages[0], b.stages[1], b.stages[0], filtered, delayed, n, outLeft, outRight);
    return;
  }
  if (a.stages[1].downsampleThroughTakes(a.stages[0], n)) {
    const int room = kRuns - 2 * n;
    double* phases[4];
    for (int k = 0; k < 4; ++k) phases[k] = runs + k * kRuns + room;
    splitRuns<4>(shaped, 2 * n, phases[0], phases[1], phases[2], phases[3]);
    a.stages[1].downsampleThrough(a.stages[0], phases[0], phases[1], n, outLeft);
    b.stages[1].downsampleThrough(b.stages[0], phases[2], phases[3], n, outRight);
    return;
  }
  double* lineLeft = lines_.data();
  double* lineRight = lineLeft + kLine;
  double* delayedLeft = delayed_.data();
  double* delayedRight = delayedLeft + 2 * kChunk;
  splitBoth(shaped, 2 * n, a.stages[1].downLine(lineLeft), delayedLeft, b.stages[1].downLine(lineRight),
            delayedRight);
  down(a, lineLeft, delayedLeft, outLeft, n, deinterleaveWide);
  down(b, lineRight, delayedRight, outRight, n, deinterleaveWide);
}

}  // namespace zent::dsp
