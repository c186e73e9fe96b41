/*
 * Runs exp, log and tanh over a block in the widest form the kernel choice allows, asking anew on
 * each call; the portable forms defined here call the scalar function once per value.
 */
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"

namespace zent::maths {

namespace {

// F is a template argument, so the loop names its function directly; x[i] is read before out[i] is
// written, so out may be x.
template <double (*F)(double)>
void perValue(const double* x, int n, double* out) {
  for (int i = 0; i < n; ++i) out[i] = F(x[i]);
}

// The widest form the kernel choice allows.
template <int (*Avx512)(const double*, int, double*), int (*Avx2)(const double*, int, double*),
          void (*Generic)(const double*, int, double*)>
void chosen(const double* x, int n, double* out) {
  // AVX-512 is asked first: its features include those of the AVX2 test, which would otherwise
  // win.
  if (vectorMathsAvx512()) {
    Avx512(x, n, out);
  } else if (vectorMathsAvx2()) {
    // The returned count of values handed to the scalar facade is dropped.
    Avx2(x, n, out);
  } else {
    Generic(x, n, out);
  }
}

}  // namespace

// AVX2 and FMA are required too, as the AVX-512 forms are compiled for all three.
bool vectorMathsAvx512() { return dsp::kernelsUse(dsp::kFeatureAvx2 | dsp::kFeatureFma | dsp::kFeatureAvx512f); }

void expBlockGeneric(const double* x, int n, double* out) { perValue<exp>(x, n, out); }
void logBlockGeneric(const double* x, int n, double* out) { perValue<log>(x, n, out); }
void tanhBlockGeneric(const double* x, int n, double* out) { perValue<tanh>(x, n, out); }

void expBlock(const double* x, int n, double* out) { chosen<expBlockAvx512, expBlockAvx2, expBlockGeneric>(x, n, out); }
void logBlock(const double* x, int n, double* out) { chosen<logBlockAvx512, logBlockAvx2, logBlockGeneric>(x, n, out); }
void tanhBlock(const double* x, int n, double* out) {
  chosen<tanhBlockAvx512, tanhBlockAvx2, tanhBlockGeneric>(x, n, out);
}

}  // namespace zent::maths
