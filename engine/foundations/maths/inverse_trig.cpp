#include "engine/foundations/maths/maths.h"

#include <cmath>

namespace zent::maths {

// Placeholder until the correctly rounded versions land.
double asin(double x) { return std::asin(x); }
double atan2(double y, double x) { return std::atan2(y, x); }

}  // namespace zent::maths
