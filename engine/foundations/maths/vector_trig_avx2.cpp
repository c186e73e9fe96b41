// sin and cos four at a time. x = k pi / 128 + r with |r| <= pi / 256, r as
// a double-double; with S_j = sin(j pi / 128) from the table,
//   sin x = S_k (1 + q) + S_{k+64} (r + p),   cos x = the same at k + 64,
// where cos r = 1 + q and sin r = r + p come from short Taylor series. The
// result is h + lo with h = S_k + S_{k+64} r_hi exact as a sum of two
// doubles; lo gathers the rest and the bound err covers every rounding and
// truncation. Where h + (lo + err) and h + (lo - err) round alike, that is the
// correctly rounded result; elsewhere the scalar facade decides.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/sin_table.h"
#include "engine/foundations/maths/vector_maths.h"

namespace zent::maths {

namespace {

namespace table = sin_table;

#define ZENT_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// The approximation's range: below it sin x rounds to x and cos x to 1,
// above it the reduction would need more of pi.
constexpr double kSmallest = 0x1p-26;
constexpr double kLargest = 0x1p20;

struct Reduced {
  __m256d rh, rl;  // r = rh + rl
  __m256d z, ze;   // rh^2 = z + ze
  __m256i k;       // the low bits of k
  __m256d open;    // all ones where the scalar facade must decide
  __m256d zero;    // all ones where x is +-0
};

ZENT_AVX2 Reduced reduce(__m256d x) {
  Reduced v;
  const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(kSmallest), _CMP_GE_OQ),
                                        _mm256_cmp_pd(ax, _mm256_set1_pd(kLargest), _CMP_LE_OQ));
  // By its bits: under denormals-are-zero a subnormal compares equal to 0.
  v.zero = _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_castpd_si256(ax), _mm256_setzero_si256()));
  v.open = _mm256_andnot_pd(_mm256_or_pd(inRange, v.zero), _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  // k = round(x 128 / pi); adding 1.5 * 2^52 leaves k in the low bits.
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  const __m256d shifted = _mm256_fmadd_pd(x, _mm256_set1_pd(table::kInverseStep), magic);
  v.k = _mm256_castpd_si256(shifted);
  const __m256d k = _mm256_sub_pd(shifted, magic);
  // x - k step1 is exact: both are multiples of step1's last place and the
  // difference is below 2^-6.
  const __m256d r1 = _mm256_fnmadd_pd(k, _mm256_set1_pd(table::kStep1), x);
  const __m256d t = _mm256_mul_pd(k, _mm256_set1_pd(table::kStep2));
  const __m256d te = _mm256_fmsub_pd(k, _mm256_set1_pd(table::kStep2), t);
  v.rh = _mm256_sub_pd(r1, t);
  const __m256d b = _mm256_sub_pd(v.rh, r1);
  const __m256d e = _mm256_sub_pd(_mm256_sub_pd(r1, _mm256_sub_pd(v.rh, b)), _mm256_add_pd(t, b));
  v.rl = _mm256_fnmadd_pd(k, _mm256_set1_pd(table::kStep3), _mm256_sub_pd(e, te));
  v.z = _mm256_mul_pd(v.rh, v.rh);
  v.ze = _mm256_fmsub_pd(v.rh, v.rh, v.z);
  return v;
}

// sin r - rh and cos r - 1 (as qh + ql), shared by every table pair.
struct Series {
  __m256d p, qh, ql;
};

ZENT_AVX2 Series series(const Reduced& v) {
  Series s;
  const __m256d z = v.z;
  const __m256d sinPoly = _mm256_fmadd_pd(
      z, _mm256_fmadd_pd(z, _mm256_set1_pd(-1.0 / 5040.0), _mm256_set1_pd(1.0 / 120.0)), _mm256_set1_pd(-1.0 / 6.0));
  const __m256d half = _mm256_set1_pd(0.5);
  // rl cos rh, to the order that matters.
  const __m256d rlCos = _mm256_fnmadd_pd(_mm256_mul_pd(v.rl, half), z, v.rl);
  s.p = _mm256_fmadd_pd(_mm256_mul_pd(v.rh, z), sinPoly, rlCos);
  const __m256d cosPoly = _mm256_fmadd_pd(
      z, _mm256_fmadd_pd(z, _mm256_set1_pd(1.0 / 40320.0), _mm256_set1_pd(-1.0 / 720.0)), _mm256_set1_pd(1.0 / 24.0));
  s.qh = _mm256_mul_pd(_mm256_set1_pd(-0.5), z);
  s.ql = _mm256_fmadd_pd(_mm256_mul_pd(z, z), cosPoly, _mm256_fnmadd_pd(v.rh, v.rl, _mm256_mul_pd(_mm256_set1_pd(-0.5), v.ze)));
  return s;
}

