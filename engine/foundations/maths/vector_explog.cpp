#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"

namespace zent::maths {

namespace {

template <double (*F)(double)>
void perValue(const double* x, int n, double* out) {
  for (int i = 0; i < n; ++i) out[i] = F(x[i]);
}

// The AVX2 form where vectorMathsAvx2(), else the portable one.
template <int (*Avx2)(const double*, int, double*), void (*Generic)(const double*, int, double*)>
void chosen(const double* x, int n, double* out) {
  if (vectorMathsAvx2()) {
    Avx2(x, n, out);
  } else {
    Generic(x, n, out);
  }
}

}  // namespace

void expBlockGeneric(const double* x, int n, double* out) { perValue<exp>(x, n, out); }
void logBlockGeneric(const double* x, int n, double* out) { perValue<log>(x, n, out); }
void tanhBlockGeneric(const double* x, int n, double* out) { perValue<tanh>(x, n, out); }

void expBlock(const double* x, int n, double* out) { chosen<expBlockAvx2, expBlockGeneric>(x, n, out); }
void logBlock(const double* x, int n, double* out) { chosen<logBlockAvx2, logBlockGeneric>(x, n, out); }
void tanhBlock(const double* x, int n, double* out) { chosen<tanhBlockAvx2, tanhBlockGeneric>(x, n, out); }

}  // namespace zent::maths
