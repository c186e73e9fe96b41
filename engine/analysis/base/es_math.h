// Rounding, maxima and minima as ECMAScript's Math functions give them. The
// tempo, key and pitch analyses use these so that their results keep the
// same bits as the reference they were written against.
#pragma once

#include <cmath>

namespace zent::engine::analysis {

// Math.round: halves go toward +infinity (2.5 -> 3, -2.5 -> -2); NaN and
// infinities pass through.
inline double esRound(double x) {
  const double c = std::ceil(x);
  return c - 0.5 <= x ? c : c - 1.0;
}

// Math.max of two values: NaN when either is NaN; +0 is larger than -0.
inline double esMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Math.min of two values: NaN when either is NaN; -0 is smaller than +0.
inline double esMin(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return NAN;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// max(lo, min(x, hi)) in the sense above.
inline double esClamp(double x, double lo, double hi) { return esMax(lo, esMin(x, hi)); }

// "v or 1": v, except 1 when v is 0 or NaN.
inline double orOne(double v) { return v == 0 || std::isnan(v) ? 1.0 : v; }

}  // namespace zent::engine::analysis
