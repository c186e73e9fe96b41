// The true-peak meter's block kernels. TruePeak::pushSamples runs a block of
// pushes through them; each gives exactly the bits of the plain per-push code.
// A portable and an AVX2 set exist; truePeakKernels() returns the AVX2 set
// when the selected kernels are "avx2" (engine/foundations/maths/kernels.h).
// None allocates or locks.
#pragma once

#include <cstdint>

namespace zent::engine::detail {

struct TruePeakKernels {
  // out[j] = in[j], or 0 for a non-finite in[j], for j < n. Returns the
  // largest |out[j]| (0 when n is 0).
  double (*prepareSamples)(const double* in, int n, double* out);

  // active[j] = not (|d[j]| < quarter and |d[j + 1]| < quarter) for j < n,
  // which is the skip test of push j with d[j] its D[23]; d holds n + 1
  // values; active has room for n + 3 entries (those past n are cleared).
  // want[g] = any of active[4g .. 4g + 3] for g < (n + 3) / 4.
  void (*markActive)(const double* d, int n, double quarter, uint8_t* active, uint8_t* want);

  // For every wanted group of four pushes j = 4g .. 4g + 3 and each phase i:
  //   out[i * stride + j] = sum over m < 48 of x[j + m] * coefficients[i * 48 + m]
  // summed from 0.0 in increasing m with no fused multiply-add. phases is 3
  // or 1; x holds 4 * groups + 47 values.
  void (*interpolateGroups)(const double* x, const double* coefficients, int phases, const uint8_t* want,
                            int groups, double* out, int stride);

  // The largest magnitude the detector would take from any middle value
  // p[1 .. count - 2] of a run of produced values (a local maximum of
  // magnitude raised to its parabola's vertex), or 0 when there is none.
  double (*largestLocalPeak)(const double* p, int count);
};

extern const TruePeakKernels kTruePeakKernelsGeneric;
extern const TruePeakKernels kTruePeakKernelsAvx2;  // only where the processor has AVX2

const TruePeakKernels& truePeakKernels();

}  // namespace zent::engine::detail
