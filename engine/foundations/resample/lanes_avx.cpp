#include <immintrin.h>

#include "engine/foundations/resample/lanes.h"

namespace zent::engine::src::lanes {

static_assert(kLanes == 16, "the wide kernels are written for 16 lanes");

namespace {

// G neighbouring outputs at once, 2 x 8 lanes each. Their windows overlap, so
// across the shared middle every input position is loaded once and feeds all
// G sums; the ends of the windows are summed per output, before and after the
// middle, which keeps each sum in increasing tap order.
template <int G>
__attribute__((target("avx512f"), always_inline)) inline void group512(const double* x, const double* const* rows,
                                                                       const int64_t* offsets, int32_t taps,
                                                                       double* result) {
  __m512d lo[G], hi[G];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) lo[g] = hi[g] = _mm512_setzero_pd();
  const int64_t first = offsets[0], last = offsets[G - 1];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    for (int64_t k = 0; k < last - offsets[g]; ++k) {
      const __m512d c = _mm512_set1_pd(rows[g][k]);
      const double* v = x + (offsets[g] + k) * kLanes;
      lo[g] = _mm512_add_pd(lo[g], _mm512_mul_pd(_mm512_loadu_pd(v), c));
      hi[g] = _mm512_add_pd(hi[g], _mm512_mul_pd(_mm512_loadu_pd(v + 8), c));
    }
  }
  for (int64_t p = last; p < first + taps; ++p) {
    const __m512d vl = _mm512_loadu_pd(x + p * kLanes);
    const __m512d vh = _mm512_loadu_pd(x + p * kLanes + 8);
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
      const __m512d c = _mm512_set1_pd(rows[g][p - offsets[g]]);
      lo[g] = _mm512_add_pd(lo[g], _mm512_mul_pd(vl, c));
      hi[g] = _mm512_add_pd(hi[g], _mm512_mul_pd(vh, c));
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    for (int64_t k = first + taps - offsets[g]; k < taps; ++k) {
      const __m512d c = _mm512_set1_pd(rows[g][k]);
      const double* v = x + (offsets[g] + k) * kLanes;
      lo[g] = _mm512_add_pd(lo[g], _mm512_mul_pd(_mm512_loadu_pd(v), c));
      hi[g] = _mm512_add_pd(hi[g], _mm512_mul_pd(_mm512_loadu_pd(v + 8), c));
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    _mm512_storeu_pd(result + g * kLanes, lo[g]);
    _mm512_storeu_pd(result + g * kLanes + 8, hi[g]);
  }
}

// One tap of one output in 4-lane vectors: the V sums at `acc` add the
// samples at `at` times the coefficient at `k`.
template <int V>
__attribute__((target("avx2"), always_inline)) inline void tap256(__m256d* acc, const double* at, const double* k) {
  const __m256d c = _mm256_broadcast_sd(k);
#pragma GCC unroll 16
  for (int v = 0; v < V; ++v)
    acc[v] = _mm256_add_pd(acc[v], _mm256_mul_pd(_mm256_loadu_pd(at + 4 * v), c));
}

// The same with 4-lane vectors: G outputs, V vectors of lanes each, starting
// at lane `base`. Across the shared middle one index steps through the input
// positions and every row together.
template <int G, int V>
__attribute__((target("avx2"), always_inline)) inline void group256(const double* x, const double* const* rows,
                                                                    const int64_t* offsets, int32_t taps,
                                                                    int base, double* result) {
  __m256d acc[G][V];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) acc[g][v] = _mm256_setzero_pd();
  x += base;
  const int64_t first = offsets[0], last = offsets[G - 1];
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g)
    for (int64_t k = 0; k < last - offsets[g]; ++k) tap256<V>(acc[g], x + (offsets[g] + k) * kLanes, rows[g] + k);
  const double* row[G];  // each row from its tap at input position last
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) row[g] = rows[g] + (last - offsets[g]);
  const double* at = x + last * kLanes;
  const int64_t shared = first + taps - last;
  // Two positions a trip: the loop's own work is spread over 24 products.
#pragma GCC unroll 2
  for (int64_t i = 0; i < shared; ++i) {
    __m256d in[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) in[v] = _mm256_loadu_pd(at + i * kLanes + 4 * v);
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
      const __m256d c = _mm256_broadcast_sd(row[g] + i);
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) acc[g][v] = _mm256_add_pd(acc[g][v], _mm256_mul_pd(in[v], c));
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g)
    for (int64_t k = first + taps - offsets[g]; k < taps; ++k)
      tap256<V>(acc[g], x + (offsets[g] + k) * kLanes, rows[g] + k);
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) _mm256_storeu_pd(result + g * kLanes + base + 4 * v, acc[g][v]);
}

}  // namespace

__attribute__((target("avx512f"))) void laneAvx512(const double* x, const double* const* rows,
                                                   const int64_t* offsets, int64_t count, int32_t taps,
                                                   double* result) {
  constexpr int G = 8;
  int64_t j = 0;
  for (; j + G <= count && offsets[j + G - 1] - offsets[j] < taps; j += G)
    group512<G>(x, rows + j, offsets + j, taps, result + j * kLanes);
  // Windows spread wider than the filter, and the last few outputs, one by one.
  for (; j < count; ++j) group512<1>(x, rows + j, offsets + j, taps, result + j * kLanes);
}

__attribute__((target("avx2"))) void laneAvx2(const double* x, const double* const* rows, const int64_t* offsets,
                                              int64_t count, int32_t taps, double* result) {
  // Six neighbouring outputs a step, eight lanes at a time: twelve sums in
  // flight, each input vector loaded once for six products and each
  // coefficient broadcast once for two.
  constexpr int G = 6, V = 2;
  int64_t j = 0;
  for (; j + G <= count && offsets[j + G - 1] - offsets[j] < taps; j += G)
    for (int base = 0; base < kLanes; base += 4 * V)
      group256<G, V>(x, rows + j, offsets + j, taps, base, result + j * kLanes);
  for (; j < count; ++j) group256<1, kLanes / 4>(x, rows + j, offsets + j, taps, 0, result + j * kLanes);
}

}  // namespace zent::engine::src::lanes
