/*
 * Sends blocks of sin and cos to the AVX2 form when the kernel choice has AVX2 and FMA, and
 * otherwise to a loop over the scalar functions.
 */
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"

namespace zent::maths {

// Also the second test for exp, log and tanh, after the AVX-512 one.
bool vectorMathsAvx2() { return dsp::kernelsUse(dsp::kFeatureAvx2 | dsp::kFeatureFma); }

void sinCosBlockGeneric(const double* x, int n, double* s, double* c) {
  // No later step reads x[i] again, so s or c may be x.
  for (int i = 0; i < n; ++i) sincos(x[i], s + i, c + i);
}

void sinBlockGeneric(const double* x, int n, double* out) {
  for (int i = 0; i < n; ++i) out[i] = sin(x[i]);
}

void cosBlockGeneric(const double* x, int n, double* out) {
  for (int i = 0; i < n; ++i) out[i] = cos(x[i]);
}

void sinCosBlock(const double* x, int n, double* s, double* c) {
  if (vectorMathsAvx2()) {
    // The returned fallback count is ignored.
    sinCosBlockAvx2(x, n, s, c);
  } else {
    sinCosBlockGeneric(x, n, s, c);
  }
}

void sinBlock(const double* x, int n, double* out) {
  if (vectorMathsAvx2()) {
    sinBlockAvx2(x, n, out);
  } else {
    sinBlockGeneric(x, n, out);
  }
}

void cosBlock(const double* x, int n, double* out) {
  if (vectorMathsAvx2()) {
    cosBlockAvx2(x, n, out);
  } else {
    cosBlockGeneric(x, n, out);
  }
}

}  // namespace zent::maths
