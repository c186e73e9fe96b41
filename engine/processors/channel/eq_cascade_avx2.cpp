// The cascade kernel in AVX2 registers: each register holds two sections
// of the wavefront, lanes (left, right) of section 2r and of section 2r + 1;
// up to 8 sections advance in one step. Compiled for AVX2 on its own (no
// fused multiply-add), called only when the processor has it.
#include <immintrin.h>

#include "engine/processors/channel/eq_cascade.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr int kGroup = 8;
constexpr double kNever = 1e9;  // section index of an unused lane

// Coefficients of one register's two sections; the states live apart so
// that they stay in registers.
struct Lanes {
  __m256d c[5], d[5];
  __m256d fixed;  // all ones in the lanes of sections without increments
  __m256d index;  // section number per lane
  bool moving;    // some lane has increments
};

__attribute__((target("avx2"))) inline __m256d pairOf(double a, double b) { return _mm256_setr_pd(a, a, b, b); }

// One step u of the wavefront: y holds each register's outputs of the step
// before and takes this step's.
template <int G, bool Interpolate, bool Masked>
__attribute__((target("avx2"), always_inline)) inline void step(const Lanes* v, __m256d* s1, __m256d* s2, __m256d* y,
                                                               double* left, double* right, int u, int m, int phase) {
  constexpr int R = (G + 1) / 2;
  constexpr bool masked = Masked;
  const __m256d span = _mm256_set1_pd(m);
  const __m128d x = u < m ? _mm_setr_pd(left[u], right[u]) : _mm_setzero_pd();
  __m256d in[R];
  in[0] = _mm256_insertf128_pd(_mm256_castpd128_pd256(x), _mm256_castpd256_pd128(y[0]), 1);
#pragma GCC unroll 4
  for (int r = 1; r < R; ++r) in[r] = _mm256_permute2f128_pd(y[r - 1], y[r], 0x21);
  const __m256d now = _mm256_set1_pd(u);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    const Lanes& w = v[r];
    __m256d b0 = w.c[0], b1 = w.c[1], b2 = w.c[2], a1 = w.c[3], a2 = w.c[4];
    if (Interpolate && w.moving) {
      // t = phase + i, i = u - section
      const __m256d t = _mm256_add_pd(_mm256_set1_pd(phase), _mm256_sub_pd(now, w.index));
      b0 = _mm256_blendv_pd(_mm256_sub_pd(b0, _mm256_mul_pd(w.d[0], t)), b0, w.fixed);
      b1 = _mm256_blendv_pd(_mm256_sub_pd(b1, _mm256_mul_pd(w.d[1], t)), b1, w.fixed);
      b2 = _mm256_blendv_pd(_mm256_sub_pd(b2, _mm256_mul_pd(w.d[2], t)), b2, w.fixed);
      a1 = _mm256_blendv_pd(_mm256_sub_pd(a1, _mm256_mul_pd(w.d[3], t)), a1, w.fixed);
      a2 = _mm256_blendv_pd(_mm256_sub_pd(a2, _mm256_mul_pd(w.d[4], t)), a2, w.fixed);
    }
    const __m256d xi = in[r];
    const __m256d out = _mm256_add_pd(_mm256_mul_pd(b0, xi), s1[r]);
    const __m256d n1 = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(b1, xi), _mm256_mul_pd(a1, out)), s2[r]);
    const __m256d n2 = _mm256_sub_pd(_mm256_mul_pd(b2, xi), _mm256_mul_pd(a2, out));
    if (masked) {
      // Section g runs at step u only for samples 0 <= u - g < m.
      const __m256d on = _mm256_and_pd(_mm256_cmp_pd(w.index, now, _CMP_LE_OQ),
                                       _mm256_cmp_pd(w.index, _mm256_sub_pd(now, span), _CMP_GT_OQ));
      s1[r] = _mm256_blendv_pd(s1[r], n1, on);
      s2[r] = _mm256_blendv_pd(s2[r], n2, on);
    } else {
      s1[r] = n1;
      s2[r] = n2;
    }
    y[r] = out;
  }
  const int i = u - (G - 1);
  if (masked && (i < 0 || i >= m)) return;
  const __m128d last = (G - 1) % 2 == 0 ? _mm256_castpd256_pd128(y[R - 1]) : _mm256_extractf128_pd(y[R - 1], 1);
  _mm_storel_pd(left + i, last);
  _mm_storeh_pd(right + i, last);
}