struct Pair {
  __m256d hi, lo;
};

// S_j and S_{j+64}, hi and lo, side by side: one load per lane.
struct Quad {
  alignas(32) double v[4];
};

constexpr auto kQuads = [] {
  std::array<Quad, table::kSteps> q{};
  for (int j = 0; j < table::kSteps; ++j) {
    const int b = (j + table::kSteps / 4) % table::kSteps;
    q[j] = {{table::kValues[j][0], table::kValues[j][1], table::kValues[b][0], table::kValues[b][1]}};
  }
  return q;
}();

// a = S_k and b = S_{k+64}: each lane's four values in one load, then
// transposed.
ZENT_AVX2 void entries(__m256i k, Pair& a, Pair& b) {
  alignas(32) int64_t j[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(j), _mm256_and_si256(k, _mm256_set1_epi64x(table::kSteps - 1)));
  const __m256d q0 = _mm256_load_pd(kQuads[j[0]].v), q1 = _mm256_load_pd(kQuads[j[1]].v);
  const __m256d q2 = _mm256_load_pd(kQuads[j[2]].v), q3 = _mm256_load_pd(kQuads[j[3]].v);
  const __m256d hi01 = _mm256_unpacklo_pd(q0, q1), lo01 = _mm256_unpackhi_pd(q0, q1);
  const __m256d hi23 = _mm256_unpacklo_pd(q2, q3), lo23 = _mm256_unpackhi_pd(q2, q3);
  a = {_mm256_permute2f128_pd(hi01, hi23, 0x20), _mm256_permute2f128_pd(lo01, lo23, 0x20)};
  b = {_mm256_permute2f128_pd(hi01, hi23, 0x31), _mm256_permute2f128_pd(lo01, lo23, 0x31)};
}

ZENT_AVX2 __m256d negate(__m256d a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }

// a (1 + q) + b (r + p) for the table values a = S_j and b = S_{j+64};
// open gains the lanes whose rounding stays undecided.
ZENT_AVX2 __m256d combine(const Pair& a, const Pair& b, const Reduced& v, const Series& s, __m256d& open) {
  const __m256d p = _mm256_mul_pd(b.hi, v.rh);
  const __m256d pe = _mm256_fmsub_pd(b.hi, v.rh, p);
  // |a.hi| >= sin(pi / 128) > |p| unless a.hi is 0, so this sum is exact.
  const __m256d h = _mm256_add_pd(a.hi, p);
  const __m256d he = _mm256_add_pd(_mm256_sub_pd(a.hi, h), p);
  // Summed as a tree, for a short chain of dependent operations.
  const __m256d tableLo = _mm256_fmadd_pd(a.lo, s.qh, _mm256_fmadd_pd(b.lo, v.rh, a.lo));
  const __m256d near = _mm256_fmadd_pd(a.hi, s.ql, _mm256_add_pd(he, pe));
  const __m256d series = _mm256_fmadd_pd(b.hi, s.p, tableLo);
  const __m256d lo = _mm256_fmadd_pd(a.hi, s.qh, _mm256_add_pd(near, series));
  // The bound: twice the last rounding of lo (once more for lo +- err);
  // four times the error of b p (the series' roundings, 3 2^-53 |p|, and
  // that of its product); the series' truncation (below 2^-69 |r|), the
  // table's and the other roundings of lo, all below 2^-67 |h| as |h| >
  // 2^-7 unless h = r; and the reduction's absolute error.
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  __m256d err = _mm256_fmadd_pd(_mm256_and_pd(h, absMask), _mm256_set1_pd(0x1p-67), _mm256_set1_pd(0x1p-128));
  err = _mm256_fmadd_pd(_mm256_and_pd(s.p, absMask), _mm256_set1_pd(0x1p-49), err);
  err = _mm256_fmadd_pd(_mm256_and_pd(lo, absMask), _mm256_set1_pd(0x1p-51), err);
  const __m256d up = _mm256_add_pd(h, _mm256_add_pd(lo, err));
  const __m256d down = _mm256_add_pd(h, _mm256_sub_pd(lo, err));
  open = _mm256_or_pd(open, _mm256_cmp_pd(up, down, _CMP_NEQ_UQ));
  return up;
}

