// An order for values that may hold NaN.
#pragma once

#include <cmath>

namespace zent::maths {

// Ascending order with NaN after +infinity: a strict weak order for sorts,
// selections and medians over values that may hold NaN (operator< on NaN is
// none, and std::sort may then read out of bounds). Equal to a < b when
// neither is NaN.
inline bool nanLastLess(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

}  // namespace zent::maths