template <int G, bool Interpolate>
__attribute__((target("avx2"))) void runGroup(const EqCascadeSection* s, double* left, double* right, int m,
                                              int phase, bool flush) {
  constexpr int R = (G + 1) / 2;
  Lanes v[R];
  __m256d s1[R], s2[R];
  for (int r = 0; r < R; ++r) {
    const EqCascadeSection& a = s[2 * r];
    const bool hasB = 2 * r + 1 < G;
    const double zero[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
    const double* cb = hasB ? s[2 * r + 1].coefficients : zero;
    const double* db = hasB ? s[2 * r + 1].increments : zero;
    for (int k = 0; k < 5; ++k) {
      v[r].c[k] = pairOf(a.coefficients[k], cb[k]);
      v[r].d[k] = pairOf(a.increments[k], db[k]);
    }
    auto isFixed = [](const double* d) {
      return d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0 && d[3] == 0.0 && d[4] == 0.0;
    };
    const double fa = isFixed(a.increments) ? -1.0 : 0.0;
    const double fb = isFixed(db) ? -1.0 : 0.0;
    v[r].fixed = _mm256_cmp_pd(pairOf(fa, fb), _mm256_setzero_pd(), _CMP_LT_OQ);
    v[r].moving = fa == 0.0 || fb == 0.0;
    s1[r] = _mm256_setr_pd(a.left[0], a.right[0], hasB ? s[2 * r + 1].left[0] : 0.0,
                             hasB ? s[2 * r + 1].right[0] : 0.0);
    s2[r] = _mm256_setr_pd(a.left[1], a.right[1], hasB ? s[2 * r + 1].left[1] : 0.0,
                             hasB ? s[2 * r + 1].right[1] : 0.0);
    v[r].index = pairOf(2 * r, hasB ? 2 * r + 1 : kNever);
  }
  __m256d y[R];
  for (int r = 0; r < R; ++r) y[r] = _mm256_setzero_pd();
  // Every section runs in every step from G - 1 to m - 1.
  const int full = m > G - 1 ? m : G - 1;
  int u = 0;
  for (; u < G - 1; ++u) step<G, Interpolate, true>(v, s1, s2, y, left, right, u, m, phase);
  for (; u < full; ++u) step<G, Interpolate, false>(v, s1, s2, y, left, right, u, m, phase);
  for (; u < m + G - 1; ++u) step<G, Interpolate, true>(v, s1, s2, y, left, right, u, m, phase);
  for (int r = 0; r < R; ++r) {
    alignas(32) double z1[4], z2[4];
    _mm256_store_pd(z1, s1[r]);
    _mm256_store_pd(z2, s2[r]);
    for (int h = 0; h < 2 && 2 * r + h < G; ++h) {
      const EqCascadeSection& e = s[2 * r + h];
      e.left[0] = flush ? flushTiny(z1[2 * h]) : z1[2 * h];
      e.left[1] = flush ? flushTiny(z2[2 * h]) : z2[2 * h];
      e.right[0] = flush ? flushTiny(z1[2 * h + 1]) : z1[2 * h + 1];
      e.right[1] = flush ? flushTiny(z2[2 * h + 1]) : z2[2 * h + 1];
    }
  }
}

template <int G>
void runGroupOf(const EqCascadeSection* s, double* left, double* right, int m, int phase, bool flush) {
  bool moving = false;
  for (int g = 0; g < G; ++g) {
    const double* d = s[g].increments;
    moving = moving || !(d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0 && d[3] == 0.0 && d[4] == 0.0);
  }
  if (moving) {
    runGroup<G, true>(s, left, right, m, phase, flush);
  } else {
    runGroup<G, false>(s, left, right, m, phase, flush);
  }
}

}  // namespace

void runEqCascadeAvx2(const EqCascadeSection* sections, int count, double* left, double* right, int start, int end,
                      int phase, bool flush) {
  const int m = end - start;
  if (m <= 0) return;
  double* l = left + start;
  double* r = right + start;
  for (int k = 0; k < count; k += kGroup) {
    const EqCascadeSection* s = sections + k;
    switch (count - k < kGroup ? count - k : kGroup) {
      case 1: runGroupOf<1>(s, l, r, m, phase, flush); break;
      case 2: runGroupOf<2>(s, l, r, m, phase, flush); break;
      case 3: runGroupOf<3>(s, l, r, m, phase, flush); break;
      case 4: runGroupOf<4>(s, l, r, m, phase, flush); break;
      case 5: runGroupOf<5>(s, l, r, m, phase, flush); break;
      case 6: runGroupOf<6>(s, l, r, m, phase, flush); break;
      case 7: runGroupOf<7>(s, l, r, m, phase, flush); break;
      default: runGroupOf<8>(s, l, r, m, phase, flush); break;
    }
  }
}

}  // namespace zent::dsp
