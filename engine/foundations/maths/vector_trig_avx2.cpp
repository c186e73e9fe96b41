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
};

ZENT_AVX2 Reduced reduce(__m256d x) {
  Reduced v;
  const __m256d ax = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
  // Open out of range and at NaN; +-0 and subnormals are among the tiny ones.
  v.open = _mm256_or_pd(_mm256_cmp_pd(ax, _mm256_set1_pd(kSmallest), _CMP_NGE_UQ),
                        _mm256_cmp_pd(ax, _mm256_set1_pd(kLargest), _CMP_NLE_UQ));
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

// The offset in bytes of row k mod kSteps of kQuads, and the row there.
ZENT_AVX2 __m256i rowOffset(__m256i k) {
  static_assert(sizeof(Quad) == 32);
  return _mm256_slli_epi64(_mm256_and_si256(k, _mm256_set1_epi64x(table::kSteps - 1)), 5);
}

ZENT_AVX2 __m256d row(int64_t offset) {
  return _mm256_load_pd(reinterpret_cast<const double*>(reinterpret_cast<const char*>(kQuads.data()) + offset));
}

// a = S_j and b = S_{j+64} for the four rows at the given offsets: each
// lane's four values in one load, then transposed.
ZENT_AVX2 void entries(const int64_t* offset, Pair& a, Pair& b) {
  const __m256d q0 = row(offset[0]), q1 = row(offset[1]), q2 = row(offset[2]), q3 = row(offset[3]);
  const __m256d hi01 = _mm256_unpacklo_pd(q0, q1), lo01 = _mm256_unpackhi_pd(q0, q1);
  const __m256d hi23 = _mm256_unpacklo_pd(q2, q3), lo23 = _mm256_unpackhi_pd(q2, q3);
  a = {_mm256_permute2f128_pd(hi01, hi23, 0x20), _mm256_permute2f128_pd(lo01, lo23, 0x20)};
  b = {_mm256_permute2f128_pd(hi01, hi23, 0x31), _mm256_permute2f128_pd(lo01, lo23, 0x31)};
}

ZENT_AVX2 __m256d negate(__m256d a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }

// h + lo = a (1 + q) + b (r + p) for the table values a = S_j and
// b = S_{j+64}.
ZENT_AVX2 Pair approximate(const Pair& a, const Pair& b, __m256d rh, const Series& s) {
  const __m256d p = _mm256_mul_pd(b.hi, rh);
  const __m256d pe = _mm256_fmsub_pd(b.hi, rh, p);
  // |a.hi| >= sin(pi / 128) > |p| unless a.hi is 0, so this sum is exact.
  const __m256d h = _mm256_add_pd(a.hi, p);
  const __m256d he = _mm256_add_pd(_mm256_sub_pd(a.hi, h), p);
  // Summed as a tree, for a short chain of dependent operations.
  const __m256d tableLo = _mm256_fmadd_pd(a.lo, s.qh, _mm256_fmadd_pd(b.lo, rh, a.lo));
  const __m256d near = _mm256_fmadd_pd(a.hi, s.ql, _mm256_add_pd(he, pe));
  const __m256d series = _mm256_fmadd_pd(b.hi, s.p, tableLo);
  return {h, _mm256_fmadd_pd(a.hi, s.qh, _mm256_add_pd(near, series))};
}

// The rounding of v = h + lo where the bound decides it; open gains the
// lanes where it does not.
ZENT_AVX2 __m256d decide(const Pair& v, __m256d p, __m256d& open) {
  // The bound: twice the last rounding of lo (once more for lo +- err);
  // four times the error of b p (the series' roundings, 3 2^-53 |p|, and
  // that of its product); the series' truncation (below 2^-69 |r|), the
  // table's and the other roundings of lo, all below 2^-67 |h| as |h| >
  // 2^-7 unless h = r; and the reduction's absolute error.
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  __m256d err = _mm256_fmadd_pd(_mm256_and_pd(v.hi, absMask), _mm256_set1_pd(0x1p-67), _mm256_set1_pd(0x1p-128));
  err = _mm256_fmadd_pd(_mm256_and_pd(p, absMask), _mm256_set1_pd(0x1p-49), err);
  err = _mm256_fmadd_pd(_mm256_and_pd(v.lo, absMask), _mm256_set1_pd(0x1p-51), err);
  const __m256d up = _mm256_add_pd(v.hi, _mm256_add_pd(v.lo, err));
  const __m256d down = _mm256_add_pd(v.hi, _mm256_sub_pd(v.lo, err));
  open = _mm256_or_pd(open, _mm256_cmp_pd(up, down, _CMP_NEQ_UQ));
  return up;
}

// Values per pass. A block goes through three passes of up to kPass values,
// each four values a step: reduce; read the table and approximate; decide.
// A pass's steps are independent and short, so they overlap where one
// step's long chain of dependent operations would stall.
constexpr int kPass = 64;

struct Stage {
  alignas(32) double rh[kPass], p[kPass], qh[kPass], ql[kPass];
  alignas(32) int64_t row[kPass];  // the table rows' offsets
  alignas(32) double open[kPass];  // all ones out of the approximation's range
  // sin and cos as h + lo.
  alignas(32) double sinHi[kPass], sinLo[kPass], cosHi[kPass], cosLo[kPass];
  alignas(32) double tail[4];  // the last few arguments, padded
};

ZENT_AVX2 void reduceStep(const double* in, Stage& st, int i) {
  const Reduced v = reduce(_mm256_loadu_pd(in));
  const Series s = series(v);
  _mm256_store_pd(st.rh + i, v.rh);
  _mm256_store_pd(st.p + i, s.p);
  _mm256_store_pd(st.qh + i, s.qh);
  _mm256_store_pd(st.ql + i, s.ql);
  _mm256_store_si256(reinterpret_cast<__m256i*>(st.row + i), rowOffset(v.k));
  _mm256_store_pd(st.open + i, v.open);
}

template <bool kSin, bool kCos>
ZENT_AVX2 void approximateStep(Stage& st, int i) {
  const __m256d rh = _mm256_load_pd(st.rh + i);
  const Series s{_mm256_load_pd(st.p + i), _mm256_load_pd(st.qh + i), _mm256_load_pd(st.ql + i)};
  Pair a, b;
  entries(st.row + i, a, b);
  if constexpr (kSin) {
    const Pair v = approximate(a, b, rh, s);
    _mm256_store_pd(st.sinHi + i, v.hi);
    _mm256_store_pd(st.sinLo + i, v.lo);
  }
  if constexpr (kCos) {
    // S_{j+128} = -S_j.
    const Pair v = approximate(b, {negate(a.hi), negate(a.lo)}, rh, s);
    _mm256_store_pd(st.cosHi + i, v.hi);
    _mm256_store_pd(st.cosLo + i, v.lo);
  }
}

// Stores four results, the open lanes' from the scalar facade; the outputs
// may be the arguments' own array.
template <bool kSin, bool kCos>
__attribute__((target("avx2,fma"), noinline)) void redo(const double* in, __m256d sinX, __m256d cosX, int open,
                                                        double* s, double* c) {
  double x[4];
  std::memcpy(x, in, sizeof x);
  if constexpr (kSin) _mm256_storeu_pd(s, sinX);
  if constexpr (kCos) _mm256_storeu_pd(c, cosX);
  for (int k = 0; k < 4; ++k) {
    if ((open >> k & 1) == 0) continue;
    if constexpr (kSin && kCos) {
      sincos(x[k], s + k, c + k);
    } else if constexpr (kSin) {
      s[k] = sin(x[k]);
    } else {
      c[k] = cos(x[k]);
    }
  }
}

// Stores the four results at i, whose arguments are in[0 .. 3]; returns
// the lanes handed to the scalar facade.
template <bool kSin, bool kCos>
ZENT_AVX2 int decideStep(const Stage& st, int i, const double* in, double* s, double* c) {
  const __m256d p = _mm256_load_pd(st.p + i);
  __m256d openMask = _mm256_load_pd(st.open + i);
  __m256d sinX = _mm256_setzero_pd(), cosX = sinX;
  if constexpr (kSin) sinX = decide({_mm256_load_pd(st.sinHi + i), _mm256_load_pd(st.sinLo + i)}, p, openMask);
  if constexpr (kCos) cosX = decide({_mm256_load_pd(st.cosHi + i), _mm256_load_pd(st.cosLo + i)}, p, openMask);
  const int open = _mm256_movemask_pd(openMask);
  if (open != 0) [[unlikely]] {
    redo<kSin, kCos>(in, sinX, cosX, open, s, c);
    return open;
  }
  if constexpr (kSin) _mm256_storeu_pd(s, sinX);
  if constexpr (kCos) _mm256_storeu_pd(c, cosX);
  return 0;
}

// Counts the values handed to the scalar facade.
template <bool kSin, bool kCos>
__attribute__((target("avx2,fma"))) int block(const double* x, int n, double* s, double* c) {
  Stage st;
  int fallbacks = 0;
  for (int start = 0; start < n; start += kPass) {
    const int count = n - start < kPass ? n - start : kPass;
    const int whole = count & ~3;
    const double* in = x + start;
    for (int i = 0; i < whole; i += 4) reduceStep(in + i, st, i);
    if (whole < count) {
      st.tail[0] = st.tail[1] = st.tail[2] = st.tail[3] = 1.0;
      std::memcpy(st.tail, in + whole, static_cast<size_t>(count - whole) * sizeof(double));
      reduceStep(st.tail, st, whole);
    }
    for (int i = 0; i < count; i += 4) approximateStep<kSin, kCos>(st, i);
    double* sinOut = kSin ? s + start : nullptr;
    double* cosOut = kCos ? c + start : nullptr;
    for (int i = 0; i < whole; i += 4) {
      const int open = decideStep<kSin, kCos>(st, i, in + i, kSin ? sinOut + i : nullptr, kCos ? cosOut + i : nullptr);
      fallbacks += __builtin_popcount(static_cast<unsigned>(open));
    }
    if (whole < count) {
      const int rest = count - whole;
      alignas(32) double sinX[4], cosX[4];
      const int open = decideStep<kSin, kCos>(st, whole, st.tail, sinX, cosX);
      for (int k = 0; k < rest; ++k) {
        if constexpr (kSin) sinOut[whole + k] = sinX[k];
        if constexpr (kCos) cosOut[whole + k] = cosX[k];
      }
      fallbacks += __builtin_popcount(static_cast<unsigned>(open) & ((1u << rest) - 1));
    }
  }
  return fallbacks;
}

}  // namespace

int sinCosBlockAvx2(const double* x, int n, double* s, double* c) { return block<true, true>(x, n, s, c); }
int sinBlockAvx2(const double* x, int n, double* out) { return block<true, false>(x, n, out, nullptr); }
int cosBlockAvx2(const double* x, int n, double* out) { return block<false, true>(x, n, nullptr, out); }

}  // namespace zent::maths
