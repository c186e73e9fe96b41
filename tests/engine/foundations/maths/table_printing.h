// Helpers of the table generators: MPFR values printed as C++ constants.
#pragma once

#include <mpfr.h>

#include <cstdio>

namespace zent::maths::tables {

// Splits v into hi + lo, both rounded to nearest.
inline void split(mpfr_t v, double& hi, double& lo) {
  mpfr_t rest;
  mpfr_init2(rest, 400);
  hi = mpfr_get_d(v, MPFR_RNDN);
  mpfr_sub_d(rest, v, hi, MPFR_RNDN);
  lo = mpfr_get_d(rest, MPFR_RNDN);
  mpfr_clear(rest);
}

inline void printConstant(const char* name, mpfr_t v) {
  double hi = 0, lo = 0;
  split(v, hi, lo);
  std::printf("inline constexpr double %sHi = %a;\n", name, hi);
  std::printf("inline constexpr double %sLo = %a;\n", name, lo);
}

// v rounded to nearest with `bits` significant bits.
inline double roundToBits(mpfr_t v, int bits) {
  mpfr_t r;
  mpfr_init2(r, bits);
  mpfr_set(r, v, MPFR_RNDN);
  const double d = mpfr_get_d(r, MPFR_RNDN);
  mpfr_clear(r);
  return d;
}

// One row {hi, lo} per f(i / steps), i in [0, rows), at 400 bits.
inline void printRows(int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t), int rows, int steps) {
  mpfr_t v;
  mpfr_init2(v, 400);
  for (int i = 0; i < rows; ++i) {
    mpfr_set_ui(v, static_cast<unsigned>(i), MPFR_RNDN);
    mpfr_div_ui(v, v, static_cast<unsigned>(steps), MPFR_RNDN);
    f(v, v, MPFR_RNDN);
    double hi = 0, lo = 0;
    split(v, hi, lo);
    std::printf("    {%a, %a},\n", hi, lo);
  }
  mpfr_clear(v);
}

}  // namespace zent::maths::tables
