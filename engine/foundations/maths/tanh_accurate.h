// The accurate path of tanh, for the arguments whose rounding the fast path
// cannot settle: 256-bit fixed-point arithmetic on the stack, no allocation,
// no lock, a few microseconds.
#pragma once

namespace zent::maths::accurate {

struct Rounding {
  double value;  // the double nearest the computed tanh
  bool certain;  // false only if the exact value may lie on the other side
                 // of a midpoint between doubles
};

// tanh a for a in [2^-27, 19.0625]. The computed value lies within 2^-232
// of tanh a, so `certain` is false only where tanh a lies within 2^-224 of
// a midpoint (2^-145 of an ulp or less), which no double is known to do.
Rounding tanhMagnitude(double a);

}  // namespace zent::maths::accurate
