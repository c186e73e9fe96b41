#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {

void firSymmetric(const double* h, int taps, const double* x, int n, double* out) {
  (kernelsAvx2() ? firSymmetricAvx2 : firSymmetricGeneric)(h, taps, x, n, out);
}

void halfbandUp(const double* h, int taps, const double* x, int n, double* y, double* scratch) {
  (kernelsAvx2() ? halfbandUpAvx2 : halfbandUpGeneric)(h, taps, x, n, y, scratch);
}

void halfbandDown(const double* h, int taps, const double* x, int n, const double* head, int split,
                  const double* tail, double* y, double* scratch) {
  (kernelsAvx2() ? halfbandDownAvx2 : halfbandDownGeneric)(h, taps, x, n, head, split, tail, y, scratch);
}

bool halfbandUpTwice(const double* hA, int tapsA, const double* x, const double* hB, int tapsB, double* historyB,
                     int n, double* y) {
  return kernelsAvx2() && halfbandUpTwiceAvx2(hA, tapsA, x, hB, tapsB, historyB, n, y);
}

bool halfbandUpTwiceBoth(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                         double* const historyB[2], int n, const double* scale, const double* then, double* y) {
  if (kernelsUse(kFeatureAvx512f))
    return halfbandUpTwiceBothAvx512(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
  return kernelsAvx2() && halfbandUpTwiceBothAvx2(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
}

bool halfbandDownTwiceTakes(int tapsB, int tapsA, int n) {
  return kernelsAvx2() && halfbandDownTwiceFits(tapsB, tapsA, n);
}

bool halfbandDownTwice(const HalfbandDownState& b, const HalfbandDownState& a, double& carry, double* filtered,
                       double* delayed, int n, double* y) {
  return kernelsAvx2() && halfbandDownTwiceAvx2(b, a, carry, filtered, delayed, n, y);
}

bool halfbandDownTwiceBothTakes(int tapsB, int tapsA, int n) {
  return kernelsUse(kFeatureAvx512f) && halfbandDownTwiceFits(tapsB, tapsA, n);
}

bool halfbandDownTwiceBoth(const HalfbandDownState b[2], const HalfbandDownState a[2], double carry[2],
                           double* filtered, double* delayed, int n, double* const y[2]) {
  return kernelsUse(kFeatureAvx512f) && halfbandDownTwiceBothAvx512(b, a, carry, filtered, delayed, n, y);
}

void correlate(const float* x, const float* h, int taps, int n, double* out) {
  (kernelsAvx2() ? correlateAvx2 : correlateGeneric)(x, h, taps, n, out);
}

}  // namespace zent::dsp
