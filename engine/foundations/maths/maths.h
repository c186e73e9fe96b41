// The maths facade: functions whose results are the same on every machine.
//
// sin, cos, sincos, tan, asin, atan2, exp, log, log2, log1p, log10 and tanh
// are correctly rounded (round to nearest) for every double argument. They
// are separate from the platform library's functions of the same names,
// which other code keeps calling. powEs, hypotEs and toUint32 follow the
// ECMAScript rules.
//
// All functions are pure and reentrant and never lock; any thread may call
// them, the audio thread included. Under flush-to-zero and denormals-are-zero,
// as on the audio threads, arguments and results in the normal range stay
// correctly rounded. None allocates, with one exception: the few arguments of
// asin and atan2 whose rounding the fast path cannot settle (one call in a
// million or fewer for ordinary arguments, up to one in 2^14 for ratios near
// 2^-9) and atan2's results near the subnormal range are computed with MPFR,
// which allocates a little temporary memory.
#pragma once

#include <cstdint>

namespace zent::maths {

double sin(double x);
double cos(double x);
// *s = sin(x) and *c = cos(x), the same bits as the two calls, in one
// range reduction.
void sincos(double x, double* s, double* c);
double tan(double x);
double asin(double x);  // NaN outside [-1, 1]; callers clamp
double atan2(double y, double x);
double exp(double x);
double log(double x);
double log2(double x);
double log1p(double x);
double log10(double x);
// Our own: about one argument in 2^15 takes a slower fixed-point path (a few
// microseconds); it never allocates.
double tanh(double x);

// x raised to y as ECMAScript's exponentiation gives it: a NaN exponent, or an
// infinite one with a base of +-1, gives NaN; y == 2 is x * x; y == 0.5 is the
// square root of (x + 0), +inf for an infinite x; otherwise the platform's pow.
double powEs(double x, double y);

// ECMAScript's Math.hypot(a, b): +inf when either is infinite (even with a
// NaN), NaN when either is NaN, otherwise scaled by the larger magnitude.
double hypotEs(double a, double b);

// ECMAScript's ToUint32: 0 for NaN and infinities, otherwise the value
// truncated toward zero and reduced modulo 2^32 (-1 gives 4294967295).
uint32_t toUint32(double x);

}  // namespace zent::maths