// Four values: the fast results, and the lanes the scalar facade decides.
struct Group {
  __m256d x, sinX, cosX;
  int open;
};

template <bool kSin, bool kCos>
ZENT_AVX2 Group compute(const double* in) {
  Group g;
  g.x = _mm256_loadu_pd(in);
  const Reduced v = reduce(g.x);
  const Series series4 = series(v);
  Pair a, b;
  entries(v.k, a, b);
  __m256d open = v.open;
  g.sinX = g.cosX = _mm256_setzero_pd();
  if constexpr (kSin) g.sinX = _mm256_blendv_pd(combine(a, b, v, series4, open), g.x, v.zero);
  if constexpr (kCos) {
    // S_{j+128} = -S_j.
    const Pair minusA{negate(a.hi), negate(a.lo)};
    g.cosX = _mm256_blendv_pd(combine(b, minusA, v, series4, open), _mm256_set1_pd(1.0), v.zero);
  }
  g.open = _mm256_movemask_pd(open);
  return g;
}

// Stores the group's results, the open lanes' from the scalar facade.
template <bool kSin, bool kCos>
ZENT_AVX2 void finish(const Group& g, double* s, double* c) {
  if constexpr (kSin) _mm256_storeu_pd(s, g.sinX);
  if constexpr (kCos) _mm256_storeu_pd(c, g.cosX);
  if (g.open == 0) return;
  alignas(32) double x[4];
  _mm256_store_pd(x, g.x);
  for (int i = 0; i < 4; ++i) {
    if ((g.open >> i & 1) == 0) continue;
    if constexpr (kSin && kCos) {
      sincos(x[i], s + i, c + i);
    } else if constexpr (kSin) {
      s[i] = sin(x[i]);
    } else {
      c[i] = cos(x[i]);
    }
  }
}

// Four values a step, the last few through a padded copy. Counts the
// values handed to the scalar facade.
template <bool kSin, bool kCos>
__attribute__((target("avx2,fma"))) int block(const double* x, int n, double* s, double* c) {
  const auto at = [](double* p, int i) { return p == nullptr ? nullptr : p + i; };
  int open = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const Group g = compute<kSin, kCos>(x + i);
    finish<kSin, kCos>(g, at(s, i), at(c, i));
    open += __builtin_popcount(static_cast<unsigned>(g.open));
  }
  if (i < n) {
    const int rest = n - i;
    double in[4] = {1.0, 1.0, 1.0, 1.0}, sinX[4], cosX[4];
    std::memcpy(in, x + i, static_cast<size_t>(rest) * sizeof(double));
    const Group g = compute<kSin, kCos>(in);
    finish<kSin, kCos>(g, sinX, cosX);
    for (int j = 0; j < rest; ++j) {
      if constexpr (kSin) s[i + j] = sinX[j];
      if constexpr (kCos) c[i + j] = cosX[j];
    }
    open += __builtin_popcount(static_cast<unsigned>(g.open) & ((1u << rest) - 1));
  }
  return open;
}

}  // namespace

int sinCosBlockAvx2(const double* x, int n, double* s, double* c) { return block<true, true>(x, n, s, c); }
int sinBlockAvx2(const double* x, int n, double* out) { return block<true, false>(x, n, out, nullptr); }
int cosBlockAvx2(const double* x, int n, double* out) { return block<false, true>(x, n, nullptr, out); }

}  // namespace zent::maths
