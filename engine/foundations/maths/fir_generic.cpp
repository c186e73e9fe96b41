/*
 * Sums symmetric filters by adding the two samples that share a coefficient before multiplying, so
 * only the first taps / 2 coefficients are read. With odd taps the middle sample stays out of the
 * sum. The two half-band functions run this sum into scratch, which must hold n doubles, then
 * bring in the middle term themselves.
 */
#include "engine/foundations/maths/kernels.h"

#include <cstring>

namespace zent::dsp {

namespace {

typedef double Pair __attribute__((vector_size(16)));

inline Pair load(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void firSymmetricGeneric(const double* h, int taps, const double* x, int n, double* out) {
  if (n <= 0) return;
  if (taps < 2) {
    for (int k = 0; k < n; ++k) out[k] = 0.0;
    return;
  }
  const int pairs = taps / 2;
  const int last = taps - 1;
  int k = 0;
  // Each lane adds its terms in increasing j, the same order as the scalar loop that finishes the
  // last n % 8 outputs.
  for (; k + 8 <= n; k += 8) {
    Pair a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < pairs; ++j) {
      const Pair c = {h[j], h[j]};
      const double* lo = x + k + j;
      const double* hi = x + k + last - j;
      a0 = a0 + c * (load(lo) + load(hi));
      a1 = a1 + c * (load(lo + 2) + load(hi + 2));
      a2 = a2 + c * (load(lo + 4) + load(hi + 4));
      a3 = a3 + c * (load(lo + 6) + load(hi + 6));
    }
    store(out + k, a0);
    store(out + k + 2, a1);
    store(out + k + 4, a2);
    store(out + k + 6, a3);
  }
  for (; k < n; ++k) {
    const double* lo = x + k;
    const double* hi = x + k + last;
    double acc = 0.0;
    int j = 0;
    for (; j + 2 <= pairs; j += 2) {
      acc = acc + h[j] * (lo[j] + hi[-j]);
      acc = acc + h[j + 1] * (lo[j + 1] + hi[-j - 1]);
    }
    if (j < pairs) acc = acc + h[j] * (lo[j] + hi[-j]);
    out[k] = acc;
  }
}

void halfbandUpGeneric(const double* h, int taps, const double* x, int n, double* y, double* scratch) {
  firSymmetricGeneric(h, taps, x, n, scratch);
  const double* centre = x + taps / 2;
  for (int k = 0; k < n; ++k) {
    // scratch must not overlap y: at k = 0 the write to y[1] would destroy scratch[1] before it is
    // read.
    y[2 * k] = scratch[k] + scratch[k];
    y[2 * k + 1] = centre[k];
  }
}

void halfbandDownGeneric(const double* h, int taps, const double* x, int n, const double* head, int split,
                         const double* tail, double* y, double* scratch) {
  firSymmetricGeneric(h, taps, x, n, scratch);
  // With n = 8 and split = 3, head feeds outputs 0 to 2 and tail[0] feeds output 3; split must not
  // be negative.
  const int headCount = n < split ? n : split;
  for (int k = 0; k < headCount; ++k) y[k] = head[k] * 0.5 + scratch[k];
  for (int k = headCount; k < n; ++k) y[k] = tail[k - split] * 0.5 + scratch[k];
}

}  // namespace zent::dsp
